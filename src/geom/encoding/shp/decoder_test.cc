#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shapefil.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "base/fatal.h"
#include "geom/encoding/shp/shp.h"
#include "geom/encoding/shp/testutil_test.h"

namespace tovra::shp {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::RequireTool;
using testing::Shell;
using testing::WriteFile;
namespace fs = std::filesystem;

// The model's emission record.
struct Emission {
  std::optional<geom::Geom> Geom;
  double VOC = 0, NOx = 0, NH3 = 0, SOx = 0, PM25 = 0;
  double Height = 0, Diam = 0, Temp = 0, Velocity = 0;
  static constexpr auto Fields() {
    return std::tuple(TOVRA_SHP_FIELD(Emission, Geom), TOVRA_SHP_FIELD(Emission, VOC),
                      TOVRA_SHP_FIELD(Emission, NOx), TOVRA_SHP_FIELD(Emission, NH3),
                      TOVRA_SHP_FIELD(Emission, SOx), TOVRA_SHP_FIELD(Emission, PM25, "PM2_5"),
                      TOVRA_SHP_FIELD(Emission, Height), TOVRA_SHP_FIELD(Emission, Diam),
                      TOVRA_SHP_FIELD(Emission, Temp), TOVRA_SHP_FIELD(Emission, Velocity));
  }
};

// One field of every attribute kind.
struct Typed {
  std::optional<geom::Geom> G;
  int64_t I = -1;
  double F = -1;
  std::string S = "unset";
  static constexpr auto Fields() {
    return std::tuple(TOVRA_SHP_FIELD(Typed, G), TOVRA_SHP_FIELD(Typed, I), TOVRA_SHP_FIELD(Typed, F),
                      TOVRA_SHP_FIELD(Typed, S));
  }
};

double SignedArea(const geom::Path& r) {
  double a = 0;
  for (size_t i = 0; i + 1 < r.size(); ++i) a += r[i].X * r[i + 1].Y - r[i + 1].X * r[i].Y;
  return a / 2;
}

class DecoderTest : public testing::TempDirTest {
 protected:
  // Makes a shapefile from GeoJSON with ogr2ogr (extra options such as
  // "-dim XYZ").
  std::string FromGeoJSON(const std::string& name, const std::string& geojson, const std::string& opts = "") {
    WriteFile(P(name + ".geojson"), geojson);
    auto out = Shell("ogr2ogr -f 'ESRI Shapefile' " + opts + " " + P(name + ".shp") + " " + P(name + ".geojson") +
                     " 2>&1");
    EXPECT_EQ(out.status, 0) << out.text;
    return P(name + ".shp");
  }

  // A file written by our encoder with text columns holding the given
  // cells, one record per row.
  std::string WithCells(const std::string& name, const std::vector<std::string>& columns,
                        const std::vector<std::vector<std::string>>& rows) {
    std::vector<Column> cols;
    for (const auto& c : columns) cols.push_back(TextColumn(c, 20));
    auto e = NewEncoderFromFields(P(name), kPoint, cols);
    EXPECT_TRUE(e.ok());
    for (const auto& r : rows) {
      std::vector<Value> vals(r.begin(), r.end());
      EXPECT_TRUE(e->EncodeFields(geom::Point{1, 2}, std::span<const Value>(vals)).ok());
    }
    EXPECT_TRUE(e->Close().ok());
    return P(name + ".shp");
  }
};

constexpr const char* kFeatures = R"({"type":"FeatureCollection",
"crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:OGC:1.3:CRS84"}},
"features":[)";

