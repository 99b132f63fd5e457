#include "tovrautil/steady.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tovrautil/outfile.h"

namespace tovra::tovrautil {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovra_steady_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    opts_.OutputFile = dir_ + "/out.shp";
    opts_.LogFile = dir_ + "/out.log";
  }
  void TearDown() override {
    base::SetLogOutputs({});
    fs::remove_all(dir_);
  }
  std::string ReadLog() const {
    std::ifstream in(opts_.LogFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> DirFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
  SteadyOptions opts_;
};

struct Status1 {
  int iteration;
};

TEST_F(RunTest, EveryQueuedMessageReachesTheLog) {
  // Three senders on three queues; every message sent before the model part
  // returns is in the log, the last one included, then the elapsed time.
  SteadyModel model = [](const SteadyOptions&, LogTask& log) -> Status {
    auto& text = log.TextQueue();
    auto& conv = log.Queue<double>([](const double& d) { return "converged " + std::to_string(d); });
    auto& stat = log.Queue<Status1>([](const Status1& s) { return "iteration " + std::to_string(s.iteration); });
    std::thread a([&] {
      for (int i = 0; i < 200; ++i) text.Send("msg " + std::to_string(i));
    });
    std::thread b([&] {
      for (int i = 0; i < 200; ++i) conv.Send(i);
    });
    for (int i = 0; i < 200; ++i) stat.Send(Status1{i});
    a.join();
    b.join();
    text.Send("last message");
    LogEmissionTotals(log, std::vector<std::string>{"gOrg", "pOrg"}, std::vector<double>{1.5e-5, 0});
    return base::Ok();
  };
  ASSERT_TRUE(tovrautil::Run(opts_, model).ok());
  std::string log = ReadLog();
  for (int i = 0; i < 200; i += 37) {
    EXPECT_THAT(log, HasSubstr("msg " + std::to_string(i) + "\n"));
    EXPECT_THAT(log, HasSubstr("iteration " + std::to_string(i) + "\n"));
  }
  EXPECT_THAT(log, HasSubstr("converged 199.000000\n"));
  // Lines of one queue keep their order; the elapsed time comes last.
  size_t last = log.find("last message\n"), totals = log.find("Emission totals:\n"),
         g = log.find("gOrg, 1.5e-05 μg/s\n"), p = log.find("pOrg, 0 μg/s\n");
  ASSERT_NE(p, std::string::npos);
  EXPECT_LT(last, totals);
  EXPECT_LT(totals, g);
  EXPECT_LT(g, p);
  EXPECT_THAT(log, ContainsRegex("\n[0-9/]+ [0-9:]+ Elapsed time: 0\\.[0-9]{6} hours\n$"));
  size_t lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_EQ(lines, 600u + 1 + 3 + 1);
  EXPECT_EQ(DirFiles(), (std::vector<std::string>{"out.log"}));  // no temporary left
}

TEST_F(RunTest, AFailedRunsLogEndsWithItsError) {
  {
    std::ofstream(opts_.LogFile) << "complete log of an earlier run\n";
  }
  SteadyModel model = [](const SteadyOptions&, LogTask& log) -> Status {
    log.TextQueue().Send("Loading CTM data...");
    return Error("Problem loading input data: bad file\n");
  };
  Status st = tovrautil::Run(opts_, model);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Problem loading input data: bad file\n");
  std::string log = ReadLog();
  EXPECT_THAT(log, Not(HasSubstr("earlier run")));
  EXPECT_THAT(log, HasSubstr("Loading CTM data...\n"));
  EXPECT_THAT(log, ContainsRegex("run failed: Problem loading input data: bad file\n$"));
  EXPECT_THAT(log, Not(HasSubstr("Elapsed time")));
  EXPECT_EQ(DirFiles(), (std::vector<std::string>{"out.log"}));
}

TEST_F(RunTest, MissingLogDirectoryFailsFirst) {
  opts_.LogFile = dir_ + "/nodir/out.log";
  bool ran = false;
  Status st = tovrautil::Run(opts_, [&](const SteadyOptions&, LogTask&) {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "tovra: problem creating log file: open " + opts_.LogFile + ": No such file or directory");
  EXPECT_FALSE(ran);
}

TEST_F(RunTest, ShapefileCommitReplacesTheWholeOldResult) {
  std::string target = dir_ + "/res.shp";
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"}) {
    std::ofstream(dir_ + "/res" + ext) << "old";
  }
  std::string temp = ShapefileTempPath(target);
  EXPECT_THAT(temp, HasSubstr(dir_ + "/res.tmp"));
  EXPECT_THAT(temp, EndsWith(".shp"));
  std::string stem = temp.substr(0, temp.size() - 4);
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"}) std::ofstream(stem + ext) << "new";
  ASSERT_TRUE(CommitShapefile(temp, target).ok());
  EXPECT_EQ(DirFiles(), (std::vector<std::string>{"res.dbf", "res.prj", "res.shp", "res.shx"}));
  std::ifstream in(target);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "new");
  // A failed run's files are discarded; nothing was written, nothing commits.
  for (const char* ext : {".shp", ".dbf"}) std::ofstream(stem + ext) << "partial";
  DiscardShapefile(temp);
  EXPECT_EQ(DirFiles().size(), 4u);
  EXPECT_FALSE(CommitShapefile(temp, target).ok());
}

}  // namespace
}  // namespace tovra::tovrautil
