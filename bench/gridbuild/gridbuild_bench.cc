// Building the variable-resolution grid: the regular grid plus population
// refinement over a synthetic census of 100 × 100 polygons with a dense
// city, refined to about 1.6e4, 2.6e5 and 1.0e6 final cells. Prints, per
// size, cells per second and seconds per cell for the whole build, and apart
// from it the time of building cells (summed over the workers, divided by
// their number) and of inserting them (index, neighbours, sorted list, on
// one thread), each the fastest of a few builds. The last lines give the
// growth of the time per cell from the smallest to the largest grid
// (target: at most 1.2).
//
//   gridbuild_bench            all three sizes
//   gridbuild_bench --small    only the two smaller ones

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/grid/population.h"
#include "core/grid/vargrid.h"
#include "core/testing/testdata.h"

namespace tovra {
namespace {

using Clock = std::chrono::steady_clock;

// Five species; emissions are not part of this benchmark.
class BenchMechanism final : public Mechanism {
 public:
  Status AddEmisFlux(Cell&, std::string_view, double) const override { return Status(); }
  CellManipulator Chemistry() const override {
    return [](Cell&, double) {};
  }
  Result<CellManipulator> DryDep(std::string_view) const override { return Error("none"); }
  int Len() const override { return 5; }
  std::vector<std::string> Species() const override { return {"a", "b", "c", "d", "e"}; }
  Result<std::string> Units(std::string_view) const override { return std::string(""); }
  Result<double> Value(const Cell&, std::string_view) const override { return 0.0; }
  Result<CellManipulator> WetDep(std::string_view) const override { return Error("none"); }
};

constexpr double kDomain = 100000;  // m
constexpr int kCensus = 100;        // census squares per side
constexpr int kCoarse = 32;         // coarsest cells per side

geom::Polygon square(double x, double y, double w) {
  return geom::Polygon{geom::Path{{x, y}, {x + w, y}, {x + w, y + w}, {x, y + w}, {x, y}}};
}

struct Inputs {
  VarGridConfig config;
  CTMData data;
  Population pop;
  PopIndices popIndices;
  MortalityRates mort;
  MortIndices mortIndices;
};

std::unique_ptr<Inputs> makeInputs() {
  auto in = std::make_unique<Inputs>();
  ExampleDomain dom;
  dom.ctmX0 = dom.ctmY0 = 0;
  dom.ctmSize = 4000;
  dom.ctmNx = dom.ctmNy = 25;
  dom.nz = 1;
  in->data = ExampleCTMData(dom);
  VarGridConfig& c = in->config;
  c.VariableGridXo = c.VariableGridYo = 0;
  c.VariableGridDx = c.VariableGridDy = kDomain / kCoarse;
  c.HiResLayers = 1;
  c.PopThreshold = 2;
  c.PopDensityThreshold = 0.01;
  c.CensusPopColumns = {"TotalPop", "Other"};
  c.PopGridColumn = "TotalPop";
  c.MortalityRateColumns = {{"AllCause", "TotalPop"}};
  c.GridProj = dom.gridProj;
  c.ctmGridXo = c.ctmGridYo = 0;
  c.ctmGridDx = c.ctmGridDy = dom.ctmSize;
  c.ctmGridNx = c.ctmGridNy = dom.ctmNx;
  Status s = in->data.SetGrid(c);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::exit(1);
  }
  const double w = kDomain / kCensus;
  for (int j = 0; j < kCensus; ++j) {
    for (int i = 0; i < kCensus; ++i) {
      PopulationRecord r;
      r.Polygonal = square(i * w, j * w, w);
      r.area = r.Polygonal.Area();
      const double dx = (i + 0.5) * w - 0.6 * kDomain, dy = (j + 0.5) * w - 0.45 * kDomain;
      const double people = std::hypot(dx, dy) < 0.12 * kDomain ? 50000 : 100;
      r.PopData = {people, people / 2};
      in->pop.Insert(std::move(r));
    }
  }
  for (int j = 0; j < 10; ++j) {
    for (int i = 0; i < 10; ++i) {
      MortalityRecord r;
      r.Polygonal = square(i * kDomain / 10, j * kDomain / 10, kDomain / 10);
      r.MortData = {700.0 + 10 * ((i + j) % 3)};
      in->mort.Insert(std::move(r));
    }
  }
  in->popIndices = popIndicesOf(c);
  in->mortIndices = mortIndicesOf(c);
  return in;
}

struct Run {
  size_t cells = 0;
  double total = 0, build = 0, insert = 0;  // seconds
};

Run runOnce(Inputs& in, int levels, const Mechanism& m) {
  in.config.Xnests.assign(1, kCoarse);
  in.config.Ynests.assign(1, kCoarse);
  for (int i = 1; i < levels; ++i) {
    in.config.Xnests.push_back(2);
    in.config.Ynests.push_back(2);
  }
  internal::GridBuildTiming& t = internal::gridBuildTiming();
  t.buildNanos = 0;
  t.insertNanos = 0;
  Run r;
  {
    Tovra d;
    const GridInputs grid(in.config, in.data, in.pop, in.popIndices, in.mort, in.mortIndices);
    d.InitFuncs.push_back(RegularGrid(grid, nullptr, m));
    auto rule = PopulationMutator(in.config, in.popIndices);
    d.InitFuncs.push_back(MutateGrid(grid, *rule, nullptr, m, nullptr));
    const Clock::time_point start = Clock::now();
    Status s = d.Init();
    r.total = std::chrono::duration<double>(Clock::now() - start).count();
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      std::exit(1);
    }
    r.cells = d.cells.len();
  }
  r.build = static_cast<double>(t.buildNanos.load()) * 1e-9 / Processors();
  r.insert = static_cast<double>(t.insertNanos.load()) * 1e-9;
  return r;
}

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
  using namespace tovra;
  bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  auto in = makeInputs();
  BenchMechanism m;
  std::printf(
      "grid building, %d workers; times per final cell (built cells include refined parents)\n",
      Processors());
  std::printf("%10s %9s %12s %12s %14s %14s\n", "cells", "total s", "cells/s", "s/cell",
              "build s/cell", "insert s/cell");
  std::vector<Run> runs;
  // The fastest of a few builds of each size: a shared machine slows single
  // runs by more than the growth being measured, the small ones most.
  const int levelsOf[] = {3, 5, 6}, reps[] = {5, 3, 2};
  for (int k = 0; k < 3; ++k) {
    const int levels = levelsOf[k];
    if (small && levels == 6) break;
    Run r = runOnce(*in, levels, m);
    for (int i = 1; i < reps[k]; ++i) {
      Run again = runOnce(*in, levels, m);
      if (again.total < r.total) r = again;
    }
    runs.push_back(r);
    std::printf("%10zu %9.3f %12.0f %12.3e %14.3e %14.3e\n", r.cells, r.total, r.cells / r.total,
                r.total / r.cells, r.build / r.cells, r.insert / r.cells);
  }
  const Run& a = runs.front();
  const Run& b = runs.back();
  std::printf(
      "time per cell, %zu cells vs %zu cells: total %.2fx, building %.2fx, insertion %.2fx (target "
      "<= 1.2x)\n",
      b.cells, a.cells, (b.total / b.cells) / (a.total / a.cells),
      (b.build / b.cells) / (a.build / a.cells), (b.insert / b.cells) / (a.insert / a.cells));
  return 0;
}