TEST_F(DecoderTest, ReadsWhatGdalWrites) {
  RequireTool("ogr2ogr");
  const std::string polygons = std::string(kFeatures) + R"(
{"type":"Feature","properties":{"I":7,"F":0.125,"S":"north"},"geometry":{"type":"Polygon","coordinates":
  [[[0,0],[10,0],[10,10],[0,10],[0,0]],[[2,2],[2,4],[4,4],[4,2],[2,2]]]}},
{"type":"Feature","properties":{"I":null,"F":null,"S":null},"geometry":{"type":"MultiPolygon","coordinates":
  [[[[20,0],[21,0],[21,1],[20,0]]],[[[30,0],[31,0],[31,1],[30,0]]]]}},
{"type":"Feature","properties":{"I":-3,"F":-2.5e-9,"S":"a b"},"geometry":null}]})";
  for (const std::string dim : {"XY", "XYZ", "XYM"}) {
    SCOPED_TRACE(dim);
    std::string file = FromGeoJSON("poly" + dim, polygons, "-dim " + dim);
    auto d = NewDecoder(file);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->NumShapes(), 3);
    Typed t;
    ASSERT_TRUE(d->DecodeRow(t));
    ASSERT_TRUE(t.G.has_value());
    const auto* p = std::get_if<geom::Polygon>(&*t.G);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ((*p)[0].size(), 5u);  // the closing point stays
    EXPECT_EQ((*p)[0].front(), (*p)[0].back());
    if (dim == "XY") {
      // Plain polygons keep the file's orientation (outer clockwise).
      EXPECT_LT(SignedArea((*p)[0]), 0);
    } else {
      // Z and M polygons: outer rings counter-clockwise, holes clockwise.
      EXPECT_GT(SignedArea((*p)[0]), 0);
      EXPECT_LT(SignedArea((*p)[1]), 0);
    }
    EXPECT_NEAR(std::abs(SignedArea((*p)[0])), 100, 1e-12);
    EXPECT_EQ(t.I, 7);
    EXPECT_EQ(t.F, 0.125);
    EXPECT_EQ(t.S, "north");

    Typed u;  // null cells leave the fields unchanged
    ASSERT_TRUE(d->DecodeRow(u));
    const auto* mp = std::get_if<geom::Polygon>(&*u.G);
    ASSERT_NE(mp, nullptr);  // a multipolygon is one polygon shape of two rings
    EXPECT_EQ(mp->size(), 2u);
    EXPECT_EQ(u.I, -1);
    EXPECT_EQ(u.F, -1);
    EXPECT_EQ(u.S, "");  // an empty text is a text

    Typed v;
    ASSERT_TRUE(d->DecodeRow(v));
    EXPECT_FALSE(v.G.has_value());
    EXPECT_EQ(v.I, -3);
    EXPECT_EQ(v.F, -2.5e-9);
    EXPECT_EQ(v.S, "a b");
    EXPECT_FALSE(d->DecodeRow(v));
    EXPECT_TRUE(d->Error().ok());

    auto sr = d->SR();
    ASSERT_TRUE(sr.ok()) << sr.error().message();
    auto wgs84 = proj::Parse("EPSG:4326");
    ASSERT_TRUE(wgs84.ok());
    EXPECT_NEAR((*sr)->A, (*wgs84)->A, 1e-6);
    EXPECT_NEAR((*sr)->Rf, (*wgs84)->Rf, 1e-6);
    d->Close();
  }
}

