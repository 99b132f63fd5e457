// `tovra sr` and `tovra sr predict` as a user runs them, on a tiny grid (2 × 2
// coarse cells, one nesting level, three layers): the matrix built in the
// program itself and by two workers on loopback addresses started through a
// stand-in ssh, and a prediction checked against the matrix and against a
// steady run of the same source.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/testing/matchers.h"
#include "cdf/cdf.h"
#include "core/results/geometry.h"
#include "geom/encoding/shp/shp.h"
#include "sr/reader.h"
#include "sr/testing/fakessh.h"
#include "tovra/exec_test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tovra::matchers::IsOk;
using tovra::testing::Exec;
using tovra::testing::ExecOptions;
using tovra::testing::Outcome;
using tovra::testing::ReadFile;

// The two lists run in parallel: entry p of kOutputs names a species in the matrix, and entry p of
// kPredicted names its column in the shapefile that `sr predict` writes. Reordering one alone
// would compare different species.
const std::vector<std::string> kOutputs = {"pNH4", "pNO3", "pSO4", "SOA", "PrimaryPM25"};
const std::vector<std::string> kPredicted = {"PNH4", "PNO3", "PSO4", "SOA", "PrimaryPM25"};

// The value of a `key = "value"` line of a configuration file.
std::string ConfigValue(const std::string& cfg, const std::string& key) {
  // The leading newline ties the match to the start of a line, so a longer key that merely ends in
  // this one is not taken. A key on the very first line is not found either.
  const size_t at = cfg.find("\n" + key + " = \"");
  if (at == std::string::npos) return "";
  // `at` is the newline before the key: 1 for it and 4 for ` = "` make 5. For TovraData, 9 letters
  // long, the value starts at at + 14.
  const size_t from = at + key.size() + 5;
  return cfg.substr(from, cfg.find('"', from) - from);
}

// The configuration with the `key = ...` line replaced.
std::string WithLine(std::string cfg, const std::string& key, const std::string& line) {
  // No quote is part of the pattern here, so numbers and lists match as well as strings. A missing
  // key returns the text unchanged, without an error.
  const size_t at = cfg.find("\n" + key + " = ");
  if (at == std::string::npos) return cfg;
  // The newlines on both sides stay in place. On a last line without a newline the length exceeds
  // what is left, and replace stops at the end of the text. A value spread over several lines
  // would lose only its first.
  cfg.replace(at + 1, cfg.find('\n', at + 1) - at - 1, line);
  return cfg;
}

