/*
 * Runs the steady driver in throwaway directories and checks what each run leaves behind: the
 * returned status, the log text and the files on disk. The simpler tests pass a small lambda as
 * the model part; Run hands it the options and a LogTask, and whatever it sends through the queues
 * is later read back from the log file. One test uses TempShapefile directly, without a run, and
 * the last ones compute on a generated example data set. The fixture holds the directory and the
 * options, so a test adjusts the options first, then calls Run, and reads the log after Run has
 * returned.
 */
#include "tovrautil/steady.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/testing/matchers.h"
#include "core/testing/testdata.h"
#include "tovrautil/outfile.h"

using ::tovra::matchers::IsOk;

namespace tovra::tovrautil {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Result and log are both placed in the test's own directory, so a listing of that directory also
// shows leftovers from a run.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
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
  // Names are sorted because directory iteration has no defined order. The listing does not
  // descend, but a subdirectory shows up under its own name, so a temporary directory left behind
  // would be noticed.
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
    // The formatter turns a queued value into its line. std::to_string prints a double with six
    // decimals, so the last value sent, 199, reads "converged 199.000000".
    auto& conv =
        log.Queue<double>([](const double& d) { return "converged " + std::to_string(d); });
    auto& stat = log.Queue<Status1>(
        [](const Status1& s) { return "iteration " + std::to_string(s.iteration); });
    std::thread a([&] {
      for (int i = 0; i < 200; ++i) text.Send("msg " + std::to_string(i));
    });
    std::thread b([&] {
      for (int i = 0; i < 200; ++i) conv.Send(i);
    });
    for (int i = 0; i < 200; ++i) stat.Send(Status1{i});
    // Both joins must precede the next send: they make "last message" later than the 600 messages
    // from the loops, and they end the threads before the queue references they captured go out of
    // scope.
    a.join();
    b.join();
    text.Send("last message");
    LogEmissionTotals(log, std::vector<std::string>{"gOrg", "pOrg"},
                      std::vector<double>{1.5e-5, 0});
    return base::Ok();
  };
  ASSERT_THAT(tovrautil::Run(opts_, model), IsOk());
  std::string log = ReadLog();
  for (int i = 0; i < 200; i += 37) {
    EXPECT_THAT(log, HasSubstr("msg " + std::to_string(i) + "\n"));
    EXPECT_THAT(log, HasSubstr("iteration " + std::to_string(i) + "\n"));
  }
  EXPECT_THAT(log, HasSubstr("converged 199.000000\n"));
  // Lines of one queue keep their order; the elapsed time comes last.
  size_t last = log.find("last message\n"), totals = log.find("Emission totals:\n"),
         g = log.find("gOrg, 1.5e-05 μg/s\n"), p = log.find("pOrg, 0 μg/s\n");
  // Only p needs a check of its own. npos is the largest size_t, so a missing g, totals or last
  // would fail one of the comparisons below, while a missing p would let g < p pass.
  ASSERT_NE(p, std::string::npos);
  EXPECT_LT(last, totals);
  EXPECT_LT(totals, g);
  EXPECT_LT(g, p);
  EXPECT_THAT(log, ContainsRegex("\n[0-9/]+ [0-9:]+ Elapsed time: 0\\.[0-9]{6} hours\n$"));
  size_t lines = std::count(log.begin(), log.end(), '\n');
  // The sum is 606: one opening line, 3 x 200 queued messages, the last message, the totals
  // heading with its two species lines, and the elapsed time. A lost or doubled line changes it.
  EXPECT_EQ(lines, 1 + 600u + 1 + 3 + 1);                        // the convergence rule first
  EXPECT_EQ(DirFiles(), (std::vector<std::string>{"out.log"}));  // no temporary left
}

