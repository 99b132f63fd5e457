#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shapefil.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include "base/fatal.h"
#include "base/testing/matchers.h"
#include "geom/encoding/shp/shp.h"
#include "geom/encoding/shp/testutil_test.h"

using ::tovra::matchers::IsOk;

namespace tovra::shp {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::RequireTool;
using testing::Shell;
using ::testing::StartsWith;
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
    return std::tuple(TOVRA_SHP_FIELD(Typed, G), TOVRA_SHP_FIELD(Typed, I),
                      TOVRA_SHP_FIELD(Typed, F), TOVRA_SHP_FIELD(Typed, S));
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
  std::string FromGeoJSON(const std::string& name, const std::string& geojson,
                          const std::string& opts = "") {
    WriteFile(P(name + ".geojson"), geojson);
    auto out = Shell("ogr2ogr -f 'ESRI Shapefile' " + opts + " " + P(name + ".shp") + " " +
                     P(name + ".geojson") + " 2>&1");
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
    EXPECT_THAT(e, IsOk());
    for (const auto& r : rows) {
      std::vector<Value> vals(r.begin(), r.end());
      EXPECT_THAT(e->EncodeFields(geom::Point{1, 2}, std::span<const Value>(vals)), IsOk());
    }
    EXPECT_THAT(e->Close(), IsOk());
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
    ASSERT_THAT(d, IsOk());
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
    EXPECT_THAT(d->Error(), IsOk());

    auto sr = d->SR();
    ASSERT_THAT(sr, IsOk());
    auto wgs84 = proj::Parse("EPSG:4326");
    ASSERT_THAT(wgs84, IsOk());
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
      ASSERT_THAT(d, IsOk());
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
      ASSERT_THAT(d, IsOk());
      Emission e;
      ASSERT_TRUE(d->DecodeRow(e));
      EXPECT_EQ(std::get<geom::Point>(*e.Geom), (geom::Point{1.5, -2.25}));
      EXPECT_EQ(e.PM25, 3.25);  // through the tag, before the column named pm25
      EXPECT_EQ(e.NOx, 2);      // names match ignoring case
    }
    {
      auto d = NewDecoder(FromGeoJSON("mpoints" + dim, multipoints, "-dim " + dim));
      ASSERT_THAT(d, IsOk());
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
      return std::tuple(TOVRA_SHP_FIELD(Out, Shape), TOVRA_SHP_FIELD(Out, N),
                        TOVRA_SHP_FIELD(Out, PM2_5), TOVRA_SHP_FIELD(Out, NOx),
                        TOVRA_SHP_FIELD(Out, Name));
    }
  };
  struct In {
    geom::Polygon Shape;
    std::optional<geom::Geom> Same;  // two geometry fields get the same shape
    int64_t N = 0;
    double PM25 = 0, NOx = 0;
    std::string Name;
    static constexpr auto Fields() {
      return std::tuple(TOVRA_SHP_FIELD(In, Shape), TOVRA_SHP_FIELD(In, Same),
                        TOVRA_SHP_FIELD(In, N), TOVRA_SHP_FIELD(In, PM25, "PM2_5"),
                        TOVRA_SHP_FIELD(In, NOx), TOVRA_SHP_FIELD(In, Name));
    }
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Out> recs = {
      {geom::Polygon{{{0, 0}, {0, 1}, {1, 1}, {0, 0}}}, 5, 1.0 / 7, 1e300, "x y"},
      {geom::Polygon{}, -4, nan, -inf, ""},
      {geom::Polygon{{{0, 0}, {2, 0}, {2, 2}}, {}, {{3, 3}, {4, 3}, {4, 4}}}, 0, 4.9e-324, 1e-7,
       "z"},
  };
  {
    auto e = NewEncoder(P("rt.shp"), Out{});
    ASSERT_THAT(e, IsOk());
    for (const Out& o : recs) ASSERT_THAT(e->Encode(o), IsOk());
    ASSERT_THAT(e->Close(), IsOk());
  }
  for (const char* name : {"rt.shp", "rt"}) {
    auto d = NewDecoder(P(name));
    ASSERT_THAT(d, IsOk()) << name;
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
    EXPECT_THAT(d->Error(), IsOk());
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
    ASSERT_THAT(d, IsOk());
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
                  "shp.Decoder: " + P("cells") + ".dbf: row " + std::to_string(row) + ", column " +
                      kind + ": \"" + std::string(testing::Trim(c.cell)) + "\" is not " +
                      (std::string(kind) == "I" ? "an integer" : "a number"));
        // The error is held: nothing more is delivered.
        d = NewDecoder(file);
        ASSERT_THAT(d, IsOk());
        for (size_t k = 0; k <= row; ++k) ASSERT_TRUE(d->DecodeRowFields({}).more);
        continue;
      }
    }
  }
}

