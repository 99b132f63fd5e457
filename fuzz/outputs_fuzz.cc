// Output definitions as a configuration gives them ("name = expression"
// lines): the checks a run makes before it reads any input (names,
// expressions, the variables a run offers, one evaluation), then the
// definitions resolved into each other and evaluated over three cells.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "aqhealth/aqhealth.h"
#include "common.h"
#include "core/grid/vargridconfig.h"
#include "expr/outputs.h"
#include "tovrautil/checks.h"
#include "tovrautil/steady.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  std::map<std::string, std::string> vars;
  std::string_view text = fuzz::AsText(data, size);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto checked = tovrautil::checkOutputVars(vars);
  if (!checked.ok()) return 0;
  VarGridConfig cfg;
  cfg.CensusPopColumns = {"TotalPop", "WhiteNoLat"};
  cfg.PopGridColumn = "TotalPop";
  cfg.MortalityRateColumns = {{"AllCause", "TotalPop"}};
  if (!tovrautil::checkOutputExpressions(*checked, cfg, tovrautil::SimpleMechanism()).ok()) {
    return 0;
  }
  static const expr::FunctionTable functions = aqhealth::OutputFunctions();
  expr::OutputTable outputs(checked->begin(), checked->end());
  auto used = expr::ResolveOutputs(outputs, functions, nullptr);
  if (!used.ok()) return 0;
  std::vector<std::vector<double>> columns(used->size(), std::vector<double>{1, 0.5, 12});
  (void)expr::EvaluateOutputs(outputs, functions, *used, columns);
  return 0;
}
