#include "core/grid/emissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <cmath>
#include <limits>

#include "base/testing/collector.h"
#include "base/testing/matchers.h"
#include "core/run/transport.h"
#include "core/testing/griddata.h"
#include "geom/encoding/shp/shp.h"
#include "geom/op/op.h"
#include "polyclip/polyclip.h"

using ::tovra::matchers::IsOk;
using ::tovra::matchers::StatusIs;

namespace tovra {
namespace {

using testing::Example;
using ::testing::HasSubstr;

TEST(EmissionsTest, UnitsAreExactAndConvertToMicrogramsPerSecond) {
  EXPECT_EQ(*emissionUnitFactor("ug/s"), 1);
  EXPECT_EQ(*emissionUnitFactor("μg/s"), 1);
  EXPECT_EQ(*emissionUnitFactor("kg/year"), 31.709791983764585);
  EXPECT_EQ(*emissionUnitFactor("tons/year"), 28766.639396245562);
  Example& ex = Example::Default();
  for (const char* bad : {"Ug/s", "tons/yr", "", "ug/s "}) {
    // Fails before any file is opened, even with paths that do not exist.
    auto r = ReadEmissionShapefiles(*ex.gridSR, bad, nullptr, {"/nonexistent/file.shp"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "tovra: invalid emissions units '" + std::string(bad) + "'");
  }
  auto none = ReadEmissionShapefiles(*ex.gridSR, "ug/s", nullptr, {});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->EmisRecords().empty());
}

TEST(EmissionsTest, ReadsEveryExampleFileWithProgressMessages) {
  Example& ex = Example::Default();
  std::vector<std::string> paths = ex.emisPaths;
  paths[1] = paths[1].substr(0, paths[1].size() - 4);  // without ".shp"
  testing::QueueCollector<std::string> ch;
  auto e = ReadEmissionShapefiles(*ex.gridSR, "tons/year", &ch.queue(), paths);
  const std::vector<std::string>& msgs = ch.Stop();
  ASSERT_THAT(e, IsOk());
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1], "Loading emissions shapefile: " + paths[1] + ".");
  const auto& recs = e->EmisRecords();
  ASSERT_EQ(recs.size(), 10u + 3 + 3 + 3);
  double voc = 0;
  for (const auto& r : recs) voc += r->VOC;
  EXPECT_NEAR(voc, ex.emisTotals[0] * 28766.639396245562, 1e-6 * voc);
  EXPECT_TRUE(geom::IsLinear(recs[10]->Geom));
  EXPECT_TRUE(std::holds_alternative<geom::Polygon>(recs[13]->Geom));
  // Each record knows its file and its position there (named in errors).
  ASSERT_TRUE(recs[13]->File && recs[12]->File);
  EXPECT_EQ(*recs[13]->File, paths[2]);
  EXPECT_EQ(recs[13]->Record, 0);
  EXPECT_EQ(*recs[12]->File, paths[1]);
  EXPECT_EQ(recs[12]->Record, 2);
  EXPECT_EQ(recs[0]->Height, 0);  // ground level
  EXPECT_EQ(recs[16]->Height, 60);
  EXPECT_EQ(recs[16]->Temp, 400);
  // Load order and tree agree.
  EXPECT_EQ(e->SearchIntersect(recs[5]->GetBounds()).size() >= 1, true);
}

void writeEmissionFile(const std::string& base, const std::vector<std::string>& cols,
                       const std::vector<std::vector<std::string>>& rows, const geom::Geom& g,
                       bool prj = true) {
  std::vector<shp::Column> defs;
  for (const std::string& c : cols) defs.push_back(shp::TextColumn(c, 20));
  int type = std::holds_alternative<geom::MultiPoint>(g) ? shp::kMultiPoint : shp::kPoint;
  if (std::holds_alternative<geom::Polygon>(g)) type = shp::kPolygon;
  if (std::holds_alternative<geom::LineString>(g)) type = shp::kPolyLine;
  auto e = shp::NewEncoderFromFields(base + ".shp", type, defs);
  ASSERT_THAT(e, IsOk());
  for (const auto& row : rows) {
    std::vector<shp::Value> vals(row.begin(), row.end());
    ASSERT_THAT(e->EncodeFields(shp::GeomRef(g), std::span<const shp::Value>(vals)), IsOk());
  }
  ASSERT_THAT(e->Close(), IsOk());
  if (prj) {
    ASSERT_THAT(WriteTextFile(base + ".prj", ExampleDomain().gridProj), IsOk());
  }
}

