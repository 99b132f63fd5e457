// OpenStreetMap PBF files as the emissions program reads them: the tagged
// elements and their parts extracted in passes, their geometries built,
// and the dominant geometry class.

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "geom/encoding/osm/osm.h"

namespace {

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// libosmium's PBF parser closes the descriptor it opened only when the file
// reads to its end, so every pass over a corrupt file leaves one open. A
// long run would exhaust the descriptors and report the leak as a failure
// somewhere else: what an input left open is closed after it.
class CloseLeaked {
 public:
  CloseLeaked() : before_(OpenDescriptors()) {}
  ~CloseLeaked() {
    for (int fd : OpenDescriptors()) {
      if (!before_.contains(fd)) ::close(fd);
    }
  }

 private:
  std::set<int> before_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  const CloseLeaked closeLeaked;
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
// The processor count is the process's CPU affinity, else
// std::thread::hardware_concurrency, which asks get_nprocs; both answer one
// processor here (the harness runs on whichever the system gives it).
extern "C" int sched_getaffinity(pid_t, size_t size, cpu_set_t* set) {
  CPU_ZERO_S(size, set);
  CPU_SET_S(0, size, set);
  return 0;
}
extern "C" int get_nprocs() { return 1; }