TEST_F(RunTest, LinesSentInTurnKeepTheirOrderAcrossQueues) {
  // Each line is sent after the one before has returned, alternately on a
  // queue that is slow to write its lines and on the text queue: the log
  // holds them in the order sent.
  SteadyModel model = [](const SteadyOptions&, LogTask& log) -> Status {
    // The delay sits in the formatter, not in the sender, so a fast line would overtake the slow
    // one before it if the two queues were written independently.
    auto& slow = log.Queue<int>([](const int& i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return "slow " + std::to_string(i);
    });
    for (int i = 0; i < 10; ++i) {
      slow.Send(i);
      log.Log("fast " + std::to_string(i));
    }
    return base::Ok();
  };
  ASSERT_THAT(tovrautil::Run(opts_, model), IsOk());
  std::istringstream in(ReadLog());
  std::string got, want;
  for (std::string line; std::getline(in, line);) {
    for (const char* tag : {" slow ", " fast "}) {
      // Cutting from p + 1 drops the time stamp and the space before the tag, leaving for example
      // "slow 3". Lines with neither tag, such as the elapsed time, add nothing to the comparison.
      if (size_t p = line.find(tag); p != std::string::npos) got += line.substr(p + 1) + "\n";
    }
  }
  for (int i = 0; i < 10; ++i)
    want += "slow " + std::to_string(i) + "\nfast " + std::to_string(i) + "\n";
  EXPECT_EQ(got, want);
}

TEST_F(RunTest, AFailedRunsLogEndsWithItsError) {
  { std::ofstream(opts_.LogFile) << "complete log of an earlier run\n"; }
  SteadyModel model = [](const SteadyOptions&, LogTask& log) -> Status {
    log.TextQueue().Send("Loading CTM data...");
    return Error("Problem loading input data: bad file\n");
  };
  Status st = tovrautil::Run(opts_, model);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Problem loading input data: bad file\n");
  std::string log = ReadLog();
  // The earlier file was complete, so any of its text surviving here would mean the run appended
  // instead of starting the log afresh.
  EXPECT_THAT(log, Not(HasSubstr("earlier run")));
  EXPECT_THAT(log, HasSubstr("Loading CTM data...\n"));
  // The error message brings its own newline, and the pattern allows nothing after it, so a second
  // newline or a further line would fail the match.
  EXPECT_THAT(log, ContainsRegex("run failed: Problem loading input data: bad file\n$"));
  EXPECT_THAT(log, Not(HasSubstr("Elapsed time")));
  EXPECT_EQ(DirFiles(), (std::vector<std::string>{"out.log"}));
}

TEST_F(RunTest, MissingLogDirectoryFailsFirst) {
  opts_.LogFile = dir_ + "/nodir/out.log";
  // The flag shows the order of steps: the log has to be opened before the model part is called,
  // so a bad log path costs no computation.
  bool ran = false;
  Status st = tovrautil::Run(opts_, [&](const SteadyOptions&, LogTask&) {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "tovra: problem creating log file: open " + opts_.LogFile +
                                      ": No such file or directory");
  EXPECT_FALSE(ran);
}

// A log that cannot be written stops the run before its result is put in
// place: the model part's commit check fails with the file and the reason.
TEST_F(RunTest, ALogOnAFullDiskFailsTheRunBeforeTheCommit) {
  bool committed = false;
  SteadyModel model = [&](const SteadyOptions& o, LogTask& log) -> Status {
    // The disk of the log is full from here on.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // Each entry in /proc/self/fd is a link to the open file, which is how the log's descriptor
      // is found without access to the LogTask. A link that cannot be read gives an empty path,
      // which does not match and is passed over.
      if (fs::read_symlink(e.path(), ec) == fs::path(opts_.LogFile)) {
        // Writes to /dev/full fail with "No space left on device". Duplicating it onto the log's
        // descriptor number lets the logger go on using that number while its writes begin to
        // fail.
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ::dup2(full, std::stoi(e.path().filename().string()));
        ::close(full);
      }
    }
    log.Log("a line that cannot be written");
    // The model part has to ask for this check itself before it puts a result in place; the failed
    // log write comes back here and leaves committed false.
    TOVRA_RETURN_IF_ERROR(o.BeforeCommit());
    committed = true;
    return base::Ok();
  };
  Status st = tovrautil::Run(opts_, model);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "tovra: problem writing log file: writing " + opts_.LogFile +
                                      ": No space left on device");
  EXPECT_FALSE(committed);
}