TEST(EmissionsTest, ReadErrorsAndStackDefaults) {
  Example& ex = Example::Default();
  const std::string dir = testing::ScratchDir("emiserrors");
  const geom::Geom pt = geom::Point{1, 2};
  writeEmissionFile(dir + "/noprj", {"VOC"}, {{"1"}}, pt, false);
  writeEmissionFile(dir + "/nanrate", {"VOC", "NOx"}, {{"1", "2"}, {"3", "NaN"}}, pt);
  writeEmissionFile(dir + "/infrate", {"VOC", "PM2_5"}, {{"1", "inf"}}, pt);
  writeEmissionFile(dir + "/norates", {"Name", "Height"}, {{"1", "2"}}, pt);
  writeEmissionFile(dir + "/nodbf", {"VOC"}, {{"1"}}, pt);
  std::filesystem::remove(dir + "/nodbf.dbf");
  writeEmissionFile(dir + "/nanstack", {"voc", "HEIGHT", "Diam", "Temp", "Velocity"},
                    {{"4", "NaN", "NaN", "300", "nan"}, {"4", "", "", "", ""}}, pt);
  // The format's empty point (not-a-number twice) locates no emission.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  writeEmissionFile(dir + "/emptypoint", {"VOC"}, {{"1"}}, geom::Point{nan, nan});
  // A table and .prj whose names differ in letter case are found.
  writeEmissionFile(dir + "/cased", {"VOC"}, {{"2"}}, pt);
  std::filesystem::rename(dir + "/cased.dbf", dir + "/cased.DBF");
  std::filesystem::rename(dir + "/cased.prj", dir + "/cased.Prj");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir + "/noprj.shp",
       "there was a problem reading the projection information for the emissions shapefile '" +
           dir + "/noprj'. The error message was "},
      {dir + "/nanrate.shp",
       "tovra: emissions file " + dir + "/nanrate, record 1: the NOx emission rate reads as NaN"},
      {dir + "/infrate", "tovra: emissions file " + dir +
                             "/infrate, record 0: the PM2_5 emission rate reads as +Inf"},
      {dir + "/nodbf.shp", "there was a problem reading the emissions shapefile '" + dir +
                               "/nodbf'. The error message was " + dir +
                               "/nodbf.dbf: the attribute table is missing."},
      {dir + "/norates.shp",
       "tovra: the emissions shapefile " + dir +
           "/norates.shp has none of the emission rate columns VOC, NOx, NH3, SOx and PM2_5 "
           "(letter case ignored); its columns are: Name, Height"},
      {dir + "/absent.shp", "there was a problem reading the emissions shapefile '" + dir +
                                "/absent'. The error message was "},
      {dir + "/emptypoint.shp", "there was a problem reading emissions file " + dir +
                                    "/emptypoint: record 0 has no shape (a null shape or an "
                                    "empty point)"},
  };
  for (const Case& tc : cases) {
    auto r = ReadEmissionShapefiles(*ex.gridSR, "ug/s", nullptr, {tc.path});
    ASSERT_FALSE(r.ok()) << tc.path;
    EXPECT_THAT(r.error().message(), HasSubstr(tc.message)) << tc.path;
  }
  auto r = ReadEmissionShapefiles(*ex.gridSR, "kg/year", nullptr, {dir + "/nanstack"});
  ASSERT_THAT(r, IsOk());
  const auto& recs = r->EmisRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]->VOC, 4 * 31.709791983764585);
  EXPECT_EQ(recs[0]->Height, 0);
  EXPECT_EQ(recs[0]->Diam, 0);
  EXPECT_EQ(recs[0]->Temp, 300);
  EXPECT_EQ(recs[0]->Velocity, 0);
  EXPECT_EQ(recs[1]->Height, 0);
  auto cased = ReadEmissionShapefiles(*ex.gridSR, "ug/s", nullptr, {dir + "/cased.shp"});
  ASSERT_TRUE(cased.ok()) << cased.error().message();
  ASSERT_EQ(cased->EmisRecords().size(), 1u);
  EXPECT_EQ(cased->EmisRecords()[0]->VOC, 2);
}