// Raw edits of a dBase table: header length at byte 8, record length at 10,
// column descriptors of 32 bytes from byte 32.
struct Dbf {
  std::string bytes;
  int headerLen() const {
    return static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
  }
  int recordLen() const {
    return static_cast<unsigned char>(bytes[10]) | static_cast<unsigned char>(bytes[11]) << 8;
  }
  // Overwrites the start of one cell of a table of 20-wide columns.
  void setCell(int row, int col, const std::string& raw) {
    size_t at = static_cast<size_t>(headerLen() + row * recordLen() + 1 + col * 20);
    bytes.replace(at, raw.size(), raw);
  }
  void setName(int col, const std::string& raw11) { bytes.replace(32 + 32 * col, 11, raw11); }
};

TEST_F(DecoderTest, ColumnsMatchTagThenNameIgnoringCase) {
  std::string file = WithCells("match", {"pm2_5", "PM25", "NOX", "nox", "EMPTY", "voc"},
                               {{"1.5", "99", "1", "2", "77", "3"}});
  Dbf dbf{ReadFile(P("match.dbf"))};
  dbf.setName(4, std::string(11, '\0'));  // a column without a name
  WriteFile(P("match.dbf"), dbf.bytes);
  auto d = NewDecoder(file);
  ASSERT_THAT(d, IsOk());
  Emission e;
  e.Height = -5;
  ASSERT_TRUE(d->DecodeRow(e));
  EXPECT_EQ(e.PM25, 1.5);  // the tag's column, before the column named PM25
  EXPECT_EQ(e.NOx, 2);     // of NOX and nox the later column
  EXPECT_EQ(e.VOC, 3);
  // The nameless column feeds nothing; fields without a column keep their
  // values.
  EXPECT_EQ(e.Height, -5);
  EXPECT_EQ(e.Diam, 0);
  EXPECT_EQ(e.Velocity, 0);
  EXPECT_EQ(std::get<geom::Point>(*e.Geom), (geom::Point{1, 2}));

  // Without the tag's column, the field's own name in any case.
  auto d2 = NewDecoder(WithCells("byname", {"Pm25", "TEMP"}, {{"4.5", "NaN"}}));
  ASSERT_THAT(d2, IsOk());
  Emission e2;
  ASSERT_TRUE(d2->DecodeRow(e2));
  EXPECT_EQ(e2.PM25, 4.5);
  EXPECT_TRUE(std::isnan(e2.Temp));
}

TEST_F(DecoderTest, CellsWithNulBytes) {
  std::string file = WithCells("nul", {"S", "I"}, {{"", ""}, {"", ""}, {"", ""}, {"", ""}});
  Dbf dbf{ReadFile(P("nul.dbf"))};
  dbf.setCell(0, 0, "  a b  ");
  dbf.setCell(1, 0, std::string("ab \0\0\0", 6));  // the space before NULs stays
  dbf.setCell(2, 0, std::string("\0\0ab", 4));
  dbf.setCell(2, 1, std::string("12\0\0", 4));
  dbf.setCell(3, 1, std::string("12 \0\0", 5));  // not a number: an error
  WriteFile(P("nul.dbf"), dbf.bytes);
  struct Rec {
    std::string S;
    int64_t I = 0;
    static constexpr auto Fields() {
      return std::tuple(TOVRA_SHP_FIELD(Rec, S), TOVRA_SHP_FIELD(Rec, I));
    }
  };
  auto d = NewDecoder(file);
  ASSERT_THAT(d, IsOk());
  Rec r;
  ASSERT_TRUE(d->DecodeRow(r));
  EXPECT_EQ(r.S, "a b");
  ASSERT_TRUE(d->DecodeRow(r));
  EXPECT_EQ(r.S, "ab ");
  ASSERT_TRUE(d->DecodeRow(r));
  EXPECT_EQ(r.S, "ab");
  EXPECT_EQ(r.I, 12);
  EXPECT_FALSE(d->DecodeRow(r));
  EXPECT_THAT(d->Error().error().message(),
              HasSubstr("nul.dbf: row 3, column I: \"12 \" is not an integer"));

  auto rf = NewDecoder(file);
  ASSERT_THAT(rf, IsOk());
  auto row = rf->DecodeRowFields({"s"});
  EXPECT_EQ(row.fields.at("s"), "a b");
}

