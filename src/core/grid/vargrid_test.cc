#include "core/grid/vargrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "base/testing/collector.h"
#include "base/testing/matchers.h"
#include "core/testing/griddata.h"

using ::tovra::matchers::IsOk;

namespace tovra {
namespace {

using testing::describeGrid;
using testing::Example;
using ::testing::HasSubstr;
using testing::RecordingMechanism;

// An example whose layers are horizontally uniform, so that an elevated
// source's plume ends in one layer whichever column it is traced in.
Example& uniformExample() {
  static std::unique_ptr<Example> e = [] {
    ExampleDomain dom;
    dom.uniformLayers = true;
    return Example::Make("uniform", dom);
  }();
  return *e;
}

struct Built {
  std::unique_ptr<Tovra> d = std::make_unique<Tovra>();
  std::vector<std::string> messages;
  Status status;
};

// Builds the regular grid and, when refine is set, the population
// refinement, with the given nesting depth, emissions and worker count.
Built build(Example& ex, int levels, const Emissions* emis, bool refine, int workers = 0,
            const RecordingMechanism* mech = nullptr) {
  static RecordingMechanism defaultMech;
  const RecordingMechanism& m = mech ? *mech : defaultMech;
  Built b;
  ex.config.Xnests.resize(1);
  ex.config.Ynests.resize(1);
  for (int i = 1; i < levels; ++i) {
    ex.config.Xnests.push_back(2);
    ex.config.Ynests.push_back(2);
  }
  SetProcessors(workers);
  b.d->InitFuncs.push_back(RegularGrid(GridInputs(ex.config, ex.data, ex.popmort), emis, m));
  testing::QueueCollector<std::string> messages;
  if (refine) {
    auto rule = PopulationMutator(ex.config, ex.popmort.popIndices);
    EXPECT_THAT(rule, IsOk());
    b.d->InitFuncs.push_back(
        MutateGrid(GridInputs(ex.config, ex.data, ex.popmort), *rule, emis, m, &messages.queue()));
  }
  b.status = b.d->Init();
  b.messages = messages.Stop();
  SetProcessors(0);
  return b;
}

double censusTotal(const Example& ex, size_t col) {
  double t = 0;
  for (const auto& r : ex.popmort.pop.Records()) t += r->PopData[col];
  return t;
}

// The example's emissions; the totals are those of the records read.
Emissions loadEmissions(Example& ex) {
  auto e = ReadEmissionShapefiles(*ex.gridSR, "ug/s", nullptr, ex.emisPaths);
  EXPECT_THAT(e, IsOk());
  if (!e.ok()) return Emissions();
  ex.emisTotals.assign(5, 0.0);
  for (const auto& r : e->EmisRecords()) {
    const double v[] = {r->VOC, r->NOx, r->NH3, r->SOx, r->PM25};
    for (size_t i = 0; i < 5; ++i) ex.emisTotals[i] += v[i];
  }
  return std::move(*e);
}

TEST(VarGridTest, CellGeometryFollowsTheNestingIndex) {
  VarGridConfig c;
  c.VariableGridXo = -100;
  c.VariableGridYo = 50;
  c.VariableGridDx = 8;
  c.VariableGridDy = 6;
  c.Xnests = {10, 2, 4};
  c.Ynests = {10, 3, 2};
  geom::Polygon p = cellGeometry(c, {{1, 2}, {1, 0}, {3, 1}});
  // x: -100 + 8 + 8/2 + 3·8/8; width 8/8. y: 50 + 12 + 0 + 1·6/6; height 1.
  EXPECT_EQ(p, (geom::Polygon{geom::Path{{-85, 63}, {-84, 63}, {-84, 64}, {-85, 64}, {-85, 63}}}));
}

TEST(VarGridTest, RegularGridConservesPopulationAndCTMValues) {
  Example& ex = Example::Default();
  Built b = build(ex, 1, nullptr, false);
  ASSERT_THAT(b.status, IsOk());
  const Tovra& d = *b.d;
  ASSERT_EQ(d.cells.len(), static_cast<size_t>(ex.dom.nz * ex.dom.nx * ex.dom.ny));
  EXPECT_EQ(d.nlayers, ex.dom.nz);
  double pop = 0, whites = 0;
  std::vector<double> kzzArea(static_cast<size_t>(ex.dom.nz), 0.0);
  for (const Cell* c : d.Cells()) {
    if (c->Layer == 0) {
      pop += c->PopData[0];
      whites += c->PopData[1];
      EXPECT_GE(c->MortData[0], 600 - 1e-9);
      EXPECT_LE(c->MortData[0], 800 + 1e-9);
    } else {
      EXPECT_EQ(c->PopData, std::vector<double>(3, 0.0));
      EXPECT_TRUE(c->PopData.sharesZeros());
    }
    kzzArea[static_cast<size_t>(c->Layer)] += c->Kzz * c->Area();
    EXPECT_DOUBLE_EQ(c->Volume, c->Dx * c->Dy * c->Dz);
    EXPECT_EQ(c->Dx, ex.dom.cellSize);  // a metre grid measures its own rectangle
  }
  EXPECT_NEAR(pop, censusTotal(ex, 0), 1e-9 * pop);
  EXPECT_NEAR(whites, censusTotal(ex, 1), 1e-9 * whites);
  for (int k = 0; k < ex.dom.nz; ++k) {
    double want = 0;
    for (int r = 0; r < ex.dom.ctmNy; ++r) {
      for (int c = 0; c < ex.dom.ctmNx; ++c)
        // (the file holds 32-bit floats)
        want += static_cast<float>(ExampleCTMValue(ex.dom, "Kzz", k, r, c)) * ex.dom.ctmSize *
                ex.dom.ctmSize;
    }
    EXPECT_NEAR(kzzArea[static_cast<size_t>(k)], want, 1e-9 * want) << k;
  }
}

// Population, emissions (ground-level and elevated), CTM-weighted values
// and interior mass sum to their inputs at every refinement level, and
// children sum to their parent.
TEST(VarGridTest, RefinementConservesAtEveryLevel) {
  Example& ex = uniformExample();
  Emissions emis = loadEmissions(ex);
  std::map<std::vector<std::pair<int, int>>, std::vector<double>> parentPop;
  size_t lastCount = 0;
  for (int levels = 1; levels <= 3; ++levels) {
    Built b = build(ex, levels, &emis, true);
    ASSERT_THAT(b.status, IsOk());
    const Tovra& d = *b.d;
    EXPECT_GT(d.cells.len(), lastCount) << levels;
    lastCount = d.cells.len();
    double pop = 0, kzzArea = 0;
    std::vector<double> emitted(5, 0.0);
    std::map<std::vector<std::pair<int, int>>, std::vector<double>> pops;
    for (const Cell* c : d.Cells()) {
      if (c->Layer == 0) {
        pop += c->PopData[0];
        pops[c->Index] = c->PopData;
        kzzArea += c->Kzz * c->Area();
      }
      ASSERT_EQ(c->EmisFlux.size(), 5u);
      for (size_t i = 0; i < 5; ++i) emitted[i] += c->EmisFlux[i] * c->Volume;
    }
    EXPECT_NEAR(pop, censusTotal(ex, 0), 1e-9 * pop) << levels;
    for (size_t i = 0; i < 5; ++i)
      EXPECT_NEAR(emitted[i], ex.emisTotals[i], 1e-9 * ex.emisTotals[i]) << levels << " " << i;
    const double kzz = static_cast<float>(ExampleCTMValue(ex.dom, "Kzz", 0, 0, 0));
    EXPECT_NEAR(kzzArea, kzz * 80000.0 * 80000.0, 1e-12 * kzzArea) << levels;
    // Children of a cell split at this level hold what the parent held.
    std::map<std::vector<std::pair<int, int>>, std::vector<double>> sums;
    for (const auto& [idx, p] : pops) {
      if (idx.size() < 2) continue;
      auto parent = idx;
      parent.pop_back();
      auto& s = sums[parent];
      s.resize(p.size(), 0.0);
      for (size_t j = 0; j < p.size(); ++j) s[j] += p[j];
    }
    for (const auto& [parent, s] : sums) {
      auto it = parentPop.find(parent);
      if (it == parentPop.end()) continue;  // split at an earlier level
      for (size_t j = 0; j < s.size(); ++j) EXPECT_NEAR(s[j], it->second[j], 1e-9 * (1 + s[j]));
    }
    parentPop = pops;
    if (levels == 3) {
      ASSERT_FALSE(b.messages.empty());
      EXPECT_EQ(b.messages.front(), "Adding grid cells...");
      EXPECT_THAT(b.messages.back(),
                  ::testing::MatchesRegex("Added [0-9]+ grid cells; there are now " +
                                          std::to_string(d.cells.len()) + " cells total"));
      // The city is refined to the finest level; upper layers not at all.
      size_t finest = 0;
      for (const Cell* c : d.Cells()) {
        if (c->Index.size() == 3) ++finest;
        if (c->Layer >= ex.config.HiResLayers) {
          EXPECT_EQ(c->Index.size(), 1u);
        }
      }
      EXPECT_GT(finest, 0u);
    }
  }
}

TEST(VarGridTest, RefinementKeepsInteriorMassAndStartsChildrenFromTheParent) {
  Example& ex = uniformExample();
  RecordingMechanism m;
  Built b = build(ex, 1, nullptr, false);
  ASSERT_THAT(b.status, IsOk());
  Tovra& d = *b.d;
  double before = 0;
  for (Cell* c : d.Cells()) {
    for (size_t i = 0; i < c->Cf.size(); ++i) c->Cf[i] = 1 + i + c->Layer;
    for (double v : c->Cf) before += v * c->Volume;
  }
  ex.config.Xnests = {ex.dom.nx, 2, 2};
  ex.config.Ynests = {ex.dom.ny, 2, 2};
  auto step = MutateGrid(
      GridInputs(ex.config, ex.data, ex.popmort),
      [](const Cell& c, double, double) { return c.Layer == 1; }, nullptr, m, nullptr);
  ASSERT_THAT(step(d), IsOk());
  double after = 0;
  for (const Cell* c : d.Cells()) {
    if (c->Layer == 1) {
      EXPECT_EQ(c->Index.size(), 3u);
      EXPECT_EQ(c->Ci, c->Cf);
      EXPECT_EQ(c->Cf[0], 2);
    }
    for (double v : c->Cf) after += v * c->Volume;
  }
  EXPECT_NEAR(after, before, 1e-9 * before);
  EXPECT_EQ(d.cells.len(), static_cast<size_t>(100 * 2 + 100 * 16));
}

// The spatial index returns its items in an order that depends on the
// order of insertion, and callers add up values in that order. The regular
// grid enters the index layer by layer from the ground, row by row, column by
// column; a refinement pass removes the selected cells in list order and
// then adds their children parent by parent, x position outer, y inner.
TEST(VarGridTest, CellsEnterTheSpatialIndexInListOrder) {
  Example& ex = Example::Default();
  RecordingMechanism m;
  Built b = build(ex, 1, nullptr, false, 3);
  ASSERT_THAT(b.status, IsOk());
  Tovra& d = *b.d;
  ex.config.Xnests = {ex.dom.nx, 3};
  ex.config.Ynests = {ex.dom.ny, 2};
  auto split = [](const Cell& c, double, double) { return c.Index[0].first == c.Index[0].second; };
  SetProcessors(3);
  auto step = MutateGrid(GridInputs(ex.config, ex.data, ex.popmort), split, nullptr, m, nullptr);
  ASSERT_THAT(step(d), IsOk());
  SetProcessors(0);

  // The same history replayed on a tree of stand-ins.
  struct Item {
    geom::Bounds b;
    int layer;
  };
  std::vector<std::unique_ptr<Item>> items;
  rtree::Rtree<Item> ref;
  auto add = [&](const CellIndex& idx, int layer) {
    items.push_back(std::make_unique<Item>(Item{cellGeometry(ex.config, idx).GetBounds(), layer}));
    ref.Insert(items.back().get(), items.back()->b);
    return items.back().get();
  };
  std::vector<Item*> parents;  // the selected cells in list order: layer, x, y
  for (int k = 0; k < ex.dom.nz; ++k) {
    for (int j = 0; j < ex.dom.ny; ++j) {
      for (int i = 0; i < ex.dom.nx; ++i) {
        Item* it = add({{i, j}}, k);
        if (i == j) parents.push_back(it);
      }
    }
  }
  std::stable_sort(parents.begin(), parents.end(), [](const Item* a, const Item* b) {
    return a->layer != b->layer ? a->layer < b->layer : a->b.Min.X < b->b.Min.X;
  });
  for (Item* p : parents) ASSERT_TRUE(ref.Delete(p, p->b));
  for (const Item* p : parents) {
    const int i0 = static_cast<int>(std::lround((p->b.Min.X - ex.dom.x0) / ex.dom.cellSize));
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 2; ++j) add({{i0, i0}, {i, j}}, p->layer);
    }
  }