// The tests share one directory and the one expensive local build, so each starts by asserting
// localRun_.status and must leave tiny.toml and local.ncf as they are. Tests that need a damaged
// or misnamed matrix work on a copy.
class SRProgramTest : public ::testing::Test {
 protected:
  // The example inputs, the tiny grid's configuration, its saved grid and
  // the matrix built in the program itself, made once for all tests.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into its argument, which therefore has to be a writable array.
    char tmpl[] = "/tmp/tovra_sr_program_XXXXXX";
    dir_ = mkdtemp(tmpl);
    Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"--small", dir_ + "/ex"}, dir_, ExecOptions().Limit(60));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string cfg = ReadFile(dir_ + "/ex/example.toml");
    // Two by two coarse cells, each split two by two, give 16 ground cells. With three layers of
    // that resolution the matrix has 48 rows, the numbers the tests rely on.
    for (auto [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"VariableGridDx", "20000"},
                                                          {"VariableGridDy", "20000"},
                                                          {"Xnests", "[2, 2]"},
                                                          {"Ynests", "[2, 2]"},
                                                          {"HiResLayers", "3"}}) {
      const size_t at = cfg.find("\n" + key + " = ");
      // Unlike WithLine, a missing key is fatal here: otherwise the build would quietly run on the
      // example's own grid instead of the tiny one.
      ASSERT_NE(at, std::string::npos) << key;
      const size_t end = cfg.find('\n', at + 1);
      cfg.replace(at + 1, end - at - 1, key + " = " + value);
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the program starts.
    std::ofstream(dir_ + "/tiny.toml") << cfg;
    r = Exec(TOVRA_PROGRAM, {"grid", "--config=tiny.toml"}, dir_, ExecOptions().Limit(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = Exec(TOVRA_PROGRAM,
             {"sr", "--config=tiny.toml", "--layers=0,1,2", "--SR.OutputFile=local.ncf"}, dir_,
             ExecOptions().Limit(240));
    // The result is kept, not asserted, so that each test can show the build's output in its own
    // failure; the first test also checks messages in it.
    localRun_ = r;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string dir_;
  static Outcome localRun_;
};
std::string SRProgramTest::dir_;
Outcome SRProgramTest::localRun_;

// Builds the matrix again through two workers and compares it byte for byte with local.ncf, then
// tries node files, log directories and output files that the program must refuse or work around.
// The last step builds onto cluster.ncf, so it has to come after the cluster build.
TEST_F(SRProgramTest, TwoWorkersBuildTheMatrixThatTheProgramBuildsAlone) {
  ASSERT_EQ(localRun_.status, 0) << localRun_.out << localRun_.err;
  EXPECT_THAT(localRun_.out, HasSubstr("Problem reading $PBS_NODEFILE: $PBS_NODEFILE not defined. "
                                       "Continuing on local machine.\n"));
  // Rows are counted through all layers: 16 in each of three makes 0 to 47, so this is the last
  // row, in the top layer.
  EXPECT_THAT(localRun_.out, HasSubstr("Sending row=47, layer=2\n"));
  EXPECT_THAT(localRun_.out, HasSubstr("SR matrix written to local.ncf\n"));

  fs::create_directories(dir_ + "/bin");
  fs::create_directories(dir_ + "/log");
  tovra::sr::testing::WriteFakeSsh(dir_ + "/bin");
  // One address appears twice, as PBS repeats a node for each processor it grants, so the build
  // also has to cope with a duplicate.
  std::ofstream(dir_ + "/nodes") << "127.0.0.2\n127.0.0.3\n127.0.0.2\n";
  // The port is picked at run time because a fixed one might already be in use on the machine.
  const int port = tovra::sr::testing::FreePort();
  ASSERT_GT(port, 0);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir_ + "/bin:" + oldPath).c_str(), 1);
  // The configuration file names inputs that do not exist; the master's
  // flag and environment name the real ones, and the workers must use
  // those. The log directory does not exist yet.
  const std::string tiny = ReadFile(dir_ + "/tiny.toml");
  const std::string data = ConfigValue(tiny, "TovraData"), census = ConfigValue(tiny, "CensusFile");
  // ConfigValue answers a missing key with an empty string, which would otherwise be handed on as
  // an empty path.
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(census.empty());
  std::ofstream(dir_ + "/elsewhere.toml")
      << WithLine(WithLine(tiny, "TovraData", "TovraData = \"missing.ncf\""), "CensusFile",
                  "CensusFile = \"missing.shp\"");
  Outcome r =
      Exec(TOVRA_PROGRAM,
           {"sr", "--config=elsewhere.toml", "--layers=0,1,2", "--SR.OutputFile=cluster.ncf",
            "--SR.LogDir=logs/sr", "--rpcport=" + std::to_string(port), "--TovraData=" + data},
           dir_,
           ExecOptions()
               .Search()
               .Env({"PBS_NODEFILE=" + dir_ + "/nodes", "FAKE_SSH_LOG=" + dir_ + "/ssh.log",
                     "TOVRA_VARGRID_CENSUSFILE=" + census})
               .Limit(240));
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Spawning slave  127.0.0.2\n"));
  EXPECT_THAT(r.out, HasSubstr("Spawning slave  127.0.0.3\n"));
  // These lines belong in the workers' log files, not in the master's output.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Slave calculating")));
  // Both workers computed runs, and were given the master's values.
  for (const char* node : {"127.0.0.2", "127.0.0.3"}) {
    // Equal matrices alone would not show that both workers took part: one could have computed
    // every row. A line in each node's log does.
    EXPECT_THAT(ReadFile(dir_ + "/logs/sr/" + node + ".log"), HasSubstr("Slave calculating row="))
        << node;
  }
  const std::string ssh = ReadFile(dir_ + "/ssh.log");
  EXPECT_THAT(ssh, HasSubstr("--TovraData=" + data));
  // The census path reached the master as an environment variable but is passed on as a flag,
  // because a worker started over ssh does not inherit the master's environment.
  EXPECT_THAT(ssh, HasSubstr("--VarGrid.CensusFile=" + census));
  const std::string local = ReadFile(dir_ + "/local.ncf"),
                    cluster = ReadFile(dir_ + "/cluster.ncf");
  // Keeps two empty files from passing as equal. The values alone take 5 species × 48 rows × 16
  // receptors × 4 bytes = 15360 bytes, well above this floor.
  ASSERT_GT(local.size(), 10000u);
  // A plain comparison inside EXPECT_TRUE, since EXPECT_EQ would print both binary files on a
  // failure.
  EXPECT_TRUE(local == cluster) << "the matrix files differ";
  // A node file naming something that is not a host is refused before
  // anything is started.
  std::ofstream(dir_ + "/badnodes") << "-oProxyCommand=touch pwned\n";
  r = Exec(
      TOVRA_PROGRAM,
      {"sr", "--config=tiny.toml", "--layers=0,1,2", "--SR.OutputFile=bad.ncf", "--SR.LogDir=log"},
      dir_, ExecOptions().Env({"PBS_NODEFILE=" + dir_ + "/badnodes"}).Limit(60));
  // ssh would read a name with a leading dash as an option, here one that runs a command. Neither
  // the matrix nor the file that command would create in the working directory may appear.
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("is not a host name"));
  EXPECT_FALSE(fs::exists(dir_ + "/bad.ncf"));
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  // An empty log directory, and a node file that names no node, are said
  // to be so.
  r = Exec(
      TOVRA_PROGRAM,
      {"sr", "--config=tiny.toml", "--layers=0,1,2", "--SR.OutputFile=bad.ncf", "--SR.LogDir="},
      dir_, ExecOptions().Env({"PBS_NODEFILE=" + dir_ + "/nodes"}).Limit(60));
  // The node file is the valid one from above, so the empty log directory is the only cause left
  // for the refusal.
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("tovra: SR.LogDir is empty; it names the directory of the workers' "
                               "log files"));
  EXPECT_FALSE(fs::exists(dir_ + "/bad.ncf"));
  std::ofstream(dir_ + "/blanknodes") << "\n  \n";
  // A node file without names is no error, unlike one with a bad name: the build falls back to the
  // local machine and succeeds. The row range keeps that build short.
  r = Exec(TOVRA_PROGRAM,
           {"sr", "--config=tiny.toml", "--layers=0", "--begin=0", "--end=1",
            "--SR.OutputFile=blank.ncf"},
           dir_, ExecOptions().Env({"PBS_NODEFILE=" + dir_ + "/blanknodes"}).Limit(60));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Problem reading $PBS_NODEFILE: " + dir_ +
                               "/blanknodes names no node (the file is empty or blank). Continuing "
                               "on local machine.\n"));
  // A second build into a matrix that another run is writing stops at once
  // (its node file, read first, is a FIFO: it is refused, not waited on).
  {
    // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so a
    // program that simply opened it would hang until the time limit.
    ASSERT_EQ(::mkfifo((dir_ + "/fifonodes").c_str(), 0600), 0);
    // The test plays the other run: it holds the lock on the output's name plus `.lock` and writes
    // its own process id there, which the program has to quote in its message.
    const int held = ::open((dir_ + "/locked.ncf.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    // LOCK_NB makes the test fail at once, not hang, if something else holds the lock.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(::write(held, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    r = Exec(TOVRA_PROGRAM,
             {"sr", "--config=tiny.toml", "--layers=0", "--SR.OutputFile=locked.ncf"}, dir_,
             ExecOptions().Env({"PBS_NODEFILE=" + dir_ + "/fifonodes"}).Limit(60));
    ::close(held);
    EXPECT_THAT(r.out, HasSubstr("Problem reading $PBS_NODEFILE: " + dir_ +
                                 "/fifonodes is a FIFO, not a regular file. Continuing on local "
                                 "machine.\n"));
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("another run (pid " + pid + ") is writing SR.OutputFile "));
    EXPECT_FALSE(fs::exists(dir_ + "/locked.ncf"));
  }
  // A later build onto the same file with another layer list is refused
  // before any run.
  r = Exec(TOVRA_PROGRAM,
           {"sr", "--config=tiny.toml", "--layers=0,1", "--SR.OutputFile=cluster.ncf"}, dir_,
           ExecOptions().Limit(60));
  // cluster.ncf has three layers and this build asks for two. The file must keep exactly the bytes
  // read before the attempt.
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("cluster.ncf was built for another grid or layer list: its "
                               "dimension \"layer\" has length 3, this build 2"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Sending row")));
  EXPECT_TRUE(ReadFile(dir_ + "/cluster.ncf") == cluster);
}

