// `tovra sr` and `tovra sr predict` as a user runs them, on a tiny grid (2 × 2
// coarse cells, one nesting level, three layers): the matrix built in the
// program itself and by two workers on loopback addresses started through a
// stand-in ssh, and a prediction checked against the matrix and against a
// steady run of the same source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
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

const std::vector<std::string> kOutputs = {"pNH4", "pNO3", "pSO4", "SOA", "PrimaryPM25"};
const std::vector<std::string> kPredicted = {"PNH4", "PNO3", "PSO4", "SOA", "PrimaryPM25"};

class SRProgramTest : public ::testing::Test {
 protected:
  // The example inputs, the tiny grid's configuration, its saved grid and
  // the matrix built in the program itself, made once for all tests.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tovra_sr_program_XXXXXX";
    dir_ = mkdtemp(tmpl);
    Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"--small", dir_ + "/ex"}, dir_, ExecOptions().Limit(60));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string cfg = ReadFile(dir_ + "/ex/example.toml");
    for (auto [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"VariableGridDx", "20000"},
                                                          {"VariableGridDy", "20000"},
                                                          {"Xnests", "[2, 2]"},
                                                          {"Ynests", "[2, 2]"},
                                                          {"HiResLayers", "3"}}) {
      const size_t at = cfg.find("\n" + key + " = ");
      ASSERT_NE(at, std::string::npos) << key;
      const size_t end = cfg.find('\n', at + 1);
      cfg.replace(at + 1, end - at - 1, key + " = " + value);
    }
    std::ofstream(dir_ + "/tiny.toml") << cfg;
    r = Exec(TOVRA_PROGRAM, {"grid", "--config=tiny.toml"}, dir_, ExecOptions().Limit(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = Exec(TOVRA_PROGRAM,
             {"sr", "--config=tiny.toml", "--layers=0,1,2", "--SR.OutputFile=local.ncf"}, dir_,
             ExecOptions().Limit(240));
    localRun_ = r;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string dir_;
  static Outcome localRun_;
};
std::string SRProgramTest::dir_;
Outcome SRProgramTest::localRun_;

TEST_F(SRProgramTest, TwoWorkersBuildTheMatrixThatTheProgramBuildsAlone) {
  ASSERT_EQ(localRun_.status, 0) << localRun_.out << localRun_.err;
  EXPECT_THAT(localRun_.err, HasSubstr("Problem reading $PBS_NODEFILE: $PBS_NODEFILE not defined. "
                                       "Continuing on local machine.\n"));
  EXPECT_THAT(localRun_.err, HasSubstr("Sending row=47, layer=2\n"));
  EXPECT_THAT(localRun_.err, HasSubstr("SR matrix written to local.ncf\n"));

  fs::create_directories(dir_ + "/bin");
  fs::create_directories(dir_ + "/log");
  tovra::sr::testing::WriteFakeSsh(dir_ + "/bin");
  std::ofstream(dir_ + "/nodes") << "127.0.0.2\n127.0.0.3\n127.0.0.2\n";
  const int port = tovra::sr::testing::FreePort();
  ASSERT_GT(port, 0);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir_ + "/bin:" + oldPath).c_str(), 1);
  Outcome r =
      Exec(TOVRA_PROGRAM,
           {"sr", "--config=tiny.toml", "--layers=0,1,2", "--SR.OutputFile=cluster.ncf",
            "--SR.LogDir=log", "--rpcport=" + std::to_string(port)},
           dir_,
           ExecOptions()
               .Search()
               .Env({"PBS_NODEFILE=" + dir_ + "/nodes", "FAKE_SSH_LOG=" + dir_ + "/ssh.log"})
               .Limit(240));
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Spawning slave  127.0.0.2\n"));
  EXPECT_THAT(r.err, HasSubstr("Spawning slave  127.0.0.3\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Slave calculating")));
  // Both workers computed runs.
  for (const char* node : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_THAT(ReadFile(dir_ + "/log/" + node + ".log"), HasSubstr("Slave calculating row="))
        << node;
  }
  const std::string local = ReadFile(dir_ + "/local.ncf"),
                    cluster = ReadFile(dir_ + "/cluster.ncf");
  ASSERT_GT(local.size(), 10000u);
  EXPECT_TRUE(local == cluster) << "the matrix files differ";
  // A node file naming something that is not a host is refused before
  // anything is started.
  std::ofstream(dir_ + "/badnodes") << "-oProxyCommand=touch pwned\n";
  r = Exec(
      TOVRA_PROGRAM,
      {"sr", "--config=tiny.toml", "--layers=0,1,2", "--SR.OutputFile=bad.ncf", "--SR.LogDir=log"},
      dir_, ExecOptions().Env({"PBS_NODEFILE=" + dir_ + "/badnodes"}).Limit(60));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("is not a host name"));
  EXPECT_FALSE(fs::exists(dir_ + "/bad.ncf"));
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  // A later build onto the same file with another layer list is refused
  // before any run.
  r = Exec(TOVRA_PROGRAM,
           {"sr", "--config=tiny.toml", "--layers=0,1", "--SR.OutputFile=cluster.ncf"}, dir_,
           ExecOptions().Limit(60));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("cluster.ncf was built for another grid or layer list: its "
                               "dimension \"layer\" has length 3, this build 2"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Sending row")));
  EXPECT_TRUE(ReadFile(dir_ + "/cluster.ncf") == cluster);
}