  auto key = [](const geom::Bounds& bb, int layer) {
    return std::make_tuple(layer, bb.Min.X, bb.Min.Y, bb.Max.X, bb.Max.Y);
  };
  const geom::Bounds queries[] = {
      {{-1e9, -1e9}, {1e9, 1e9}},
      {{-12000, -12000}, {-12000, -12000}},  // a corner shared by four cells in each layer
      {{-3000, -20000}, {9000, 100}},
  };
  for (const geom::Bounds& q : queries) {
    std::vector<std::tuple<int, double, double, double, double>> got, want;
    for (const Cell* c : d.index->SearchIntersect(q)) got.push_back(key(c->GetBounds(), c->Layer));
    for (const Item* it : ref.SearchIntersect(q)) want.push_back(key(it->b, it->layer));
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(got == want) << "query " << q.Min.X << " " << q.Min.Y;
  }
}

TEST(VarGridTest, AddedCellsLinkAsCellsInsertedOneByOne) {
  // Building links a whole batch of cells and then gives them their boundary
  // cells; inserting the same cells one at a time, each linked and given
  // boundary cells at once, must come out the same, links, weights and
  // boundary cells alike, also where a refinement meets coarse cells.
  Example& ex = Example::Default();
  RecordingMechanism m;
  Built b = build(ex, 1, nullptr, false, 3);
  ASSERT_THAT(b.status, IsOk());
  ex.config.Xnests = {ex.dom.nx, 3};
  ex.config.Ynests = {ex.dom.ny, 2};
  auto split = [](const Cell& c, double, double) { return c.Index[0].first == c.Index[0].second; };
  SetProcessors(3);
  auto step = MutateGrid(GridInputs(ex.config, ex.data, ex.popmort), split, nullptr, m, nullptr);
  ASSERT_THAT(step(*b.d), IsOk());
  SetProcessors(0);

  const GridInputs in(ex.config, ex.data, ex.popmort);
  auto wm = webMapTrans(ex.config);
  ASSERT_THAT(wm, IsOk());
  Tovra ref;
  ref.popIndices = ex.popmort.popIndices;
  ref.mortIndices = ex.popmort.mortIndices;
  auto insert = [&](const CellIndex& idx, int layer, const std::vector<double>* conc) {
    auto c = std::make_unique<Cell>();
    Status s = createCell(*c, in, idx, layer, conc, *wm, m);
    EXPECT_THAT(s, IsOk());
    return s.ok() ? ref.InsertCell(std::move(c), m) : nullptr;
  };
  std::vector<Cell*> parents;
  for (int k = 0; k < ex.dom.nz; ++k) {
    for (int j = 0; j < ex.dom.ny; ++j) {
      for (int i = 0; i < ex.dom.nx; ++i) {
        Cell* c = insert({{i, j}}, k, nullptr);
        ASSERT_NE(c, nullptr);
        if (i == j) parents.push_back(c);
      }
    }
  }
  std::sort(parents.begin(), parents.end(),
            [](const Cell* a, const Cell* c) { return a != c && Before(*a, *c); });
  struct Child {
    CellIndex idx;
    int layer;
    std::vector<double> conc;
  };
  std::vector<Child> children;
  for (Cell* p : parents) {
    std::unique_ptr<Cell> gone = ref.RemoveCell(p);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 2; ++j) {
        CellIndex idx = gone->Index;
        idx.emplace_back(i, j);
        children.push_back(
            {idx, gone->Layer, std::vector<double>(gone->Cf.begin(), gone->Cf.end())});
      }
    }
  }
  for (const Child& c : children) ASSERT_NE(insert(c.idx, c.layer, &c.conc), nullptr);
  EXPECT_TRUE(describeGrid(*b.d) == describeGrid(ref));
}

