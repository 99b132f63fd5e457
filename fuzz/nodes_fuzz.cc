// What an SR build reads about its cluster: the batch system's node file
// ($PBS_NODEFILE) with its names checked and quoted into worker command
// lines, and the handshake line a worker reads from standard input (the two
// parts of an input, split at the separator).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.h"
#include "sr/cluster.h"
#include "sr/protocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  std::vector<std::string_view> parts = fuzz::Split(fuzz::AsText(data, size), 2);
  static const std::string path = fuzz::ScratchDir() + "/nodefile";
  fuzz::WriteFile(path, parts[0]);
  ::setenv("PBS_NODEFILE", path.c_str(), 1);
  auto nodes = sr::PBSNodes();
  if (nodes.ok() && sr::ValidateNodeNames(*nodes).ok()) {
    for (const std::string& n : *nodes) (void)sr::ShellQuote(n);
  }
  fuzz::MemFd stdinFile(parts[1]);
  auto h = sr::ReadHandshake(stdinFile.fd());
  if (h.ok()) (void)sr::ValidateNodeName(h->node);
  return 0;
}