// Losing a worker must cost only time: the row it held is computed again elsewhere, and the
// finished file equals the local build byte for byte.
TEST_F(SRProgramTest, AWorkerKilledMidBuildLeavesTheMatrixOfTheLocalBuild) {
  ASSERT_EQ(localRun_.status, 0) << localRun_.out << localRun_.err;
  // A stand-in ssh that kills the worker on 127.0.0.2 once it has begun
  // its first run (its standard output is that node's log file).
  fs::create_directories(dir_ + "/killbin");
  const std::string ssh = dir_ + "/killbin/ssh";
  // `exec` inside the inner shell makes $pid the worker itself, so the kill does not hit a mere
  // wrapper. The wait for the first run is bounded: 600 turns of 0.05 s are about 30 s. The
  // closing `wait` hands the worker's exit status on as the script's own.
  std::ofstream(ssh) << "#!/bin/sh\n"
                        "[ \"$1\" = \"--\" ] && shift\n"
                        "host=$1\n"
                        "shift\n"
                        "if [ \"$host\" != 127.0.0.2 ]; then exec /bin/sh -c \"exec $1\"; fi\n"
                        "log=$(readlink /proc/$$/fd/1)\n"
                        "exec 3<&0\n"
                        "/bin/sh -c \"exec $1\" <&3 &\n"
                        "pid=$!\n"
                        "i=0\n"
                        "until grep -q 'Slave calculating row=' \"$log\" || [ $i -ge 600 ]; do\n"
                        "  sleep 0.05; i=$((i + 1))\n"
                        "done\n"
                        "kill -9 $pid\n"
                        "wait $pid\n";
  fs::permissions(ssh, fs::perms::owner_all);
  std::ofstream(dir_ + "/nodes2") << "127.0.0.2\n127.0.0.3\n";
  const int port = tovra::sr::testing::FreePort();
  ASSERT_GT(port, 0);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir_ + "/killbin:" + oldPath).c_str(), 1);
  Outcome r =
      Exec(TOVRA_PROGRAM,
           {"sr", "--config=tiny.toml", "--layers=0,1,2", "--SR.OutputFile=killed.ncf",
            "--SR.LogDir=killlog", "--rpcport=" + std::to_string(port)},
           dir_, ExecOptions().Search().Env({"PBS_NODEFILE=" + dir_ + "/nodes2"}).Limit(240));
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A shell reports a process ended by a signal as 128 plus the signal number; for SIGKILL that is
  // 128 + 9 = 137.
  EXPECT_THAT(r.out, HasSubstr("Slave 127.0.0.2 error: exit status 137; log "));
  // Which row was lost depends on timing, so the text before this part is not checked.
  EXPECT_THAT(r.out, HasSubstr(" was lost with worker 127.0.0.2 ("));
  EXPECT_THAT(r.out, HasSubstr("; it goes to another worker (retry 1 of 3)\n"));
  EXPECT_TRUE(ReadFile(dir_ + "/local.ncf") == ReadFile(dir_ + "/killed.ncf"))
      << "the matrix files differ";
}

