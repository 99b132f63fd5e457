// The whole chain as a user runs it: the example generator writes a small
// input set, the program runs on it, and GDAL's ogrinfo reads the result
// shapefile back. Every program run has a clean environment and a hard time
// limit.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tovra/exec_test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tovra::testing::Exec;
using tovra::testing::Outcome;
using tovra::testing::ReadFile;

// ogrinfo from PATH; a missing tool fails the test.
std::string Ogrinfo(const std::string& cwd, std::vector<std::string> args) {
  Outcome r = Exec("ogrinfo", std::move(args), cwd, tovra::testing::ExecOptions().Search());
  EXPECT_EQ(r.status, 0) << "ogrinfo (from PATH, installed by scripts/setup.sh) failed: " << r.err;
  return r.out;
}

// The "NAME (Type) = value" lines of ogrinfo's answer to an SQL query.
std::map<std::string, double> Query(const std::string& cwd, const std::string& shp,
                                    const std::string& sql) {
  std::string text = Ogrinfo(cwd, {"-q", "-sql", sql, shp});
  std::map<std::string, double> v;
  std::regex line(R"(^\s*(\w+) \(\w+\) = (\S+)$)");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) v[m[1]] = std::strtod(m[2].str().c_str(), nullptr);
  }
  return v;
}

// The total of one "<name>, <total> μg/s" line of a log.
double LoggedTotal(const std::string& log, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(" " + name + ", (\\S+) μg/s\n"))) return NAN;
  return std::strtod(m[1].str().c_str(), nullptr);
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A box around shapes.
struct Box {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  void Add(double x, double y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  double CentreX() const { return (x0 + x1) / 2; }
  double CentreY() const { return (y0 + y1) / 2; }
  double Area() const { return (x1 - x0) * (y1 - y0); }
};

// The box of every geometry ogrinfo prints for a file or query, in order.
std::vector<Box> Shapes(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), "-q");
  std::string text = Ogrinfo(cwd, std::move(args));
  std::vector<Box> out;
  std::regex geometry(R"(^\s*(MULTI)?(POINT|LINESTRING|POLYGON) .*$)");
  std::regex pair(R"((-?[0-9.eE+-]+) (-?[0-9.eE+-]+))");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!std::regex_match(l, geometry)) continue;
    Box b;
    for (std::sregex_iterator it(l.begin(), l.end(), pair), end; it != end; ++it)
      b.Add(std::stod((*it)[1].str()), std::stod((*it)[2].str()));
    out.push_back(b);
  }
  return out;
}

class ExampleTest : public ::testing::Test {
 protected:
  // One small input set for all tests: <dir>/testdata, the sample-data
  // directory of the defaults when TOVRA_SRC is <dir>.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tovra_example_test_XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"--small", "testdata"}, *dir_);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(data() + "/example.toml"));
    out_ = *dir_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  static std::string data() { return *dir_ + "/testdata"; }
  Outcome Tovra(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return Exec(TOVRA_PROGRAM, std::move(args), out_,
                tovra::testing::ExecOptions().Env(std::move(env)));
  }
  std::string Config() const { return "--config=" + data() + "/example.toml"; }

  static std::string* dir_;
  std::string out_;
};
std::string* ExampleTest::dir_ = nullptr;

