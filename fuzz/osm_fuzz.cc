// OpenStreetMap PBF files as the emissions program reads them: the tagged
// elements and their parts extracted in passes, their geometries built,
// and the dominant geometry class.

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "geom/encoding/osm/osm.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  fuzz::MemFd file(fuzz::AsText(data, size));
  static const std::vector<std::string> any;
  auto d = osm::ExtractTag(file.fd(), "building", any);
  if (!d.ok()) return 0;
  osm::BuildStats stats;
  auto features = d->Geom(&stats);
  if (!features.ok()) return 0;
  (void)osm::DominantType(*features);
  return 0;
}

// One decoding task: the extraction makes one per processor each time, and
// starting sixteen threads per input would take most of the fuzzer's time.
// std::thread::hardware_concurrency asks get_nprocs.
extern "C" int get_nprocs() { return 1; }