// Shapes that cannot carry emissions: no NaN ever reaches the run.
TEST(EmissionsTest, ShapesWithoutAreaAreLeftOutAndCrossingOnesRefused) {
  Example& ex = Example::Default();
  const std::string dir = testing::ScratchDir("emisshapes");
  const geom::Polygon square{geom::Path{{0, 0}, {8000, 0}, {8000, 8000}, {0, 8000}, {0, 0}}};
  const geom::Polygon bowtie{geom::Path{{0, 0}, {8000, 8000}, {8000, 0}, {0, 8000}, {0, 0}}};
  const geom::Polygon collapsed{geom::Path{{0, 0}, {8000, 0}, {4000, 0}, {0, 0}}};
  const geom::LineString point_like{{{5, 5}, {5, 5}}};
  writeEmissionFile(dir + "/good", {"VOC"}, {{"1"}}, square);
  writeEmissionFile(dir + "/bowtie", {"VOC"}, {{"1"}, {"2"}}, bowtie);
  writeEmissionFile(dir + "/collapsed", {"VOC"}, {{"1"}}, collapsed);
  writeEmissionFile(dir + "/noline", {"VOC"}, {{"1"}}, point_like);
  writeEmissionFile(dir + "/empty", {"VOC"}, {}, square);
  struct Case {
    std::string name;
    std::vector<std::string> files;
    size_t records;       // read, when no error
    std::string message;  // the error, or "" for none
  };
  const Case cases[] = {
      {"bowtie",
       {"good", "bowtie"},
       0,
       "tovra: emissions file " + dir +
           "/bowtie.shp, record 0: its boundary crosses itself "
           "(near x=4000, y=4000"},
      {"collapsed ring left out", {"good", "collapsed"}, 1, ""},
      {"line without length left out", {"noline", "good"}, 1, ""},
      {"only shapes without area", {"collapsed", "noline"}, 0, "no record of the emissions files"},
      {"an empty file", {"empty", "good"}, 1, ""},
      {"every file empty",
       {"empty", "empty"},
       0,
       "tovra: every emissions file holds no records (" + dir + "/empty.shp, " + dir +
           "/empty.shp)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const std::string& f : c.files) paths.push_back(dir + "/" + f + ".shp");
    // The warnings arrive on the progress queue.
    base::Chan<std::string> messages;
    std::string log;
    std::thread drain([&] {
      while (messages.ReceiveInto([&](const std::string& m) { log += m + "\n"; })) {
      }
    });
    auto r = ReadEmissionShapefiles(*ex.gridSR, "ug/s", &messages, paths);
    messages.Close();
    drain.join();
    if (c.message.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->EmisRecords().size(), c.records);
      for (const auto& rec : r->EmisRecords()) EXPECT_GT(geom::Area(rec->Geom), 0);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr(c.message));
    }
    if (c.name == "collapsed ring left out") {
      EXPECT_THAT(log, HasSubstr("warning: emissions file " + dir +
                                 "/collapsed.shp, record 0: its polygon has no area, so it is "
                                 "left out"));
      EXPECT_THAT(log, HasSubstr("1 of 1 records left out (no area or length); their emissions, "
                                 "not in the totals: VOC 1 μg/s"));
    }
    if (c.name == "an empty file") {
      EXPECT_THAT(log,
                  HasSubstr("warning: the emissions file " + dir + "/empty.shp holds no records"));
    }
  }
}

std::unique_ptr<Cell> rectCell(double x0, double y0, double x1, double y1) {
  auto c = std::make_unique<Cell>();
  c->Polygonal = geom::Polygon{geom::Path{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}};
  return c;
}

TEST(EmissionsTest, WeightFactorByKind) {
  auto c = rectCell(0, 0, 10, 10);
  struct Case {
    const char* name;
    geom::Geom g;
    double want;
  };
  const Case cases[] = {
      {"point inside", geom::Point{5, 5}, 1},
      {"point outside", geom::Point{15, 5}, 0},
      {"point on edge", geom::Point{10, 5}, 0.5},
      {"point on corner", geom::Point{10, 10}, 0.25},
      {"polygon half inside", geom::Polygon{geom::Path{{5, 2}, {15, 2}, {15, 4}, {5, 4}, {5, 2}}},
       0.5},
      {"triangle half inside", geom::Polygon{geom::Path{{0, 0}, {20, 0}, {0, 20}, {0, 0}}}, 0.5},
      {"polygon outside", geom::Polygon{geom::Path{{20, 2}, {25, 2}, {25, 4}, {20, 2}}}, 0},
  };
  for (const Case& tc : cases) {
    auto w = calcWeightFactor(tc.g, *c);
    ASSERT_THAT(w, IsOk()) << tc.name;
    EXPECT_NEAR(*w, tc.want, 1e-12) << tc.name;
  }
}

TEST(EmissionsTest, WeightFactorOfLines) {
  auto c = rectCell(0, 0, 10, 10);
  auto w = calcWeightFactor(geom::LineString{{{-10, 5}, {20, 5}}}, *c);
  ASSERT_THAT(w, IsOk());
  EXPECT_NEAR(*w, 1.0 / 3, 1e-12);
  w = calcWeightFactor(geom::MultiLineString{{{{-10, 1}, {10, 1}}, {{20, 1}, {40, 1}}}}, *c);
  ASSERT_THAT(w, IsOk());
  EXPECT_NEAR(*w, 0.25, 1e-12);
}

