// The SR reader on files that the builder wrote with known rows: the grid
// it rebuilds, the weights of ground-level and elevated sources, row reads
// and their cache, and the files it refuses.

#include "sr/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/log.h"
#include "base/testing/matchers.h"
#include "science/chem/simplechem/simplechem.h"
#include "sr/build.h"
#include "sr/testing/sr_test_util.h"

namespace tovra::sr {
namespace {

namespace fs = std::filesystem;
using matchers::IsOk;
using matchers::StatusIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StubCalculator;
using testing::StubValue;

const simplechem::Mechanism kMech;
constexpr int kGround = 9;

// Product positions in kProducts.
constexpr int kSOA = 0, kPrimary = 1, kNH4 = 2, kNO3 = 4;

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    log_ = std::fopen((dir_ / "log").c_str(), "w");
    base::SetLogOutputs({log_});
  }
  void TearDown() override {
    reader_.reset();
    file_.reset();
    base::SetLogOutputs({});
    std::fclose(log_);
    fs::remove_all(dir_);
  }
  // Builds a file of the small grid (4 layers of 9 cells each) for the
  // layers, with the stub's rows, and opens a reader of it.
  Reader& Open(const std::vector<int>& layers) {
    const std::string path = Make(layers);
    auto f = cdf::PosixFile::Open(path);
    EXPECT_THAT(f, IsOk());
    file_ = std::move(f).value();
    auto r = NewReader(*file_);
    EXPECT_THAT(r, IsOk());
    reader_ = std::move(r).value();
    return *reader_;
  }
  std::string Make(const std::vector<int>& layers, const std::string& name = "m.ncf",
                   int refineLayers = 1000) {
    const std::string path = (dir_ / name).string();
    SR s(testing::SmallGrid(kMech, 4, refineLayers), kMech);
    s.SetRunner(LocalRunner(std::make_unique<StubCalculator>(kGround)));
    EXPECT_THAT(s.Run(path, layers, 0, -1), IsOk());
    return path;
  }
  // The stub's row of the run of `row`.
  static std::vector<double> StubRow(int row, int k) {
    std::vector<double> v;
    for (int r = 0; r < kGround; ++r) v.push_back(StubValue(row, k, r));
    return v;
  }

  fs::path dir_;
  std::FILE* log_ = nullptr;
  std::unique_ptr<cdf::PosixFile> file_;
  std::unique_ptr<Reader> reader_;
};

EmisRecord Stack(double x, double y, double height) {
  EmisRecord e;
  e.Geom = geom::Point{x, y};
  e.Height = height;
  return e;
}

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * std::abs(want[i]));
}

TEST_F(ReaderTest, RebuildsTheGridOfTheFile) {
  Reader& r = Open({0, 2});
  auto grid = testing::SmallGrid(kMech);
  const std::vector<Cell*> want = grid->Cells(), got = r.Domain().Cells();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->GetBounds(), want[i]->GetBounds()) << i;
    EXPECT_EQ(got[i]->Layer, want[i]->Layer) << i;
    EXPECT_EQ(got[i]->Dz, want[i]->Dz) << i;
    EXPECT_EQ(got[i]->WindSpeed, want[i]->WindSpeed) << i;
  }
  EXPECT_EQ(r.Layers(), (std::vector<int>{0, 2}));
  EXPECT_EQ(r.NumGroundCells(), kGround);
  const std::vector<const geom::Polygon*> g = r.Geometry();
  ASSERT_EQ(g.size(), 9u);
  EXPECT_EQ(g[5]->GetBounds(), want[5]->GetBounds());
  // A stored variable as stored; a cell field through an output expression.
  auto v = r.Variables({"N", "Dx"});
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->at("N").size(), 9u);
  EXPECT_EQ(v->at("N")[2], 2000);
  EXPECT_THAT(v->at("Dx"), ElementsAre(500, 500, 1000, 500, 500, 1000, 1000, 1000, 1000));
}

