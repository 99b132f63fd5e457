// The flags and output names, then the program as a user runs it: PBF
// fixtures made by osmium-tool, the output read back by GDAL's ogrinfo, and
// the model run on what it wrote.

#include "emissions/emissions.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "geom/encoding/osm/pbf_test_util.h"
#include "tovra/exec_test_util.h"

namespace tovra::emissions {
namespace {

namespace fs = std::filesystem;
using osm::testing::MakePbf;
using osm::testing::XmlNode;
using osm::testing::XmlRelation;
using osm::testing::XmlWay;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tovra::testing::Exec;
using tovra::testing::ExecOptions;
using tovra::testing::Outcome;
using tovra::testing::ReadFile;

TEST(EmissionsFlagsTest, ValuesStopsAndDefaults) {
  std::string msg;
  auto f = ParseFlags(std::vector<std::string>{"-tag=x"}, &msg);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->osmfile, "beijing_china.osm.pbf");
  EXPECT_EQ(f->out, "emissions.shp");
  EXPECT_EQ(f->value, "");
  EXPECT_EQ(f->pm25rate, 0);

  f = ParseFlags(std::vector<std::string>{"-tag=building", "-value", "yes", "--out=x/y.shp",
                                          "-noxrate=1.5", "-pm25rate", "-2e3", "-vocrate=+4",
                                          "-tag", "amenity", "rest", "-bogus"},
                 &msg);
  ASSERT_TRUE(f) << msg;
  EXPECT_EQ(f->tag, "amenity");  // the last one counts
  EXPECT_EQ(f->value, "yes");
  EXPECT_EQ(f->out, "x/y.shp");
  EXPECT_EQ(f->noxrate, 1.5);
  EXPECT_EQ(f->pm25rate, -2000);
  EXPECT_EQ(f->vocrate, 4);

  // "--" and a lone "-" end the flags too; an empty value is a value.
  f = ParseFlags(std::vector<std::string>{"-tag=x", "-value=", "--", "-bogus"}, &msg);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->value, "");
  EXPECT_TRUE(ParseFlags(std::vector<std::string>{"-tag=x", "-", "-bogus"}, &msg));
}

TEST(EmissionsFlagsTest, ErrorsPrintTheProblemAndTheFlags) {
  const std::string usage = Usage();
  EXPECT_THAT(usage,
              StartsWith("Usage of emissions:\n  -nh3rate float\n    \trate of NH3 emissions "
                         "per square degree of area for polygon features, per degree of length "
                         "for line features and per point for point features, in the unit the "
                         "model run is told (EmissionUnits)\n"));
  // What the rates become, and that one kind of geometry is written.
  EXPECT_THAT(usage, HasSubstr("\nEach feature written gets every rate divided by its area in "
                               "square degrees (polygons) or its length in degrees (lines)"));
  EXPECT_THAT(usage, HasSubstr("matching features of the other kinds are left out"));
  EXPECT_THAT(usage, HasSubstr("\n  -osmfile string\n    \tpath to the OpenStreetMap .pbf data "
                               "(default \"beijing_china.osm.pbf\")\n"));
  EXPECT_THAT(usage, HasSubstr("\n  -out string\n    \tpath to the output shapefile (default "
                               "\"emissions.shp\")\n"));
  EXPECT_THAT(usage,
              HasSubstr("\n  -tag string\n    \tthe tag for which data should be extracted\n"));
  EXPECT_THAT(usage, HasSubstr("\n  -vocrate float\n    \trate of VOC emissions"));
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the first line printed, "" for none
  };
  const Case cases[] = {
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-tag=x", "-noxrate=abc"}, "invalid value \"abc\" for flag -noxrate: parse error"},
      {{"-soxrate", "1e999"}, "invalid value \"1e999\" for flag -soxrate: parse error"},
      {{"-nh3rate=inf"}, "invalid value \"inf\" for flag -nh3rate: not a finite number"},
      {{"-vocrate=NaN"}, "invalid value \"NaN\" for flag -vocrate: not a finite number"},
      {{"-pm25rate=1,5"}, "invalid value \"1,5\" for flag -pm25rate: parse error"},
      {{"-tag"}, "flag needs an argument: -tag"},
      {{"---tag=x"}, "bad flag syntax: ---tag=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-out="}, "invalid value \"\" for flag -out: names no file"},
      {{"-out=dir/"}, "invalid value \"dir/\" for flag -out: names a directory, not a file"},
      {{"-out=dir/.shp"},
       "invalid value \"dir/.shp\" for flag -out: names no file before its extension"},
      {{"-value=yes"},
       "flag -tag is required (the key of the features to extract, as in "
       "-tag=building)"},
      {{"-tag=", "-value=yes"},
       "flag -tag is required (the key of the features to extract, as "
       "in -tag=building)"},
      {{"-h"}, ""},
      {{"-tag=x", "--help"}, ""},
  };
  for (const Case& tc : cases) {
    std::string msg;
    EXPECT_FALSE(ParseFlags(tc.args, &msg)) << tc.args[0];
    EXPECT_EQ(msg, (tc.first.empty() ? "" : tc.first + "\n") + usage) << tc.args[0];
  }
}

