#include "core/grid/vargrid.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "base/fatal.h"
#include "base/pool.h"
#include "base/taskgroup.h"
#include "base/text.h"
#include "core/grid/celldata.h"
#include "geom/proj/proj.h"

namespace tovra {

namespace {

constexpr const char* kWebMapProj =
    "+proj=merc +a=6378137 +b=6378137 +lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 +k=1.0 +units=m "
    "+nadgrids=@null +no_defs";

// Checks what the grid steps index by.
Status checkGridConfig(const VarGridConfig& config) {
  TOVRA_RETURN_IF_ERROR(config.Check());
  if (config.Xnests.empty())
    return base::InvalidArgumentError(
        "parsing grid configuration: VarGrid.Xnests is not specified");
  return Status();
}

}  // namespace

Result<WebMapTransform> webMapTrans(const VarGridConfig& config) {
  auto web = proj::Parse(kWebMapProj);
  if (!web.ok()) return web.error().Wrap("tovra: while parsing webMapProj");
  auto grid = proj::Parse(config.GridProj);
  if (!grid.ok()) return grid.error().Wrap("tovra: while parsing GridProj");
  auto t = proj::NewTransform(*grid, *web);
  if (!t.ok()) return t.error().Wrap("tovra: while creating webMapTrans");
  WebMapTransform out;
  out.trans = std::move(*t);
  const double tm = (*grid)->ToMeter;
  if (tm > 1.0000001 || tm < 0.999999) {
    out.notMeters = true;
  } else {
    out.notMeters = (*grid)->Name == "longlat";
  }
  return out;
}

geom::Polygon cellGeometry(const VarGridConfig& config, const CellIndex& index) {
  double x0 = config.VariableGridXo, y0 = config.VariableGridYo;
  double X = 1, Y = 1;
  for (size_t k = 0; k < index.size(); ++k) {
    if (k > 0) {
      X *= config.Xnests[k];
      Y *= config.Ynests[k];
    }
    x0 += (index[k].first * config.VariableGridDx) / X;
    y0 += (index[k].second * config.VariableGridDy) / Y;
  }
  const double w = config.VariableGridDx / X, h = config.VariableGridDy / Y;
  geom::Polygon p;
  p.push_back(geom::Path{{{x0, y0}, {x0 + w, y0}, {x0 + w, y0 + h}, {x0, y0 + h}, {x0, y0}}});
  return p;
}

Status createCell(Cell& c, const GridInputs& in, const CellIndex& index, int layer,
                  const std::vector<double>* conc, const WebMapTransform& webMap,
                  const Mechanism& m) {
  c.PopData.assignZeros(in.popIndices.size());
  c.MortData.assignZeros(in.mortIndices.size());
  c.Index = index;
  c.Polygonal = cellGeometry(in.config, index);
  if (layer == 0) {
    TOVRA_RETURN_IF_ERROR(
        loadPopMortalityRate(c, in.config, in.mortRates, in.mortIndices, in.pop, in.popIndices));
  }
  TOVRA_ASSIGN_OR_RETURN(geom::Geom wm, geom::Transform(geom::Geom(c.Polygonal), webMap.trans));
  const geom::Bounds b =
      webMap.notMeters ? std::get<geom::Polygon>(wm).GetBounds() : c.Polygonal.GetBounds();
  // The domain makes the Web Mercator polygon again when it is asked for.
  c.DeriveWebMap();
  c.Dx = b.Max.X - b.Min.X;
  c.Dy = b.Max.Y - b.Min.Y;
  c.make(m);
  if (Status st = loadData(c, in.data, layer); !st.ok()) {
    if (st.error().code() != ErrorCode::kInvalidArgument) return st;
    // Data that do not cover the grid: where each of them lies.
    const VarGridConfig& g = in.config;
    const double nx = g.Xnests.empty() ? 1 : g.Xnests[0], ny = g.Ynests.empty() ? 1 : g.Ynests[0];
    auto extent = [](double x0, double dx, double n, double y0, double dy, double m) {
      return "x " + base::FormatG(x0) + " to " + base::FormatG(x0 + dx * n) + ", y " +
             base::FormatG(y0) + " to " + base::FormatG(y0 + dy * m);
    };
    return base::InvalidArgumentError(
        st.error().message() + "; the CTM data cover " +
        extent(g.ctmGridXo, g.ctmGridDx, g.ctmGridNx, g.ctmGridYo, g.ctmGridDy, g.ctmGridNy) +
        ", the grid covers " +
        extent(g.VariableGridXo, g.VariableGridDx, nx, g.VariableGridYo, g.VariableGridDy, ny));
  }
  c.Volume = c.Dx * c.Dy * c.Dz;
  if (conc != nullptr) {
    const size_t n = std::min({conc->size(), c.Cf.size(), c.Ci.size()});
    for (size_t i = 0; i < n; ++i) {
      c.Cf[i] = (*conc)[i];
      c.Ci[i] = (*conc)[i];
    }
  }
  c.CacheCentroid();
  return Status();
}

namespace internal {
GridBuildTiming& gridBuildTiming() {
  static GridBuildTiming t;
  return t;
}
}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
int64_t nanosSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}

