#include "core/vargridconfig.h"

#include <set>

#include "base/text.h"

namespace tovra {

namespace {

Status checkNests(const std::vector<int>& nests, const char* key) {
  for (size_t i = 0; i < nests.size(); ++i) {
    if (nests[i] < 1) {
      return Error(std::string("parsing grid configuration: ") + key + " entry " +
                   std::to_string(i) + " is " + std::to_string(nests[i]) + " but should be >=1");
    }
  }
  return Status();
}

}  // namespace

Status VarGridConfig::Check() const {
  if (Xnests.size() != Ynests.size()) {
    return Error("parsing grid configuration: VarGrid.Xnests has " + std::to_string(Xnests.size()) +
                 " entries but VarGrid.Ynests has " + std::to_string(Ynests.size()) +
                 "; they need the same number");
  }
  TOVRA_RETURN_IF_ERROR(checkNests(Xnests, "VarGrid.Xnests"));
  TOVRA_RETURN_IF_ERROR(checkNests(Ynests, "VarGrid.Ynests"));
  std::set<std::string> seen;
  for (const std::string& c : CensusPopColumns) {
    if (!seen.insert(c).second) {
      return Error("parsing grid configuration: VarGrid.CensusPopColumns lists the column " +
                   base::Quote(c) + " twice");
    }
  }
  return Status();
}

}  // namespace tovra