TEST_F(ReaderTest, AGroundSourceOverTwoCellsAddsItsSharesOfTheirRows) {
  Reader& r = Open({0, 2});
  // A strip from x = 1750 to 2750: a quarter in cell 5, three quarters in
  // cell 7 (both coarse, y from 0 to 1000).
  EmisRecord e;
  e.Geom = testgrid::Rect(1750, 200, 2750, 400);
  e.NH3 = 2;
  const EmisRecord* recs[] = {&e};
  auto p = r.Concentrations(recs);
  ASSERT_THAT(p, IsOk());
  std::vector<double> want(kGround);
  for (int i = 0; i < kGround; ++i)
    want[i] = 0.5 * StubValue(5, kNH4, i) + 1.5 * StubValue(7, kNH4, i);
  ExpectNear(p->c.PNH4, want);
  for (const auto* l : {&p->c.PNO3, &p->c.PSO4, &p->c.SOA, &p->c.PrimaryPM25}) {
    EXPECT_EQ(*l, std::vector<double>(kGround, 0));
  }
  EXPECT_FALSE(p->aboveTop);
  // Two rows of pNH4 were read, nothing else.
  EXPECT_THAT(r.CacheRequests(), ElementsAre(2, 2, 2));
  ExpectNear(p->c.TotalPM25(), want);
}

TEST_F(ReaderTest, ARecordWithoutEmissionsReadsNothing) {
  Reader& r = Open({0});
  EmisRecord e = Stack(1500, 1500, 0);
  const EmisRecord* recs[] = {&e};
  auto p = r.Concentrations(recs);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->c.TotalPM25(), std::vector<double>(kGround, 0));
  EXPECT_THAT(r.CacheRequests(), ElementsAre(0, 0, 0));
}

TEST_F(ReaderTest, APlumeBetweenTwoListedLayersWeighsTheLowerByItsFractionOfTheWayUp) {
  Reader& r = Open({0, 2});
  // Layers 0 to 3 are 100, 150, 200 and 250 m thick: middles at 50, 175,
  // 350 and 575 m. A stack 150 m high without rise ends in layer 1, a third
  // of the way from layer 0's middle to layer 2's.
  EmisRecord e = Stack(1400, 1300, 150);
  e.NOx = 3;
  const EmisRecord* recs[] = {&e};
  auto p = r.Concentrations(recs);
  ASSERT_THAT(p, IsOk());
  // Cell 6 of every layer (coarse, x 1000 to 2000, y 1000 to 2000): row 6
  // at layer position 0, row 18 + 6 at position 1.
  std::vector<double> want(kGround);
  for (int i = 0; i < kGround; ++i) {
    want[i] = 3 * (StubValue(6, kNO3, i) / 3 + StubValue(24, kNO3, i) * 2 / 3);
  }
  ExpectNear(p->c.PNO3, want);
  EXPECT_FALSE(p->aboveTop);

  const Cell* layer1 = nullptr;
  for (const Cell* c : r.Domain().Cells()) {
    if (c->Layer == 1 && c->GetBounds().Min == geom::Point{1000, 1000}) layer1 = c;
  }
  ASSERT_NE(layer1, nullptr);
  auto w = r.layerFracs(*layer1, 150);
  ASSERT_THAT(w, IsOk());
  ASSERT_EQ(w->weights.size(), 2u);
  EXPECT_EQ(w->weights[0].first, 0);
  EXPECT_DOUBLE_EQ(w->weights[0].second, 1.0 / 3);
  EXPECT_EQ(w->weights[1].first, 1);
  EXPECT_DOUBLE_EQ(w->weights[1].second, 2.0 / 3);
}

TEST_F(ReaderTest, APlumeAboveTheTopListedLayerCountsThereAndIsReported) {
  Reader& r = Open({0, 1});
  EmisRecord e = Stack(1400, 1300, 500);  // layer 3
  e.PM25 = 1;
  const EmisRecord* recs[] = {&e};
  auto p = r.Concentrations(recs);
  ASSERT_THAT(p, IsOk());
  ASSERT_TRUE(p->aboveTop);
  EXPECT_EQ(p->aboveTop->PlumeHeight, 500);
  EXPECT_EQ(p->aboveTop->Error(), "plume height (500 m) is above the top layer in the SR matrix");
  ExpectNear(p->c.PrimaryPM25, StubRow(15, kPrimary));  // layer 1, source 6
}

