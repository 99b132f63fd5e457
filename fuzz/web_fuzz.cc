// The web form's request handling: raw HTTP requests sent to the program's
// server on a loopback port (the Host, Origin and token checks, routing, the
// command route's parameters from the query and a body in query form, the
// page, and /setConfig with its JSON answer).
//
// In an input, "@HOST@" stands for the server's host:port and "@TOKEN@" for
// its token, so that inputs can pass the checks. The command tree served is
// a harmless one with flags of every kind (named like options, so that the
// page shows their values from the configuration file); its commands only
// print their flags. /setConfig reads configuration files from the scratch
// directory, the working directory of the harness.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cmdweb/tovraweb.h"
#include "common.h"
#include "tovrautil/app.h"

namespace {

using tovra::tovrautil::Command;
using tovra::tovrautil::OptionKind;
using tovra::tovrautil::Value;

struct Tree {
  Command root{"tovra", "The fuzzed form."};
  Command run{"run", "Run."};
  Command steady{"steady", "Print the flags."};
  Command fail{"fail", "Fail."};

  Tree() {
    root.AddCommand(&run);
    run.AddCommand(&steady);
    root.AddCommand(&fail);
    root.AddFlag(true, "config", "", "the configuration file", OptionKind::kText, Value::Text(""));
    steady.AddFlag(false, "OutputFile", "", "a text", OptionKind::kText, Value::Text("out.shp"));
    steady.AddFlag(false, "NumIterations", "", "an integer", OptionKind::kInt, Value::Int(0));
    steady.AddFlag(false, "VarGrid.VariableGridDx", "", "a float", OptionKind::kFloat,
                   Value::Float(4000));
    steady.AddFlag(false, "static", "s", "a boolean", OptionKind::kBool, Value::Bool(false));
    steady.AddFlag(false, "EmissionsShapefiles", "", "texts", OptionKind::kTextList,
                   Value::TextList({"a.shp", "b,c.shp"}));
    steady.AddFlag(false, "VarGrid.Xnests", "", "integers", OptionKind::kIntList,
                   Value::IntList({2, 2}));
    steady.AddFlag(false, "OutputVariables", "", "a map", OptionKind::kTextMap,
                   Value::Text("{\"TotalPM25\":\"PrimaryPM25\"}\n"));
    steady.SetAction([](Command& c, const std::vector<std::string>& args) {
      for (tovra::tovrautil::Flag* f : c.LocalFlags())
        c.Out() << f->name() << "=" << f->ValueText();
      for (const std::string& a : args) c.Out() << " " << a;
      return tovra::base::Ok();
    });
    fail.SetAction([](Command&, const std::vector<std::string>&) -> tovra::Status {
      return tovra::Error("failed: %s %n");
    });
    for (Command* c : {&root, &run, &steady, &fail}) c->SetSilenceUsage(true);
  }
};

struct Served {
  Tree tree;
  std::unique_ptr<tovra::cmdweb::Server> server;
  std::thread serving;
  std::string host, token;
};

Served& Start() {
  static Served* s = [] {
    auto* s = new Served();
    s->server = tovra::cmdweb::NewProgramServer(0);
    s->server->Root = &s->tree.root;
    if (!s->server->Bind().ok()) {
      std::fprintf(stderr, "web_fuzz: cannot bind a loopback port\n");
      std::abort();
    }
    s->host = s->server->ServerAddress;
    s->token = s->server->Token();
    s->serving = std::thread([s] { s->server->Serve(); });
    return s;
  }();
  return *s;
}

void ReplaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  // Configuration files that /setConfig may be asked for by a relative name.
  const std::string& dir = tovra::fuzz::ScratchDir();
  tovra::fuzz::WriteFile(dir + "/a.json",
                         "{\"OutputFile\": \"x.shp\", \"VarGrid\": {\"Xnests\": [5, 2]}}\n");
  tovra::fuzz::WriteFile(dir + "/b.toml",
                         "NumIterations = 3\nstatic = true\n[VarGrid]\n"
                         "VariableGridDx = 1e3\n");
  tovra::fuzz::WriteFile(dir + "/c.yaml", "OutputVariables:\n  A: B<&>\n");
  tovra::fuzz::WriteFile(dir + "/d.properties", "EmissionsShapefiles = x.shp, \"y,z\"\n");
  tovra::fuzz::WriteFile(dir + "/e.hcl", "VarGrid { Xnests = [1] }\n");
  tovra::fuzz::WriteFile(dir + "/f.json", "{\"NoSuchOption\": 1}\n");
  if (::chdir(dir.c_str()) != 0) std::abort();
  tovra::tovrautil::Cfg().SetEnvironment({});
  Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& s = Start();
  std::string request(tovra::fuzz::AsText(data, size));
  ReplaceAll(request, "@HOST@", s.host);
  ReplaceAll(request, "@TOKEN@", s.token);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.server->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fuzzer's timer signal may interrupt the calls: a connect then goes
  // on by itself.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      std::fprintf(stderr, "web_fuzz: connect: %s\n", std::strerror(err));
      std::abort();
    }
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early on a bad request
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The answer, until the server closes the connection.
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
