// The master with workers on 127.0.0.2 and 127.0.0.3, started through a
// stand-in `ssh` first on PATH that runs the command here, as the remote
// shell would. The workers are the stub worker program.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <httplib.h>

#include <mutex>

#include "base/log.h"
#include "base/testing/matchers.h"
#include "sr/cluster.h"
#include "sr/testing/fakessh.h"

namespace tovra::sr {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Returns the whole file as one string. A file that cannot be opened gives "", so polling loops
// can call this before a worker has written anything.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Signal 0 delivers nothing and just checks that the process exists. A failure other than ESRCH,
// such as EPERM, still means it is there. A child that has ended but was not waited for counts as
// alive too, so EXPECT_FALSE(Alive(pid)) after Shutdown also demands that it was reaped.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Gives each test its own directory tree, a PATH that finds the fake ssh first, a master log in a
// file and a free port. The environment and the log outputs belong to the whole process, so
// TearDown has to put them back for the next test.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel runs of the binary and the tests within one run
    // apart. Leftovers under the same name are removed first, because a stale pid file would
    // satisfy Pid() at once.
    dir_ = fs::temp_directory_path() /
           ("tovra_sr_cluster_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "pids");
    testing::WriteFakeSsh(dir_ / "bin");
    // Copied into a string before setenv replaces the variable, since the pointer from getenv need
    // not stay valid after that.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    ::setenv("FAKE_SSH_LOG", (dir_ / "ssh.log").c_str(), 1);
    log_ = std::fopen((dir_ / "master.log").c_str(), "w");
    base::SetLogOutputs({log_});
    // One port number serves both workers, because each listens on its own loopback address.
    port_ = testing::FreePort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The logger must let go of log_ before fclose, or a later log line would be written to a
    // closed stream.
    base::SetLogOutputs({});
    std::fclose(log_);
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // The flags go to the stub worker and stand at the end of the command. Tests that check the ssh
  // log call this again with the same flags to get the identical string. The 20 s and 10 s limits
  // are generous; a test that needs a timeout to expire shortens it itself.
  ClusterOptions Options(const std::string& flags = "") {
    ClusterOptions o;
    o.command = std::string(TOVRA_STUBWORKER) + " --rpcport=" + std::to_string(port_) +
                " --pid-dir=" + (dir_ / "pids").string() + " " + flags;
    o.logDir = (dir_ / "log").string();
    o.port = port_;
    o.startupTime = std::chrono::seconds(20);
    o.stopTime = std::chrono::seconds(10);
    return o;
  }
  std::unique_ptr<Cluster> Make(const std::string& flags = "") {
    auto c = Cluster::New(Options(flags));
    EXPECT_THAT(c, IsOk());
    return std::move(c).value();
  }
  // Polls for up to 2 s (200 steps of 10 ms) for the file in which the stub worker records its
  // process id under its node name. Tests read the ids while the workers run, so that they can
  // still ask after Shutdown whether those processes are gone.
  pid_t Pid(const std::string& node) {
    for (int i = 0; i < 200 && !fs::exists(dir_ / "pids" / (node + ".pid")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::atoi(Slurp(dir_ / "pids" / (node + ".pid")).c_str());
  }
  // Flushes first, so that lines still held by the logger are in the file when it is read.
  std::string MasterLog() {
    base::FlushLog();
    return Slurp(dir_ / "master.log");
  }
  // A missing log means that ssh was never run, which is what the tests of refused names and log
  // files compare with "".
  std::string SshLog() { return fs::exists(dir_ / "ssh.log") ? Slurp(dir_ / "ssh.log") : ""; }

  // What Issue sent: issued[i] is the request for row i. A request whose Send failed is not in the
  // list, and its error is in sendError.
  struct Build {
    std::vector<std::shared_ptr<Request>> issued;
    Status sendError;
  };
  // Issues rows 0..n-1 as the SR builder does, stopping when a send fails.
  Build Issue(Cluster& c, int n, const std::function<void(int)>& before = nullptr) {
    Build b;
    for (int row = 0; row < n; ++row) {
      // Runs ahead of the send, so a callback acting on row 10 acts when rows 0 to 9 have been
      // handed to the cluster.
      if (before) before(row);
      IOData d;
      d.Row = row;
      d.Layer = 0;
      auto r = c.NewRequest(std::move(d));
      b.sendError = c.Send(r);
      if (!b.sendError.ok()) break;
      b.issued.push_back(r);
    }
    return b;
  }

  fs::path dir_;
  std::string oldPath_;
  std::FILE* log_ = nullptr;
  int port_ = 0;
  const std::vector<std::string> nodes_ = {"127.0.0.2", "127.0.0.3"};
};

TEST_F(ClusterTest, RequestsSpreadOverTheWorkersWhichAreGoneAfterTheBuild) {
  auto c = Make("--delay-ms=20");
  ASSERT_THAT(c->StartWorkers(nodes_), IsOk());
  EXPECT_EQ(c->NumWorkers(), 2);
  const pid_t a = Pid("127.0.0.2"), b = Pid("127.0.0.3");
  Build build = Issue(*c, 40);
  ASSERT_THAT(build.sendError, IsOk());
  std::map<std::string, int> byNode;
  for (const auto& r : build.issued) {
    Result<IOData> out = r->Result();
    ASSERT_THAT(out, IsOk());
    // The stub derives its values from the row, so row 4 must give {4, 4.25, 4.5}. A reply matched
    // to the wrong request would show up here.
    EXPECT_EQ(out->Row, r->Payload().Row);
    EXPECT_EQ(out->Output.at("pNO3"),
              (std::vector<double>{out->Row + 0.0, out->Row + 0.25, out->Row + 0.5}));
    for (const auto& [k, v] : out->Output) {
      if (k.rfind("node ", 0) == 0) ++byNode[k.substr(5)];
    }
  }
  // The split depends on timing, so a loose lower bound is checked for each node. The exact check
  // is the sum: 40 rows, each counted once.
  EXPECT_GT(byNode["127.0.0.2"], 5);
  EXPECT_GT(byNode["127.0.0.3"], 5);
  EXPECT_EQ(byNode["127.0.0.2"] + byNode["127.0.0.3"], 40);
  c->Shutdown();
  EXPECT_THAT(c->Err(), IsOk());
  EXPECT_FALSE(Alive(a));
  EXPECT_FALSE(Alive(b));
  // ssh got "--" before the node and the command as one word; the token
  // travelled on standard input only.
  const std::string ssh = SshLog();
  // Built by the same helper as the command that was run, so the match covers the whole word,
  // including port, pid directory and flags.
  const std::string command = Options("--delay-ms=20").command;
  EXPECT_THAT(ssh, HasSubstr("--|127.0.0.2|" + command + "|\n"));
  EXPECT_THAT(ssh, HasSubstr("--|127.0.0.3|" + command + "|\n"));
  const std::string log = MasterLog();
  EXPECT_THAT(log, HasSubstr("Spawning slave  127.0.0.2\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("error")));
  EXPECT_THAT(Slurp(dir_ / "log" / "127.0.0.3.log"), HasSubstr("Started slave"));
  // A send after Shutdown has to fail with this error instead of queueing a request that no worker
  // would take.
  EXPECT_TRUE(c->Send(c->NewRequest({})).error().message() == "tovra sr: the cluster is shut down");
}

TEST_F(ClusterTest, AKilledWorkersRunGoesToTheOtherWorker) {
  auto c = Make("--delay-ms=40");
  ASSERT_THAT(c->StartWorkers(nodes_), IsOk());
  const pid_t victim = Pid("127.0.0.2"), other = Pid("127.0.0.3");
  // The kill comes after ten sends, with 40 ms runs, so the worker may be busy or idle at that
  // moment. Both cases must end with 30 good results.
  Build build = Issue(*c, 30, [&](int row) {
    if (row == 10) ::kill(victim, SIGKILL);
  });
  ASSERT_THAT(build.sendError, IsOk());
  ASSERT_EQ(build.issued.size(), 30u);
  for (const auto& r : build.issued) {
    Result<IOData> out = r->Result();
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(out->Row, r->Payload().Row);
  }
  // Losing one of two workers lowers the count but is no error of the cluster as long as the other
  // can take the work.
  EXPECT_EQ(c->NumWorkers(), 1);
  EXPECT_THAT(c->Err(), IsOk());
  const std::string log = MasterLog();
  EXPECT_THAT(log, HasSubstr("worker 127.0.0.2 expected error: signal: killed\n"));
  // The run in progress there, if any, was given to the other worker.
  if (log.find("was lost") != std::string::npos) {
    // Checked just when the log mentions a lost run, since an idle victim loses none. The line
    // must give the cause and the log path, and count the hand-over as the first of three retries.
    EXPECT_THAT(log, HasSubstr(" was lost with worker 127.0.0.2 (signal: killed; log " +
                               (dir_ / "log").string() + "/127.0.0.2.log"));
    EXPECT_THAT(log, HasSubstr("; it goes to another worker (retry 1 of 3)\n"));
  }
  c->Shutdown();
  EXPECT_FALSE(Alive(other));
}

TEST_F(ClusterTest, WhenNoWorkerIsLeftTheBuildFailsNamingEachNode) {
  // Row 12 ends every worker that gets it: the first, then the one it is
  // given to.
  auto c = Make("--delay-ms=10 --exit-on-row=12 --exit-code=3");
  ASSERT_THAT(c->StartWorkers(nodes_), IsOk());
  const pid_t a = Pid("127.0.0.2"), b = Pid("127.0.0.3");
  const auto t0 = std::chrono::steady_clock::now();
  // Far more rows than can be sent before both workers have met row 12, so Issue has to stop on a
  // failed Send and not by running out of rows.
  Build build = Issue(*c, 1000);
  ASSERT_THAT(build.sendError, Not(IsOk()));
  const std::string cause = build.sendError.error().message();
  EXPECT_THAT(cause, HasSubstr("tovra sr: every worker has ended: "));
  for (const char* node : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_THAT(cause, HasSubstr(std::string(node) + " (exit status 3; log " +
                                 (dir_ / "log").string() + "/" + node + ".log"));
    EXPECT_THAT(MasterLog(), HasSubstr("Slave " + std::string(node) + " error: exit status 3"));
  }
  // Send, Err() and the request that ended the workers must all report the same text, so whichever
  // one a caller looks at names both nodes.
  EXPECT_EQ(c->Err().error().message(), cause);
  EXPECT_LT(build.issued.size(), 100u);
  // Guards the index below: issued[12] exists when at least 13 requests were sent.
  ASSERT_GE(build.issued.size(), 13u);
  EXPECT_EQ(build.issued[12]->Result().error().message(), cause);
  // Requests before row 12 may have succeeded and later ones failed, so the outcome is ignored.
  // What counts is that Result() returns for each; a forgotten request would hang here.
  for (const auto& r : build.issued) (void)r->Result();  // every request comes back
  c->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_FALSE(Alive(a));
  EXPECT_FALSE(Alive(b));
}

TEST_F(ClusterTest, LongRunsOfLostWorkersAreNotWaitedFor) {
  // Each worker takes a minute on its run; both are killed.
  auto c = Make("--delay-ms=60000");
  ASSERT_THAT(c->StartWorkers(nodes_), IsOk());
  // The clock starts once the workers are up. A run takes 60 s, so finishing within 15 s shows
  // that neither Result() nor Shutdown waited for one.
  const auto t0 = std::chrono::steady_clock::now();
  Build build = Issue(*c, 2);
  ASSERT_THAT(build.sendError, IsOk());
  ::kill(Pid("127.0.0.2"), SIGKILL);
  ::kill(Pid("127.0.0.3"), SIGKILL);
  for (const auto& r : build.issued) {
    Result<IOData> out = r->Result();
    ASSERT_THAT(out, Not(IsOk()));
    EXPECT_THAT(out.error().message(), HasSubstr("every worker has ended: "));
    EXPECT_THAT(out.error().message(), HasSubstr("127.0.0.3 (signal: killed"));
  }
  c->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST_F(ClusterTest, APortSquatterGetsNothingItCanReplayAndIsNotUsed) {
  // Something else holds the port on 127.0.0.2 and answers every call as
  // a worker would, with made-up values; the worker started there cannot
  // listen.
  std::mutex mu;
  // Filled by the server's handler and read by the test, so both hold mu. An entry is the path, a
  // space, the body, and then one line for each header.
  std::vector<std::string> seen;
  httplib::Server squatter;
  squatter.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      std::string what = req.path + " " + req.body;
      for (const auto& [k, v] : req.headers) what += "\n" + k + ": " + v;
      seen.push_back(what);
    }
    // Shaped like a real Hello answer: status byte 0, a 32-digit nonce, a 64-digit digest and a
    // 64-digit proof. All of it is well-formed hex, so the refusal must come from checking the
    // proof and not from parsing.
    res.set_content(std::string(1, '\0') + std::string(32, 'a') + " " + std::string(64, 'b') + " " +
                        std::string(64, 'c'),
                    "application/octet-stream");
  });
  // Binding happens before the cluster starts and apart from listening, so the port is already
  // taken when the worker tries it, however late the serving thread gets going.
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.2", port_));
  std::thread serving([&] { squatter.listen_after_bind(); });
  auto c = Make();
  Status st = c->StartWorkers(nodes_);
  // The squatter keeps the port until the worker there has tried it.
  struct StopAtEnd {
    // A std::thread destroyed while joinable terminates the program, and the ASSERTs below can
    // return early. This guard stops the server and joins on every return from here on; stop()
    // comes first because listen_after_bind returns only then.
    httplib::Server& s;
    std::thread& t;
    ~StopAtEnd() {
      s.stop();
      t.join();
    }
  } stopAtEnd{squatter, serving};
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_THAT(
      st.error().message(),
      HasSubstr("tovra sr: node 127.0.0.2: what answers on 127.0.0.2:" + std::to_string(port_) +
                " is not the worker started for this build: it did not prove that it "
                "holds the node's key"));
  // The worker started on that node says why it could not listen.
  const fs::path workerLog = dir_ / "log" / "127.0.0.2.log";
  // StartWorkers may return before the worker has reported its failed bind, so the log is polled
  // for up to 30 s.
  for (int i = 0; i < 3000 && Slurp(workerLog).find("in use") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(Slurp(workerLog), HasSubstr("Address already in use"));
  c->Shutdown();
  // Declared after stopAtEnd and therefore released before it, so a handler waiting for mu cannot
  // block the join.
  std::lock_guard<std::mutex> lock(mu);
  // It saw one Hello with a fresh nonce of the master's and nothing else:
  // no key, no MAC, no work.
  ASSERT_EQ(seen.size(), 1u);
  // "/Worker.Hello " is 14 characters long, and the 32 after it must be the master's nonce in hex.
  EXPECT_EQ(seen[0].substr(0, 14), "/Worker.Hello ");
  EXPECT_TRUE(ValidToken(seen[0].substr(14, 32))) << seen[0];
  EXPECT_THAT(seen[0], ::testing::Not(HasSubstr("X-Tovra-Auth")));
  EXPECT_THAT(seen[0], ::testing::Not(HasSubstr("Authorization")));
}

TEST_F(ClusterTest, AWorkerWithOtherOptionValuesIsRefusedNamingThem) {
  ClusterOptions o = Options("--option=TovraData=/there/ctm.ncf --option=VarGrid.Xnests=2,2");
  // TovraData differs from the worker's value and VarGrid.Xnests agrees, so the message must name
  // just the first, with both values.
  o.optionLines = {"TovraData=/here/ctm.ncf", "VarGrid.Xnests=2,2"};
  auto c = std::move(Cluster::New(o)).value();
  Status st = c->NewWorker("127.0.0.2");
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_EQ(st.error().message(),
            "tovra sr: the worker on node 127.0.0.2 resolved other option values than this "
            "master: TovraData (master \"/here/ctm.ncf\", worker \"/there/ctm.ncf\"); it is not "
            "used (is the same program installed there?)");
  // Ends the first cluster before the second one starts a worker on the same address and port.
  c->Shutdown();
  // The same values: accepted.
  o.optionLines = {"TovraData=/there/ctm.ncf", "VarGrid.Xnests=2,2"};
  c = std::move(Cluster::New(o)).value();
  EXPECT_THAT(c->NewWorker("127.0.0.2"), IsOk());
  c->Shutdown();
}

TEST(NodeList, OneMachineUnderTwoNamesRunsOneWorker) {
  // "localhost" resolves to the address of the first entry and is dropped. The earlier spelling
  // and the order of the list are kept.
  EXPECT_EQ(DistinctHosts({"127.0.0.1", "localhost", "127.0.0.2", "127.0.0.2"}),
            (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  // A name that does not resolve stays: ssh says what is wrong with it.
  EXPECT_EQ(DistinctHosts({"no-such-host.invalid", "127.0.0.3"}),
            (std::vector<std::string>{"no-such-host.invalid", "127.0.0.3"}));
}

TEST(NodeList, EmptyOrBlankNodeFilesAreReported) {
  const std::string path =
      (fs::temp_directory_path() / ("tovra_nodes_" + std::to_string(::getpid()))).string();
  const char* old = std::getenv("PBS_NODEFILE");
  // A copy, because the setenv below may invalidate the pointer. Whether old was null is still
  // needed at the end, to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("PBS_NODEFILE", path.c_str(), 1);
  for (const char* text : {"", "\n\n", "  \n\t\n"}) {
    std::ofstream(path) << text;
    Result<std::vector<std::string>> nodes = PBSNodes();
    ASSERT_THAT(nodes, Not(IsOk())) << text;
    EXPECT_EQ(nodes.error().message(), path + " names no node (the file is empty or blank)");
  }
  // Blanks around a name are trimmed, and a node listed twice, as PBS does for several slots on
  // one machine, is returned once.
  std::ofstream(path) << " a01 \na02\na01\n";
  EXPECT_EQ(PBSNodes().value(), (std::vector<std::string>{"a01", "a02"}));
  fs::remove(path);
  if (old) {
    ::setenv("PBS_NODEFILE", saved.c_str(), 1);
  } else {
    ::unsetenv("PBS_NODEFILE");
  }
}

TEST(NodeList, LogTailGivesTheLastLines) {
  const std::string path =
      (fs::temp_directory_path() / ("tovra_tail_" + std::to_string(::getpid()))).string();
  std::ofstream(path) << std::string(10000, 'x') << "\nfirst\n\nsecond\r\nssh: connect to host "
                      << "a01 port 22: Connection refused\n";
  // The 10000-character line does not appear, the blank line is skipped and the carriage return is
  // stripped. The rest is joined with " | " to fit into a one-line error message.
  EXPECT_EQ(LogTail(path), "first | second | ssh: connect to host a01 port 22: Connection refused");
  EXPECT_EQ(LogTail(path, 1), "ssh: connect to host a01 port 22: Connection refused");
  fs::remove(path);
  // A missing file gives an empty tail and no error, so a message can be built even when no log
  // was written.
  EXPECT_EQ(LogTail(path), "");
}

TEST_F(ClusterTest, BadNodeNamesAreRefusedBeforeAnythingRuns) {
  auto c = Make();
  for (const char* bad : {"-oProxyCommand=touch /tmp/tovra_pwned", "../x", "a b", "a;id"}) {
    // The good name comes first, so the error must count from one and say node 2. The empty ssh
    // log and log directory below show that the good node was not started either: the whole list
    // is checked first.
    Status st = c->StartWorkers({"127.0.0.2", bad});
    ASSERT_THAT(st, Not(IsOk())) << bad;
    EXPECT_THAT(st.error().message(), HasSubstr("node 2 of the node list: tovra: node name"));
    EXPECT_THAT(c->NewWorker(bad).error().message(), HasSubstr("is not a host name"));
  }
  EXPECT_EQ(SshLog(), "");
  EXPECT_TRUE(fs::is_empty(dir_ / "log"));
}

TEST_F(ClusterTest, StartUpFailures) {
  // The log file: a missing directory, and a symbolic link.
  ClusterOptions o = Options();
  o.logDir = (dir_ / "nolog").string();
  auto c = std::move(Cluster::New(o)).value();
  EXPECT_EQ(c->NewWorker("127.0.0.2").error().message(),
            "open " + o.logDir + "/127.0.0.2.log: No such file or directory");
  // The link points to a file that does not exist. Following it would create that file, so its
  // absence afterwards proves that the link was refused.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "log" / "127.0.0.2.log");
  c = Make();
  EXPECT_EQ(
      c->NewWorker("127.0.0.2").error().message(),
      "open " + (dir_ / "log").string() + "/127.0.0.2.log: Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(SshLog(), "");
  fs::remove(dir_ / "log" / "127.0.0.2.log");
  // A FIFO or a directory at the log's name is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir_ / "log" / "127.0.0.2.log").c_str(), 0600), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, so a plain open would hang
  // here.
  EXPECT_EQ(c->NewWorker("127.0.0.2").error().message(),
            (dir_ / "log").string() + "/127.0.0.2.log is a FIFO, not a regular file");
  fs::remove(dir_ / "log" / "127.0.0.2.log");
  fs::create_directory(dir_ / "log" / "127.0.0.2.log");
  EXPECT_THAT(c->NewWorker("127.0.0.2").error().message(), HasSubstr("127.0.0.2.log"));
  EXPECT_EQ(SshLog(), "");
  fs::remove(dir_ / "log" / "127.0.0.2.log");

  // A worker that ends before it listens.
  o = Options();
  // The fake ssh runs this as the remote shell would; exit status 7 must come through to the
  // message together with the log path.
  o.command = "/bin/sh -c 'exit 7'";
  c = std::move(Cluster::New(o)).value();
  EXPECT_EQ(c->NewWorker("127.0.0.3").error().message(),
            "Slave 127.0.0.3 error: exit status 7; log " + o.logDir + "/127.0.0.3.log");
  c->Shutdown();

  // One that does not listen in time: the others stop waiting, and every
  // worker is stopped with the cluster.
  o = Options("--startup-ms=60000");
  // The worker would need 60 s to listen and the master waits 1 s. Either node may time out first,
  // hence [23] in the pattern. The 10 s bound below shows that stopping does not wait for the
  // start-up to finish either.
  o.startupTime = std::chrono::seconds(1);
  c = std::move(Cluster::New(o)).value();
  const auto t0 = std::chrono::steady_clock::now();
  Status st = c->StartWorkers(nodes_);
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_THAT(
      st.error().message(),
      MatchesRegex("while dialing 127\\.0\\.0\\.[23]: connecting to 127\\.0\\.0\\.[23]:[0-9]+: "
                   "Connection refused"));
  const pid_t a = Pid("127.0.0.2"), b = Pid("127.0.0.3");
  c->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(Alive(a));
  EXPECT_FALSE(Alive(b));
  EXPECT_THAT(c->Send(c->NewRequest({})).error().message(), HasSubstr("shut down"));
}

TEST_F(ClusterTest, AWorkerEndsWhenItsStandardInputCloses) {
  // What a master that dies (or its ssh connection) leaves behind: the
  // worker's standard input closes, and the worker ends.
  int in[2];
  // The test plays the master: it keeps the write end and gives the read end to the worker as
  // standard input.
  ASSERT_EQ(::pipe(in), 0);
  const std::string err = (dir_ / "worker.err").string();
  const pid_t pid = ::fork();
  // The child must close its copy of the write end. While any copy is open, the worker would not
  // see end of file, even after the test closes its own.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    const std::string port = "--rpcport=" + std::to_string(port_);
    const std::string pids = "--pid-dir=" + (dir_ / "pids").string();
    ::execl(TOVRA_STUBWORKER, TOVRA_STUBWORKER, port.c_str(), pids.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  const std::string line = HandshakeLine(*NewToken(), "127.0.0.2");
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // exec keeps the process id, so the recorded id must be the forked one. Waiting for it also
  // shows that the worker has read the handshake and is running before its input is closed.
  EXPECT_EQ(Pid("127.0.0.2"), pid);
  ::close(in[1]);
  int status = -1;
  // Polls for up to 5 s without blocking. If the worker does not end, status stays -1, which
  // WIFEXITED rejects, so the test fails instead of hanging.
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(Slurp(err), HasSubstr("standard input closed"));
}

}  // namespace
}  // namespace tovra::sr
