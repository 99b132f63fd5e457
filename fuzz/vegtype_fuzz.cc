// The GEOS-Chem land-type file vegtype.global on a grid of 5 rows and 6
// columns: the fractions of every line, then each column's dominant type.

#include <cstdint>
#include <sstream>
#include <string>

#include "common.h"
#include "core/ctmreaders/geoslandtypes.h"
#include "ctmreaders.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  std::istringstream in(std::string(fuzz::AsText(data, size)));
  auto fractions = readVegTypeGlobal(in, fuzz::kVegTypeRows, fuzz::kVegTypeColumns);
  if (fractions.ok()) (void)largestLandUse(*fractions);
  return 0;
}
