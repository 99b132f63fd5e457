// Census and mortality-rate files as users bring them: the example
// generator's files (census squares whose corners lie on cell edges and
// corners) rewritten by GDAL's ogr2ogr into other projections, or kept in
// the grid projection but with the projection written as WKT. The program
// transforms every vertex into the grid projection, and they come back a
// few units in the last place beside the cell edges. The run must build
// its grid (refined by population, so census squares and cells coincide),
// and the cells' population must add up to the census.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "tovra/exec_test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tovra::testing::Exec;
using tovra::testing::ExecOptions;
using tovra::testing::Outcome;
using tovra::testing::ReadFile;

// The "NAME (Type) = value" lines of ogrinfo's answer to an SQL query.
std::map<std::string, double> Query(const std::string& cwd, const std::string& shp,
                                    const std::string& sql) {
  Outcome r = Exec("ogrinfo", {"-q", "-sql", sql, shp}, cwd, ExecOptions().Search());
  EXPECT_EQ(r.status, 0) << "ogrinfo (from PATH, installed by scripts/setup.sh): " << r.err;
  std::map<std::string, double> v;
  std::regex line(R"(^\s*(\w+) \(\w+\) = (\S+)$)");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) v[m[1]] = std::strtod(m[2].str().c_str(), nullptr);
  }
  return v;
}

TEST(ReprojectedCensus, GridBuildsAndKeepsEveryPerson) {
  char tmpl[] = "/tmp/tovra_reprojected_census_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"--small", "testdata"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string data = dir + "/testdata";
  // The grid projection, from the generated configuration.
  std::smatch m;
  const std::string toml = ReadFile(data + "/example.toml");
  ASSERT_TRUE(std::regex_search(toml, m, std::regex("GridProj = '([^']+)'")));
  const std::string gridProj = m[1];  // WKT
  // A configuration that also writes the cells' population and rates.
  std::ofstream(dir + "/run.toml") << toml << "\n[OutputVariables]\n"
                                   << "TotalPop = \"TotalPop\"\nAllCause = \"AllCause\"\n";
  const double people =
      Query(data, "testPopulation.shp", "SELECT SUM(TotalPop) AS p FROM testPopulation")["p"];
  ASSERT_GT(people, 0);

  struct Case {
    const char* name;
    std::vector<std::string> ogr2ogr;  // how the files are rewritten
  } cases[] = {
      {"grid projection as WKT", {"-a_srs", gridProj}},
      {"EPSG:4326", {"-s_srs", gridProj, "-t_srs", "EPSG:4326"}},
      {"EPSG:4269", {"-s_srs", gridProj, "-t_srs", "EPSG:4269"}},
      {"EPSG:5070", {"-s_srs", gridProj, "-t_srs", "EPSG:5070"}},
      {"EPSG:3857", {"-s_srs", gridProj, "-t_srs", "EPSG:3857"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string sub = dir + "/case" + std::to_string(n++);
    fs::create_directories(sub);
    for (const char* f : {"Population", "MortalityRate"}) {
      std::vector<std::string> args = c.ogr2ogr;
      args.push_back(sub + "/" + f + ".shp");
      args.push_back(data + "/test" + f + ".shp");
      Outcome o = Exec("ogr2ogr", args, sub, ExecOptions().Search());
      ASSERT_EQ(o.status, 0) << c.name << ": ogr2ogr " << o.err;
    }
    // A fixed grid built for the run: the regular grid refined by
    // population.
    r = Exec(TOVRA_PROGRAM,
             {"run", "steady", "--config=" + dir + "/run.toml", "--static", "--creategrid",
              "--NumIterations=1", "--VarGrid.CensusFile=" + sub + "/Population.shp",
              "--VarGrid.MortalityRateFile=" + sub + "/MortalityRate.shp",
              "--OutputFile=" + sub + "/out.shp"},
             sub);
    ASSERT_EQ(r.status, 0) << c.name << ":\n" << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("polyclip"))) << c.name;
    auto v = Query(sub, "out.shp",
                   "SELECT SUM(TotalPop) AS p, COUNT(*) AS n, MIN(AllCause) AS lo, "
                   "MAX(AllCause) AS hi FROM out");
    EXPECT_NEAR(v["p"], people, 1e-9 * people) << c.name;
    EXPECT_GT(v["n"], 25) << c.name << ": the grid was refined";
    // Rates are a population-weighted mean of the file's two values.
    EXPECT_GE(v["lo"], 600 - 1e-6) << c.name;
    EXPECT_LE(v["hi"], 800 + 1e-6) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
