// One output expression: parsed with the functions outputs offer, printed,
// and evaluated with every variable a number, then a list.

#include <cstdint>
#include <vector>

#include "aqhealth/aqhealth.h"
#include "common.h"
#include "expr/expr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  static const expr::FunctionTable functions = aqhealth::OutputFunctions();
  auto e = expr::Expression::Parse(fuzz::AsText(data, size), functions);
  if (!e.ok()) return 0;
  (void)e->String();
  (void)e->Variables();
  for (const std::string& v : e->Slots()) (void)e->IsVariable(v);
  std::vector<double> numbers(e->Slots().size(), 2.5);
  expr::Scratch scratch;
  (void)e->EvaluateNumber(numbers, &scratch);
  (void)e->EvaluateNumber(numbers, &scratch);
  std::vector<expr::Value> lists(e->Slots().size(), expr::Value(std::vector<double>{1, -2, 0}));
  (void)e->EvaluateSlots(lists, &scratch);
  return 0;
}
