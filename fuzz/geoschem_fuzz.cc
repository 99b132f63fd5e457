// GEOS-Chem output: a one-day period of a small valid file set, one file of
// which the input replaces. The first byte chooses the file (its value
// modulo 8: A1, A3cld, A3dyn, A3mstE, I3, the diagnostic output, the Ap/Bp
// file, vegtype.global) and whether the reader takes Ap and Bp from their
// own file (bit 3 set) or from the diagnostic output; the other bytes are
// the file. The reader is made (grid, layers, variable choice, land types)
// and draws the first record of every quantity.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common.h"
#include "core/ctmreaders/geoschem.h"
#include "core/preproc/series.h"
#include "ctmreaders.h"

namespace {

using namespace tovra;

GEOSSamplePaths paths;
// The start day's file of each choice and its valid contents.
struct Slot {
  std::string path, valid;
};
Slot slots[8];

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in) std::abort();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  const GEOSSample sample = fuzz::GEOSFuzzSample();
  paths = GEOSSamplePaths::In(fuzz::ScratchDir());
  paths.apbp = fuzz::ScratchDir() + "/apbp.nc";
  if (!WriteGEOSSample(sample, paths, MakeGEOSSample(sample)).ok()) std::abort();
  const std::string daily[] = {paths.a1, paths.a3cld, paths.a3dyn, paths.a3mste, paths.i3};
  for (int i = 0; i < 5; ++i) slots[i].path = FileForDate(daily[i], kGEOSDateFormat, sample.start);
  slots[5].path = FileForDate(paths.chem, kGEOSChemDateFormat, sample.start);
  slots[6].path = paths.apbp;
  slots[7].path = paths.vegtype;
  for (Slot& s : slots) s.valid = ReadWhole(s.path);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Slot& slot = slots[data[0] % 8];
  const bool apbpFile = (data[0] & 8) != 0;
  fuzz::WriteFile(slot.path, fuzz::AsText(data + 1, size - 1));
  {
    auto reader = NewGEOSChem(paths.a1, paths.a3cld, paths.a3dyn, paths.i3, paths.a3mste,
                              apbpFile ? paths.apbp : "", paths.chem, paths.vegtype, "20050101",
                              "20050102", false, nullptr);
    if (reader.ok()) fuzz::DrawFirstRecords(**reader);
  }
  fuzz::WriteFile(slot.path, slot.valid);
  return 0;
}