TEST_F(DecoderTest, ReadsGdalPointsLinesAndMultiPoints) {
  RequireTool("ogr2ogr");
  const std::string lines = std::string(kFeatures) + R"(
{"type":"Feature","properties":{"NOx":1.5},"geometry":{"type":"LineString","coordinates":[[0,0],[1,1],[2,0]]}},
{"type":"Feature","properties":{"NOx":2},"geometry":{"type":"MultiLineString","coordinates":
  [[[0,0],[1,1]],[[5,5],[6,6],[7,5]]]}}]})";
  const std::string points = std::string(kFeatures) + R"(
{"type":"Feature","properties":{"PM2_5":3.25,"pm25":99,"NOX":2},"geometry":{"type":"Point","coordinates":[1.5,-2.25]}}]})";
  const std::string multipoints = std::string(kFeatures) + R"(
{"type":"Feature","properties":{},"geometry":{"type":"MultiPoint","coordinates":[[1,2],[3,4]]}}]})";
  for (const std::string dim : {"XY", "XYZ", "XYM"}) {
    SCOPED_TRACE(dim);
    {
      auto d = NewDecoder(FromGeoJSON("lines" + dim, lines, "-dim " + dim));
      ASSERT_TRUE(d.ok());
      Emission e;
      ASSERT_TRUE(d->DecodeRow(e));
      const auto* ml = std::get_if<geom::MultiLineString>(&*e.Geom);
      ASSERT_NE(ml, nullptr);
      ASSERT_EQ(ml->size(), 1u);
      EXPECT_EQ((*ml)[0][2], (geom::Point{2, 0}));
      EXPECT_EQ(e.NOx, 1.5);
      e = Emission{};
      ASSERT_TRUE(d->DecodeRow(e));
      ml = std::get_if<geom::MultiLineString>(&*e.Geom);
      ASSERT_NE(ml, nullptr);
      ASSERT_EQ(ml->size(), 2u);
      EXPECT_EQ((*ml)[1].size(), 3u);
      EXPECT_EQ((*ml)[1][2], (geom::Point{7, 5}));
      EXPECT_EQ(e.NOx, 2);
    }
    {
      auto d = NewDecoder(FromGeoJSON("points" + dim, points, "-dim " + dim));
      ASSERT_TRUE(d.ok());
      Emission e;
      ASSERT_TRUE(d->DecodeRow(e));
      EXPECT_EQ(std::get<geom::Point>(*e.Geom), (geom::Point{1.5, -2.25}));
      EXPECT_EQ(e.PM25, 3.25);  // through the tag, before the column named pm25
      EXPECT_EQ(e.NOx, 2);      // names match ignoring case
    }
    {
      auto d = NewDecoder(FromGeoJSON("mpoints" + dim, multipoints, "-dim " + dim));
      ASSERT_TRUE(d.ok());
      auto r = d->DecodeRowFields({});
      ASSERT_TRUE(r.more);
      EXPECT_EQ(std::get<geom::MultiPoint>(*r.g), (geom::MultiPoint{{1, 2}, {3, 4}}));
    }
  }
}