TEST(VarGridTest, GridIsTheSameWhateverTheWorkerCount) {
  Example& ex = Example::Default();
  Emissions emis = loadEmissions(ex);
  Built one = build(ex, 3, &emis, true, 1);
  Built many = build(ex, 3, &emis, true, 7);
  ASSERT_THAT(one.status, IsOk());
  ASSERT_THAT(many.status, IsOk());
  EXPECT_EQ(one.d->cells.len(), many.d->cells.len());
  EXPECT_TRUE(describeGrid(*one.d) == describeGrid(*many.d));
}

// Boundary cells of every side.
size_t boundaryCells(const Tovra& d) {
  return d.westBoundary.len() + d.eastBoundary.len() + d.northBoundary.len() +
         d.southBoundary.len() + d.topBoundary.len();
}

TEST(VarGridTest, LargeGridIsTheSameWhateverTheWorkerCount) {
  // More cells than the builders may run ahead of the insertion.
  ExampleDomain dom;
  dom.nx = dom.ny = 30;
  dom.ctmNx = dom.ctmNy = 60;
  auto ex = Example::Make("large", dom);
  Built one = build(*ex, 1, nullptr, false, 1);
  Built many = build(*ex, 1, nullptr, false, 7);
  ASSERT_THAT(one.status, IsOk());
  ASSERT_THAT(many.status, IsOk());
  EXPECT_EQ(many.d->cells.len(), 2700u);
  EXPECT_TRUE(describeGrid(*one.d) == describeGrid(*many.d));
  EXPECT_EQ(many.d->store().Size(), many.d->cells.len() + boundaryCells(*many.d));
}

