// The CTM data file (TovraData): the NetCDF file, its attributes and the
// grid they describe, as a run loads them.

#include <cstdint>
#include <vector>

#include "cdf/cdf.h"
#include "common.h"
#include "core/grid/ctmdata.h"
#include "core/grid/vargridconfig.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  cdf::MemFile file(std::vector<uint8_t>(data, data + size), "ctm.nc");
  VarGridConfig config;
  (void)LoadCTMData(config, file);
  return 0;
}
