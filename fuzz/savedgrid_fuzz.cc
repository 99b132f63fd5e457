// Saved grids (VariableGridData): the record read and checked, and the
// domain rebuilt from its cells (index, neighbours, boundary cells) as
// "run steady --static" loads it.

#include <cstdint>
#include <sstream>
#include <string>

#include "common.h"
#include "core/grid/savedgrid.h"
#include "core/testing/testdata.h"
#include "science/chem/simplechem/simplechem.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  // The configuration the seeds were saved with (fuzz/seeds.cc).
  static const VarGridConfig config = ExampleVarGridConfig(ExampleDomain(), "", "");
  static const simplechem::Mechanism m;
  std::istringstream in(std::string(fuzz::AsText(data, size)));
  Tovra d;
  (void)Load(in, config, nullptr, m)(d);
  return 0;
}