// Writes a point-source emission shapefile in the grid projection.
void WritePoint(const std::string& path, const tovra::geom::Point& p,
                const std::vector<double>& rates) {
  namespace shp = tovra::shp;
  // Values are matched to columns by position, so callers give five rates in this order.
  auto e = shp::NewEncoderFromFields(
      path, shp::kPoint,
      {shp::FloatColumn("VOC"), shp::FloatColumn("NOx"), shp::FloatColumn("NH3"),
       shp::FloatColumn("SOx"), shp::FloatColumn("PM2_5")});
  // A fatal assertion in a helper returns from the helper only: the test is marked failed, but its
  // caller goes on.
  ASSERT_THAT(e, IsOk());
  ASSERT_THAT(e->EncodeFields(p, std::span<const double>(rates)), IsOk());
  ASSERT_THAT(e->Close(), IsOk());
}

// The polygons and named columns of a shapefile.
struct Table {
  // Index i means the same record in polys and in each column of cols.
  std::vector<tovra::geom::Polygon> polys;
  std::map<std::string, std::vector<double>> cols;
};
Table ReadTable(const std::string& path, const std::vector<std::string>& names) {
  Table t;
  auto d = tovra::shp::NewDecoder(path);
  EXPECT_THAT(d, IsOk());
  for (;;) {
    auto row = d->DecodeRowFields(std::span<const std::string>(names));
    if (!row.more) break;
    t.polys.push_back(std::get<tovra::geom::Polygon>(*row.g));
    // `at` throws on a missing column and stod on text that is no number, so a wrong file stops
    // the test instead of yielding zeros.
    for (const std::string& n : names) t.cols[n].push_back(std::stod(row.fields.at(n)));
  }
  // The loop ends when no row is returned, so this check is what tells a failed read from the end
  // of the file.
  EXPECT_THAT(d->Error(), IsOk());
  return t;
}