TEST_F(RunTest, ShapefileCommitReplacesTheWholeOldResult) {
  std::string target = dir_ + "/res.shp";
  // The old result has a .cpg file and the new one below does not. That difference tests whether a
  // commit also removes old members that have no successor.
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"}) {
    std::ofstream(dir_ + "/res" + ext) << "old";
  }
  std::string stem;
  {
    TempShapefile temp(target);
    ASSERT_THAT(temp.Create(), IsOk());
    // The working directory lies beside the target, while the file inside keeps the target's own
    // name.
    EXPECT_THAT(temp.path(), HasSubstr(dir_ + "/tovra-tmp."));
    EXPECT_THAT(temp.path(), EndsWith("/res.shp"));
    // Dropping the four characters of ".shp" gives the stem to which the sibling extensions are
    // added.
    stem = temp.path().substr(0, temp.path().size() - 4);
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"}) std::ofstream(stem + ext) << "new";
    ASSERT_THAT(temp.Commit(), IsOk());
  }
  // Listed after the block has ended, so this covers both the commit and the destructor: res.cpg
  // is gone and no temporary directory remains.
  EXPECT_EQ(DirFiles(), (std::vector<std::string>{"res.dbf", "res.prj", "res.shp", "res.shx"}));
  std::ifstream in(target);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "new");
  // A failed run's files are discarded with their directory; nothing was
  // written, nothing commits.
  {
    TempShapefile temp(target);
    ASSERT_THAT(temp.Create(), IsOk());
    stem = temp.path().substr(0, temp.path().size() - 4);
    for (const char* ext : {".shp", ".dbf"}) std::ofstream(stem + ext) << "partial";
  }
  // Without a Commit the destructor discards the partial files, and the four files committed
  // earlier remain.
  EXPECT_EQ(DirFiles().size(), 4u);
  TempShapefile empty(target);
  ASSERT_THAT(empty.Create(), IsOk());
  EXPECT_FALSE(empty.Commit().ok());
}

// The model part on a small example input set.
class ModelTest : public RunTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the paths below are built from dir_.
    RunTest::SetUp();
    ExampleDomain dom;
    dom.x0 = dom.y0 = dom.ctmX0 = dom.ctmY0 = -16000;
    dom.nx = dom.ny = 4;
    dom.ctmNx = dom.ctmNy = 8;
    dom.levels = 2;
    ASSERT_THAT(WriteExampleCTMData(dom, dir_ + "/ctm.ncf"), IsOk());
    ASSERT_THAT(WriteExampleCensus(dom, dir_ + "/census.shp"), IsOk());
    ASSERT_THAT(WriteExampleMortality(dom, dir_ + "/mort.shp"), IsOk());
    fs::create_directory(dir_ + "/emis");
    auto emis = WriteExampleEmissions(dom, dir_ + "/emis");
    ASSERT_THAT(emis, IsOk());
    opts_.EmissionsShapefiles = *emis;
    opts_.EmissionUnits = "ug/s";
    opts_.VarGrid = ExampleVarGridConfig(dom, dir_ + "/census.shp", dir_ + "/mort.shp");
    opts_.TovraData = dir_ + "/ctm.ncf";
    // Only the path is set; no such file is created here, and the grid mode test relies on it
    // staying absent.
    opts_.VariableGridData = dir_ + "/grid.gob";
    opts_.OutputVariables = {{"TotalPM25", "PrimaryPM25 + pNH4 + pSO4 + pNO3 + SOA"}};
    opts_.NumIterations = 3;
  }
  // Runs the real model with the given parts. They are captured by reference, so a test may change
  // them between two calls.
  Status RunWith(const ModelParts& parts) {
    return tovrautil::Run(
        opts_, [&](const SteadyOptions& o, LogTask& log) { return RunModel(o, log, parts); });
  }
  std::vector<std::string> OutFiles() {
    std::vector<std::string> out;
    for (const std::string& f : DirFiles()) {
      // rfind with position 0 tests for a prefix, which keeps the result and the log and leaves
      // out inputs such as ctm.ncf and census.shp.
      if (f.rfind("out", 0) == 0) out.push_back(f);
    }
    return out;
  }
};

