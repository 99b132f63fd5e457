// One full model iteration (the emission pass folded into the science pass)
// on synthetic grids of about 25 000, 250 000 and 1 000 000 cells, each with
// a refined patch, at 1, 2, 4, 8 and 16 workers, on the grid as the program
// lays it out (arranged in pass order). Prints cell
// updates per second, the parallel efficiency, and, measured in the same
// run, the STREAM-triad bandwidth at the same worker count together with the
// bytes one cell update moves, so the share of the memory-bandwidth limit is
// printed; and how much longer the same iteration takes as two passes with a
// lock per cell.
//
//   cellpass_bench            small and medium grids
//   cellpass_bench --large    also the 1 000 000-cell grid
//   cellpass_bench --only=large

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/pool.h"
#include "core/run/domain.h"
#include "core/run/transport.h"
#include "core/testing/testgrid.h"
#include "science/chem/simplechem/simplechem.h"

namespace tovra {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kNs = 9;
std::vector<int> kWorkers = {1, 2, 4, 8, 16};

struct Size {
  const char* name;
  int n;      // coarse columns and rows
  int patch;  // refined patch width in coarse cells (3 x 3 split, lowest 3 layers)
};

double Noise(double x, double y, int k, int salt, double lo, double hi) {
  double v = std::sin(x * 0.00123 + y * 0.00457 + k * 1.7 + salt * 2.3) * 43758.5453;
  v -= std::floor(v);
  return lo + (hi - lo) * v;
}

void Fill(Cell& c, int nz) {
  const geom::Point p = c.Centroid();
  const int k = c.Layer;
  auto n = [&](int salt, double lo, double hi) { return Noise(p.X, p.Y, k, salt, lo, hi); };
  c.UAvg = n(1, -4, 4);
  c.VAvg = n(2, -4, 4);
  c.WAvg = k == 0 ? 0 : n(3, -0.05, 0.05);
  c.UDeviation = n(4, 0, 1);
  c.VDeviation = n(5, 0, 1);
  c.Kxxyy = n(6, 10, 100);
  c.Kzz = k == nz - 1 ? 0.5 : n(7, 1, 10);
  c.M2u = n(8, 0, 1e-4);
  c.M2d = n(9, 0, 1e-4);
  c.SO2oxidation = n(10, 0, 1e-5);
  c.ParticleWetDep = n(11, 0, 1e-5);
  c.SO2WetDep = n(12, 0, 1e-5);
  c.OtherGasWetDep = n(13, 0, 1e-5);
  c.ParticleDryDep = n(14, 0, 1e-3);
  c.NH3DryDep = n(15, 0, 1e-2);
  c.SO2DryDep = n(16, 0, 1e-2);
  c.VOCDryDep = n(17, 0, 1e-2);
  c.NOxDryDep = n(18, 0, 1e-2);
  c.NHPartitioning = n(19, 0, 1);
  c.NOPartitioning = n(20, 0, 1);
  c.AOrgPartitioning = n(21, 0, 1);
  c.EmisFlux.assign(kNs, 0);
  for (int i = 0; i < kNs; ++i) c.EmisFlux[i] = k == 0 ? n(30 + i, 0, 1e-6) : 0;
  c.PopData = {1};
}

// Memory traffic of one folded pass, per cell update, from the lines each
// update touches: the cell's own record (the fields the operators read, up
// to its chemistry and deposition rates, and the neighbour entries), its Ci
// row, its Cf row and next Ci row (written: read for ownership, then written
// back; the next Ci row only written when the pass streams it), its
// emission fluxes unless they are the shared zeros, and of each neighbour
// the fields the operators read, its Ci row and, for a boundary cell, its
// Cf row (written). A line read counts when no update among the kWindow
// before it (in the order of the pass plan, as one worker runs a strip)
// touched it; a line written counts once more, when it is written back.
constexpr size_t kWindow = 1024;

struct LineCounter {
  std::unordered_map<uintptr_t, size_t> last;  // line -> last update that touched it
  std::unordered_set<uintptr_t> written;
  size_t reads = 0;
  size_t now = 0;
  void Touch(const void* p, size_t n, bool write = false) {
    if (n == 0) return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p) / 64,
                    b = (reinterpret_cast<uintptr_t>(p) + n - 1) / 64;
    for (uintptr_t l = a; l <= b; ++l) {
      auto [it, fresh] = last.try_emplace(l, now);
      if (fresh || now - it->second > kWindow) ++reads;
      it->second = now;
      if (write) written.insert(l);
    }
  }
  // Lines written past the caches: only the write counts.
  void Stream(const void* p, size_t n) {
    if (n == 0) return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p) / 64,
                    b = (reinterpret_cast<uintptr_t>(p) + n - 1) / 64;
    for (uintptr_t l = a; l <= b; ++l) written.insert(l);
  }
  template <class T>
  void Field(const T& f, bool write = false) {
    Touch(&f, sizeof f, write);
  }
  void Row(const SpeciesList& l, bool write = false) {
    Touch(l.data(), l.size() * sizeof(double), write);
  }
};

