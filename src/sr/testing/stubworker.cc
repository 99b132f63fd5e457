// A worker process for the cluster tests: it takes its token from standard
// input as a real worker does and serves a stand-in calculator whose replies
// name the node that computed them. Flags:
//   --rpcport=N        the port
//   --receptors=N      values per species in a reply (default 3)
//   --delay-ms=N       time each Calculate takes
//   --exit-on-row=R    ends the process when asked for row R ...
//   --exit-code=C      ... with this status (default 3)
//   --pid-dir=DIR      writes its process id to DIR/<node>.pid
//   --startup-ms=N     waits this long before it listens
//   --option=K=V       an option value it runs with (any number)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "core/sr/worker.h"
#include "sr/service.h"

namespace {

struct Flags {
  int port = 6060;
  int receptors = 3;
  int delayMs = 0;
  int exitOnRow = -1;
  int exitCode = 3;
  int startupMs = 0;
  std::string pidDir;
  std::vector<std::string> options;
};

class Stub : public tovra::Calculator {
 public:
  Stub(Flags f, std::string node) : f_(std::move(f)), node_(std::move(node)) {}
  tovra::Status Init() override { return tovra::base::Ok(); }
  tovra::Status Calculate(const tovra::IOData& in, tovra::IOData& out) override {
    if (in.Row == f_.exitOnRow) {
      tovra::base::FlushLog();
      std::_Exit(f_.exitCode);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(f_.delayMs));
    out.Row = in.Row;
    out.Layer = in.Layer;
    out.Output.clear();
    for (std::string_view s : tovra::kSRSpecies) {
      std::vector<double>& v = out.Output[std::string(s)];
      for (int i = 0; i < f_.receptors; ++i) v.push_back(in.Row + 0.25 * i);
    }
    out.Output["node " + node_] = {};
    return tovra::base::Ok();
  }

 private:
  Flags f_;
  std::string node_;
};

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto num = [&](std::string_view flag, int* v) {
      if (a.substr(0, flag.size()) != flag) return false;
      *v = std::atoi(std::string(a.substr(flag.size())).c_str());
      return true;
    };
    if (num("--rpcport=", &f.port) || num("--receptors=", &f.receptors) ||
        num("--delay-ms=", &f.delayMs) || num("--exit-on-row=", &f.exitOnRow) ||
        num("--exit-code=", &f.exitCode) || num("--startup-ms=", &f.startupMs))
      continue;
    if (a.substr(0, 9) == "--option=") {
      f.options.emplace_back(a.substr(9));
      continue;
    }
    if (a.substr(0, 10) == "--pid-dir=") {
      f.pidDir = std::string(a.substr(10));
      continue;
    }
    std::fprintf(stderr, "stubworker: unknown flag %s\n", argv[i]);
    return 2;
  }
  tovra::Result<tovra::sr::Handshake> h = tovra::sr::BeginWorkerProcess();
  if (!h.ok()) {
    std::fprintf(stderr, "%s\n", h.error().message().c_str());
    return 255;
  }
  if (!f.pidDir.empty()) std::ofstream(f.pidDir + "/" + h->node + ".pid") << ::getpid() << "\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(f.startupMs));
  Stub calc(f, h->node);
  tovra::sr::ServeOptions o;
  o.host = tovra::sr::ListenHost(*h);
  o.port = f.port;
  o.token = h->token;
  o.node = h->node;
  o.optionLines = f.options;
  o.onExit = [] {
    tovra::base::FlushLog();
    std::_Exit(0);
  };
  tovra::Status st = tovra::sr::WorkerListen(calc, o);
  if (!st.ok()) std::fprintf(stderr, "%s\n", st.error().message().c_str());
  return 255;
}
