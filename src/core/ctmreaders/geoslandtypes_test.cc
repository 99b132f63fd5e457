#include "core/ctmreaders/geoslandtypes.h"
#include "base/testing/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

namespace tovra {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

using sparse::DenseArray;
using ::testing::HasSubstr;

Result<sparse::SparseArray> Read(const std::string& text, int ny = 4, int nx = 8) {
  std::istringstream in(text);
  return readVegTypeGlobal(in, ny, nx);
}

TEST(VegTypeGlobal, ReadsFractionsOfEveryLine) {
  // Column 7, row 3, two types (12, 20) with 600 and 400 thousandths; a
  // line without types; the last line without its line feed, after a
  // carriage return and a blank line.
  auto f = Read("   7   3   2  12  20 600 400\n   1   1   0\r\n\n   2   4   1  73 250");
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(f->Get(12, 2, 6), 0.6);
  EXPECT_EQ(f->Get(20, 2, 6), 0.4);
  EXPECT_EQ(f->Get(73, 3, 1), 0.25);
  EXPECT_EQ(f->Elements.size(), 3u);
}

TEST(VegTypeGlobal, BadLinesNameTheLineAndTheProblem) {
  const std::string ok = "   1   1   1   5 100\n";
  struct Case {
    std::string text, want;
  } cases[] = {
      {ok + ok + ok + ok + "   1  xy   1   5 100\n",
       "vegtype file line 4 parsing row: tovra preprocessor: reading GEOS-Chem vegtype.global: "
       "\"xy\" is not a whole number"},
      {"   1   1   2   5   6 100\n",
       "line 0: the line declares 2 land types, which take 28 "
       "characters, but holds 24"},
      {"   1   1\n",
       "vegtype file line 0 parsing n: tovra preprocessor: reading GEOS-Chem "
       "vegtype.global: the line holds 8 characters, too few for field 2"},
      {"   1   1   1  74 100\n", "line 0: land type 74 (index 0) is outside 0 to 73"},
      {"   1   1   1  -1 100\n", "line 0: land type -1 (index 0) is outside 0 to 73"},
      {"   0   1   1   5 100\n", "line 0: column 0 is outside the grid's columns 1 to 8"},
      {"   9   1   1   5 100\n", "line 0: column 9 is outside the grid's columns 1 to 8"},
      {"   1   5   1   5 100\n", "line 0: row 5 is outside the grid's rows 1 to 4"},
      {"   1   1  -1\n", "line 0: the number of land types -1 is outside 0 to 74"},
      {"   1   1   1   51001\n", "line 0: fraction 0 (1001 thousandths) is outside 0 to 1000"},
      {"   1   1   1   5 abc\n", "vegtype file line 0 parsing fraction 0: "},
      {"   1   1   1 5.5 100\n", "vegtype file line 0 parsing index 0: "},
      {"   1   1   1   5 nan\n", "\"nan\" is not a number"},
      {"       1   1   5 100\n",
       "parsing column: tovra preprocessor: reading GEOS-Chem "
       "vegtype.global: field 0 is blank"},
  };
  for (const Case& c : cases) {
    auto f = Read(c.text);
    ASSERT_THAT(f, Not(IsOk())) << c.text;
    EXPECT_THAT(f.error().message(), HasSubstr(c.want)) << c.text;
  }
}

TEST(VegTypeGlobal, DominantTypeTakesTheLargestFractionAndTheLowestTypeOnTies) {
  auto f = Read(
      "   1   1   2  12   5 400 400\n"          // tie: 5
      "   2   1   3   3  40  41 100 450 450\n"  // tie between 40 and 41: 40
      "   3   1   2   9  60   0   0\n"          // nothing positive: 0
      "   4   1   1  33 999\n",
      1, 5);
  ASSERT_THAT(f, IsOk());
  DenseArray d = largestLandUse(*f);
  EXPECT_EQ(*d.Shape, (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(d.Elements, (std::vector<double>{5, 40, 0, 33, 0}));
}

TEST(LandTypeTables, ParticleTableHoldsEveryTypeInItsCategory) {
  const std::map<int, std::vector<int>> byCategory = {
      {0, {6, 20, 21, 22, 23, 27, 60, 61, 62, 63}},
      {1, {1, 24, 25, 26, 28, 29, 30, 31, 32, 33, 54, 55, 56, 57, 58, 59}},
      {2, {2, 36, 64, 72}},
      {3, {0,  3,  4,  5,  7,  8,  9,  10, 11, 12, 13, 14, 15, 17, 18,
           19, 34, 35, 50, 51, 52, 53, 65, 66, 67, 68, 69, 70, 71, 73}},
      {4, {16, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49}}};
  int seen = 0;
  for (const auto& [cat, types] : byCategory) {
    for (int t : types) {
      EXPECT_EQ(geosChemSeinfeld[t], cat) << "land type " << t;
      ++seen;
    }
  }
  EXPECT_EQ(seen, kNumGEOSLandTypes);
}

TEST(LandTypeTables, GasTableFollowsTheSurfaceOfEachType) {
  for (int t = 0; t < kNumGEOSLandTypes; ++t) {
    EXPECT_GE(geosChemWesely[t], 0);
    EXPECT_LE(geosChemWesely[t], 10);
  }
  // Water, urban, ice, conifers, deciduous, crops, wetland, desert, tundra.
  const std::pair<int, int> spot[] = {{0, 6},  {73, 6}, {1, 0},  {17, 7},  {70, 7}, {20, 4},
                                      {60, 4}, {25, 3}, {33, 3}, {30, 1},  {36, 1}, {45, 8},
                                      {72, 8}, {8, 7},  {50, 7}, {53, 10}, {23, 5}, {52, 2}};
  for (auto [type, cls] : spot) EXPECT_EQ(geosChemWesely[type], cls) << "land type " << type;
}

// An array [n, 2, 3] whose element [k, j, i] is 1000 k + 10 j + i.
DenseArray Layers(int64_t n) {
  DenseArray a = sparse::ZerosDense({n, 2, 3});
  for (int64_t k = 0; k < n; ++k)
    for (int64_t j = 0; j < 2; ++j)
      for (int64_t i = 0; i < 3; ++i) a.Elements[(k * 2 + j) * 3 + i] = 1000.0 * k + 10 * j + i;
  return a;
}

TEST(LayerConversion, ReducedGridLumpsLayersAndPicksEdges) {
  // The reduced layers from the GEOS layers, as GEOS-Chem defines them:
  // 0-35 one each, then pairs up to GEOS layer 43, then groups of four.
  std::vector<std::vector<int>> members;
  for (int g = 0; g < 36; ++g) members.push_back({g});
  for (int g = 36; g < 44; g += 2) members.push_back({g, g + 1});
  for (int g = 44; g < 72; g += 4) members.push_back({g, g + 1, g + 2, g + 3});
  ASSERT_EQ(members.size(), 47u);

  auto conv = geosLayerConvert(47);
  ASSERT_THAT(conv, IsOk());
  auto lumped = (*conv)(Layers(72), "T");
  ASSERT_THAT(lumped, IsOk());
  ASSERT_EQ(*lumped->Shape, (std::vector<int64_t>{47, 2, 3}));
  for (int c = 0; c < 47; ++c) {
    double mean = 0;
    for (int g : members[c]) mean += 1000.0 * g;
    mean /= static_cast<double>(members[c].size());
    EXPECT_NEAR(lumped->Elements[(c * 2 + 1) * 3 + 2], mean + 12, 1e-9) << "layer " << c;
  }
  EXPECT_NEAR(lumped->Elements[40 * 6], 1000 * (44 + 45 + 46 + 47) / 4.0, 1e-9);

  auto edges = (*conv)(Layers(73), "PFLCU");
  ASSERT_THAT(edges, IsOk());
  ASSERT_EQ(*edges->Shape, (std::vector<int64_t>{48, 2, 3}));
  for (int e = 0; e < 48; ++e) {
    const int g = e < 47 ? members[e][0] : 72;
    EXPECT_EQ(edges->Elements[e * 6 + 4], 1000.0 * g + 11) << "edge " << e;
  }
  EXPECT_EQ(edges->Elements[41 * 6], 48000);

  // Surface fields and single layers pass unchanged.
  for (const DenseArray& a : {sparse::ZerosDense({2, 3}), Layers(1)}) {
    auto same = (*conv)(a, "PS");
    ASSERT_THAT(same, IsOk());
    EXPECT_EQ(*same->Shape, *a.Shape);
    EXPECT_EQ(same->Elements, a.Elements);
  }
}

TEST(LayerConversion, BadLayerCountsAreErrors) {
  EXPECT_THAT(geosLayerConvert(50).error().message(),
              HasSubstr("tovra preprocessor: invalid number of GEOS layers (50); should be 72 "
                        "or 47"));
  auto conv = geosLayerConvert(47);
  EXPECT_THAT((*conv)(Layers(47), "T of f.nc").error().message(),
              HasSubstr("tovra preprocessor: invalid vertical dimension 47: T of f.nc"));
  EXPECT_THAT((*conv)(sparse::ZerosDense({1, 72, 2, 3}), "U").error().message(),
              HasSubstr("tovra preprocessor: GEOS array is more than 3 dimensions (4): U"));
  // A 72-layer run takes every array as it is.
  auto same = (*geosLayerConvert(72))(Layers(50), "T");
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->Elements, Layers(50).Elements);
}

}  // namespace
}  // namespace tovra