const NeighborList* Lists(const Cell& c, int k) {
  const NeighborList* lists[] = {&c.west,  &c.east,  &c.south,      &c.north,
                                 &c.below, &c.above, &c.groundLevel};
  return lists[k];
}

double BytesPerUpdate(Tovra& d) {
  LineCounter l;
  const size_t n = d.cells.len();
  const PassPlan plan = MakePassPlan(d, 16);
  for (size_t k = 0; k < n; ++k, ++l.now) {
    Cell& c = *d.cells[plan.order[k]];
    const char* hot = reinterpret_cast<const char*>(&c.Layer);
    l.Touch(hot, reinterpret_cast<const char*>(&c.NOxDryDep + 1) - hot);
    l.Row(c.Ci);
    l.Row(c.Cf, true);
    if (plan.streamed) {
      l.Stream(CellStore::NextCi(c), c.Ci.size() * sizeof(double));
    } else {
      l.Touch(CellStore::NextCi(c), c.Ci.size() * sizeof(double), true);
    }
    const SpeciesList& e = c.EmisFlux;
    if (!e.sharesZeros()) l.Row(e);
    for (int j = 0; j < 7; ++j) {
      const NeighborList& nl = *Lists(c, j);
      if (nl.len() > 1) l.Touch(&nl[0], nl.len() * sizeof(CellRef));
      for (const CellRef& r : nl) {
        const Cell& nb = *r.cell;
        if (&nb == &c) continue;
        for (const double* f :
             {&nb.Dz, &nb.WAvg, &nb.M2d, &nb.UAvg, &nb.VAvg, &nb.UDeviation, &nb.VDeviation}) {
          l.Field(*f);
        }
        l.Field(nb.boundary);
        l.Field(nb.Ci);
        l.Row(nb.Ci);
        if (nb.boundary) {
          l.Field(nb.Volume);
          l.Field(nb.Cf);
          l.Row(nb.Cf, true);
        }
      }
    }
  }
  return 64.0 * static_cast<double>(l.reads + l.written.size()) / static_cast<double>(n);
}

// STREAM triad a = b + s*c over contiguous blocks, one per worker; best of
// five, in bytes per second (24 bytes per element, as STREAM counts).
double Triad(base::WorkerPool& pool, std::vector<double>& a, const std::vector<double>& b,
             const std::vector<double>& c) {
  const size_t n = a.size();
  const size_t nw = static_cast<size_t>(pool.size());
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    const double s = 1.5 + rep;
    auto t0 = Clock::now();
    pool.Run([&](int k) {
      const size_t lo = n * static_cast<size_t>(k) / nw, hi = n * (static_cast<size_t>(k) + 1) / nw;
      double* pa = a.data();
      const double* pb = b.data();
      const double* pc = c.data();
      for (size_t i = lo; i < hi; ++i) pa[i] = pb[i] + s * pc[i];
    });
    best = std::min(best, Seconds(Clock::now() - t0));
  }
  return 24.0 * static_cast<double>(n) / best;
}