TEST_F(DecoderTest, DecodeRowFieldsNamesAndMissingColumns) {
  std::string file =
      WithCells("census", {"totalpop", "white"}, {{"10", "4"}, {"20", "5"}, {"30", "6"}});
  auto d = NewDecoder(file);
  ASSERT_THAT(d, IsOk());
  auto r = d->DecodeRowFields({"TotalPop", "WHITE"});
  EXPECT_TRUE(r.more);
  EXPECT_EQ(std::get<geom::Point>(*r.g), (geom::Point{1, 2}));
  EXPECT_EQ(r.fields, (std::map<std::string, std::string>{{"TotalPop", "10"}, {"WHITE", "4"}}));
  r = d->DecodeRowFields({"TotalPop", "Extra"});
  EXPECT_TRUE(r.more);
  EXPECT_EQ(r.fields, (std::map<std::string, std::string>{{"TotalPop", "20"}}));
  ASSERT_FALSE(d->Error().ok());
  EXPECT_EQ(d->Error().error().message(), "Shapefile does not contain field `Extra`");
  // Once an error is held: no geometry, no texts, more until the end.
  r = d->DecodeRowFields({"TotalPop"});
  EXPECT_TRUE(r.more);
  EXPECT_FALSE(r.g.has_value());
  EXPECT_TRUE(r.fields.empty());
  EXPECT_FALSE(d->DecodeRowFields({"TotalPop"}).more);

  // Without a table: no columns at all.
  fs::remove(P("census.dbf"));
  auto nd = NewDecoder(file);
  ASSERT_THAT(nd, IsOk());
  Emission e;
  e.NOx = 8;
  ASSERT_TRUE(nd->DecodeRow(e));
  EXPECT_EQ(std::get<geom::Point>(*e.Geom), (geom::Point{1, 2}));
  EXPECT_EQ(e.NOx, 8);
  EXPECT_THAT(nd->Error(), IsOk());
  auto nd2 = NewDecoder(file);
  ASSERT_THAT(nd2, IsOk());
  EXPECT_TRUE(nd2->DecodeRowFields({"TotalPop"}).fields.empty());
  EXPECT_EQ(nd2->Error().error().message(), "Shapefile does not contain field `TotalPop`");
}

