// The generic step builders: cell pass, periodic wrapper, convergence test
// and progress messages.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/fatal.h"
#include "base/pool.h"
#include "base/text.h"
#include "core/run/domain.h"
#include "core/run/mechanism.h"
#include "core/run/transport.h"

namespace tovra {

namespace {

// A time step that no step may run with: zero (with the message the run
// loop has always used), negative, infinite or not a number.
Status checkTimestep(double dt, const std::string& prefix) {
  if (dt == 0) return base::InvalidArgumentError(prefix + "timestep is zero");
  if (!(dt > 0) || std::isinf(dt)) {
    return base::InvalidArgumentError(prefix + "timestep is " + base::FormatG(dt) +
                                      "; it must be a positive, finite number of seconds");
  }
  return Status();
}

// printf-style float formatting with the text forms of non-finite values
// that the rest of the program writes ("NaN", "+Inf", "-Inf").
std::string formatFloat(const char* fmt, double v) {
  char buf[64];
  if (std::isfinite(v)) {
    std::snprintf(buf, sizeof buf, fmt, v);
  } else {
    // Keep the field width of fmt (the digits after '%' and '-').
    int width = 0;
    const char* p = fmt + 1;
    bool left = *p == '-';
    if (left) ++p;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    std::string s = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    std::snprintf(buf, sizeof buf, left ? "%-*s" : "%*s", width, s.c_str());
  }
  return buf;
}

size_t utf8Len(const std::string& s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace

// ---- Calculations ----
//
// The workers take the sorted cell list in contiguous chunks, each worker
// claiming the next chunk when it has finished one (neighbouring cells
// mostly stay on one core, and a worker that the system holds up or that
// meets costlier cells does not hold up the pass). Which worker runs which
// cell does not change any result, bit for bit: an operator reads only
// start-of-step values (Ci, geometry, rates, link weights) that no task
// writes during the pass, and writes only its own cell's Cf (the emission
// operator also its own Ci, in a pass where nothing reads a neighbour) and
// the Cf of its own boundary cells, which belong to no other cell. So every
// value is computed by the same operations in the same order whichever
// worker runs the cell.

namespace {

// A store of one value; streamed, past the caches (where the processor has
// such stores), in which case the worker calls storeFence before it ends.
template <bool kStream>
inline void put(double* p, double v) {
#if defined(__x86_64__)
  if constexpr (kStream) {
    long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    _mm_stream_si64(reinterpret_cast<long long*>(p), bits);
    return;
  }
#endif
  *p = v;
}

inline void storeFence() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

// Software prefetch for a pass in list (and memory) order. The cell's own
// record and rows come in order, which the processor foresees; its
// neighbours lie a row or a layer ahead, which it does not. So a few cells
// ahead the neighbours' records are asked for, and a few cells later, when
// those have arrived, the neighbours' Ci rows.
inline void prefetchRecord(const Cell& c) {
  const char* p = reinterpret_cast<const char*>(&c.Layer);
  const char* end = reinterpret_cast<const char*>(&c.NOxDryDep + 1);
  for (; p < end; p += 64) __builtin_prefetch(p);
}

inline void prefetchNeighborRecords(const Cell& c) {
  const double* ci = std::as_const(c.Ci).data();
  __builtin_prefetch(ci);
  __builtin_prefetch(ci + 7);
  for (const NeighborList* l :
       {&c.west, &c.east, &c.south, &c.north, &c.below, &c.above, &c.groundLevel}) {
    for (const CellRef& r : *l) {
      __builtin_prefetch(r.cell);
      __builtin_prefetch(reinterpret_cast<const char*>(r.cell) + 64);
    }
  }
}

inline void prefetchNeighborRows(const Cell& c) {
  for (const NeighborList* l :
       {&c.west, &c.east, &c.south, &c.north, &c.below, &c.above, &c.groundLevel}) {
    for (const CellRef& r : *l) {
      const double* ci = std::as_const(r.cell->Ci).data();
      __builtin_prefetch(ci);
      __builtin_prefetch(ci + 7);
    }
  }
}

// Below this many cells a pass of a step made with the default worker
// count runs on the calling thread alone: waking and joining the workers
// would cost more than they save (a grid this small is typically one of the
// many repeated model runs of an SR matrix). A step made for a given worker
// count uses them whatever the grid.
constexpr size_t kSerialCells = 1024;

// Cells of the widest layer per strip of a pass: each layer's share of a
// strip should stay in a worker's cache until the next layer's share has
// read it as the cells below.
constexpr size_t kStripLayerCells = 1024;

// From this many cells on, a pass streams the next start values to memory
// (about 60 MB of cells, twice this processor's last-level cache).
constexpr size_t kStreamedCells = size_t{1} << 16;
static_assert(kStreamedCells > kSerialCells);

// The workers of a pass step, started when a pass first needs them.
class LazyPool {
 public:
  LazyPool(int n, size_t serialBelow) : n_(n), serialBelow_(serialBelow) {}
  size_t serialBelow() const { return serialBelow_; }
  base::WorkerPool& get() {
    std::call_once(once_, [this] { pool_ = std::make_unique<base::WorkerPool>(n_); });
    return *pool_;
  }

 private:
  int n_;
  size_t serialBelow_;
  std::once_flag once_;
  std::unique_ptr<base::WorkerPool> pool_;
};

// Runs body(cell) for every cell of the domain's list on the pool's
// workers, strip by strip of the pass plan, each worker claiming the next
// strip when it has finished one (on the calling thread, in list order, for
// a small grid). Which thread runs a cell changes nothing in the results.
template <class F>
void forEachCell(LazyPool& lazy, Tovra& d, const F& body) {
  const size_t count = d.cells.len();
  if (count < lazy.serialBelow()) {
    for (size_t i = 0; i < count; ++i) body(*d.cells[i], false);
    return;
  }
  base::WorkerPool& pool = lazy.get();
  const size_t nw = static_cast<size_t>(pool.size());
  if (d.passPlan == nullptr || d.passPlanEpoch != d.changes || d.passPlanWorkers != nw ||
      d.passPlan->order.size() != count) {
    d.passPlan = std::make_shared<const PassPlan>(MakePassPlan(d, nw));
    d.passPlanEpoch = d.changes;
    d.passPlanWorkers = nw;
  }
  const PassPlan* plan = d.passPlan.get();
  const uint32_t* order = plan->order.data();
  const size_t* strips = plan->strips.data();
  const size_t numStrips = plan->strips.size() - 1;
  const bool streamed = plan->streamed;
  std::atomic<size_t> next{0};
  const std::function<void(int)> job = [&](int) {
    for (;;) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= numStrips) {
        // Values streamed past the caches reach memory before the pass ends.
        if (streamed) storeFence();
        return;
      }
      const size_t begin = strips[k], end = strips[k + 1];
      for (size_t i = begin; i < end; ++i) {
        if (i + 16 < end) prefetchRecord(*d.cells[order[i + 16]]);
        if (i + 8 < end) prefetchNeighborRecords(*d.cells[order[i + 8]]);
        if (i + 4 < end) prefetchNeighborRows(*d.cells[order[i + 4]]);
        body(*d.cells[order[i]], streamed);
      }
    }
  };
  pool.Run(job);
}

// The emission operator's arithmetic: next[i] = Cf[i] + EmisFlux[i]·dt, or
// Cf[i] for a cell without an emission-flux list. Streamed, the values go
// to memory past the caches: in a grid larger than the caches the next pass
// finds them in memory anyway, and the lines need not be read first.
template <bool kStream>
inline void nextStartTo(const Cell& c, double* next, double dt) {
  const double* cf = c.Cf.data();
  const SpeciesList& flux = c.EmisFlux;
  const size_t n = c.Cf.size();
  if (flux.size() == n) {
    const double* e = flux.data();
    for (size_t i = 0; i < n; ++i) put<kStream>(next + i, cf[i] + e[i] * dt);
  } else if (flux.empty()) {
    if constexpr (kStream) {
      for (size_t i = 0; i < n; ++i) put<kStream>(next + i, cf[i]);
    } else if (n > 0) {
      std::memcpy(next, cf, n * sizeof(double));
    }
  } else {
    base::Fatal("tovra: AddEmissionsFlux: cell " + c.String() + " has " +
                std::to_string(flux.size()) + " emission fluxes for " + std::to_string(n) +
                " species");
  }
}

inline void nextStart(const Cell& c, double* next, double dt, bool streamed) {
  if (streamed) {
    nextStartTo<true>(c, next, dt);
  } else {
    nextStartTo<false>(c, next, dt);
  }
}

}  // namespace

PassPlan MakePassPlan(const Tovra& d, size_t workers) {
  const size_t n = d.cells.len();
  if (n > UINT32_MAX) base::Fatal("tovra: too many cells for a pass: " + std::to_string(n));
  // The layers: runs of cells of one layer in the list.
  struct Run {
    size_t begin, end;
  };
  // The first position in [lo, hi) whose cell fails pred, which holds for
  // the cells before it and fails for the rest.
  // (A binary search: std::ranges::partition_point over positions would do,
  // but the clang-tidy gate's compiler cannot read this library's ranges.)
  auto firstFailing = [&d](size_t lo, size_t hi, auto pred) {
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (pred(*d.cells[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  std::vector<Run> layers;
  for (size_t b = 0; b < n;) {
    const int layer = d.cells[b]->Layer;
    const size_t e = firstFailing(b + 1, n, [layer](const Cell& c) { return c.Layer <= layer; });
    layers.push_back({b, e});
    b = e;
  }
  PassPlan p;
  p.streamed = n >= kStreamedCells;
  p.order.reserve(n);
  p.strips.push_back(0);
  if (layers.empty()) return p;
  // The strips' edges are centroid x values of the widest layer, cut into
  // strips of kStripLayerCells cells, or of fewer (down to 64) so that
  // every worker gets about eight.
  const Run widest = *std::max_element(
      layers.begin(), layers.end(),
      [](const Run& a, const Run& b) { return a.end - a.begin < b.end - b.begin; });
  const size_t w = widest.end - widest.begin;
  size_t numStrips = (w + kStripLayerCells - 1) / kStripLayerCells;
  numStrips = std::max(numStrips, std::min(8 * std::max<size_t>(workers, 1), w / 64));
  numStrips = std::max<size_t>(numStrips, 1);
  // cut[l]: where the current strip begins in layer l; each layer's cuts
  // never go back, so the strips share out every layer's cells once.
  std::vector<size_t> cut(layers.size());
  for (size_t l = 0; l < layers.size(); ++l) cut[l] = layers[l].begin;
  for (size_t k = 0; k < numStrips; ++k) {
    const bool last = k + 1 == numStrips;
    const double x = last ? 0 : d.cells[widest.begin + (k + 1) * w / numStrips]->Centroid().X;
    for (size_t l = 0; l < layers.size(); ++l) {
      const size_t end = last ? layers[l].end
                              : firstFailing(cut[l], layers[l].end,
                                             [x](const Cell& c) { return c.Centroid().X < x; });
      for (size_t i = cut[l]; i < end; ++i) p.order.push_back(static_cast<uint32_t>(i));
      cut[l] = end;
    }
    if (p.order.size() > p.strips.back()) p.strips.push_back(p.order.size());
  }
  return p;
}

DomainManipulator Calculations(std::vector<CellManipulator> calculators, int workers) {
  const int n = workers > 0 ? workers : Processors();
  auto pool = std::make_shared<LazyPool>(n, workers > 0 ? 0 : kSerialCells);
  auto ops = std::make_shared<const std::vector<CellManipulator>>(std::move(calculators));
  return [pool, ops](Tovra& d) -> Status {
    std::unique_lock<std::shared_mutex> pass(d.passMutex);
    const double dt = d.Dt;
    // No cell lock: as in the folded pass, a task writes only its own
    // cell (and that cell's boundary cells), and the pass lock keeps
    // readers out.
    forEachCell(*pool, d, [&](Cell& c, bool) {
      for (const CellManipulator& op : *ops) op(c, dt);
    });
    // Any operator may have changed concentrations.
    ++d.changes;
    // The cells stay where they were: the plan still fits.
    if (d.passPlanEpoch == d.changes - 1) d.passPlanEpoch = d.changes;
    return Status();
  };
}

// ---- CalculationsWithEmissions ----
//
// The emission pass and the pass of the other operators in one. The
// emission operator sets each cell's next start values from its Cf at the
// end of a step; the pass computes them as soon as the cell's operators are
// done and puts them in the cell's other Ci row (its neighbours may still
// read the current one), and the next pass makes those rows current for
// every cell at once and starts each cell's Cf from them. The values are
// those of the two passes bit for bit: the same operations on the same
// values. The separate emission pass remains for the first pass, and for a
// pass after anything else changed the cells or the time step.
//
// No cell is locked: each task writes only the cells it owns (its cell's
// Cf and other Ci row, its boundary cells' Cf) and reads rows nobody writes
// during the pass. The domain's pass lock keeps readers on other threads
// out for the whole pass.

DomainManipulator CalculationsWithEmissions(std::vector<CellManipulator> calculators, int workers) {
  const int n = workers > 0 ? workers : Processors();
  auto pool = std::make_shared<LazyPool>(n, workers > 0 ? 0 : kSerialCells);
  auto ops = std::make_shared<const std::vector<CellManipulator>>(std::move(calculators));
  const CellManipulator emission = AddEmissionsFlux();
  return [pool, ops, emission](Tovra& d) -> Status {
    std::unique_lock<std::shared_mutex> pass(d.passMutex);
    const double dt = d.Dt;
    const bool folded = d.fold.ready && d.fold.dt == dt && d.fold.epoch == d.changes;
    if (folded) {
      d.store().SwapCi();
    } else {
      forEachCell(*pool, d, [&](Cell& c, bool) { emission(c, dt); });
    }
    forEachCell(*pool, d, [&](Cell& c, bool streamed) {
      const Cell& cc = c;
      if (!c.Cf.empty()) std::memcpy(c.Cf.data(), cc.Ci.data(), c.Cf.size() * sizeof(double));
      for (const CellManipulator& op : *ops) op(c, dt);
      nextStart(c, CellStore::NextCi(c), dt, streamed);
    });
    d.fold = Tovra::EmissionFold{true, dt, d.changes};
    return Status();
  };
}

// ---- RunPeriodically ----

DomainManipulator RunPeriodically(double period, DomainManipulator f) {
  auto timeSinceLastRun = std::make_shared<double>(0);
  return [period, f = std::move(f), timeSinceLastRun](Tovra& d) -> Status {
    *timeSinceLastRun += d.Dt;
    if (*timeSinceLastRun >= period) {
      *timeSinceLastRun = 0;
      return f(d);
    }
    return checkTimestep(d.Dt, "");
  };
}

// ---- SteadyStateConvergenceCheck ----

DomainManipulator SteadyStateConvergenceCheck(int numIterations, std::string popGridColumn,
                                              const Mechanism& m,
                                              base::Chan<ConvergenceStatus>* c) {
  struct State {
    double timeSinceLastCheck = 0;
    int64_t iteration = 0;
    std::vector<double> oldSum;
  };
  auto st = std::make_shared<State>();
  st->oldSum.assign(2 * static_cast<size_t>(m.Len()), 0.0);
  const Mechanism* mech = &m;
  return
      [numIterations, popGridColumn = std::move(popGridColumn), mech, c, st](Tovra& d) -> Status {
        int p = 0;
        if (auto it = d.popIndices.find(popGridColumn); it != d.popIndices.end()) p = it->second;
        TOVRA_RETURN_IF_ERROR(checkTimestep(d.Dt, "tovra: "));
        st->timeSinceLastCheck += d.Dt;
        st->iteration++;
        if (numIterations > 0) {
          if (st->iteration >= numIterations) d.Done = true;
          return Status();
        }
        if (st->timeSinceLastCheck < 10800) return Status();

        st->timeSinceLastCheck = 0;
        const int ns = mech->Len();
        std::vector<double> status(2 * static_cast<size_t>(ns), 0.0);
        bool timeToQuit = true;
        std::string notFinite;  // the first total that is not a number
        const std::vector<Cell*> cells = d.Cells();
        std::vector<std::string> names;
        auto test = [&](size_t pos, double total) {
          double r = (total - st->oldSum[pos]) / st->oldSum[pos];
          if (std::abs(r) > 0.001 || std::isinf(r)) timeToQuit = false;
          status[pos] = r;
          st->oldSum[pos] = total;
        };
        for (int i = 0; i < ns; ++i) {
          double sum = 0, pop = 0;
          for (const Cell* cell : cells) {
            sum += cell->Cf[i] * cell->Volume;
            // A cell without this census column weighs nothing.
            const double w = static_cast<size_t>(p) < cell->PopData.size() ? cell->PopData[p] : 0;
            pop += cell->Cf[i] * w;
          }
          test(2 * static_cast<size_t>(i), sum);
          test(2 * static_cast<size_t>(i) + 1, pop);
          if (notFinite.empty() && (!std::isfinite(sum) || !std::isfinite(pop))) {
            if (names.empty()) names = mech->Species();
            notFinite = "tovra: convergence check: the total of " + names[i] + " is " +
                        base::FormatG(std::isfinite(sum) ? pop : sum) +
                        (std::isfinite(sum) ? " (population-weighted)" : " (mass)");
          }
        }
        if (c != nullptr) c->Send(ConvergenceStatus{status, mech});
        // Totals that are not numbers never count as converged.
        if (!notFinite.empty()) return base::InvalidArgumentError(notFinite);
        if (timeToQuit) d.Done = true;
        return Status();
      };
}

std::string ConvergenceStatus::String() const {
  std::vector<std::string> names = m->Species();
  struct Line {
    std::string label, value;
  };
  std::vector<Line> lines;
  for (size_t i = 0; i < names.size(); ++i) {
    lines.push_back({names[i] + ":", formatFloat("%.2g", 100 * data[2 * i]) + "%"});
    lines.push_back({names[i] + " pop-wtd:", formatFloat("%.2g", 100 * data[2 * i + 1]) + "%"});
  }
  // Tab alignment: the values start in one column, the widest label plus one
  // blank rounded up to a multiple of 8, reached with tab characters.
  size_t width = 0;
  for (const Line& l : lines) width = std::max(width, utf8Len(l.label) + 1);
  width = (width + 7) / 8 * 8;
  std::string out = "Percent change since last convergence check:";
  for (const Line& l : lines) {
    out += '\n';
    out += l.label;
    out.append((width - utf8Len(l.label) + 7) / 8, '\t');
    out += l.value;
  }
  return out;
}

// ---- Log ----

std::string SimulationStatus::String() const {
  const double hours = std::chrono::duration<double>(Walltime).count() / 3600;
  const double stepSeconds = std::chrono::duration<double>(StepWalltime).count();
  char it[32];
  std::snprintf(it, sizeof it, "%-4lld", static_cast<long long>(Iteration));
  return std::string("iteration ") + it + "  walltime=" + formatFloat("%6.3g", hours) +
         "h  Δwalltime=" + formatFloat("%4.2g", stepSeconds) +
         "s  timestep=" + formatFloat("%2.0f", Dt) +
         "s  day=" + formatFloat("%.3g", SimulationDays);
}

DomainManipulator Log(base::Chan<std::shared_ptr<SimulationStatus>>* c) {
  using Clock = std::chrono::steady_clock;
  struct State {
    Clock::time_point startTime, timeStepTime;
    int64_t iteration = 0;
    double nDaysRun = 0;
  };
  auto st = std::make_shared<State>();
  st->startTime = st->timeStepTime = Clock::now();
  return [c, st](Tovra& d) -> Status {
    st->iteration++;
    st->nDaysRun += d.Dt * (1.0 / 86400);
    const Clock::time_point now = Clock::now();
    auto s = std::make_shared<SimulationStatus>();
    s->Iteration = st->iteration;
    s->Walltime = now - st->startTime;
    s->StepWalltime = now - st->timeStepTime;
    s->Dt = d.Dt;
    s->SimulationDays = st->nDaysRun;
    if (c != nullptr) c->Send(std::move(s));
    st->timeStepTime = Clock::now();
    return Status();
  };
}

}  // namespace tovra