// Indexes a finished cell and links its neighbours; the sorted list gets the
// whole batch at once afterwards, and the boundary cells come once every
// cell of the batch is linked.
void indexCell(Tovra& d, Cell* c, const Mechanism& m) {
  if (static_cast<int>(c->Ci.size()) != m.Len() || static_cast<int>(c->Cf.size()) != m.Len()) {
    base::Fatal("tovra: addCells: cell " + c->String() +
                " does not hold one concentration per species");
  }
  if (c->Layer >= d.nlayers) d.nlayers = c->Layer + 1;
  d.index->Insert(c, c->GetBounds());
  d.linkNeighbors(c);
}

}  // namespace

Status allocateEmissions(Tovra& d, const Emissions& emis, const Mechanism& m, bool onlyEmpty) {
  // Task k takes cells k, k+n, k+2n and so on; a task stops at its first
  // failing cell, and the error is that of the first failing task.
  const size_t n = static_cast<size_t>(std::max(1, Processors()));
  const std::vector<Cell*> cells = d.Cells();
  base::TaskGroup tasks(d.builders());
  return tasks.Run(n, [&](size_t k) -> Status {
    for (size_t i = k; i < cells.size(); i += n) {
      Cell* c = cells[i];
      if (onlyEmpty && !c->EmisFlux.empty()) continue;
      TOVRA_RETURN_IF_ERROR(setEmissionsFlux(*c, emis, m));
    }
    return Status();
  });
}