TEST_F(DecoderTest, GeometryFieldsOfConcreteTypes) {
  RequireTool("ogr2ogr");
  std::string file = FromGeoJSON("lines", std::string(kFeatures) + R"(
{"type":"Feature","properties":{"A":1},"geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}},
{"type":"Feature","properties":{"A":2},"geometry":null},
{"type":"Feature","properties":{"A":3},"geometry":{"type":"MultiLineString","coordinates":[[[0,0],[1,1]],[[2,2],[3,3]]]}}]})");
  struct AsLine {
    geom::LineString L;
    std::optional<geom::MultiLineString> M;
    static constexpr auto Fields() {
      return std::tuple(TOVRA_SHP_FIELD(AsLine, L), TOVRA_SHP_FIELD(AsLine, M));
    }
  };
  auto d = NewDecoder(file);
  ASSERT_THAT(d, IsOk());
  AsLine a;
  ASSERT_TRUE(d->DecodeRow(a));
  EXPECT_EQ(a.L, (geom::LineString{{0, 0}, {1, 1}}));  // a one-part polyline fits a LineString
  ASSERT_TRUE(a.M.has_value());
  EXPECT_EQ(a.M->size(), 1u);
  ASSERT_TRUE(d->DecodeRow(a));  // a null shape: empty or absent
  EXPECT_TRUE(a.L.empty());
  EXPECT_FALSE(a.M.has_value());
  EXPECT_FALSE(d->DecodeRow(a));  // two parts do not fit a LineString
  EXPECT_THAT(d->Error().error().message(),
              HasSubstr("lines.shp: record 2: a geom.MultiLineString does not fit field L of type "
                        "geom.LineString"));

  struct AsPoint {
    geom::Point P;
    static constexpr auto Fields() { return std::tuple(TOVRA_SHP_FIELD(AsPoint, P)); }
  };
  auto p = NewDecoder(file);
  ASSERT_THAT(p, IsOk());
  AsPoint ap;
  EXPECT_FALSE(p->DecodeRow(ap));
  EXPECT_THAT(p->Error().error().message(), HasSubstr("does not fit field P of type geom.Point"));
}

TEST_F(DecoderTest, FixOrientationSettingOrientsPlainPolygons) {
  RequireTool("ogr2ogr");
  std::string file = FromGeoJSON("sq", std::string(kFeatures) + R"(
{"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":
  [[[0,0],[10,0],[10,10],[0,10],[0,0]],[[2,2],[4,2],[4,4],[2,4],[2,2]]]}}]})");
  FixOrientation = true;
  auto d = NewDecoder(file);
  ASSERT_THAT(d, IsOk());
  auto r = d->DecodeRowFields({});
  FixOrientation = false;
  const auto& p = std::get<geom::Polygon>(*r.g);
  EXPECT_GT(SignedArea(p[0]), 0);
  EXPECT_LT(SignedArea(p[1]), 0);
}

// The geographic WKT that the tools of this system write beside their
// shapefiles.
constexpr const char* kGeographicWKT =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
    "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";

TEST_F(DecoderTest, PrjWithUtf8ByteOrderMark) {
  // Some Windows tools begin the text with a byte-order mark (and end it
  // with a line break); it reads as the same definition.
  auto d = NewDecoder(WithCells("bom", {"A"}, {{"1"}}));
  ASSERT_TRUE(d.ok());
  WriteFile(P("bom.prj"), kGeographicWKT);
  auto plain = d->SR();
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  WriteFile(P("bom.prj"), std::string("\xEF\xBB\xBF") + kGeographicWKT + "\r\n");
  auto marked = d->SR();
  ASSERT_TRUE(marked.ok()) << marked.error().message();
  EXPECT_EQ((*marked)->Name, "longlat");
  EXPECT_TRUE((*marked)->Equal(**plain, 0));
}

TEST_F(DecoderTest, CompanionsFoundWhateverTheirLetterCase) {
  // Files copied from case-insensitive systems: poly.shp beside poly.SHX,
  // poly.Dbf and poly.PRJ; then every name in capitals, opened as poly.shp.
  WithCells("poly", {"Name"}, {{"a"}, {"b"}});
  fs::rename(P("poly.shx"), P("poly.SHX"));
  fs::rename(P("poly.dbf"), P("poly.Dbf"));
  WriteFile(P("poly.PRJ"), kGeographicWKT);
  auto check = [&](const std::string& open) {
    SCOPED_TRACE(open);
    auto d = NewDecoder(open);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->NumShapes(), 2);
    auto sr = d->SR();
    ASSERT_TRUE(sr.ok()) << sr.error().message();
    EXPECT_EQ((*sr)->Name, "longlat");
    for (const char* want : {"a", "b"}) {
      auto r = d->DecodeRowFields({"Name"});
      ASSERT_TRUE(r.more);
      ASSERT_TRUE(d->Error().ok()) << d->Error().error().message();
      EXPECT_EQ(r.fields["Name"], want);
    }
    EXPECT_FALSE(d->DecodeRowFields({"Name"}).more);
    EXPECT_FALSE(CompanionFile(P("poly"), "dbf").empty());
  };
  check(P("poly.shp"));
  for (const char* ext : {"shp", "SHX", "Dbf", "PRJ"}) {
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::rename(P(std::string("poly.") + ext), P("POLY." + upper));
  }
  check(P("poly.shp"));
  EXPECT_EQ(CompanionFile(P("poly"), "dbf"), P("POLY.DBF"));
  EXPECT_EQ(CompanionFile(P("poly"), "qix"), "");
}