TEST(EmissionsTest, CellsWithoutSourcesShareTheRowOfZeros) {
  testing::RecordingMechanism m;
  Emissions e;
  EmisRecord r;
  r.Geom = geom::Point{5, 5};
  r.VOC = 2;
  e.Add(std::move(r));
  auto with = rectCell(0, 0, 10, 10), without = rectCell(20, 0, 30, 10);
  with->Volume = without->Volume = 1;
  ASSERT_THAT(setEmissionsFlux(*without, e, m), IsOk());
  EXPECT_TRUE(without->EmisFlux.sharesZeros());
  EXPECT_TRUE(without->EmisFlux == std::vector<double>(5, 0.0));
  ASSERT_THAT(setEmissionsFlux(*with, e, m), IsOk());
  EXPECT_FALSE(with->EmisFlux.sharesZeros());
  EXPECT_TRUE(with->EmisFlux == std::vector<double>({2, 0, 0, 0, 0}));
  // A write gives the shared list storage of its own.
  without->EmisFlux[1] = 3;
  EXPECT_TRUE(without->EmisFlux == std::vector<double>({0, 3, 0, 0, 0}));
  ASSERT_THAT(setEmissionsFlux(*without, e, m), IsOk());
  EXPECT_TRUE(without->EmisFlux.sharesZeros());
}

TEST(EmissionsTest, UnsupportedGeometryIsAnErrorThatEndsTheRun) {
  auto c = rectCell(0, 0, 10, 10);
  const geom::Geom mp = geom::MultiPoint{{{1, 2}, {3, 4}}};
  auto w = calcWeightFactor(mp, *c);
  EXPECT_THAT(w, StatusIs(ErrorCode::kFatal,
                          "unsupported geometry type: geom.MultiPoint{geom.Point{X:1, Y:2}, "
                          "geom.Point{X:3, Y:4}} in emissions file"));
  // Through the cell's emission flux the error comes back unchanged.
  testing::RecordingMechanism m;
  Emissions e;
  EmisRecord r;
  r.Geom = mp;
  r.VOC = 1;
  e.Add(std::move(r));
  EXPECT_THAT(setEmissionsFlux(*c, e, m), StatusIs(ErrorCode::kFatal, w.error().message()));
}

// A record whose shape cannot be clipped to a cell is named by file and
// record, before the clipper's own text: a polygon as an error, a line as an
// error that ends the run.
TEST(EmissionsTest, ClippingFailureNamesFileAndRecord) {
  const std::string dir = testing::ScratchDir("emis_clipfail");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);  // the clipper leaves its operands in a log file here
  testing::RecordingMechanism m;
  auto c = rectCell(0, 0, 10, 10);
  c->Volume = 1;
  auto emissions = [](geom::Geom g, const std::string& file, int64_t rec) {
    Emissions e;
    EmisRecord r;
    r.Geom = std::move(g);
    r.VOC = 1;
    r.File = std::make_shared<const std::string>(file);
    r.Record = rec;
    e.Add(std::move(r));
    return e;
  };
  const Emissions area =
      emissions(geom::Polygon{geom::Path{{5, 5}, {20, 5}, {5, 20}, {5, 5}}}, "in/area.shp", 4);
  polyclip::internal::maxEventsOverride = 0;
  Status s = setEmissionsFlux(*c, area, m);
  polyclip::internal::maxEventsOverride = -1;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "tovra: emissions file in/area.shp, record 4: " + polyclip::infiniteLoopError());

  EXPECT_NE(s.error().code(), ErrorCode::kFatal);

  const Emissions line = emissions(geom::LineString{{{-10, 5}, {20, 5}}}, "in/roads.shp", 2);
  {
    op::internal::ScopedDeadline d(std::chrono::nanoseconds(0));
    s = setEmissionsFlux(*c, line, m);
  }
  EXPECT_THAT(s, StatusIs(ErrorCode::kFatal,
                          ::testing::StartsWith("while allocating emissions to grid: tovra: "
                                                "emissions file in/roads.shp, record 2: "
                                                "op.compute: timeout")));
  std::filesystem::current_path(cwd);
}

TEST(EmissionsTest, OperatorAlwaysCopiesAccumulatedToStart) {
  CellManipulator op = AddEmissionsFlux();
  Cell c;
  c.make(3);
  c.Cf = {1, 2, 3};
  op(c, 10);  // no emission-flux list
  EXPECT_EQ(c.Ci, (std::vector<double>{1, 2, 3}));
  c.EmisFlux = {0.5, 0, 1};
  op(c, 10);
  EXPECT_EQ(c.Cf, (std::vector<double>{6, 2, 13}));
  EXPECT_EQ(c.Ci, c.Cf);
}

}  // namespace
}  // namespace tovra