// Writes a point-source emission shapefile in the grid projection.
void WritePoint(const std::string& path, const tovra::geom::Point& p,
                const std::vector<double>& rates) {
  namespace shp = tovra::shp;
  auto e = shp::NewEncoderFromFields(
      path, shp::kPoint,
      {shp::FloatColumn("VOC"), shp::FloatColumn("NOx"), shp::FloatColumn("NH3"),
       shp::FloatColumn("SOx"), shp::FloatColumn("PM2_5")});
  ASSERT_THAT(e, IsOk());
  ASSERT_THAT(e->EncodeFields(p, std::span<const double>(rates)), IsOk());
  ASSERT_THAT(e->Close(), IsOk());
}

// The polygons and named columns of a shapefile.
struct Table {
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
    for (const std::string& n : names) t.cols[n].push_back(std::stod(row.fields.at(n)));
  }
  EXPECT_THAT(d->Error(), IsOk());
  return t;
}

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
  const double rate = 2.5;
  WritePoint(dir_ + "/point.shp", at, {rate, rate, rate, rate, rate});
  const std::string gridProj =
      "+proj=lcc +lat_1=33.000000 +lat_2=45.000000 +lat_0=40.000000 "
      "+lon_0=-97.000000 +x_0=0 +y_0=0 +a=6370997.000000 "
      "+b=6370997.000000 +to_meter=1";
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
  EXPECT_THAT(r.err, HasSubstr("wrote 16 cells to predicted.shp\n"));
  // The grid's own projection file, as a steady run writes it.
  EXPECT_THAT(ReadFile(dir_ + "/predicted.prj"), HasSubstr("PROJCS[\"Lambert_Conformal_Conic\""));
  std::vector<std::string> cols = kPredicted;
  cols.push_back("TotalPM25");
  const Table predicted = ReadTable(dir_ + "/predicted.shp", cols);
  ASSERT_EQ(predicted.polys.size(), 16u);
  for (size_t p = 0; p < kOutputs.size(); ++p) {
    auto row = (*reader)->Source(kOutputs[p], 0, k);
    ASSERT_THAT(row, IsOk());
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_NEAR(predicted.cols.at(kPredicted[p])[i], rate * (**row)[i], 1e-12 * (**row)[i])
          << kOutputs[p] << " " << i;
    }
  }

  // The same source in a steady run on a changing grid, its results moved
  // onto the receptors by area as the matrix's runs were.
  cfg +=
      "\n[OutputVariables]\npNH4 = \"pNH4\"\npNO3 = \"pNO3\"\npSO4 = \"pSO4\"\nSOA = \"SOA\"\n"
      "PM25 = \"PrimaryPM25\"\n";
  std::ofstream(dir_ + "/steady.toml") << cfg;
  r = Exec(TOVRA_PROGRAM,
           {"run", "steady", "--config=steady.toml", "--OutputFile=steady.shp",
            "--EmissionsShapefiles=point.shp", "--EmissionUnits=ug/s"},
           dir_, ExecOptions().Limit(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Table steady = ReadTable(dir_ + "/steady.shp", {"pNH4", "pNO3", "pSO4", "SOA", "PM25"});
  std::vector<const tovra::geom::Polygon*> oldGeom;
  for (const auto& p : steady.polys) oldGeom.push_back(&p);
  double worst = 0;
  for (size_t p = 0; p < kOutputs.size(); ++p) {
    const std::string col = kOutputs[p] == "PrimaryPM25" ? "PM25" : kOutputs[p];
    auto moved = tovra::Regrid(oldGeom, receptors, steady.cols.at(col));
    ASSERT_THAT(moved, IsOk());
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

TEST_F(SRProgramTest, PredictRefusesToOverwriteTheMatrixAndGridsItCannotDescribe) {
  ASSERT_EQ(localRun_.status, 0) << localRun_.err;
  fs::copy_file(dir_ + "/local.ncf", dir_ + "/matrix.shp", fs::copy_options::overwrite_existing);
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
  cfg.replace(cfg.find("GridProj = "), std::string::npos,
              "GridProj = \"+proj=merc +lon_0=0 +k=1 +x_0=0 +y_0=0 +ellps=WGS84\"\n");
  cfg.replace(cfg.find("EmissionsShapefiles = "), 0, "EmissionsShapefiles = [\"missing.shp\"]\n#");
  std::ofstream(dir_ + "/merc.toml") << cfg;
  Outcome r = Exec(
      TOVRA_PROGRAM,
      {"sr", "predict", "--config=merc.toml", "--SR.OutputFile=local.ncf", "--OutputFile=merc.shp"},
      dir_, ExecOptions().Limit(60));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("GridProj"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Loading emissions shapefile")));
  EXPECT_FALSE(fs::exists(dir_ + "/merc.shp"));
}

}  // namespace