TEST_F(DecoderTest, EmptyPointReadsAsNoGeometry) {
  // Not-a-number twice is how the format marks an empty point (GDAL reads
  // it as POINT EMPTY); one not-a-number or an infinity is an error.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto e = NewEncoderFromFields(P("pts"), kPoint, {TextColumn("Id", 4)});
  ASSERT_TRUE(e.ok());
  for (auto [p, id] : std::initializer_list<std::pair<geom::Point, const char*>>{
           {{nan, nan}, "e"}, {{1, 2}, "p"}, {{nan, 5}, "x"}}) {
    ASSERT_TRUE(e->EncodeFields(p, {Value(std::string(id))}).ok());
  }
  ASSERT_TRUE(e->Close().ok());
  RequireTool("ogrinfo");
  auto info = Shell("ogrinfo -al -q " + P("pts.shp"));
  EXPECT_THAT(info.text, HasSubstr("POINT EMPTY"));

  auto d = NewDecoder(P("pts.shp"));
  ASSERT_TRUE(d.ok());
  auto r = d->DecodeRowFields({"Id"});
  ASSERT_TRUE(r.more);
  EXPECT_FALSE(r.g.has_value());
  EXPECT_EQ(r.fields["Id"], "e");
  r = d->DecodeRowFields({"Id"});
  EXPECT_EQ(std::get<geom::Point>(*r.g), (geom::Point{1, 2}));
  r = d->DecodeRowFields({"Id"});
  EXPECT_FALSE(r.g.has_value());
  EXPECT_THAT(d->Error().error().message(),
              HasSubstr("pts.shp: record 2: point (NaN, 5) has a coordinate that is not a "
                        "finite number"));

  // A point field takes no empty point; an optional one is left empty.
  struct AsPoint {
    geom::Point P;
    static constexpr auto Fields() { return std::tuple(TOVRA_SHP_FIELD(AsPoint, P)); }
  };
  struct MaybePoint {
    std::optional<geom::Point> P = geom::Point{7, 7};
    static constexpr auto Fields() { return std::tuple(TOVRA_SHP_FIELD(MaybePoint, P)); }
  };
  auto dp = NewDecoder(P("pts.shp"));
  AsPoint ap;
  EXPECT_FALSE(dp->DecodeRow(ap));
  EXPECT_THAT(dp->Error().error().message(),
              HasSubstr("pts.shp: record 0: a null shape or an empty point does not fit field P "
                        "of type geom.Point"));
  auto dm = NewDecoder(P("pts.shp"));
  MaybePoint mp;
  ASSERT_TRUE(dm->DecodeRow(mp));
  EXPECT_FALSE(mp.P.has_value());
}