// Checks the prediction twice: against the matrix row scaled by the rate, nearly exactly, and
// against an independent steady run of the same source, within a looser bound.
TEST_F(SRProgramTest, APredictionIsRateTimesTheRowAndAgreesWithASteadyRun) {
  ASSERT_EQ(localRun_.status, 0) << localRun_.err;
  // The source: 2.5 μg/s of each pollutant at the middle of ground cell 5,
  // where the matrix's run of that cell put its 1 μg/s.
  auto f = tovra::cdf::PosixFile::Open(dir_ + "/local.ncf");
  ASSERT_THAT(f, IsOk());
  auto reader = tovra::sr::NewReader(**f);
  ASSERT_THAT(reader, IsOk());
  const std::vector<const tovra::geom::Polygon*> receptors = (*reader)->Geometry();
  ASSERT_EQ(receptors.size(), 16u);
  const int k = 5;
  const tovra::geom::Point at = receptors[k]->Centroid();
  // Any rate other than the matrix's 1 μg/s will do; with 1, a prediction that ignored the rate
  // would pass.
  const double rate = 2.5;
  WritePoint(dir_ + "/point.shp", at, {rate, rate, rate, rate, rate});
  const std::string gridProj =
      "+proj=lcc +lat_1=33.000000 +lat_2=45.000000 +lat_0=40.000000 "
      "+lon_0=-97.000000 +x_0=0 +y_0=0 +a=6370997.000000 "
      "+b=6370997.000000 +to_meter=1";
  // A shapefile's projection lives in a .prj file of the same stem. It has to be the grid's own,
  // since the point was taken from a grid cell's centroid.
  std::ofstream(dir_ + "/point.prj") << gridProj;

  // `sr predict` has no flag for the emission files: they come from the
  // configuration file.
  std::string cfg = ReadFile(dir_ + "/tiny.toml");
  const size_t emisAt = cfg.find("EmissionsShapefiles = ");
  ASSERT_NE(emisAt, std::string::npos);
  cfg.replace(emisAt, cfg.find('\n', emisAt) - emisAt, "EmissionsShapefiles = [\"point.shp\"]");
  std::ofstream(dir_ + "/point.toml") << cfg;
  Outcome r = Exec(TOVRA_PROGRAM,
                   {"sr", "predict", "--config=point.toml", "--SR.OutputFile=local.ncf",
                    "--OutputFile=predicted.shp", "--EmissionUnits=ug/s"},
                   dir_, ExecOptions().Limit(60));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("wrote 16 cells to predicted.shp\n"));
  // The grid's own projection file, as a steady run writes it.
  EXPECT_THAT(ReadFile(dir_ + "/predicted.prj"), HasSubstr("PROJCS[\"Lambert_Conformal_Conic\""));
  std::vector<std::string> cols = kPredicted;
  // The total is not compared with anything, but asking for it makes ReadTable fail if the column
  // is missing.
  cols.push_back("TotalPM25");
  const Table predicted = ReadTable(dir_ + "/predicted.shp", cols);
  ASSERT_EQ(predicted.polys.size(), 16u);
  for (size_t p = 0; p < kOutputs.size(); ++p) {
    auto row = (*reader)->Source(kOutputs[p], 0, k);
    ASSERT_THAT(row, IsOk());
    for (size_t i = 0; i < 16; ++i) {
      // The tolerance scales with the matrix value: for 0.4 the prediction must be 1.0 to within
      // 4e-13, and for 0 it must be exactly 0.
      EXPECT_NEAR(predicted.cols.at(kPredicted[p])[i], rate * (**row)[i], 1e-12 * (**row)[i])
          << kOutputs[p] << " " << i;
    }
  }

  // The same source in a steady run on a changing grid, its results moved
  // onto the receptors by area as the matrix's runs were.
  cfg +=
      "\n[OutputVariables]\npNH4 = \"pNH4\"\npNO3 = \"pNO3\"\npSO4 = \"pSO4\"\nSOA = \"SOA\"\n"
      "PM25 = \"PrimaryPM25\"\n";
  // The [OutputVariables] table is appended last because in TOML the keys after a table header
  // belong to that table.
  std::ofstream(dir_ + "/steady.toml") << cfg;
  r = Exec(TOVRA_PROGRAM,
           {"run", "steady", "--config=steady.toml", "--OutputFile=steady.shp",
            "--EmissionsShapefiles=point.shp", "--EmissionUnits=ug/s"},
           dir_, ExecOptions().Limit(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Table steady = ReadTable(dir_ + "/steady.shp", {"pNH4", "pNO3", "pSO4", "SOA", "PM25"});
  std::vector<const tovra::geom::Polygon*> oldGeom;
  // These point into steady.polys, which must not change while oldGeom is in use.
  for (const auto& p : steady.polys) oldGeom.push_back(&p);
  double worst = 0;
  for (size_t p = 0; p < kOutputs.size(); ++p) {
    const std::string col = kOutputs[p] == "PrimaryPM25" ? "PM25" : kOutputs[p];
    auto moved = tovra::Regrid(oldGeom, receptors, steady.cols.at(col));
    ASSERT_THAT(moved, IsOk());
    // Differences are measured against the species' highest cell, so that cells with next to
    // nothing in them do not dominate. With a peak of 2e-3, a difference of 1e-9 counts as 5e-7
    // and passes.
    double peak = 0;
    for (double v : *moved) peak = std::max(peak, std::abs(v));
    for (size_t i = 0; i < 16; ++i) {
      const double diff = std::abs(predicted.cols.at(kPredicted[p])[i] - (*moved)[i]) / peak;
      worst = std::max(worst, diff);
    }
  }
  std::cout << "largest difference from the steady run, relative to each species' peak: " << worst
            << "\n";
  EXPECT_LT(worst, 1e-6);
}

// Writes one stack (a point with the stack columns) in the grid projection.
void WriteStack(const std::string& path, const tovra::geom::Point& p, double rate, double height) {
  namespace shp = tovra::shp;
  auto e = shp::NewEncoderFromFields(
      path, shp::kPoint,
      {shp::FloatColumn("VOC"), shp::FloatColumn("NOx"), shp::FloatColumn("NH3"),
       shp::FloatColumn("SOx"), shp::FloatColumn("PM2_5"), shp::FloatColumn("Height"),
       shp::FloatColumn("Diam"), shp::FloatColumn("Temp"), shp::FloatColumn("Velocity")});
  ASSERT_THAT(e, IsOk());
  // The order follows the columns above: five equal rates, then height, diameter, temperature and
  // velocity.
  const std::vector<double> v = {rate, rate, rate, rate, rate, height, 1, 300, 1};
  ASSERT_THAT(e->EncodeFields(p, std::span<const double>(v)), IsOk());
  ASSERT_THAT(e->Close(), IsOk());
}

// Prepares an incomplete matrix, one with fewer layers and several emission files, then runs `sr
// predict` once for each case and checks its exit status and messages.
TEST_F(SRProgramTest, PredictionsWarnAndRefuseWhatTheMatrixCannotGive) {
  ASSERT_EQ(localRun_.status, 0) << localRun_.err;
  auto f = tovra::cdf::PosixFile::Open(dir_ + "/local.ncf");
  ASSERT_THAT(f, IsOk());
  auto reader = tovra::sr::NewReader(**f);
  ASSERT_THAT(reader, IsOk());
  // The full matrix reports no unbuilt rows, so the gaps reported for the copy come from the zeros
  // written below.
  EXPECT_TRUE((*reader)->Unbuilt().empty());
  const std::vector<const tovra::geom::Polygon*> receptors = (*reader)->Geometry();
  ASSERT_EQ(receptors.size(), 16u);
  auto withPrj = [&](const std::string& stem) {
    std::ofstream(dir_ + "/" + stem + ".prj")
        << "+proj=lcc +lat_1=33.000000 +lat_2=45.000000 +lat_0=40.000000 "
           "+lon_0=-97.000000 +x_0=0 +y_0=0 +a=6370997.000000 +b=6370997.000000 +to_meter=1";
  };
  // A matrix whose build stopped: rows 4 to 9 of layer 0 are zeros.
  fs::copy_file(dir_ + "/local.ncf", dir_ + "/partial.ncf", fs::copy_options::overwrite_existing);
  {
    // The copy has the same layout, so offsets from the full matrix's header hold for it. Opening
    // for both reading and writing keeps the contents, where writing alone would empty the file.
    const tovra::cdf::Header& h = (*reader)->File().GetHeader();
    std::fstream out(dir_ + "/partial.ncf", std::ios::in | std::ios::out | std::ios::binary);
    for (const std::string& m : kOutputs) {
      for (int64_t s = 4; s <= 9; ++s) {
        // The index is layer, source row, receptor. Starting at receptor 0, one row is a single
        // stretch of 16 four-byte values, 64 bytes, which is blanked for each species.
        const int64_t at[] = {0, s, 0};
        out.seekp(h.varByName(m)->offsetOf(at));
        const std::string zeros(16 * 4, '\0');
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      }
    }
  }
  // Row 2 lies before the gap of rows 4 to 9 and row 6 inside it, so one source can be predicted
  // from the partial matrix and the other cannot.
  WritePoint(dir_ + "/at2.shp", receptors[2]->Centroid(), {1, 1, 1, 1, 1});
  withPrj("at2");
  WritePoint(dir_ + "/at6.shp", receptors[6]->Centroid(), {1, 1, 1, 1, 1});
  withPrj("at6");
  // The grid is only 2 × 20000 = 40000 m wide, and this point lies far beyond it.
  WritePoint(dir_ + "/away.shp", {1e7, 1e7}, {1, 1, 1, 1, 1});
  withPrj("away");
  {
    // An emission file without records.
    auto e = tovra::shp::NewEncoderFromFields(
        dir_ + "/empty.shp", tovra::shp::kPoint,
        {tovra::shp::FloatColumn("VOC"), tovra::shp::FloatColumn("NOx"),
         tovra::shp::FloatColumn("NH3"), tovra::shp::FloatColumn("SOx"),
         tovra::shp::FloatColumn("PM2_5")});
    ASSERT_THAT(e, IsOk());
    // Closing without having encoded a row leaves a shapefile with columns but no records.
    ASSERT_THAT(e->Close(), IsOk());
    withPrj("empty");
  }
  // A matrix of layers 0 and 1 of a grid refined in those two layers only,
  // and a stack whose plume ends in the middle of layer 2 above receptor 5,
  // where the cells are coarser than the ground level's.
  std::ofstream(dir_ + "/hi2.toml")
      << WithLine(WithLine(ReadFile(dir_ + "/tiny.toml"), "HiResLayers", "HiResLayers = 2"),
                  "VariableGridData", "VariableGridData = \"hi2.gob\"");
  // hi2.toml names its own grid data file, so this step does not replace the saved grid that
  // tiny.toml's runs use.
  Outcome built = Exec(TOVRA_PROGRAM, {"grid", "--config=hi2.toml"}, dir_, ExecOptions().Limit(60));
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  built =
      Exec(TOVRA_PROGRAM, {"sr", "--config=hi2.toml", "--layers=0,1", "--SR.OutputFile=hi2.ncf"},
           dir_, ExecOptions().Limit(240));
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  auto hi2File = tovra::cdf::PosixFile::Open(dir_ + "/hi2.ncf");
  ASSERT_THAT(hi2File, IsOk());
  auto hi2 = tovra::sr::NewReader(**hi2File);
  ASSERT_THAT(hi2, IsOk());
  double high = -1;
  const tovra::geom::Point at5 = (*hi2)->Geometry()[5]->Centroid();
  for (const tovra::Cell* c : (*hi2)->Domain().Cells()) {
    const tovra::geom::Bounds b = c->GetBounds();
    // A ground cell is 10000 m wide and its centre 5000 m from its edges, so the point falls
    // inside a 20000 m cell, not on a border, and the strict comparisons pick one cell.
    if (c->Layer == 2 && b.Min.X < at5.X && at5.X < b.Max.X && b.Min.Y < at5.Y && at5.Y < b.Max.Y) {
      high = c->LayerHeight + c->Dz / 2;
    }
  }
  // Still -1 if no cell of layer 2 lies over the receptor, in which case the stack height would
  // mean nothing.
  ASSERT_GT(high, 0);
  WriteStack(dir_ + "/high.shp", at5, 1, high);
  withPrj("high");

  struct Case {
    std::string name;
    std::string matrix, emis;  // emis: the configuration file's emission file, if given
    std::vector<std::string> env;
    int status;
    // Texts standard output holds: the final message, and the log lines.
    std::vector<std::string> out, log;
  };
  const std::vector<Case> cases = {
      {"a prediction through built rows of an incomplete matrix warns",
       "partial.ncf",
       "at2.shp",
       {},
       0,
       {},
       {"Warning: partial.ncf: rows 4-9 of layer 0 were never built; run `tovra sr --begin=4` "
        "with the same layers to finish\n",
        "Emissions outside the grid (share of each pollutant's total): NH3 0% NOx 0% SOx 0% "
        "VOC 0% PM2_5 0%\n"}},
      {"a prediction that needs an unbuilt row is an error",
       "partial.ncf",
       "at6.shp",
       {},
       255,
       {"sr: the emissions need rows of the SR matrix that were never built (rows 6); run `tovra "
        "sr --begin=4` with the same layers to finish the matrix"},
       {}},
      {"an emission file without records is named in a warning",
       "local.ncf",
       "at2.shp\", \"empty.shp",
       {},
       0,
       {},
       {"the emissions file empty.shp holds no records", "wrote 16 cells to "}},
      {"emissions all outside the grid are an error",
       "local.ncf",
       "away.shp",
       {},
       255,
       {"tovra: every emission lies outside the grid of the SR matrix"},
       {"NH3 100% NOx 100% SOx 100% VOC 100% PM2_5 100%"}},
      {"the emission files may come from the environment",
       "local.ncf",
       "",
       {"TOVRA_EMISSIONSSHAPEFILES=away.shp"},
       255,
       {"every emission lies outside the grid of the SR matrix"},
       {}},
      {"a plume above the top listed layer counts in it, with a warning",
       "hi2.ncf",
       "high.shp",
       {},
       0,
       {},
       {"is above the top layer in the SR matrix; calculating concentrations for emissions in SR "
        "matrix top layer.\n",
        "wrote 16 cells to "}},
  };
  for (const Case& c : cases) {
    // `sr predict` has no flag for the emission files: the configuration
    // file gives them, or the environment.
    std::string cfg = ReadFile(dir_ + "/tiny.toml");
    // With no file given, the line from tiny.toml stays, and the environment variable has to win
    // over it.
    if (!c.emis.empty()) {
      // The text is pasted between the quotes, which is how one case names two files: `at2.shp",
      // "empty.shp` becomes a list of two strings.
      cfg = WithLine(cfg, "EmissionsShapefiles", "EmissionsShapefiles = [\"" + c.emis + "\"]");
    }
    std::ofstream(dir_ + "/case.toml") << cfg;
    Outcome r = Exec(TOVRA_PROGRAM,
                     {"sr", "predict", "--config=case.toml", "--SR.OutputFile=" + c.matrix,
                      "--OutputFile=case.shp", "--EmissionUnits=ug/s"},
                     dir_, ExecOptions().Env(c.env).Limit(60));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    for (const std::string& t : c.out) EXPECT_THAT(r.out, HasSubstr(t)) << c.name;
    for (const std::string& t : c.log) EXPECT_THAT(r.out, HasSubstr(t)) << c.name;
  }
}

// Both refusals must come before any damage or long work: the matrix keeps its bytes, and the
// unsuitable projection is reported before emissions are loaded.
TEST_F(SRProgramTest, PredictRefusesToOverwriteTheMatrixAndGridsItCannotDescribe) {
  ASSERT_EQ(localRun_.status, 0) << localRun_.err;
  fs::copy_file(dir_ + "/local.ncf", dir_ + "/matrix.shp", fs::copy_options::overwrite_existing);
  // A shapefile is several files with one stem, so writing alias.shp would also write alias.dbf
  // and reach the matrix through the link. Comparing only the given output name with the matrix
  // would miss this.
  fs::create_symlink(dir_ + "/matrix.shp", dir_ + "/alias.dbf");
  const std::string before = ReadFile(dir_ + "/matrix.shp");
  for (const char* out : {"matrix.shp", "alias.shp"}) {
    Outcome r = Exec(TOVRA_PROGRAM,
                     {"sr", "predict", "--config=tiny.toml", "--SR.OutputFile=matrix.shp",
                      "--OutputFile=" + std::string(out)},
                     dir_, ExecOptions().Limit(60));
    EXPECT_EQ(r.status, 255) << out;
    EXPECT_THAT(r.out, HasSubstr("would overwrite the SR matrix file \"matrix.shp\"")) << out;
  }
  EXPECT_TRUE(ReadFile(dir_ + "/matrix.shp") == before);

  std::string cfg = ReadFile(dir_ + "/tiny.toml");
  // Replaces everything from GridProj to the end of the file, not just its line.
  cfg.replace(cfg.find("GridProj = "), std::string::npos,
              "GridProj = \"+proj=merc +lon_0=0 +k=1 +x_0=0 +y_0=0 +ellps=WGS84\"\n");
  // Inserts without removing anything: the trailing `#` turns the old line into a comment, since
  // TOML does not allow a key twice. The file named does not exist, so reaching the emissions
  // would give a different error.
  cfg.replace(cfg.find("EmissionsShapefiles = "), 0, "EmissionsShapefiles = [\"missing.shp\"]\n#");
  std::ofstream(dir_ + "/merc.toml") << cfg;
  Outcome r = Exec(
      TOVRA_PROGRAM,
      {"sr", "predict", "--config=merc.toml", "--SR.OutputFile=local.ncf", "--OutputFile=merc.shp"},
      dir_, ExecOptions().Limit(60));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("GridProj"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Loading emissions shapefile")));
  EXPECT_FALSE(fs::exists(dir_ + "/merc.shp"));
}

}  // namespace
