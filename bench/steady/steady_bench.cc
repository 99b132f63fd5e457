// Steady runs as the program makes them (a regular grid built by the grid
// step with emissions allocated, the CFL time step, the folded emission and
// science pass, the convergence check stopping after a fixed number of
// iterations) on generated grids of about 1e4 and 1e5 cells, and 1e6 with
// --large. Each size runs in a child process of its own, so its peak memory
// is its own. Prints per size the grid-building time, nanoseconds per cell
// iteration, the peak resident memory per cell, and, measured in the same
// process, the time of a STREAM triad that moves each cell's minimal state
// (its start and accumulated concentrations and their next values: three
// rows of the species count) once, at the same worker count: the run's time
// per iteration over the triad's says how far the run is from the memory
// bound.
//
//   steady_bench            1e4 and 1e5 cells
//   steady_bench --large    also 1e6 cells

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/pool.h"
#include "core/grid/emissions.h"
#include "core/grid/population.h"
#include "core/grid/vargrid.h"
#include "core/run/domain.h"
#include "core/run/transport.h"
#include "core/testing/testdata.h"
#include "science/chem/simplechem/simplechem.h"

namespace tovra {
namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kLayers = 10;
constexpr double kCell = 1000;  // m

// Resident set (VmRSS) or its peak (VmHWM), in bytes.
double Memory(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return std::atof(line.c_str() + n + 1) * 1024;
  }
  return 0;
}

geom::Polygon Square(double x, double y, double w) {
  return geom::Polygon{geom::Path{{x, y}, {x + w, y}, {x + w, y + w}, {x, y + w}, {x, y}}};
}

void Must(const Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "steady_bench: %s\n", s.error().message().c_str());
    std::exit(1);
  }
}

// STREAM triad a = b + s·c over n doubles per array, split in contiguous
// blocks among the pool's workers; the best of five.
double Triad(base::WorkerPool& pool, size_t n) {
  std::vector<double> a(n, 0.0), b(n, 1.0), c(n, 2.0);
  const size_t w = static_cast<size_t>(pool.size());
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t = Clock::now();
    pool.Run([&](int k) {
      const size_t lo = n * static_cast<size_t>(k) / w, hi = n * static_cast<size_t>(k + 1) / w;
      for (size_t i = lo; i < hi; ++i) a[i] = b[i] + 3.0 * c[i];
    });
    best = std::min(best, Seconds(Clock::now() - t));
  }
  if (a[n / 2] != 7.0) std::printf("triad check failed\n");
  return best;
}