TEST_F(DecoderTest, NamesPrjAndMultipatch) {
  // The name data.SHP is not cut: the file sought is data.SHP.shp.
  WithCells("data", {"A"}, {{"1"}});
  fs::rename(P("data.shp"), P("data.SHP"));
  auto up = NewDecoder(P("data.SHP"));
  ASSERT_FALSE(up.ok());
  EXPECT_THAT(up.error().message(), HasSubstr("data.SHP.shp"));
  fs::rename(P("data.SHP"), P("data.shp"));

  auto d = NewDecoder(P("data"));
  ASSERT_THAT(d, IsOk());
  auto sr = d->SR();
  ASSERT_FALSE(sr.ok());
  EXPECT_THAT(sr.error().message(), HasSubstr("data.prj: No such file or directory"));
  WriteFile(P("data.prj"), "EPSG:4326\n");
  ASSERT_THAT(d->SR(), IsOk());
  WriteFile(P("data.prj"), "not a definition");
  sr = d->SR();
  ASSERT_FALSE(sr.ok());
  EXPECT_THAT(sr.error().message(), StartsWith("shp.Decoder.SR: " + P("data.prj") + ": "));
  // A corrupt definition shows its bytes escaped.
  WriteFile(P("data.prj"), std::string("+proj=lcc +lat_1=33.0\0\x01", 23));
  sr = d->SR();
  ASSERT_FALSE(sr.ok());
  EXPECT_THAT(sr.error().message(), HasSubstr("parsing number \"33.0\\x00\\x01\": invalid syntax"));
  WriteFile(P("data.prj"), std::string(2 << 20, ' ') + "EPSG:4326");
  sr = d->SR();
  ASSERT_FALSE(sr.ok());
  EXPECT_THAT(sr.error().message(), HasSubstr("data.prj: file is larger than 1048576 bytes"));

  // A multipatch made through shapelib itself.
  SHPHandle h = SHPCreate(P("patch.shp").c_str(), SHPT_MULTIPATCH);
  ASSERT_NE(h, nullptr);
  int start = 0, type = SHPP_TRIFAN;
  double x[] = {0, 1, 1}, y[] = {0, 0, 1}, z[] = {0, 0, 0};
  SHPObject* o = SHPCreateObject(SHPT_MULTIPATCH, -1, 1, &start, &type, 3, x, y, z, nullptr);
  SHPWriteObject(h, -1, o);
  SHPDestroyObject(o);
  SHPClose(h);
  auto m = NewDecoder(P("patch.shp"));
  ASSERT_THAT(m, IsOk());
  Emission e;
  EXPECT_FALSE(m->DecodeRow(e));
  EXPECT_THAT(m->Error().error().message(),
              HasSubstr("patch.shp: record 0: Unsupported shape type: MultiPatch"));
}

// A file of several multi-part polygons and its three parts.
class CorruptTest : public DecoderTest {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    auto e = NewEncoderFromFields(P("good.shp"), kPolygon, {FloatColumn("NOx")});
    ASSERT_THAT(e, IsOk());
    for (int i = 0; i < 6; ++i) {
      geom::Polygon p;
      for (int k = 0; k <= i % 3; ++k) {
        double o = 10.0 * k;
        p.push_back(geom::Path{{o, 0}, {o + 1, 0}, {o + 1, 1.0 + i}, {o, 0}});
      }
      ASSERT_THAT(e->EncodeFields(p, {1.5 * i}), IsOk());
    }
    ASSERT_THAT(e->Close(), IsOk());
    shp_ = ReadFile(P("good.shp"));
    shx_ = ReadFile(P("good.shx"));
    dbf_ = ReadFile(P("good.dbf"));
  }
  // Decodes every record of bad.shp/.shx/.dbf; returns the number read.
  int DecodeAll(const std::string& shp, const std::string& shx, const std::string& dbf,
                Status* err) {
    WriteFile(P("bad.shp"), shp);
    WriteFile(P("bad.shx"), shx);
    WriteFile(P("bad.dbf"), dbf);
    auto d = NewDecoder(P("bad.shp"));
    if (!d.ok()) {
      *err = d.error();
      return 0;
    }
    int n = 0;
    Emission e;
    while (d->DecodeRow(e)) ++n;
    *err = d->Error();
    return n;
  }
  // Offset of record i in the .shp, from the index.
  size_t RecordOffset(int i) const {
    const auto* b = reinterpret_cast<const unsigned char*>(shx_.data()) + 100 + 8 * i;
    return 2 * static_cast<size_t>(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  }
  static void PutInt(std::string& s, size_t at, int32_t v) { std::memcpy(&s[at], &v, 4); }

  std::string shp_, shx_, dbf_;
};