Status addCells(Tovra& d, const GridInputs& in, const NewCells& cells, const Emissions* emis,
                const WebMapTransform& webMap, const Mechanism& m) {
  const size_t total = cells.indices.size();
  if (cells.layers.size() != total || (!cells.conc.empty() && cells.conc.size() != total)) {
    base::Fatal("tovra: addCells: lists of different lengths");
  }
  // The columns go where the domain's maps place them.
  const GridInputs cellIn(in.config, in.data, in.pop, d.popIndices, in.mortRates, d.mortIndices);
  if (!d.index) d.init();
  // Nothing to add (a refinement that selected no cell): the domain stays as
  // it is, and no worker is started.
  if (total == 0) return Status();
  // Builders make the cells in their slots (`built`) and raise each cell's
  // flag; this thread takes them in list order as they come, so that
  // the cells enter the index in the same order whatever the timing. The
  // builders run at most kAhead cells ahead of the insertion.
  constexpr size_t kAhead = 8192;
  // Builders wait for the insertion in steps of kStep cells.
  constexpr size_t kStep = 512;
  // At least 32 cells per builder: a few new cells do not keep a worker per
  // processor busy. Which builder makes a cell changes nothing in it.
  const int n = static_cast<int>(
      std::min<size_t>(static_cast<size_t>(std::max(1, Processors())), total / 32 + 1));

  // Each cell is built in place, in a slot of the domain's store taken for it
  // here beforehand: the builders touch only their own cells' records and
  // rows, the store's slot tables stay with this thread, and no record is
  // made on the heap to be moved and freed.
  std::vector<Cell*> built(total);
  for (size_t i = 0; i < total; ++i) built[i] = d.store().Make(m.Len());
  // A cell's flag is 1 once built[i] holds it, 2 once its builder failed on
  // it (the builder's error is in errors[k] and it builds no more).
  std::vector<std::optional<Error>> errors(static_cast<size_t>(n));
  const std::unique_ptr<std::atomic<int>[]> ready(new std::atomic<int>[total]);
  for (size_t i = 0; i < total; ++i) ready[i].store(0, std::memory_order_relaxed);
  // The cells taken so far (kStep at a time), and the end of every builder's
  // work once the insertion stops early.
  std::atomic<size_t> taken{0};
  std::atomic<bool> stop{false};

  // Builder k is worker k+1 of the domain's builders; worker 0 (this
  // thread) inserts the cells, and the workers after the last builder have
  // nothing to do.
  auto builder = [&](int k) {
    const Clock::time_point start = Clock::now();
    int64_t waited = 0;
    for (size_t i = static_cast<size_t>(k); i < total; i += static_cast<size_t>(n)) {
      size_t t = taken.load(std::memory_order_acquire);
      if (i >= t + kAhead) {
        const Clock::time_point w = Clock::now();
        while (i >= t + kAhead && !stop.load(std::memory_order_relaxed)) {
          taken.wait(t, std::memory_order_acquire);
          t = taken.load(std::memory_order_acquire);
        }
        waited += nanosSince(w);
      }
      if (stop.load(std::memory_order_relaxed)) break;
      Cell& c = *built[i];
      Status s = createCell(c, cellIn, cells.indices[i], cells.layers[i],
                            cells.conc.empty() ? nullptr : &cells.conc[i], webMap, m);
      const bool ok = s.ok();
      if (ok) {
        // Both start-of-step rows begin with the same values.
        std::copy(c.Ci.begin(), c.Ci.end(), CellStore::NextCi(c));
      } else {
        errors[static_cast<size_t>(k)] = s.error();
      }
      ready[i].store(ok ? 1 : 2, std::memory_order_release);
      ready[i].notify_one();
      if (!ok) break;
    }
    internal::gridBuildTiming().buildNanos += nanosSince(start) - waited;
  };

  // Boundary cells come and go by the thousand while cells are linked;
  // their lists take the changes in one go at the end.
  d.beginBoundaryBatch();

  std::vector<Cell*> inserted;
  inserted.reserve(total);
  std::optional<Error> firstErr;
  const Clock::time_point t0 = Clock::now();
  int64_t waited = 0;
  auto insert = [&] {
    for (size_t next = 0; next < total; ++next) {
      if (ready[next].load(std::memory_order_acquire) == 0) {
        const Clock::time_point w = Clock::now();
        while (ready[next].load(std::memory_order_acquire) == 0) {
          ready[next].wait(0, std::memory_order_acquire);
        }
        waited += nanosSince(w);
      }
      if (ready[next].load(std::memory_order_acquire) == 2) {
        // The first failing cell in list order; the cells before it are in.
        firstErr = errors[next % static_cast<size_t>(n)];
        break;
      }
      Cell* c = built[next];
      indexCell(d, c, m);
      inserted.push_back(c);
      if ((next + 1) % kStep == 0) {
        taken.store(next + 1, std::memory_order_release);
        taken.notify_all();
      }
    }
    stop.store(true, std::memory_order_relaxed);
    taken.store(total, std::memory_order_release);
    taken.notify_all();
  };
  base::WorkerPool& pool = d.builders();
  Clock::time_point joinStart;
  pool.Run([&](int k) {
    if (k == 0) {
      // A Fatal ending the insertion (which throws in tests) still lets
      // the builders finish, so that the pool's Run can return.
      try {
        insert();
      } catch (...) {
        stop.store(true, std::memory_order_relaxed);
        taken.store(total, std::memory_order_release);
        taken.notify_all();
        throw;
      }
      joinStart = Clock::now();
    } else if (k <= n) {
      builder(k - 1);
    }
  });
  waited += nanosSince(joinStart);
  // The slots of the cells after a failing one are given back.
  for (size_t i = inserted.size(); i < total; ++i) d.store().Free(built[i]);
  internal::gridBuildTiming().cells += static_cast<int64_t>(inserted.size());
  d.endBoundaryBatch();
  d.addBoundaryCells(inserted, m.Len());
  d.cells.addAll(std::move(inserted));
  ++d.changes;
  internal::gridBuildTiming().insertNanos += nanosSince(t0) - waited;
  if (firstErr) return *firstErr;
  if (emis != nullptr) return allocateEmissions(d, *emis, m, true);
  return Status();
}

