// `tovra worker` as a master starts it: through ssh (a stand-in that runs
// the command here), with the configuration of the example, one real model
// run, then Exit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "sr/cluster.h"
#include "sr/protocol.h"
#include "sr/testing/fakessh.h"
#include "tovra/exec_test_util.h"
#include "tovrautil/app.h"
#include "tovrautil/checks.h"
#include "tovrautil/expand.h"
#include "tovrautil/worker.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tovra::testing::Exec;
using tovra::testing::Outcome;
using tovra::testing::ReadFile;

// Gives each test its own directory with bin, log and a small example in ex whose grid has already
// been made, so that a worker can be started on it at once.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tovra_worker_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/log");
    // The example comes first, because the grid command after it reads ex/example.toml.
    Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"--small", dir_ + "/ex"}, dir_,
                     tovra::testing::ExecOptions().Limit(60));
    // A fatal failure in SetUp skips the test body, but TearDown still runs and removes the
    // directory.
    ASSERT_EQ(r.status, 0) << r.err;
    r = Exec(TOVRA_PROGRAM, {"grid", "--config=ex/example.toml"}, dir_,
             tovra::testing::ExecOptions().Limit(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(WorkerTest, ServesARealRunToItsMasterAndEndsOnExit) {
  tovra::sr::testing::WriteFakeSsh(dir_ + "/bin");
  // Kept so that the end of the test can put it back. The test's bin directory goes in front, so
  // that a command looked up by name is found there before the system's.
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir_ + "/bin:" + oldPath).c_str(), 1);
  ::setenv("FAKE_SSH_LOG", (dir_ + "/ssh.log").c_str(), 1);
  // One number serves both sides: it goes into the worker's command line and into the cluster
  // options, and the two have to agree.
  const int port = tovra::sr::testing::FreePort();
  ASSERT_GT(port, 0);
  // A relative configuration path, made absolute for the remote shell.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // The option values as a master resolves them, passed as flags and
  // compared with the worker's.
  namespace tu = tovra::tovrautil;
  // This is the store of the test process. The worker is another process and reads the file for
  // itself.
  tu::Store& store = tu::Cfg();
  store.SetActiveCommand(&tu::CommandOf(tu::CommandID::kSR));
  ASSERT_TRUE(store.ReadConfigFile("ex/example.toml").ok());
  auto config = tu::VarGridConfig(store);
  ASSERT_TRUE(config.ok()) << config.error().message();
  // The settings may hold $NAME references, so they are expanded before they become flag values
  // and option lines.
  const std::string grid = tu::ExpandEnv(store.GetString("VariableGridData").value());
  const std::string data = tu::ExpandEnv(store.GetString("TovraData").value());
  std::vector<std::string> flags;
  for (const auto& [k, v] : tu::WorkerOptionValues(*config, grid, data)) {
    flags.push_back("--" + k + "=" + v);
  }
  tovra::sr::ClusterOptions o;
  o.command =
      tovra::sr::WorkerCommandLine(TOVRA_PROGRAM, "ex/example.toml", std::to_string(port), flags);
  o.optionLines = tu::WorkerOptionLines(*config, grid, data);
  // The relative ex/example.toml has to appear below dir_, which depends on the chdir above.
  EXPECT_THAT(o.command, HasSubstr("  worker --config=" + dir_ +
                                   "/ex/example.toml --rpcport=" + std::to_string(port)));
  o.logDir = dir_ + "/log";
  o.port = port;
  o.startupTime = std::chrono::seconds(60);
  auto c = std::move(tovra::sr::Cluster::New(o)).value();
  // The host's name is also the name of the worker's log in logDir, which the reads below rely on.
  ASSERT_TRUE(c->StartWorkers({"127.0.0.2"}).ok());

  tovra::IOData in;
  in.Row = 3;
  in.Layer = 0;
  tovra::EmisRecord e;
  e.Geom = tovra::geom::Point{1000, -3000};
  e.Height = 10;
  e.VOC = e.NOx = e.NH3 = e.SOx = e.PM25 = 1;
  in.Emis.push_back(e);
  auto r = c->NewRequest(in);
  ASSERT_TRUE(c->Send(r).ok());
  tovra::Result<tovra::IOData> out = r->Result();
  // The worker's log is added to the message, since the cause of a failed run lies in the other
  // process.
  ASSERT_TRUE(out.ok()) << out.error().message() << ReadFile(dir_ + "/log/127.0.0.2.log");
  EXPECT_EQ(out->Row, 3);
  ASSERT_EQ(out->Output.size(), 5u);
  // The length of one output serves as the measure for the others, which must all have the same
  // number of values.
  const size_t n = out->Output.at("PrimaryPM25").size();
  EXPECT_GT(n, 25u);
  double total = 0;
  for (const auto& [name, v] : out->Output) {
    EXPECT_EQ(v.size(), n) << name;
    for (double x : v) total += x;
  }
  // A run that returned only zeros would pass the size checks and fail here.
  EXPECT_GT(total, 0);
  // Comes before the log is read, because the last line expected there reports the Exit call.
  c->Shutdown();
  EXPECT_TRUE(c->Err().ok());
  ::setenv("PATH", oldPath.c_str(), 1);

  const std::string log = ReadFile(dir_ + "/log/127.0.0.2.log");
  EXPECT_THAT(log, HasSubstr("Started slave\n"));
  EXPECT_THAT(log, HasSubstr("Loading population and mortality rate data\n"));
  EXPECT_THAT(log, HasSubstr("Slave calculating row=3, layer=0\n"));
  EXPECT_THAT(log, HasSubstr("tovra worker: the master called Exit; exiting\n"));
}

// Covers two refusals, a missing token and a malformed port. Each must end the program with status
// 255 and a message instead of leaving it serving.
TEST_F(WorkerTest, RefusesToServeWithoutAToken) {
  // Exec gives the program /dev/null as standard input.
  Outcome r = Exec(TOVRA_PROGRAM, {"worker", "--config=ex/example.toml"}, dir_,
                   tovra::testing::ExecOptions().Limit(20));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("tovra worker: no access token on standard input"));
  // The value begins with digits on purpose: a parser that stopped at the first other character
  // would take it for 60.
  r = Exec(TOVRA_PROGRAM, {"worker", "--config=ex/example.toml", "--rpcport=60x"}, dir_,
           tovra::testing::ExecOptions().Limit(20));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("tovra: rpcport \"60x\" is not a port number from 1 to 65535"));
}

}  // namespace