TEST(VarGridTest, SingleLevelNestsCannotRefine) {
  Example& ex = Example::Default();
  Built b = build(ex, 1, nullptr, true);
  ASSERT_THAT(b.status, IsOk());
  ASSERT_EQ(b.messages.size(), 2u);
  EXPECT_EQ(b.messages[1], "Added 0 grid cells; there are now 300 cells total");
}

TEST(VarGridTest, StepErrors) {
  Example& ex = Example::Default();
  RecordingMechanism m;
  VarGridConfig c = ex.config;
  c.PopThreshold = 0;
  auto r = PopulationMutator(c, ex.popmort.popIndices);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "PopThreshold=0. It needs to be set to a positive value.");
  c = ex.config;
  c.PopDensityThreshold = -1;
  r = PopulationMutator(c, ex.popmort.popIndices);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "PopDensityThreshold=-1. It needs to be set to a positive value.");

  // An unknown PopGridColumn fails every refinement step.
  Built b = build(ex, 2, nullptr, false);
  ASSERT_THAT(b.status, IsOk());
  c = ex.config;
  c.PopGridColumn = "Nobody";
  auto step = MutateGrid(
      GridInputs(c, ex.data, ex.popmort), [](const Cell&, double, double) { return true; }, nullptr,
      m, nullptr);
  Status s = step(*b.d);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "tovra: PopGridColumn 'Nobody' does not exist in census file");

  // Configuration errors come before any work.
  c = ex.config;
  c.Ynests.push_back(2);
  Tovra d;
  d.InitFuncs.push_back(RegularGrid(GridInputs(c, ex.data, ex.popmort), nullptr, m));
  s = d.Init();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("parsing grid configuration: VarGrid.Xnests has"));
  EXPECT_EQ(d.cells.len(), 0u);
}