DomainManipulator RegularGrid(const GridInputs& in, const Emissions* emis, const Mechanism& m) {
  return [in, emis, &m](Tovra& d) -> Status {
    const VarGridConfig& config = in.config;
    const CTMData& data = in.data;
    TOVRA_RETURN_IF_ERROR(checkGridConfig(config));
    TOVRA_ASSIGN_OR_RETURN(WebMapTransform wm, webMapTrans(config));
    d.webMap = wm.trans;
    d.popIndices = in.popIndices;
    d.mortIndices = in.mortIndices;
    if (data.gridTree() == nullptr) {
      return base::InternalError(
          "tovra: the CTM data have no grid index; they need to be loaded with LoadCTMData");
    }
    const int nz = data.nlayers();
    d.nlayers = nz;
    const int nx = config.Xnests[0], ny = config.Ynests[0];
    NewCells cells;
    cells.indices.reserve(static_cast<size_t>(nz) * nx * ny);
    // Layer by layer from the ground, row by row, column by column: the
    // cells enter the spatial index in this order, which fixes the order of
    // its search results.
    for (int k = 0; k < nz; ++k) {
      for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
          cells.indices.push_back(CellIndex{{i, j}});
          cells.layers.push_back(k);
        }
      }
    }
    Status s = addCells(d, in, cells, emis, wm, m);
    d.arrangeCells();
    return s;
  };
}

Result<std::pair<double, double>> totalMassPopulation(const Tovra& d,
                                                      const std::string& popGridColumn) {
  auto it = d.popIndices.find(popGridColumn);
  if (it == d.popIndices.end()) {
    return base::NotFoundError("tovra: PopGridColumn '" + popGridColumn +
                               "' does not exist in census file");
  }
  const size_t pos = static_cast<size_t>(it->second);
  double totalMass = 0, totalPopulation = 0;
  for (size_t i = 0; i < d.cells.len(); ++i) {
    const Cell& c = *d.cells[i];
    double s = 0;
    for (double v : c.Cf) s += v;
    totalMass += s * c.Volume;
    if (c.Layer == 0 && pos < c.PopData.size()) totalPopulation += c.PopData[pos];
  }
  return std::make_pair(totalMass, totalPopulation);
}

DomainManipulator MutateGrid(const GridInputs& in, GridMutator divideRule, const Emissions* emis,
                             const Mechanism& m, base::Chan<std::string>* logChan) {
  return [in, divideRule = std::move(divideRule), emis, &m, logChan](Tovra& d) -> Status {
    const VarGridConfig& config = in.config;
    TOVRA_RETURN_IF_ERROR(checkGridConfig(config));
    if (logChan != nullptr) logChan->Send("Adding grid cells...");
    const int64_t beginCells = static_cast<int64_t>(d.cells.len());
    TOVRA_ASSIGN_OR_RETURN(auto totals, totalMassPopulation(d, config.PopGridColumn));
    const auto [totalMass, totalPopulation] = totals;
    TOVRA_ASSIGN_OR_RETURN(WebMapTransform wm, webMapTrans(config));
    d.webMap = wm.trans;
    if (!d.index) d.init();
    const size_t maxDepth = config.Xnests.size();
    bool changed = false;
    for (;;) {
      const std::vector<Cell*> cells = d.Cells();
      std::vector<Cell*> selected;
      for (Cell* c : cells) {
        if (c->Index.size() < maxDepth && divideRule(*c, totalMass, totalPopulation))
          selected.push_back(c);
      }
      NewCells children;
      for (const Cell* c : selected) {
        const size_t depth = c->Index.size();
        for (int i = 0; i < config.Xnests[depth]; ++i) {
          for (int j = 0; j < config.Ynests[depth]; ++j) {
            CellIndex idx = c->Index;
            idx.emplace_back(i, j);
            children.indices.push_back(std::move(idx));
            children.layers.push_back(c->Layer);
            children.conc.push_back(c->Cf);
          }
        }
      }

      std::unordered_set<const Cell*> gone(selected.begin(), selected.end());
      d.beginBoundaryBatch();
      for (Cell* c : selected) {
        if (!d.index->Delete(c, c->GetBounds())) {
          base::Fatal("tovra: MutateGrid: cell " + c->String() + " is not in the spatial index");
        }
        d.dereferenceNeighbors(c);
      }
      d.cells.deleteAll(gone);
      d.endBoundaryBatch();
      for (Cell* c : selected) d.store().Free(c);
      changed = changed || !selected.empty();

      Status s = addCells(d, in, children, emis, wm, m);
      if (!s.ok()) {
        if (changed) d.arrangeCells();
        return s;
      }
      if (selected.empty()) break;
    }
    if (changed) d.arrangeCells();
    if (logChan != nullptr) {
      const int64_t now = static_cast<int64_t>(d.cells.len());
      logChan->Send("Added " + std::to_string(now - beginCells) + " grid cells; there are now " +
                    std::to_string(now) + " cells total");
    }
    return Status();
  };
}