void RunSize(const Size& s, std::vector<double>& ta, std::vector<double>& tb,
             std::vector<double>& tc) {
  simplechem::Mechanism m;
  Tovra d;
  testgrid::Layout layout;
  layout.nx = layout.ny = s.n;
  layout.nz = 10;
  layout.dz = [](int, int, int k) { return 50.0 * std::pow(1.4, k); };
  layout.ri0 = layout.rj0 = (s.n - s.patch) / 2;
  layout.ri1 = layout.rj1 = layout.ri0 + s.patch;
  layout.refine = 3;
  layout.refineLayers = 3;
  layout.fill = [](Cell& c) { Fill(c, 10); };
  // Arranged as the program's grid steps arrange every grid they make.
  auto t0 = Clock::now();
  testgrid::Build(d, layout, kNs);
  d.arrangeCells();
  const double buildSeconds = Seconds(Clock::now() - t0);
  if (!SetTimestepCFL()(d).ok()) {
    std::printf("time step failed\n");
    return;
  }
  const double cells = static_cast<double>(d.cells.len());
  const double bytes = BytesPerUpdate(d);
  std::printf(
      "\n%s grid: %.0f cells (%d x %d x 10, %d x %d patch split 3 x 3 in 3 layers), "
      "built in %.1f s; dt = %.1f s\n",
      s.name, cells, s.n, s.n, s.patch, s.patch, buildSeconds, d.Dt);
  std::printf("bytes moved per cell update (one folded pass): %.0f (target <= 1024)\n", bytes);
  std::printf("%7s %14s %9s %12s %12s %12s %9s %12s\n", "workers", "updates/s", "effic.",
              "pass GB/s", "triad GB/s", "limit upd/s", "of limit", "two passes");
  const int reps = cells > 500000 ? 3 : (cells > 50000 ? 5 : 20);
  const std::vector<CellManipulator> science = {UpwindAdvection(), Mixing(),
                                                MeanderMixing(),   *m.DryDep("simple"),
                                                *m.WetDep("emep"), m.Chemistry()};
  auto median = [&](const std::vector<DomainManipulator>& passes) {
    for (auto& p : passes) (void)p(d);  // warm-up (the first folded pass is not folded)
    for (auto& p : passes) (void)p(d);
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) {
      auto t = Clock::now();
      for (auto& p : passes) (void)p(d);
      times.push_back(Seconds(Clock::now() - t));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  double base = 0;
  for (int w : kWorkers) {
    const double t = median({CalculationsWithEmissions(science, w)});
    // The same iteration as two passes, each cell under its lock.
    const double t2 = median({Calculations({AddEmissionsFlux()}, w), Calculations(science, w)});
    const double rate = cells / t;
    if (w == 1) base = rate;
    base::WorkerPool pool(w);
    const double bw = Triad(pool, ta, tb, tc);
    const double limit = bw / bytes;
    std::printf("%7d %14.4g %8.0f%% %12.2f %12.2f %12.4g %8.0f%% %11.2fx\n", w, rate,
                100 * rate / (base * w), rate * bytes / 1e9, bw / 1e9, limit, 100 * rate / limit,
                t2 / t);
  }
  std::printf("targets: of limit >= 70%%, efficiency at 16 workers >= 85%%\n");
}

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
  using tovra::Size;
  bool large = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0) large = true;
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strncmp(argv[i], "--workers=", 10) == 0) tovra::kWorkers = {std::atoi(argv[i] + 10)};
  }
  const Size sizes[] = {{"small", 48, 8}, {"medium", 150, 32}, {"large", 300, 64}};
  std::vector<double> a(size_t{1} << 24, 0.0), b(a.size(), 1.0), c(a.size(), 2.0);
  std::printf("processors: %d; STREAM triad over 3 x %zu MB\n", tovra::base::NumProcessors(),
              a.size() * 8 >> 20);
  for (const Size& s : sizes) {
    if (!only.empty() ? only != s.name : (std::string(s.name) == "large" && !large)) continue;
    tovra::RunSize(s, a, b, c);
  }
  return 0;
}