// Only layer 0 refined: the cells of layers 1 to 3 are not the ground
// level's, so a source index of theirs names no matrix row.
TEST_F(ReaderTest, APlumeAboveTheTopListedLayerInACoarserCellCountsInTheTopLayer) {
  // Only layer 0 is listed; the stack's plume ends in layer 1, whose cells
  // are coarser than the ground level's. It counts in the ground-level cell
  // under it, as the ground source at the same point does, with the
  // above-the-top warning.
  const std::string path = Make({0}, "ground.ncf", 1);
  auto f = cdf::PosixFile::Open(path);
  ASSERT_THAT(f, IsOk());
  auto r = NewReader(**f);
  ASSERT_THAT(r, IsOk());
  EmisRecord ground = Stack(2500, 500, 0), stack = Stack(2500, 500, 500);
  ground.NOx = stack.NOx = 1;
  const EmisRecord* first[] = {&ground};
  auto one = (*r)->Concentrations(first);
  ASSERT_THAT(one, IsOk());
  EXPECT_FALSE(one->aboveTop);
  const EmisRecord* both[] = {&ground, &stack};
  auto p = (*r)->Concentrations(both);
  ASSERT_THAT(p, IsOk());
  ASSERT_TRUE(p->aboveTop);
  EXPECT_GT(p->aboveTop->PlumeHeight, 0);
  double sum = 0;
  for (size_t i = 0; i < p->c.PNO3.size(); ++i) {
    EXPECT_DOUBLE_EQ(p->c.PNO3[i], 2 * one->c.PNO3[i]) << i;
    sum += one->c.PNO3[i];
  }
  EXPECT_GT(sum, 0);
  EXPECT_EQ(p->inside[1], 2);  // NOx: both records wholly inside the grid
  EXPECT_EQ(p->total[1], 2);
}

TEST_F(ReaderTest, AGroundSourceBelowTheLowestListedLayerCannotBeWeighted) {
  Reader& r = Open({1, 2});
  EmisRecord e = Stack(1400, 1300, 0);
  e.VOC = 1;
  const EmisRecord* recs[] = {&e};
  EXPECT_THAT(r.Concentrations(recs), StatusIs(ErrorCode::kUnknown, "problem in layerFracs"));
}

TEST_F(ReaderTest, SourceChecksItsArgumentsAndReadsEachRowOnce) {
  Reader& r = Open({0, 2});
  struct Case {
    std::string pol;
    int layer;
    int64_t index;
    std::string want;
  } cases[] = {
      {"SOA", 2, 0, "sr: requested layer 2 >= number of layers (2)"},
      {"SOA", 0, 9, "sr: requested index 9 >= number of grid cells (9)"},
      {"NOx", 0, 0,
       "sr: requested pollutant NOx not one of valid pollutants ([pNH4 pNO3 pSO4 SOA "
       "PrimaryPM25])"},
      {"SOA", -1, 0, "sr: requested layer -1, index 0: positions are not negative"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(r.Source(c.pol, c.layer, c.index), StatusIs(ErrorCode::kInvalidArgument, c.want));
  }
  // A failed read is not kept: the four requests each reached a processor.
  EXPECT_THAT(r.CacheRequests(), ElementsAre(4, 4, 4));
  for (int i = 0; i < 2; ++i) {
    auto row = r.Source("SOA", 1, 4);
    ASSERT_THAT(row, IsOk());
    EXPECT_EQ(**row, StubRow(22, kSOA));
  }
  EXPECT_THAT(r.CacheRequests(), ElementsAre(6, 6, 5));
  // Every row at once from several threads.
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&r, &wrong] {
      for (int k = 0; k < 5; ++k) {
        for (int pos = 0; pos < 2; ++pos) {
          for (int s = 0; s < kGround; ++s) {
            static const std::string names[] = {"SOA", "PrimaryPM25", "pNH4", "pSO4", "pNO3"};
            auto row = r.Source(names[k], pos, s);
            if (!row.ok() || **row != StubRow(pos * 18 + s, k)) ++wrong;
          }
        }
      }
    });
  }
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ReaderTest, TheCacheKeepsTheMostRecentRows) {
  Reader& r = Open({0});
  r.CacheSize = 2;
  for (int s : {0, 1, 0, 2, 1}) ASSERT_THAT(r.Source("pSO4", 0, s), IsOk());
  // Row 0 was used again before row 2 came in, so row 1 was dropped.
  EXPECT_THAT(r.CacheRequests(), ElementsAre(5, 5, 4));
}