TEST_F(ModelTest, AddedStepsRunAndAFailingCleanupKeepsTheOldResult) {
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
    std::ofstream(dir_ + "/out" + ext) << "old";
  ModelParts parts = DefaultModelParts();
  int inits = 0, runs = 0;
  bool wrote = false;
  parts.addInit = {[&](Tovra& d) {
    ++inits;
    EXPECT_GT(d.Dt, 0);  // after the time step
    return base::Ok();
  }};
  parts.addRun = {[&](Tovra&) {
    ++runs;
    return base::Ok();
  }};
  // Runs after the result shapefile is written, which stays unseen.
  parts.addCleanup = {[&](Tovra&) -> Status {
    // Sets wrote once an entry with the temporary prefix is seen, which proves that the new result
    // was already on disk under another name when this step failed.
    for (const std::string& f : DirFiles()) wrote = wrote || f.rfind(kTempPrefix, 0) == 0;
    return Error("disk full");
  }};
  Status st = RunWith(parts);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Tovra: problem shutting down model: disk full\n");
  EXPECT_EQ(inits, 1);
  // One call per iteration, with NumIterations set to 3. The second run below raises both counters
  // further, so they are checked before it.
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(OutFiles(),
            (std::vector<std::string>{"out.dbf", "out.log", "out.prj", "out.shp", "out.shx"}));
  std::ifstream in(dir_ + "/out.shp");
  std::string word;
  in >> word;
  EXPECT_EQ(word, "old");

  // Without the failing step the new result replaces the old one whole.
  parts.addCleanup.clear();
  ASSERT_THAT(RunWith(parts), IsOk());
  // The .cpg file was not among the old ones, so its presence shows that the set comes from the
  // new run.
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"out.cpg", "out.dbf", "out.log", "out.prj",
                                                  "out.shp", "out.shx"}));
  // The main file of a shapefile starts with a 100-byte header, so a larger size means that
  // records follow it.
  EXPECT_GT(fs::file_size(dir_ + "/out.shp"), 100u);
  EXPECT_THAT(ReadLog(), HasSubstr("Emission totals:\n"));
}

TEST_F(ModelTest, EveryGridModeRunsAndTotalsAgree) {
  // Changing grid, fixed grid built by the run: the same emissions in both,
  // labelled by the baseline names.
  std::vector<std::vector<double>> totals;
  const std::regex line(" (gOrg|pOrg|PM2_5|gNH|pNH|gS|pS|gNO|pNO), (\\S+) μg/s\n");
  for (bool dynamic : {true, false}) {
    SCOPED_TRACE(dynamic);
    opts_.dynamic = dynamic;
    // The two settings are kept opposite: the changing grid runs first and fills totals[0], the
    // fixed one fills totals[1].
    opts_.createGrid = !dynamic;
    ASSERT_THAT(tovrautil::Run(opts_, SteadyModelHook()), IsOk());
    const std::string log = ReadLog();
    size_t at = log.find("Emission totals:\n");
    ASSERT_NE(at, std::string::npos);
    std::vector<double> t;
    std::string names;
    // The search starts at the totals heading, so earlier log lines cannot add matches. Group 1 is
    // the name and group 2 the number, which may be in exponent form such as 1.5e-05.
    for (std::sregex_iterator it(log.begin() + static_cast<long>(at), log.end(), line), end;
         it != end; ++it) {
      names += (*it)[1].str() + " ";
      t.push_back(std::stod((*it)[2].str()));
    }
    EXPECT_EQ(names, "gOrg pOrg PM2_5 gNH pNH gS pS gNO pNO ");
    totals.push_back(t);
    // The spaces on both sides make the number match as a whole, so 3 is not found inside 30.
    EXPECT_THAT(log, HasSubstr(" iteration 3 "));
    EXPECT_THAT(log, Not(HasSubstr(" iteration 4 ")));
    EXPECT_FALSE(fs::exists(opts_.VariableGridData));
  }
  ASSERT_EQ(totals[0].size(), totals[1].size());
  // The first total also scales the tolerance below, so it must be positive. Scaling by one common
  // total leaves some room even for a species whose own total is zero.
  EXPECT_GT(totals[0][0], 0);
  for (size_t i = 0; i < totals[0].size(); ++i)
    EXPECT_NEAR(totals[0][i], totals[1][i], 1e-12 * totals[0][0]) << i;
}

}  // namespace
}  // namespace tovra::tovrautil