// Builds and runs one grid of n × n columns; prints one table row.
void RunSize(int n, int iterations) {
  const simplechem::Mechanism m;
  const double before = Memory("VmRSS:");

  ExampleDomain dom;
  dom.x0 = dom.y0 = dom.ctmX0 = dom.ctmY0 = 0;
  dom.ctmSize = 2 * kCell;
  dom.ctmNx = dom.ctmNy = (n + 1) / 2;
  dom.nz = kLayers;
  CTMData data = ExampleCTMData(dom);
  VarGridConfig config;
  config.VariableGridXo = config.VariableGridYo = 0;
  config.VariableGridDx = config.VariableGridDy = kCell;
  config.Xnests = {n};
  config.Ynests = {n};
  config.HiResLayers = 1;
  config.PopThreshold = 1e12;
  config.PopDensityThreshold = 1e12;
  config.PopConcThreshold = 1e12;
  config.CensusPopColumns = {"TotalPop"};
  config.PopGridColumn = "TotalPop";
  config.MortalityRateColumns = {{"AllCause", "TotalPop"}};
  config.GridProj = dom.gridProj;
  config.ctmGridXo = config.ctmGridYo = 0;
  config.ctmGridDx = config.ctmGridDy = dom.ctmSize;
  config.ctmGridNx = config.ctmGridNy = dom.ctmNx;
  Must(data.SetGrid(config));

  // A coarse census and mortality map, and a few hundred ground-level and
  // elevated point sources spread over the domain.
  const double side = n * kCell;
  PopMort pm;
  constexpr int kCensus = 20;
  for (int j = 0; j < kCensus; ++j) {
    for (int i = 0; i < kCensus; ++i) {
      PopulationRecord r;
      r.Polygonal = Square(i * side / kCensus, j * side / kCensus, side / kCensus);
      r.area = r.Polygonal.Area();
      r.PopData = {100.0 + 50 * ((i * 7 + j * 3) % 5)};
      pm.pop.Insert(std::move(r));
      MortalityRecord q;
      q.Polygonal = Square(i * side / kCensus, j * side / kCensus, side / kCensus);
      q.MortData = {700.0};
      pm.mortRates.Insert(std::move(q));
    }
  }
  pm.popIndices = popIndicesOf(config);
  pm.mortIndices = mortIndicesOf(config);
  Emissions emis;
  for (int k = 0; k < 400; ++k) {
    EmisRecord e;
    const double x = std::fmod(k * 0.6180339887, 1.0), y = std::fmod(k * 0.7548776662, 1.0);
    e.Geom = geom::Point{(0.05 + 0.9 * x) * side, (0.05 + 0.9 * y) * side};
    e.VOC = e.NOx = e.NH3 = e.SOx = e.PM25 = 1000;
    if (k % 4 == 0) {
      e.Height = 50;
      e.Diam = 2;
      e.Temp = 400;
      e.Velocity = 10;
    }
    emis.Add(std::move(e));
  }

  const GridInputs grid(config, data, pm);
  Tovra d;
  d.InitFuncs = {RegularGrid(grid, &emis, m), SetTimestepCFL()};
  const std::vector<CellManipulator> science = {UpwindAdvection(), Mixing(),
                                                MeanderMixing(),   *m.DryDep("simple"),
                                                *m.WetDep("emep"), m.Chemistry()};
  d.RunFuncs = {CalculationsWithEmissions(science),
                SteadyStateConvergenceCheck(iterations, config.PopGridColumn, m, nullptr)};
  auto t = Clock::now();
  Must(d.Init());
  const double build = Seconds(Clock::now() - t);
  const size_t cells = d.cells.len();
  t = Clock::now();
  Must(d.Run());
  const double run = Seconds(Clock::now() - t);
  const double peak = Memory("VmHWM:");
  const double perIteration = run / iterations;

  // Three rows of the species count per cell, moved once.
  base::WorkerPool pool(Processors());
  const double triad = Triad(pool, cells * static_cast<size_t>(m.Len()));

  std::printf("%9zu %6d %8.2f %9.3f %12.1f %11.0f %11.0f %11.4f %8.1fx\n", cells, iterations, build,
              run, perIteration * 1e9 / static_cast<double>(cells),
              peak / static_cast<double>(cells), (peak - before) / static_cast<double>(cells),
              triad * 1e3, perIteration / triad);
  std::fflush(stdout);
}

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
  using namespace tovra;
  const bool large = argc > 1 && std::strcmp(argv[1], "--large") == 0;
  std::printf(
      "steady runs, %d workers; memory is the peak resident set per cell (all, and above\n"
      "the process before the inputs were made); triad: one STREAM triad over the\n"
      "cells' three concentration rows (%d species)\n",
      Processors(), 9);
  std::printf("%9s %6s %8s %9s %12s %11s %11s %11s %9s\n", "cells", "iters", "build s", "run s",
              "ns/cell-it", "B/cell", "B/cell grid", "triad ms", "it/triad");
  struct Size {
    int n, iterations;
  };
  std::vector<Size> sizes = {{32, 200}, {100, 40}};
  if (large) sizes.push_back({316, 10});
  std::fflush(stdout);
  for (const Size& s : sizes) {
    // A child process per size, so that each peak is its own.
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      RunSize(s.n, s.iterations);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  std::printf(
      "targets: <= 1024 B per cell; a 1e6-cell run in a third of the time measured before\n");
  return 0;
}