// Overwrites element i of variable v of the file at path with x.
template <class T>
void Damage(const std::string& path, std::string_view v, int64_t i, T x) {
  auto f = cdf::PosixFile::OpenUpdate(path);
  ASSERT_THAT(f, IsOk());
  auto nc = cdf::Open(**f);
  ASSERT_THAT(nc, IsOk());
  auto w = nc->Writer(v, {i}, {i + 1});
  ASSERT_THAT(w, IsOk());
  const T one[] = {x};
  (void)w->Write(std::span<const T>(one));
  ASSERT_THAT((*f)->Close(), IsOk());
}

TEST_F(ReaderTest, RefusesFilesThatAreNotSoundSRMatrixFiles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::string want;
  } cases[] = {
      {"huge layer", [](const std::string& p) { Damage(p, "Layer", 3, 1e300); },
       "cell 3 has Layer = 1e+300, which is not a whole number from 0 to 36"},
      {"nan layer", [=](const std::string& p) { Damage(p, "Layer", 30, nan); },
       "cell 30 has Layer = NaN"},
      {"nan edge", [=](const std::string& p) { Damage(p, "N", 0, nan); },
       "cell 0 has the edges N=NaN S=0 E=500 W=0"},
      {"flat cell", [](const std::string& p) { Damage(p, "S", 4, 1000.0); },
       "cell 4 has the edges N=1000 S=1000"},
      {"cell of subnormal height", [](const std::string& p) { Damage(p, "N", 0, 1.6578092e-316); },
       "S=0 E=500 W=0: too small for its coordinates to tell its neighbours apart"},
      {"layers out of order", [](const std::string& p) { Damage(p, "layers", 0, int32_t{3}); },
       "its layer list [3 2] is not a strictly increasing list of layers"},
      {"layer out of grid order", [](const std::string& p) { Damage(p, "Layer", 8, 1.0); },
       "is not in grid order"},
      {"listed layer off the ground cells", [](const std::string& p) { Damage(p, "N", 18, 400.0); },
       "its listed layer 2 does not have the ground level's cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make({0, 2}, c.name + ".ncf");
    c.damage(path);
    auto f = cdf::PosixFile::Open(path);
    ASSERT_THAT(f, IsOk());
    auto r = NewReader(**f);
    EXPECT_THAT(r, StatusIs(ErrorCode::kCorrupt,
                            HasSubstr("sr: " + path + " is not a sound SR matrix file: ")));
    EXPECT_THAT(r, StatusIs(ErrorCode::kCorrupt, HasSubstr(c.want)));
  }
  // A NetCDF file of something else.
  cdf::MemFile mem({}, "other.nc");
  cdf::Header h = cdf::NewHeader({"x"}, {3});
  h.AddVariable("T", {"x"}, std::vector<double>{});
  h.Define();
  ASSERT_THAT(cdf::Create(mem, h), IsOk());
  EXPECT_THAT(NewReader(mem), StatusIs(ErrorCode::kCorrupt,
                                       "sr: other.nc is not a sound SR matrix file: it has no "
                                       "variable \"N\""));
}

}  // namespace
}  // namespace tovra::sr