namespace {

// Sum of the population column over c's ground-level cells.
double groundPopulation(const Cell& c, size_t pos) {
  double p = 0;
  for (const CellRef& g : c.groundLevel) {
    const SpeciesList& pop = g.cell->PopData;
    if (pos < pop.size()) p += pop[pos];
  }
  return p;
}

}  // namespace

Result<GridMutator> PopulationMutator(const VarGridConfig& config, const PopIndices& popIndices) {
  if (!(config.PopThreshold > 0)) {
    return base::InvalidArgumentError("PopThreshold=" + base::FormatG(config.PopThreshold) +
                                      ". It needs to be set to a positive value.");
  }
  if (!(config.PopDensityThreshold > 0)) {
    return base::InvalidArgumentError(
        "PopDensityThreshold=" + base::FormatG(config.PopDensityThreshold) +
        ". It needs to be set to a positive value.");
  }
  auto it = popIndices.find(config.PopGridColumn);
  const int pos = it == popIndices.end() ? -1 : it->second;
  const VarGridConfig* cfg = &config;
  return GridMutator([cfg, pos](const Cell& c, double, double) {
    if (c.Layer >= cfg->HiResLayers) return false;
    bool dense = false;
    for (const CellRef& g : c.groundLevel) dense = dense || g.cell->AboveDensityThreshold;
    if (dense) return true;
    if (pos < 0) return false;
    return groundPopulation(c, static_cast<size_t>(pos)) > cfg->PopThreshold;
  });
}

PopConcMutator::PopConcMutator(const VarGridConfig& config, const PopIndices& popIndices)
    : config_(&config) {
  auto it = popIndices.find(config.PopGridColumn);
  if (it != popIndices.end()) popPos_ = it->second;
}

PopConcMutator NewPopConcMutator(const VarGridConfig& config, const PopIndices& popIndices) {
  return PopConcMutator(config, popIndices);
}

GridMutator PopConcMutator::Mutate() const {
  const VarGridConfig* cfg = config_;
  const int pos = popPos_;
  return [cfg, pos](const Cell& c, double totalMass, double totalPopulation) {
    if (totalMass == 0 || totalPopulation == 0) return false;
    // The refinement step has already refused a PopGridColumn that is not a
    // census column.
    if (pos < 0) return false;
    const size_t p = static_cast<size_t>(pos);
    const double Pc = groundPopulation(c, p);
    for (const NeighborList* l : {&c.west, &c.east, &c.north, &c.south}) {
      for (const CellRef& r : *l) {
        const Cell& nb = *r.cell;
        const double Pn = groundPopulation(nb, p);
        double dC = 0;
        for (size_t s = 0; s < nb.Cf.size() && s < c.Cf.size(); ++s)
          dC += std::abs(nb.Cf[s] - c.Cf[s]);
        const double v =
            std::abs(Pc - Pn) * (dC * (c.Volume + nb.Volume)) / (totalPopulation * totalMass);
        if (v > cfg->PopConcThreshold) return true;
      }
    }
    return false;
  };
}

}  // namespace tovra