TEST(EmissionsFlagsTest, OutputNames) {
  const std::pair<const char*, const char*> shapefiles[] = {
      {"emis.shp", "emis.shp"}, {"emis.SHP", "emis.shp"},
      {"data", "data.shp"},     {"a.b.shp", "a.b.shp"},
      {"a.b", "a.b.shp"},       {"dir/x.csv", "dir/x.shp"},
      {"d.ir/x", "d.ir/x.shp"}, {"/tmp/e.tar.gz", "/tmp/e.tar.gz.shp"},
      {"x", "x.shp"},
  };
  for (const auto& [out, want] : shapefiles) {
    auto p = ShapefilePath(out);
    ASSERT_TRUE(p.ok()) << out;
    EXPECT_EQ(*p, want) << out;
  }
  for (const char* bad : {"", "dir/", ".shp", "dir/.shp", ".", "d/.."})
    EXPECT_FALSE(ShapefilePath(bad).ok()) << bad;
  EXPECT_EQ(PrjPath("emis.shp"), "emis.prj");
  EXPECT_EQ(PrjPath("a.b.shp"), "a.b.prj");
  EXPECT_EQ(PrjPath("noext"), "noext.prj");
  EXPECT_EQ(PrjPath("d.ir/x"), "d.ir/x.prj");
}

// ---- the program ----

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// ogrinfo from PATH; a missing tool fails the test.
std::string Ogrinfo(const std::string& cwd, std::vector<std::string> args) {
  Outcome r = Exec("ogrinfo", std::move(args), cwd, ExecOptions().Search());
  EXPECT_EQ(r.status, 0) << "ogrinfo (from PATH, installed by scripts/setup.sh) failed: " << r.err;
  return r.out;
}

// The attribute values of every record as ogrinfo lists them, in order:
// one map from column name to value per record.
std::vector<std::map<std::string, double>> Records(const std::string& cwd, const std::string& shp) {
  std::string text = Ogrinfo(cwd, {"-q", "-al", shp});
  std::vector<std::map<std::string, double>> out;
  std::regex feature(R"(^OGRFeature\(.*\):\d+$)"), field(R"(^\s*(\w+) \(Real\) = (\S+)$)");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, feature)) out.emplace_back();
    if (std::regex_match(l, m, field) && !out.empty())
      out.back()[m[1]] = std::strtod(m[2].str().c_str(), nullptr);
  }
  return out;
}

// The square of side s degrees with its lower-left corner at (x, y), as
// nodes first..first+3.
std::string Square(long long first, double x, double y, double s) {
  return XmlNode(first, x, y) + XmlNode(first + 1, x + s, y) + XmlNode(first + 2, x + s, y + s) +
         XmlNode(first + 3, x, y + s);
}

class EmissionsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovra_emissions_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome Emissions(std::vector<std::string> args) {
    return Exec(EMISSIONS_PROGRAM, std::move(args), dir_);
  }

  std::string dir_;
};

TEST_F(EmissionsProgramTest, FlagErrorsExitWithStatus2BeforeReadingAnything) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-bogus"}, {"-noxrate=ten"}, {"-h"}, {"-out="}, {}}) {
    Outcome r = Emissions(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "no flags" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, EndsWith(Usage())) << (args.empty() ? "no flags" : args[0]);
  }
  EXPECT_EQ(Emissions({"-noxrate=ten"}).err,
            "invalid value \"ten\" for flag -noxrate: parse error\n" + Usage());
  EXPECT_EQ(Emissions({"-help"}).err, Usage());
  EXPECT_TRUE(Files(dir_).empty());

  // The default input does not exist here: a logged failure.
  Outcome r = Emissions({"-tag=building", "-value=yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} open "
                                   "beijing_china.osm.pbf: No such file or directory\n$"));
  EXPECT_THAT(Emissions({}).err, StartsWith("flag -tag is required"));
  // OpenStreetMap XML, whatever its name, is named so, with the command
  // that converts it.
  std::ofstream(dir_ + "/text.osm.pbf") << "<osm/>";
  r = Emissions({"-osmfile=text.osm.pbf", "-tag=building"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith(" osm.ExtractTag: not a PBF file (convert it with `osmium cat -F "
                              "osm text.osm.pbf -o text.converted.osm.pbf`)\n"));
  // A file that is neither keeps the decoder's message.
  std::ofstream(dir_ + "/noise.pbf") << "noise";
  r = Emissions({"-osmfile=noise.pbf", "-tag=building"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(" osm.ExtractTag: PBF error: "));
  EXPECT_EQ(Files(dir_), (std::vector<std::string>{"noise.pbf", "text.osm.pbf"}));
}

TEST_F(EmissionsProgramTest, PolygonsGetTheirRatesPerSquareDegree) {
  // A 2 x 1 degree rectangle, a 1-degree square with a 0.5-degree hole, a
  // flat polygon (zero area), a line and a point (left out: polygons win).
  std::string xml =
      XmlNode(1, 10, 10) + XmlNode(2, 12, 10) + XmlNode(3, 12, 11) + XmlNode(4, 10, 11) +
      Square(5, 20, 20, 1) + Square(9, 20.25, 20.25, 0.5) + XmlNode(13, 30, 30) +
      XmlNode(14, 31, 30) + XmlNode(15, 40, 40, {"building=yes"}) +
      XmlWay(20, {1, 2, 3, 4, 1}, {"building=yes"}) + XmlWay(21, {5, 6, 7, 8, 5}) +
      XmlWay(22, {9, 10, 11, 12, 9}) + XmlWay(23, {13, 14, 13, 14, 13}, {"building=yes"}) +
      XmlWay(24, {13, 14}, {"building=yes"}) + XmlRelation(30, {"w21", "w22"}, {"building=yes"});
  ASSERT_NE(MakePbf(dir_, "city", xml), "");
  Outcome r = Emissions({"-osmfile=city.osm.pbf", "-tag=building", "-value=yes", "-out=emis.shp",
                         "-pm25rate=10", "-noxrate=1", "-soxrate=2", "-nh3rate=3", "-vocrate=-4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(" left out 1 polygon feature of zero area\n"));
  EXPECT_THAT(r.err, HasSubstr(" left out matching features of other kinds (1 point feature, 1 "
                               "line feature): the shapefile holds polygon features alone, the "
                               "most common kind\n"));
  EXPECT_THAT(r.err, EndsWith(" wrote 2 polygon records to emis.shp\n"));
  EXPECT_EQ(Files(dir_),
            (std::vector<std::string>{"city.osm", "city.osm.pbf", "emis.cpg", "emis.dbf",
                                      "emis.prj", "emis.shp", "emis.shx"}));
  EXPECT_EQ(ReadFile(dir_ + "/emis.prj"),
            "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137,298."
            "257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.017453292519943295]]");

  const std::string info = Ogrinfo(dir_, {"-so", "-al", "emis.shp"});
  EXPECT_THAT(info, HasSubstr("Geometry: Polygon\n"));
  EXPECT_THAT(info, HasSubstr("Feature Count: 2\n"));
  EXPECT_THAT(info, ContainsRegex("GEOGCRS\\[\"(GCS_)?WGS[ _]84"));
  EXPECT_THAT(info, ContainsRegex("\nPM2_5: Real.*\nNOx: Real.*\nSOx: Real.*\nNH3: Real.*\n"
                                  "VOC: Real"));
  // Relations first: the holed square (area 0.75), then the rectangle (2).
  auto recs = Records(dir_, "emis.shp");
  ASSERT_EQ(recs.size(), 2u);
  const double areas[] = {0.75, 2};
  for (int k = 0; k < 2; ++k) {
    EXPECT_DOUBLE_EQ(recs[k]["PM2_5"], 10 / areas[k]);
    EXPECT_DOUBLE_EQ(recs[k]["NOx"], 1 / areas[k]);
    EXPECT_DOUBLE_EQ(recs[k]["SOx"], 2 / areas[k]);
    EXPECT_DOUBLE_EQ(recs[k]["NH3"], 3 / areas[k]);
    EXPECT_DOUBLE_EQ(recs[k]["VOC"], -4 / areas[k]);
  }
  EXPECT_EQ(recs[1]["PM2_5"], 5);
  // GDAL sees the hole.
  const std::string areaText =
      Ogrinfo(dir_, {"-q", "-sql", "SELECT OGR_GEOM_AREA AS a FROM emis", "emis.shp"});
  EXPECT_THAT(areaText, HasSubstr("a (Real) = 0.75\n"));
  EXPECT_THAT(areaText, HasSubstr("a (Real) = 2\n"));
}

TEST_F(EmissionsProgramTest, LinesAndPointsAndTies) {
  // Two lines (one a relation of two), one point: lines win.
  std::string lines = XmlNode(1, 0, 0) + XmlNode(2, 3, 4) + XmlNode(3, 3, 5) +
                      XmlNode(4, 9, 9, {"highway=primary"}) +
                      XmlWay(10, {1, 2}, {"highway=primary"}) + XmlWay(11, {2, 3}) +
                      XmlWay(12, {1, 3}) + XmlRelation(20, {"w11", "w12"}, {"highway=primary"}) +
                      XmlNode(5, 3, 4) + XmlWay(13, {2, 5}, {"highway=primary"});
  ASSERT_NE(MakePbf(dir_, "lines", lines), "");
  Outcome r = Emissions(
      {"-osmfile=lines.osm.pbf", "-tag=highway", "-value=primary", "-out=roads", "-noxrate=10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" left out 1 line feature of zero length\n"));
  EXPECT_THAT(Ogrinfo(dir_, {"-so", "-al", "roads.shp"}), HasSubstr("Geometry: Line String\n"));
  auto recs = Records(dir_, "roads.shp");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_DOUBLE_EQ(recs[0]["NOx"], 10 / (1 + std::sqrt(3 * 3 + 5 * 5)));
  EXPECT_DOUBLE_EQ(recs[1]["NOx"], 2);  // 10 over a length of 5
  EXPECT_EQ(recs[1]["PM2_5"], 0);

  // A multi-point of three and a line: points and lines tie, points win,
  // and each point of the multi-point is a record with the whole rates.
  std::string points = XmlNode(1, 0, 0) + XmlNode(2, 1, 1) + XmlNode(3, 2, 2) + XmlNode(4, 5, 5) +
                       XmlNode(5, 6, 6) + XmlRelation(20, {"n1", "n2", "n3"}, {"amenity=fuel"}) +
                       XmlWay(10, {4, 5}, {"amenity=fuel"});
  ASSERT_NE(MakePbf(dir_, "points", points), "");
  r = Emissions(
      {"-osmfile=points.osm.pbf", "-tag=amenity", "-value=fuel", "-out=a.b.shp", "-vocrate=7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ + "/a.b.prj"));
  recs = Records(dir_, "a.b.shp");
  ASSERT_EQ(recs.size(), 3u);
  for (auto& rec : recs) EXPECT_EQ(rec["VOC"], 7);
  EXPECT_THAT(r.err, HasSubstr(" left out matching features of other kinds (1 line feature): the "
                               "shapefile holds point features alone, the most common kind\n"));
  EXPECT_THAT(Ogrinfo(dir_, {"-q", "-al", "a.b.shp"}), HasSubstr("POINT (2 2)"));
}

// OpenStreetMap XML is refused with the command that converts it, and that
// command works.
TEST_F(EmissionsProgramTest, XmlInputNamesItsConversion) {
  ASSERT_NE(MakePbf(dir_, "town", XmlNode(1, 0, 0, {"amenity=fuel"})), "");
  fs::remove(dir_ + "/town.osm.pbf");
  Outcome r = Emissions({"-osmfile=town.osm", "-tag=amenity"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ContainsRegex("^[0-9/]{10} [0-9:]{8} osm.ExtractTag: not a PBF file "
                                   "\\(convert it with `osmium cat town.osm -o "
                                   "town.osm.pbf`\\)\n$"));
  ASSERT_EQ(Exec("osmium", {"cat", "town.osm", "-o", "town.osm.pbf"}, dir_, ExecOptions().Search())
                .status,
            0);
  r = Emissions({"-osmfile=town.osm.pbf", "-tag=amenity", "-value=fuel", "-out=fuel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, EndsWith(" wrote 1 point record to fuel.shp\n"));
}

TEST_F(EmissionsProgramTest, NothingMatchedGivesAnEmptyPointFile) {
  ASSERT_NE(MakePbf(dir_, "f", XmlNode(1, 0, 0, {"highway=primary"})), "");
  Outcome r = Emissions({"-osmfile=f.osm.pbf", "-tag=highway", "-out=data"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" no features matched tag=highway value=\n"));
  // Texts from the command line are never taken as formats.
  r = Emissions({"-osmfile=f.osm.pbf", "-tag=%s%n%x", "-value=%%d", "-out=data"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" no features matched tag=%s%n%x value=%%d\n"));
  EXPECT_EQ(Files(dir_), (std::vector<std::string>{"data.cpg", "data.dbf", "data.prj", "data.shp",
                                                   "data.shx", "f.osm", "f.osm.pbf"}));
  const std::string info = Ogrinfo(dir_, {"-so", "-al", "data.shp"});
  EXPECT_THAT(info, HasSubstr("Geometry: Point\n"));
  EXPECT_THAT(info, HasSubstr("Feature Count: 0\n"));
  EXPECT_THAT(info, HasSubstr("\nVOC: Real"));
}

TEST_F(EmissionsProgramTest, FailuresLeaveEarlierOutputAsItWas) {
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
    std::ofstream(dir_ + "/keep" + ext) << "old";
  // Collections win: not written.
  ASSERT_NE(MakePbf(dir_, "gc",
                    XmlNode(1, 0, 0) + XmlNode(2, 1, 1) + XmlWay(10, {1, 2}) +
                        XmlRelation(20, {"n1", "w10"}, {"landuse=x"})),
            "");
  Outcome r = Emissions({"-osmfile=gc.osm.pbf", "-tag=landuse", "-value=x", "-out=keep.shp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith(" geometry collections not currently supported\n"));
  // An output directory that does not exist.
  ASSERT_NE(MakePbf(dir_, "ok", XmlNode(1, 0, 0, {"landuse=x"})), "");
  r = Emissions({"-osmfile=ok.osm.pbf", "-tag=landuse", "-value=x", "-out=none/keep.shp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("none/keep"));
  EXPECT_THAT(r.err, HasSubstr("No such file or directory"));
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
    EXPECT_EQ(ReadFile(dir_ + "/keep" + ext), "old") << ext;
  EXPECT_EQ(Files(dir_),
            (std::vector<std::string>{"gc.osm", "gc.osm.pbf", "keep.cpg", "keep.dbf", "keep.prj",
                                      "keep.shp", "keep.shx", "ok.osm", "ok.osm.pbf"}));
  // An output that another run is writing.
  {
    const int held = ::open((dir_ + "/keep.shp.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(::write(held, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    r = Emissions({"-osmfile=ok.osm.pbf", "-tag=landuse", "-value=x", "-out=keep.shp"});
    ::close(held);
    std::filesystem::remove(dir_ + "/keep.shp.lock");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("another run (pid " + pid + ") is writing -out keep.shp"));
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
      EXPECT_EQ(ReadFile(dir_ + "/keep" + ext), "old") << ext;
  }

  // A successful run replaces every part of the earlier output.
  r = Emissions({"-osmfile=ok.osm.pbf", "-tag=landuse", "-value=x", "-out=keep.shp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(dir_, "keep.shp").size(), 1u);
  EXPECT_NE(ReadFile(dir_ + "/keep.prj"), "old");
}

// Write failures of the shapefile fail the writer, which leaves no
// temporary file and the earlier output as it was.
TEST_F(EmissionsProgramTest, WriteFailuresLeaveNothingBehind) {
  const std::string target = dir_ + "/out.shp";
  std::vector<osm::GeomTags> features(1);
  features[0].Geom = geom::AnyGeom(geom::Point{1, 2});
  Flags flags;
  for (const char* ext : {".shp", ".prj"}) std::ofstream(dir_ + "/out" + ext) << "old";

  // A full disk: in a child process no file may grow beyond 60 bytes; the
  // child reports the writer's error.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 60;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    WriteStats stats;
    Status st = writePoint(features, flags, target, &stats);
    const std::string m = st.ok() ? std::string("ok") : st.error().message();
    (void)!::write(fds[1], m.data(), m.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_THAT(message, StartsWith("writing " + target + ": "));
  EXPECT_THAT(message, HasSubstr("File too large"));
  EXPECT_EQ(Files(dir_), (std::vector<std::string>{"out.prj", "out.shp"}));
  EXPECT_EQ(ReadFile(dir_ + "/out.prj"), "old");

  WriteStats stats;
  ASSERT_TRUE(writePoint(features, flags, target, &stats).ok());
  EXPECT_EQ(ReadFile(dir_ + "/out.prj"), kPrjText);
  EXPECT_EQ(Files(dir_),
            (std::vector<std::string>{"out.cpg", "out.dbf", "out.prj", "out.shp", "out.shx"}));
}

// SIGINT or SIGTERM: the program either finishes, or removes its temporary
// files, says "interrupted" and ends with 128 + the signal; an earlier
// output stays whole either way.
TEST_F(EmissionsProgramTest, SignalsLeaveNoTemporaryFiles) {
  std::string nodes;
  for (int i = 0; i < 2000; ++i)
    nodes += Square(4 * i + 1, (i % 50) * 0.01, (i / 50) * 0.01, 0.005);
  std::string ways;
  for (int i = 0; i < 2000; ++i) {
    ways += XmlWay(100000 + i, {4 * i + 1, 4 * i + 2, 4 * i + 3, 4 * i + 4, 4 * i + 1},
                   {"building=yes"});
  }
  ASSERT_NE(MakePbf(dir_, "many", nodes + ways), "");
  int interrupted = 0;
  for (int sig : {SIGINT, SIGTERM, SIGINT, SIGTERM}) {
    tovra::testing::Running run = tovra::testing::Spawn(
        EMISSIONS_PROGRAM, {"-osmfile=many.osm.pbf", "-tag=building", "-value=yes", "-out=b.shp"},
        dir_);
    tovra::testing::WaitUntilSignalsAreHandled(run);
    std::this_thread::sleep_for(std::chrono::milliseconds(interrupted * 20));
    ::kill(run.pid, sig);
    Outcome r = tovra::testing::Wait(run);
    if (r.status != 0) {
      ++interrupted;
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      EXPECT_THAT(r.err, HasSubstr("interrupted by SIG"));
    }
    for (const std::string& f : Files(dir_)) EXPECT_THAT(f, Not(HasSubstr("tovra-tmp."))) << f;
  }
  EXPECT_GT(interrupted, 0);
}

// A reader of the log that has gone away does not end the run early.
TEST_F(EmissionsProgramTest, AClosedLogPipeIsNoSignal) {
  ASSERT_NE(MakePbf(dir_, "f", XmlNode(1, 0, 0, {"a=b"})), "");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    if (::chdir(dir_.c_str()) != 0) _exit(120);
    ::execl(EMISSIONS_PROGRAM, EMISSIONS_PROGRAM, "-osmfile=f.osm.pbf", "-tag=a", "-value=b",
            "-out=p", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/p.shp"));
}

// The model reads what the program writes: buildings near the sample
// domain's centre, rates in kg/year, and the emission totals that the run
// logs against the rates in the file.
TEST_F(EmissionsProgramTest, TheModelRunsOnTheOutput) {
  Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"--small", "testdata"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string xml;
  long long id = 1;
  for (int k = 0; k < 6; ++k) {
    const double x = -97.05 + 0.02 * k, y = 39.95 + 0.015 * k;
    xml += Square(id, x, y, 0.004 + 0.001 * k);
    xml += XmlWay(1000 + k, {id, id + 1, id + 2, id + 3, id}, {"building=yes"});
    id += 4;
  }
  ASSERT_NE(MakePbf(dir_, "town", xml), "");
  r = Emissions({"-osmfile=town.osm.pbf", "-tag=building", "-value=yes", "-out=bldg",
                 "-pm25rate=0.001", "-noxrate=0.002", "-vocrate=0.003"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = Exec(TOVRA_PROGRAM,
           {"run", "steady", "--config=" + dir_ + "/testdata/example.toml",
            "--EmissionsShapefiles=" + dir_ + "/bldg.shp", "--EmissionUnits=kg/year",
            "--NumIterations=2", "--OutputFile=" + dir_ + "/res.shp"},
           dir_, ExecOptions().Limit(300));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string log = ReadFile(dir_ + "/res.log");
  auto logged = [&](const std::string& name) -> double {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex(" " + name + ", (\\S+) μg/s\n"))) return NAN;
    return std::strtod(m[1].str().c_str(), nullptr);
  };
  double pm = 0, voc = 0;
  for (auto& rec : Records(dir_, "bldg.shp")) {
    pm += rec["PM2_5"];
    voc += rec["VOC"];
  }
  const double kgPerYear = 31.709791983764585;  // μg/s
  EXPECT_GT(pm, 0);
  EXPECT_NEAR(logged("PM2_5"), pm * kgPerYear, 1e-9 * pm * kgPerYear);
  EXPECT_NEAR(logged("gOrg"), voc * kgPerYear, 1e-9 * voc * kgPerYear);
  EXPECT_EQ(logged("gS"), 0);
  EXPECT_THAT(Ogrinfo(dir_, {"-so", "-al", "res.shp"}), HasSubstr("\nTotalPM25: Real"));
}

}  // namespace
}  // namespace tovra::emissions