TEST(VarGridTest, MisalignedCTMGridNeedsNinetyPercentCoverage) {
  for (double shift : {500.0, 1000.0}) {
    ExampleDomain dom;
    dom.ctmX0 += shift;  // the westmost cells lose shift/8000 of their cover
    auto ex = Example::Make("shift" + std::to_string(static_cast<int>(shift)), dom);
    Built b = build(*ex, 1, nullptr, false);
    if (shift == 500) {
      ASSERT_THAT(b.status, IsOk());
      const Cell* west = b.d->Cells().front();
      EXPECT_NEAR(west->Dz, 0.9375 * 100, 1e-9);
    } else {
      ASSERT_FALSE(b.status.ok());
      EXPECT_THAT(b.status.error().message(),
                  HasSubstr("there is not CTM data overlapping at least 90 percent of the Tovra "
                            "cell at {X:-36000 Y:"));
      // and says where the data and the grid lie.
      EXPECT_THAT(
          b.status.error().message(),
          ::testing::MatchesRegex(".*\\}; the CTM data cover x -?[0-9.e+]+ to -?[0-9.e+]+, y "
                                  "-?[0-9.e+]+ to -?[0-9.e+]+, the grid covers x -?[0-9.e+]+ to "
                                  "-?[0-9.e+]+, y -?[0-9.e+]+ to -?[0-9.e+]+"));
      // The cells built after the failing one are given back.
      EXPECT_EQ(b.d->store().Size(), b.d->cells.len() + boundaryCells(*b.d));
    }
  }
}

TEST(VarGridTest, PopConcRuleNeedsMassAndPopulation) {
  Example& ex = Example::Default();
  Built b = build(ex, 1, nullptr, false);
  ASSERT_THAT(b.status, IsOk());
  GridMutator rule = NewPopConcMutator(ex.config, ex.popmort.popIndices).Mutate();
  Cell* c = b.d->Cells()[45];
  EXPECT_FALSE(rule(*c, 0, 1e6));
  EXPECT_FALSE(rule(*c, 1e6, 0));
  // A cell whose neighbours differ in people and concentration.
  c->Cf[0] = 10;
  auto tot = totalMassPopulation(*b.d, "TotalPop");
  ASSERT_THAT(tot, IsOk());
  EXPECT_GT(tot->first, 0);
  bool any = false;
  for (const Cell* x : b.d->Cells()) any = any || rule(*x, tot->first, tot->second);
  EXPECT_TRUE(any);
}

}  // namespace
}  // namespace tovra