TEST_F(CorruptTest, TruncatedGeometryFileIsAnErrorNamingTheRecord) {
  Status err;
  ASSERT_EQ(DecodeAll(shp_, shx_, dbf_, &err), 6);
  ASSERT_THAT(err, IsOk());
  for (size_t len = 0; len < shp_.size(); ++len) {
    int n = DecodeAll(shp_.substr(0, len), shx_, dbf_, &err);
    ASSERT_FALSE(err.ok()) << len;
    EXPECT_LT(n, 6);
    EXPECT_THAT(err.error().message(), HasSubstr("bad.shp")) << len;
    if (len >= 100) {
      EXPECT_THAT(err.error().message(), HasSubstr("bad.shp: record " + std::to_string(n))) << len;
    }
  }
}

TEST_F(CorruptTest, BadPartsAndShapeTypesAreErrors) {
  size_t rec2 = RecordOffset(2) + 8;  // record 2 content: type, box, nParts, nPoints, parts
  struct Case {
    const char* name;
    size_t at;
    int32_t value;
  };
  const Case cases[] = {
      {"part offset beyond the points", rec2 + 44 + 4, 1000},
      {"decreasing part offsets", rec2 + 44 + 8, 1},
      {"negative part offset", rec2 + 44, -5},
      {"huge part count", rec2 + 36, 0x7fffffff},
      {"huge point count", rec2 + 40, 0x7fffffff},
      {"negative point count", rec2 + 40, -1},
      {"undefined shape type", rec2, 2},
      {"another undefined shape type", rec2, 99},
  };
  for (const Case& c : cases) {
    std::string bad = shp_;
    PutInt(bad, c.at, c.value);
    Status err;
    int n = DecodeAll(bad, shx_, dbf_, &err);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(n, 2) << c.name;
    EXPECT_THAT(err.error().message(), HasSubstr("bad.shp: record 2: ")) << c.name;
  }
}

TEST_F(CorruptTest, ShortOrBrokenTables) {
  Status err;
  // A table with fewer rows than shapes.
  std::string shortDbf = dbf_;
  shortDbf[4] = 2;  // record count 2
  EXPECT_EQ(DecodeAll(shp_, shx_, shortDbf.substr(0, shortDbf.size() - 4 * 25), &err), 2);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().message(),
              HasSubstr("bad.dbf: row 2: the table has only 2 rows for 6 shapes"));
  // A table that is not one.
  EXPECT_EQ(DecodeAll(shp_, shx_, "garbage", &err), 0);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().message(), HasSubstr("bad.dbf"));
}

TEST_F(CorruptTest, IndexListingMoreRecordsThanItHoldsIsRefusedBeforeReading) {
  // The file length field (16-bit words at byte 24) of an index cut after
  // its header, or after two of its six records; the first came from a
  // fuzzer: a 100-byte index listing 134744059 records made shapelib
  // allocate a gigabyte before finding out.
  struct Case {
    size_t keep;
    uint32_t words;
    const char* listed;
    const char* held;
  } cases[] = {
      {100, 0x20202020u, "134744059", "0"},
      {100 + 2 * 8, 50 + 6 * 4, "6", "2"},
  };
  for (const Case& c : cases) {
    std::string shx = shx_.substr(0, c.keep);
    const uint32_t be = __builtin_bswap32(c.words);
    std::memcpy(&shx[24], &be, 4);
    Status err;
    EXPECT_EQ(DecodeAll(shp_, shx, dbf_, &err), 0);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message(), "shp.NewDecoder: " + P("bad.shx") + ": the index lists " +
                                         c.listed + " records but holds " + c.held);
    EXPECT_EQ(err.error().code(), ErrorCode::kCorrupt);
  }
}

TEST_F(CorruptTest, RandomDamageNeverCrashes) {
  std::mt19937 rng(6);
  for (int iter = 0; iter < 400; ++iter) {
    std::string shp = shp_, shx = shx_, dbf = dbf_;
    std::string& target = iter % 4 == 3 ? shx : iter % 4 == 2 ? dbf : shp;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) target[rng() % target.size()] = static_cast<char>(rng());
    if (iter % 7 == 0) target.resize(rng() % target.size());
    Status err;
    int n = DecodeAll(shp, shx, dbf, &err);
    EXPECT_LE(n, 1 << 20);
    if (!err.ok()) {
      EXPECT_THAT(err.error().message(), HasSubstr("bad.")) << iter;
    }
  }
}

}  // namespace
}  // namespace tovra::shp
