// Configuration files of one format (TOVRA_FUZZ_FORMAT, one harness per
// format): the text parsed, its keys checked against the options, and every
// option of a steady run read from it with the run's own checks, as far as
// they go before any input file is read.

#include <cstdint>
#include <string>

#include "common.h"
#include "tovrautil/app.h"
#include "tovrautil/configfile.h"
#include "tovrautil/optioncheck.h"
#include "tovrautil/steady.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  // No TOVRA_ variable of the fuzzer's environment takes part.
  tovra::tovrautil::Cfg().SetEnvironment({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra::tovrautil;
  constexpr ConfigFormat format = ConfigFormat::TOVRA_FUZZ_FORMAT;
  auto root = ParseConfig(tovra::fuzz::AsText(data, size), format, "fuzz-config");
  if (!root.ok()) return 0;
  if (!CheckConfigKeys(*root, "fuzz-config").ok()) return 0;
  Store& store = Cfg();
  store.SetFileValues(std::move(root).value());
  (void)ReadSteadyOptions(store);
  (void)NonDefaultOptions(store);
  store.SetFileValues(Value::Map());
  return 0;
}