TEST_F(DecoderTest, WhatWeWriteReadsBack) {
  struct Out {
    geom::Polygon Shape;
    int64_t N = 0;
    double PM2_5 = 0, NOx = 0;
    std::string Name;
    static constexpr auto Fields() {
      return std::tuple(TOVRA_SHP_FIELD(Out, Shape), TOVRA_SHP_FIELD(Out, N), TOVRA_SHP_FIELD(Out, PM2_5),
                        TOVRA_SHP_FIELD(Out, NOx), TOVRA_SHP_FIELD(Out, Name));
    }
  };
  struct In {
    geom::Polygon Shape;
    std::optional<geom::Geom> Same;  // two geometry fields get the same shape
    int64_t N = 0;
    double PM25 = 0, NOx = 0;
    std::string Name;
    static constexpr auto Fields() {
      return std::tuple(TOVRA_SHP_FIELD(In, Shape), TOVRA_SHP_FIELD(In, Same), TOVRA_SHP_FIELD(In, N),
                        TOVRA_SHP_FIELD(In, PM25, "PM2_5"), TOVRA_SHP_FIELD(In, NOx), TOVRA_SHP_FIELD(In, Name));
    }
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Out> recs = {
      {geom::Polygon{{{0, 0}, {0, 1}, {1, 1}, {0, 0}}}, 5, 1.0 / 7, 1e300, "x y"},
      {geom::Polygon{}, -4, nan, -inf, ""},
      {geom::Polygon{{{0, 0}, {2, 0}, {2, 2}}, {}, {{3, 3}, {4, 3}, {4, 4}}}, 0, 4.9e-324, 1e-7, "z"},
  };
  {
    auto e = NewEncoder(P("rt.shp"), Out{});
    ASSERT_TRUE(e.ok());
    for (const Out& o : recs) ASSERT_TRUE(e->Encode(o).ok());
    ASSERT_TRUE(e->Close().ok());
  }
  for (const char* name : {"rt.shp", "rt"}) {
    auto d = NewDecoder(P(name));
    ASSERT_TRUE(d.ok()) << name;
    for (size_t i = 0; i < recs.size(); ++i) {
      In in;
      ASSERT_TRUE(d->DecodeRow(in)) << i;
      // Empty rings are not written.
      geom::Polygon want;
      for (const auto& r : recs[i].Shape)
        if (!r.empty()) want.push_back(r);
      EXPECT_EQ(in.Shape, want);
      EXPECT_EQ(std::get<geom::Polygon>(*in.Same), want);
      EXPECT_EQ(in.N, recs[i].N);
      if (std::isnan(recs[i].PM2_5)) {
        EXPECT_TRUE(std::isnan(in.PM25));
      } else {
        EXPECT_EQ(in.PM25, recs[i].PM2_5);
      }
      EXPECT_EQ(in.NOx, recs[i].NOx);
      EXPECT_EQ(in.Name, recs[i].Name);
    }
    In in;
    EXPECT_FALSE(d->DecodeRow(in));
    EXPECT_TRUE(d->Error().ok());
  }
}

TEST_F(DecoderTest, StrictCells) {
  struct Case {
    std::string cell;
    std::optional<int64_t> i;  // absent: error for an integer field
    std::optional<double> f;   // absent: error for a float field
  };
  const double unset = -1;
  const Case cases[] = {
      {"", -1, unset},
      {"     ", -1, unset},
      {"*****", -1, unset},  // the dBase null mark of numbers
      {"  12  ", 12, 12},
      {"+12", 12, 12},
      {"-0", 0, -0.0},
      {"1e3", std::nullopt, 1000},
      {"1.5", std::nullopt, 1.5},
      {".5", std::nullopt, 0.5},
      {"NaN", std::nullopt, std::numeric_limits<double>::quiet_NaN()},
      {"-Infinity", std::nullopt, -std::numeric_limits<double>::infinity()},
      {"inf", std::nullopt, std::numeric_limits<double>::infinity()},
      {"1e-400", std::nullopt, 0},
      {"1e400", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"abc", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"nan(1)", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"1,5", std::nullopt, std::nullopt},
  };
  std::vector<std::vector<std::string>> rows;
  for (const Case& c : cases) rows.push_back({"x", c.cell, c.cell, c.cell});
  std::string file = WithCells("cells", {"Other", "I", "F", "S"}, rows);
  for (const char* kind : {"I", "F"}) {
    auto d = NewDecoder(file);
    ASSERT_TRUE(d.ok());
    for (size_t row = 0; row < std::size(cases); ++row) {
      const Case& c = cases[row];
      SCOPED_TRACE(std::string(kind) + " \"" + c.cell + "\"");
      struct OneInt {
        int64_t I = -1;
        static constexpr auto Fields() { return std::tuple(TOVRA_SHP_FIELD(OneInt, I)); }
      };
      struct OneFloat {
        double F = -1;
        static constexpr auto Fields() { return std::tuple(TOVRA_SHP_FIELD(OneFloat, F)); }
      };
      bool ok;
      bool want = std::string(kind) == "I" ? c.i.has_value() : c.f.has_value();
      if (std::string(kind) == "I") {
        OneInt r;
        ok = d->DecodeRow(r);
        if (want && ok) {
          EXPECT_EQ(r.I, *c.i);
        }
      } else {
        OneFloat r;
        ok = d->DecodeRow(r);
        if (want && ok) {
          if (std::isnan(*c.f)) {
            EXPECT_TRUE(std::isnan(r.F));
          } else {
            EXPECT_EQ(r.F, *c.f);
            EXPECT_EQ(std::signbit(r.F), std::signbit(*c.f));
          }
        }
      }
      EXPECT_EQ(ok, want);
      if (!want) {
        ASSERT_FALSE(d->Error().ok());
        EXPECT_EQ(d->Error().error().message(),
                  "shp.Decoder: " + P("cells") + ".dbf: row " + std::to_string(row) + ", column " + kind + ": \"" +
                      std::string(testing::Trim(c.cell)) + "\" is not " +
                      (std::string(kind) == "I" ? "an integer" : "a number"));
        // The error is held: nothing more is delivered.
        d = NewDecoder(file);
        ASSERT_TRUE(d.ok());
        for (size_t k = 0; k <= row; ++k) ASSERT_TRUE(d->DecodeRowFields({}).more);
        continue;
      }
    }
  }
}

}  // namespace
}  // namespace tovra::shp
