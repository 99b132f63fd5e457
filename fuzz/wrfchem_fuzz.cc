// WRF-Chem output: the bytes are the day's file of a one-day period; the
// reader sizes the grid from it and reads the first record of every
// quantity, converting as it does for the preprocessor.

#include <cstdint>
#include <string>

#include "common.h"
#include "core/ctmreaders/wrfchem.h"
#include "ctmreaders.h"

namespace {

std::string fileTemplate;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  fileTemplate = tovra::fuzz::ScratchDir() + "/wrfout_d01_[DATE]";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  fuzz::WriteFile(tovra::fuzz::ScratchDir() + "/wrfout_d01_2005-01-01_00_00_00",
                  fuzz::AsText(data, size));
  auto reader = NewWRFChem(fileTemplate, "20050101", "20050102", nullptr);
  if (!reader.ok()) std::abort();  // the dates are the harness's own
  fuzz::DrawFirstRecords(**reader);
  return 0;
}