TEST_F(ExampleTest, ChangingGridRunWritesAPlausibleResult) {
  Outcome r = Tovra({"run", "steady", Config(), "--OutputFile=" + out_ + "/res.shp"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Files(out_), (std::vector<std::string>{"res.cpg", "res.dbf", "res.log", "res.prj",
                                                   "res.shp", "res.shx"}));

  // The log: version, configuration, options set, convergence rule; inputs,
  // emission totals, refinement, convergence, elapsed time; what was written.
  const std::string log = ReadFile(out_ + "/res.log");
  EXPECT_EQ(log, r.out);  // standard output carries the same lines
  EXPECT_THAT(log, ContainsRegex("^[0-9/]+ [0-9:]+ Tovra v1\\.4\\.0: run steady\n"
                                 ".* configuration file: " +
                                 data() + "/example.toml\n.* options not at their defaults:\n"));
  EXPECT_THAT(log, HasSubstr("  OutputFile = \"" + out_ + "/res.shp\" (command line)\n"));
  EXPECT_THAT(log, HasSubstr("  VarGrid.Xnests = [5, 2] (configuration file)\n"));
  EXPECT_THAT(log, Not(HasSubstr("  EmissionUnits =")));  // the file sets the default
  EXPECT_THAT(log, HasSubstr(" convergence: every 10800 s of simulated time"));
  EXPECT_THAT(log, HasSubstr(" Emissions outside the grid (share of each pollutant's total): "
                             "VOC 0% NOx 0% NH3 0% SOx 0% PM2_5 0%\n"));
  EXPECT_THAT(
      log, ContainsRegex("Loading CTM data...\n.*Reading input data...\n.*"
                         "Loading population and mortality rate data...\n.*Initializing model...\n"
                         ".*Emission totals:\n"
                         ".* gOrg, \\S+ μg/s\n.* pOrg, .*\n.* PM2_5, .*\n.* gNH, .*\n.* pNH, .*\n"
                         ".* gS, .*\n.* pS, .*\n.* gNO, .*\n.* pNO, \\S+ μg/s\n"
                         ".* iteration 1 "));
  EXPECT_THAT(log, HasSubstr("Adding grid cells...\n"));
  EXPECT_THAT(log, HasSubstr("Percent change since last convergence check:\n"));
  EXPECT_THAT(log, ContainsRegex("\n[0-9/]+ [0-9:]+ Elapsed time: [0-9]+\\.[0-9]{6} hours\n"
                                 ".* converged after [0-9]+ iterations, [0-9.]+ simulated days\n"
                                 ".* wrote [0-9]+ cells to " +
                                 out_ + "/res.shp\n$"));

  // Emission totals against the rates ogrinfo reads from the emission files
  // (tons/year; every source lies inside the domain).
  const double tonsPerYear = 907.18474e9 / 31536000;  // μg/s
  for (const auto& [column, name] :
       {std::pair<std::string, std::string>{"VOC", "gOrg"}, {"PM2_5", "PM2_5"}}) {
    double want = 0;
    for (const char* f : {"testEmis", "testEmisArea", "testEmisRoads"}) {
      auto v = Query(data(), std::string(f) + ".shp", "SELECT SUM(" + column + ") AS s FROM " + f);
      ASSERT_EQ(v.count("s"), 1u) << f;
      want += v["s"] * tonsPerYear;
    }
    EXPECT_NEAR(LoggedTotal(log, name), want, 1e-9 * want) << name;
  }
  EXPECT_EQ(LoggedTotal(log, "pOrg"), 0);

  // The result, as GDAL reads it: polygon layer, the two default outputs,
  // the grid projection, cells that tile the 40 km × 40 km domain.
  const std::string info = Ogrinfo(out_, {"-so", "-al", "res.shp"});
  EXPECT_THAT(info, HasSubstr("Geometry: Polygon\n"));
  EXPECT_THAT(info, HasSubstr("\nTotalPM25: Real"));
  EXPECT_THAT(info, HasSubstr("\nTotalPopD: Real"));
  EXPECT_THAT(info, HasSubstr("Lambert_Conformal_Conic"));
  // The inputs' .prj files hold the grid projection as the result's does,
  // and GDAL knows it.
  EXPECT_EQ(ReadFile(out_ + "/res.prj"), ReadFile(data() + "/testEmis.prj"));
  for (const char* f : {"testPopulation", "testMortalityRate", "testEmisRoads"}) {
    const std::string srs = Ogrinfo(data(), {"-so", std::string(f) + ".shp", f});
    EXPECT_THAT(srs, HasSubstr("Lambert_Conformal_Conic")) << f;
    EXPECT_THAT(srs, Not(HasSubstr("(unknown)"))) << f;
  }
  auto v = Query(out_, "res.shp",
                 "SELECT COUNT(*) AS n, SUM(OGR_GEOM_AREA) AS area, MIN(TotalPM25) AS lo, "
                 "MAX(TotalPM25) AS hi, "
                 "SUM(TotalPopD) AS deaths FROM res");
  EXPECT_GT(v["n"], 25);   // the 5 × 5 coarse cells, some split
  EXPECT_LE(v["n"], 100);  // each into at most 2 × 2
  EXPECT_NEAR(v["area"], 40000.0 * 40000.0, 1);
  EXPECT_GT(v["lo"], 0);
  EXPECT_GT(v["hi"], v["lo"]);
  EXPECT_LT(v["hi"], 500);  // μg/m³
  // Deaths: more than none, fewer than every death of the baseline rates
  // (at most 1000 per 100,000 over about 1.5 million people).
  EXPECT_GT(v["deaths"], 0);
  EXPECT_LT(v["deaths"], 15000);
}

TEST_F(ExampleTest, DefaultsFindTheSampleData) {
  // Only the grid geometry from the file; every path, column and output
  // from the defaults, which point into ${TOVRA_SRC}/testdata.
  std::istringstream in(ReadFile(data() + "/example.toml"));
  std::string cfg;
  for (std::string l; std::getline(in, l);) {
    if (l.find('"') == std::string::npos || l.rfind("GridProj", 0) == 0) cfg += l + "\n";
  }
  std::ofstream(out_ + "/grid.toml") << cfg;
  Outcome r =
      Tovra({"run", "steady", "--config=grid.toml", "--NumIterations=3"}, {"TOVRA_SRC=" + *dir_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string log = ReadFile(out_ + "/tovra_output.log");
  EXPECT_THAT(log, HasSubstr("Loading emissions shapefile: " + data() + "/testEmis.shp.\n"));
  EXPECT_THAT(log, HasSubstr(" iteration 3 "));
  EXPECT_THAT(log, Not(HasSubstr(" iteration 4 ")));
  EXPECT_THAT(Ogrinfo(out_, {"-so", "-al", "tovra_output.shp"}), HasSubstr("\nTotalPopD: Real"));
}

TEST_F(ExampleTest, SavedGridAndGridBuiltForTheRun) {
  const std::string grid = out_ + "/grid.gob";
  Outcome r = Tovra({"grid", Config(), "--VariableGridData=" + grid});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, EndsWith("Grid successfully created at " + grid + "\n"));  // the process log
  EXPECT_EQ(Files(out_), (std::vector<std::string>{"grid.gob"}));

  // A run on the saved grid reads neither the CTM data nor the census.
  r = Tovra({"run", "steady", Config(), "-s", "--VariableGridData=" + grid,
             "--TovraData=/nonexistent.ncf", "--VarGrid.CensusFile=/nonexistent.shp",
             "--VarGrid.MortalityRateFile=/nonexistent.shp", "--NumIterations=5",
             "--OutputFile=" + out_ + "/saved.shp"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string log = ReadFile(out_ + "/saved.log");
  EXPECT_THAT(log, Not(HasSubstr("Loading CTM data")));
  EXPECT_THAT(log, HasSubstr(" iteration 5 "));
  EXPECT_THAT(log, Not(HasSubstr(" iteration 6 ")));

  // A fixed grid built by the run is the same grid, and is not saved.
  r = Tovra({"run", "steady", Config(), "--static", "--creategrid",
             "--VariableGridData=" + out_ + "/never.gob", "--NumIterations=5",
             "--OutputFile=" + out_ + "/created.shp"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(out_ + "/never.gob"));
  const std::string sql =
      "SELECT COUNT(*) AS n, SUM(TotalPM25) AS pm, SUM(OGR_GEOM_AREA) AS area FROM ";
  auto saved = Query(out_, "saved.shp", sql + "saved");
  auto created = Query(out_, "created.shp", sql + "created");
  EXPECT_GT(saved["n"], 25);
  EXPECT_EQ(saved["n"], created["n"]);
  EXPECT_DOUBLE_EQ(saved["pm"], created["pm"]);
  EXPECT_NEAR(saved["area"], 40000.0 * 40000.0, 1);
}

// A run is stopped by SIGINT or SIGTERM at its next step: exit status 130 or
// 143, the log's last line "run interrupted", the earlier result as it was,
// no temporary file. While it runs, its log can be followed line by line.
TEST_F(ExampleTest, InterruptedRunsStopCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
      std::ofstream(out_ + "/keep" + ext) << "old result";
    fs::remove(out_ + "/keep.log");
    tovra::testing::Running run =
        tovra::testing::Spawn(TOVRA_PROGRAM,
                              {"run", "steady", Config(), "--NumIterations=100000000",
                               "--OutputFile=" + out_ + "/keep.shp"},
                              out_, tovra::testing::ExecOptions().Limit(60));
    // Follow the log as tail -f does: what is read while the run goes on
    // arrives in whole lines, the header first.
    std::string seen;
    {
      std::ifstream in;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (seen.find(" iteration 20 ") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        if (!in.is_open()) in.open(out_ + "/keep.log");
        std::string chunk;
        if (in.is_open()) {
          in.clear();
          std::stringstream ss;
          ss << in.rdbuf();
          chunk = ss.str();
        }
        if (chunk.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        seen += chunk;
      }
    }
    ASSERT_TRUE(tovra::testing::StillRunning(run)) << "the run ended before it was followed";
    EXPECT_THAT(seen, ContainsRegex("^[0-9/]+ [0-9:]+ Tovra v1\\.4\\.0: run steady\n"));
    EXPECT_THAT(seen, HasSubstr(" Emission totals:\n"));
    EXPECT_THAT(seen, HasSubstr(" iteration 20 "));
    ASSERT_EQ(kill(run.pid, sig), 0);
    Outcome r = tovra::testing::Wait(run);
    EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
    const std::string log = ReadFile(out_ + "/keep.log");
    EXPECT_THAT(log, StartsWith(seen.substr(0, seen.rfind('\n') + 1)));
    EXPECT_THAT(
        log, ContainsRegex(std::string(" interrupted by ") +
                           (sig == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping at the next step"));
    EXPECT_THAT(log, ContainsRegex("\n[0-9/]+ [0-9:]+ run interrupted\n$"));
    EXPECT_THAT(r.out, EndsWith("\ntovra: run interrupted\n"));
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
      EXPECT_EQ(ReadFile(out_ + "/keep" + ext), "old result");
    EXPECT_EQ(Files(out_), (std::vector<std::string>{"keep.dbf", "keep.log", "keep.prj", "keep.shp",
                                                     "keep.shx"}));
  }
}

// The full example as scripts/example.sh runs it: the ground-level maximum of
// TotalPM25 lies at an emission source or just downwind of one, and the grid
// is finer over the city than over the countryside.
TEST(FullExample, PeakAtASourceAndAFinerGridOverTheCity) {
  char tmpl[] = "/tmp/tovra_full_example_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"data"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  r = Exec(TOVRA_PROGRAM,
           {"run", "steady", "--config=data/example.toml", "--OutputFile=" + dir + "/res.shp"}, dir,
           tovra::testing::ExecOptions().Limit(300));
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::vector<Box> peak =
      Shapes(dir, {"-sql", "SELECT TotalPM25 FROM res ORDER BY TotalPM25 DESC LIMIT 1", "res.shp"});
  ASSERT_EQ(peak.size(), 1u);
  const Box& cell = peak[0];
  std::vector<Box> sources;
  for (const char* f : {"testEmis", "testEmisArea", "testEmisRoads"}) {
    std::vector<Box> s = Shapes(dir, {"-al", std::string("data/") + f + ".shp"});
    sources.insert(sources.end(), s.begin(), s.end());
  }
  ASSERT_GT(sources.size(), 5u);
  // The example's winds blow towards the east-north-east (UAvg about 2 m/s,
  // VAvg about 1 m/s); "just downwind" is within one coarsest cell, 8 km.
  bool found = false;
  for (const Box& s : sources) {
    const bool overlaps = s.x0 <= cell.x1 && cell.x0 <= s.x1 && s.y0 <= cell.y1 && cell.y0 <= s.y1;
    const double nx = std::clamp(cell.CentreX(), s.x0, s.x1);
    const double ny = std::clamp(cell.CentreY(), s.y0, s.y1);
    const double dx = cell.CentreX() - nx, dy = cell.CentreY() - ny;
    const bool downwind = std::hypot(dx, dy) <= 8000 && 2 * dx + dy > 0;
    found = found || overlaps || downwind;
  }
  EXPECT_TRUE(found) << "the peak lies in [" << cell.x0 << ", " << cell.x1 << "] x [" << cell.y0
                     << ", " << cell.y1 << "], away from every source";

  // The city: census squares of more than 1000 people. Cells whose centre
  // lies there are on average less than half the size of the others.
  const std::vector<Box> city = Shapes(
      dir,
      {"-sql", "SELECT * FROM testPopulation WHERE TotalPop > 1000", "data/testPopulation.shp"});
  ASSERT_GT(city.size(), 5u);
  double cityArea = 0, otherArea = 0;
  int cityCells = 0, otherCells = 0;
  for (const Box& c : Shapes(dir, {"-al", "res.shp"})) {
    bool inCity = false;
    for (const Box& q : city) {
      inCity = inCity || (c.CentreX() > q.x0 && c.CentreX() < q.x1 && c.CentreY() > q.y0 &&
                          c.CentreY() < q.y1);
    }
    (inCity ? cityArea : otherArea) += c.Area();
    ++(inCity ? cityCells : otherCells);
  }
  ASSERT_GT(cityCells, 0);
  ASSERT_GT(otherCells, 0);
  EXPECT_LT(cityArea / cityCells, 0.5 * otherArea / otherCells);
  fs::remove_all(dir);
}

TEST_F(ExampleTest, FailedRunsKeepTheOldResultAndReportTwice) {
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
    std::ofstream(out_ + "/keep" + ext) << "old result";
  Outcome r = Tovra({"run", "steady", Config(), "--OutputFile=" + out_ + "/keep.shp",
                     "--EmissionsShapefiles=" + out_ + "/missing.shp"});
  EXPECT_EQ(r.status, 255);
  const std::string msg = "there was a problem reading the emissions shapefile '" + out_ +
                          "/missing'. The error message was shp.NewDecoder: open " + out_ +
                          "/missing.shp: No such file or directory.";
  EXPECT_THAT(r.err, StartsWith("Error: " + msg + "\nUsage:"));
  EXPECT_THAT(r.out, EndsWith("\n" + msg + "\n"));
  EXPECT_THAT(ReadFile(out_ + "/keep.log"), EndsWith("run failed: " + msg + "\n"));
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
    EXPECT_EQ(ReadFile(out_ + "/keep" + ext), "old result");
  EXPECT_EQ(Files(out_),
            (std::vector<std::string>{"keep.dbf", "keep.log", "keep.prj", "keep.shp", "keep.shx"}));

  // A missing saved grid fails before the CTM data would be read.
  r = Tovra({"run", "steady", Config(), "-s", "--VariableGridData=" + out_ + "/none.gob",
             "--TovraData=/nonexistent.ncf", "--OutputFile=" + out_ + "/keep.shp"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, EndsWith("\nproblem opening file to load VariableGridData: open " + out_ +
                              "/none.gob: No such file or directory; make it with `tovra "
                              "grid`, or use `--creategrid`\n"));
  EXPECT_EQ(ReadFile(out_ + "/keep.shp"), "old result");

  // A grid that cannot be built leaves an earlier saved grid as it was,
  // whether it fails before the file is made or while the grid is built.
  std::ofstream(out_ + "/g.gob") << "old grid";
  r = Tovra({"grid", Config(), "--VariableGridData=" + out_ + "/g.gob",
             "--TovraData=" + out_ + "/keep.shp"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("Problem loading input data: "));
  r = Tovra({"grid", Config(), "--VariableGridData=" + out_ + "/g.gob",
             "--VarGrid.PopGridColumn=Nobody"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("Nobody"));
  EXPECT_EQ(ReadFile(out_ + "/g.gob"), "old grid");
  EXPECT_EQ(Files(out_), (std::vector<std::string>{"g.gob", "keep.dbf", "keep.log", "keep.prj",
                                                   "keep.shp", "keep.shx"}));
}

}  // namespace
