// NetCDF classic files: the header, then every variable read as the model's
// readers read it (whole runs sized by Zero(-1), record by record), and a
// run between two indices inside the variable.

#include <cstdint>
#include <vector>

#include "cdf/cdf.h"
#include "common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  cdf::MemFile file(std::vector<uint8_t>(data, data + size), "fuzz.nc");
  auto f = cdf::Open(file);
  if (!f.ok()) return 0;
  const cdf::Header& h = f->GetHeader();
  (void)h.String();
  (void)h.Check();
  auto fsize = file.Size();
  if (fsize.ok()) (void)h.NumRecs(*fsize);
  for (const std::string& name : h.Variables()) {
    (void)h.Attributes(name);
    (void)h.FillValue(name);
    (void)h.Dimensions(name);
    std::vector<int64_t> lengths = h.Lengths(name);
    auto r = f->Reader(name);
    if (r.ok()) {
      // Whole stripes (one record at a time) until the data end; a record
      // count is bounded by the file, so is the loop.
      for (int i = 0; i < 1000; ++i) {
        cdf::Value v = r->Zero(-1);
        cdf::IoResult got = r->ReadValue(v);
        if (!got.ok() || got.n == 0) break;
      }
    }
    // The middle element through the last of the first record or whole
    // variable.
    std::vector<int64_t> begin(lengths.size()), end(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
      int64_t n = lengths[i] == 0 ? 1 : lengths[i];
      begin[i] = n / 2;
      end[i] = n - 1;
    }
    auto part = f->Reader(name, begin, end);
    if (part.ok()) {
      cdf::Value v = part->Zero(16);
      (void)part->ReadValue(v);
    }
  }
  return 0;
}
