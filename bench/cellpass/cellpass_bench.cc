// One full model iteration (emission pass plus science pass) on synthetic
// grids of about 25 000, 250 000 and 1 000 000 cells, each with a refined
// patch, at 1, 2, 4, 8 and 16 workers. Prints cell updates per second, the
// parallel efficiency, and, measured in the same run, the STREAM-triad
// bandwidth at the same worker count together with the bytes one cell
// update moves, so the share of the memory-bandwidth limit is printed.
//
//   cellpass_bench            small and medium grids
//   cellpass_bench --large    also the 1 000 000-cell grid
//   cellpass_bench --only=large

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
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
const int kWorkers[] = {1, 2, 4, 8, 16};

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

// Distinct 64-byte lines that one full iteration reads, plus those it
// writes back, for one cell: the cell's own fields and arrays in both
// passes, and the cells above, below and at ground level, which lie a whole
// layer away in the sorted list and so come from memory again. Neighbours
// in the same layer are one row apart and stay in cache.
struct LineCounter {
  std::unordered_set<uintptr_t> read, written;
  void Touch(const void* p, size_t n, bool write = false) {
    if (n == 0) return;
    uintptr_t a = reinterpret_cast<uintptr_t>(p) / 64,
              b = (reinterpret_cast<uintptr_t>(p) + n - 1) / 64;
    for (uintptr_t l = a; l <= b; ++l) {
      read.insert(l);
      if (write) written.insert(l);
    }
  }
  template <class V>
  void TouchVec(const V& v, bool write = false) {
    Touch(v.data(), v.size() * sizeof(*v.data()), write);
  }
  size_t Bytes() const { return 64 * (read.size() + written.size()); }
};

double BytesPerUpdate(const Tovra& d) {
  double total = 0;
  size_t count = 0;
  const size_t step = std::max<size_t>(1, d.cells.len() / 20000);
  for (size_t k = 0; k < d.cells.len(); k += step, ++count) {
    const Cell& c = *d.cells[k];
    size_t bytes = 0;
    {  // emission pass
      LineCounter l;
      l.Touch(&c.mutex, sizeof c.mutex, true);
      l.Touch(&c.Ci, sizeof c.Ci);
      l.Touch(&c.Cf, sizeof c.Cf);
      l.Touch(&c.EmisFlux, sizeof c.EmisFlux);
      l.TouchVec(c.EmisFlux);
      l.TouchVec(c.Ci, true);
      l.TouchVec(c.Cf, true);
      bytes += l.Bytes();
    }
    {  // science pass
      LineCounter l;
      l.Touch(&c.mutex, sizeof c.mutex, true);
      l.Touch(&c.Layer, reinterpret_cast<const char*>(&c.groundLevel + 1) -
                            reinterpret_cast<const char*>(&c.Layer));
      l.Touch(&c.AOrgPartitioning, reinterpret_cast<const char*>(&c.NOxDryDep + 1) -
                                       reinterpret_cast<const char*>(&c.AOrgPartitioning));
      l.TouchVec(c.Ci);
      l.TouchVec(c.Cf, true);
      for (const NeighborList* nl :
           {&c.west, &c.east, &c.south, &c.north, &c.below, &c.above, &c.groundLevel}) {
        l.Touch(&(*nl)[0], nl->len() * sizeof(CellRef));
        for (const CellRef& r : *nl) {
          if (r.cell->boundary) l.TouchVec(r.cell->Cf, true);
        }
      }
      for (const NeighborList* nl : {&c.below, &c.above, &c.groundLevel}) {
        for (const CellRef& r : *nl) {
          if (r.cell == &c) continue;
          l.Touch(&r.cell->Layer, reinterpret_cast<const char*>(&r.cell->Cf + 1) -
                                      reinterpret_cast<const char*>(&r.cell->Layer));
          l.TouchVec(r.cell->Ci);
        }
      }
      bytes += l.Bytes();
    }
    total += static_cast<double>(bytes);
  }
  return total / static_cast<double>(count);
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
  auto t0 = Clock::now();
  testgrid::Build(d, layout, kNs);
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
  std::printf("bytes moved per cell update (both passes): %.0f\n", bytes);
  std::printf("%7s %14s %9s %12s %12s %12s %9s\n", "workers", "updates/s", "effic.", "pass GB/s",
              "triad GB/s", "limit upd/s", "of limit");
  const int reps = cells > 500000 ? 3 : (cells > 50000 ? 5 : 20);
  double base = 0;
  for (int w : kWorkers) {
    std::vector<DomainManipulator> passes = {
        Calculations({AddEmissionsFlux()}, w),
        Calculations({UpwindAdvection(), Mixing(), MeanderMixing(), *m.DryDep("simple"),
                      *m.WetDep("emep"), m.Chemistry()},
                     w)};
    for (auto& p : passes) (void)p(d);  // warm-up
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) {
      auto t = Clock::now();
      for (auto& p : passes) (void)p(d);
      times.push_back(Seconds(Clock::now() - t));
    }
    std::sort(times.begin(), times.end());
    const double rate = cells / times[times.size() / 2];
    if (w == 1) base = rate;
    base::WorkerPool pool(w);
    const double bw = Triad(pool, ta, tb, tc);
    const double limit = bw / bytes;
    std::printf("%7d %14.4g %8.0f%% %12.2f %12.2f %12.4g %8.0f%%\n", w, rate,
                100 * rate / (base * w), rate * bytes / 1e9, bw / 1e9, limit, 100 * rate / limit);
  }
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
