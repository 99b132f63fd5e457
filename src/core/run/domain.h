#pragma once
// The model domain and its run loop.
//
// A run is always Init (fresh containers, then the initial steps, which
// build or load the grid and set the time step), Run (the run steps, one
// pass after another, until Done is set) and Cleanup (the final steps).
// A step is a DomainManipulator; a cell operator a CellManipulator.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/pool.h"
#include "core/run/cell.h"
#include "core/run/celllist.h"
#include "core/run/cellstore.h"
#include "geom/index/rtree/rtree.h"

namespace tovra {

class Tovra;
class Mechanism;
struct PassPlan;

// A step: works on the domain and may fail.
using DomainManipulator = std::function<Status(Tovra& d)>;

// The processor setting: how many workers cell passes and cell builders use.
// Defaults to the number of logical processors.
int Processors();
void SetProcessors(int n);

class Tovra {
 private:
  // Owns every cell of the domain, interior and boundary; declared first so
  // that the cells outlive every list and index that refers to them.
  CellStore store_;

 public:
  Tovra() = default;
  Tovra(const Tovra&) = delete;
  Tovra& operator=(const Tovra&) = delete;

  std::vector<DomainManipulator> InitFuncs;
  std::vector<DomainManipulator> RunFuncs;
  std::vector<DomainManipulator> CleanupFuncs;

  // Interior cells, sorted by layer, centroid x, centroid y.
  CellList cells;
  // Time step in seconds; 0 until a time-step step sets it.
  double Dt = 0;
  // Number of vertical layers.
  int nlayers = 0;
  // Stop flag of Run, set by the convergence step.
  bool Done = false;
  // Boundary cells of each side.
  CellList westBoundary, eastBoundary, northBoundary, southBoundary, topBoundary;
  // Positions of census population and mortality-rate columns in every
  // cell's PopData and MortData.
  std::map<std::string, int> popIndices;
  std::map<std::string, int> mortIndices;
  // Spatial index of the interior cells (25 to 50 entries per node); null
  // until the containers are made.
  std::unique_ptr<rtree::Rtree<Cell>> index;

  // Makes fresh containers, then runs InitFuncs in order; the first error
  // ends it.
  Status Init();
  // Repeats RunFuncs until Done is set (tested before each full pass); the
  // first error ends it.
  Status Run();
  // Runs CleanupFuncs in order; the first error ends it.
  Status Cleanup();
  // The cells in sorted order (shared, not copied).
  std::vector<Cell*> Cells() const { return cells.array(); }

  // Fresh empty cell list, boundary lists and spatial index; Dt, Done,
  // nlayers and the column maps are kept.
  void init();

  // Puts the cells in memory in the order of the cell passes: the interior
  // cells in list order, then each boundary cell after the ones before it in
  // the order of their interior cells, so that a pass reads and writes
  // memory front to back. Every reference to a cell is mended; a pointer to
  // a cell taken before is not valid afterwards. The grid-building and
  // grid-loading steps arrange the grid when they finish; nothing else moves
  // cells.
  void arrangeCells();

  // The boundary lists take their many changes in one go between these two
  // calls (see CellList's batch mode).
  void beginBoundaryBatch();
  void endBoundaryBatch();

  // The storage of the cells, for the cell passes.
  CellStore& store() { return store_; }
  const CellStore& store() const { return store_; }

  // Held exclusively by a cell pass while it runs; code that reads cells
  // while a run may be in progress on another thread takes it shared.
  mutable std::shared_mutex passMutex;

  // The state of the folded emission step (CalculationsWithEmissions): when
  // ready, each cell's other Ci row holds the next step's start values,
  // computed with time step dt for the domain as it stood at change count
  // epoch.
  struct EmissionFold {
    bool ready = false;
    double dt = 0;
    uint64_t epoch = 0;
  };
  EmissionFold fold;
  // The transform of the grid projection to spherical Web Mercator, set by
  // the steps that build or load the grid from a configuration: the Web
  // Mercator polygon of a cell whose WebMapDerived is set.
  geom::Transformer webMap;
  // The cell's Web Mercator polygon: made from its polygon
  // (WebMapPolygonOf) when the cell does not keep one.
  Result<geom::Polygon> WebMapPolygon(const Cell& c) const;

  // Counts the changes that may alter concentrations outside the folded
  // passes: cells inserted, removed or moved, and passes of any other kind.
  uint64_t changes = 0;
  // The plan of the cell passes (MakePassPlan) for the cells as they stood
  // at change count passPlanEpoch, for passPlanWorkers workers; a pass
  // remakes it when the domain or the worker count differs.
  std::shared_ptr<const PassPlan> passPlan;
  uint64_t passPlanEpoch = 0;
  size_t passPlanWorkers = 0;

  // Adds a finished cell: makes the containers if there are none, raises
  // nlayers, sorts the cell into the list, indexes it under its bounds and
  // links its neighbours and boundary cells. Returns the cell (owned by the
  // domain, valid until removed).
  Cell* InsertCell(std::unique_ptr<Cell> c, const Mechanism& m);
  Cell* InsertCell(std::unique_ptr<Cell> c, int numSpecies);
  // Makes s, whose cells are not yet bound (CellStore::Bind), the store of
  // this domain, which must hold no cells (call init() first); then
  // InsertStoredCells adds its cells, binding their concentrations to the
  // store's rows: the links, boundary cells and list come out as from
  // InsertCell cell by cell, made in batches.
  void adoptStore(CellStore s);
  void InsertStoredCells(const std::vector<Cell*>& cs, int numSpecies);
  // Takes a cell out of the grid: from the sorted list and the spatial
  // index, and unlinks it from its neighbours (their sides are left empty
  // for replacement cells to fill). Returns it to the caller.
  std::unique_ptr<Cell> RemoveCell(Cell* c);

  // Links cell c (already in the list and the index) to its neighbours,
  // then gives its empty sides boundary cells.
  void setNeighbors(Cell* c, int numSpecies);
  // setNeighbors in two halves, for many cells added in a row: link each
  // new cell as it is indexed, then, once all are linked, give the sides of
  // the new cells that are still empty their boundary cells
  // (addBoundaryCells, outside a boundary batch). A side that a later cell
  // fills then never gets a boundary cell only to lose it again; the links
  // and boundary cells come out as with setNeighbors cell by cell.
  void linkNeighbors(Cell* c) { neighbors(c); }
  void addBoundaryCells(const std::vector<Cell*>& cs, int numSpecies);
  // Gives each empty side of c (west, east, north, south, top) a boundary
  // cell.
  void setBoundaryNeighbors(Cell* c, int numSpecies);
  static constexpr int kNumBoundarySides = 5;
  // Removes c's links from its neighbours and its boundary cells from the
  // boundary lists; c must already be out of the list and the index.
  void dereferenceNeighbors(Cell* c);

  // The workers that build cells and allocate emissions to them: one per
  // processor (Processors) besides the calling thread, started when first
  // needed and kept for the domain's life, so that a refinement starts no
  // thread; made anew when the processor setting has changed.
  base::WorkerPool& builders();

 private:
  void neighbors(Cell* c);
  // Takes a boundary cell out of a side list of the domain and drops it.
  void dropBoundary(CellList& side, Cell* b);
  // Makes a boundary cell copying c on side k (of kNumBoundarySides: west,
  // east, north, south, top) and links it into c's side list; the caller
  // puts it in the domain's list of that side.
  Cell* newBoundary(Cell* c, int k, int numSpecies);
  void replaceLoneBoundary(NeighborList& side, CellList& boundaryList);

  // Declared last: its idle threads end before anything else goes.
  std::unique_ptr<base::WorkerPool> builders_;
};

// Side codes of neighbour probe boxes.
enum NeighborAlignment { kWest = 0, kEast = 1, kNorth = 2, kSouth = 3, kInside = 4 };

// The probe box of side a around box b: a thin strip just outside that
// side, shorter than the side at both ends, or for kInside (any other code)
// the box itself shrunk on every edge. The tolerance is a small fraction of
// the cell's size (and never below the rounding of its coordinates), so it
// cannot vanish wherever the cell lies.
geom::Bounds newNeighborRect(const geom::Bounds& b, int a);

// The cells of `layer` whose boxes overlap box, as a new sorted list.
NeighborList getCells(const rtree::Rtree<Cell>& tree, const geom::Bounds& box, int layer);

// Weights of both directions of a pair; cr1 is the entry in the new cell's
// list, cr2 the matching entry in the neighbour's list.
void neighborInfoEastWest(CellRef& cr1, CellRef& cr2);
void neighborInfoSouthNorth(CellRef& cr1, CellRef& cr2);
void neighborInfoAboveBelow(CellRef& cr1, CellRef& cr2);

// The polygon of c transformed by webMap into spherical Web Mercator; an
// error when webMap is unset.
Result<geom::Polygon> WebMapPolygonOf(const Cell& c, const geom::Transformer& webMap);

// ---- progress messages ----

struct SimulationStatus {
  double SimulationDays = 0;
  int64_t Iteration = 0;
  std::chrono::nanoseconds Walltime{0};
  std::chrono::nanoseconds StepWalltime{0};
  double Dt = 0;
  std::string String() const;
};

struct ConvergenceStatus {
  // Per species i: [2i] relative change of total mass, [2i+1] of the
  // population-weighted concentration.
  std::vector<double> data;
  const Mechanism* m = nullptr;
  std::string String() const;
};

// ---- step builders ----

// One parallel pass over all cells applying the operators in order, under
// the domain's pass lock (exclusive). An operator writes only the cell it
// is given and that cell's boundary cells. `workers` <= 0 means the
// processor setting when the step is built. Never fails.
DomainManipulator Calculations(std::vector<CellManipulator> calculators, int workers = 0);

// The order in which the passes visit the cells: the domain cut across the
// x axis into strips, each strip taking its cells layer by layer (in list
// order within a layer), so that the cells above and below one a pass meets
// were met a moment ago or will be in a moment, while still in the cache. A
// pass hands out whole strips to its workers (about eight per worker at
// least). order holds positions in the cell list, each exactly once; strip
// k is order[strips[k], strips[k+1]). Which worker runs which cell, and in
// what order, changes no result. In a grid much larger than the caches
// (streamed), the folded emission step writes the next start values past
// the caches.
struct PassPlan {
  std::vector<uint32_t> order;
  std::vector<size_t> strips;
  bool streamed = false;
};
PassPlan MakePassPlan(const Tovra& d, size_t workers);

// The emission pass (the emission operator, AddEmissionsFlux, alone) and a
// pass of the calculators in one, with the results of Calculations of the
// two bit for bit: each cell's next start values are computed at the end of
// its calculators, so that a pass that follows such a pass on an unchanged
// domain with the same time step needs no emission pass of its own. Takes
// no cell locks. Never fails.
DomainManipulator CalculationsWithEmissions(std::vector<CellManipulator> calculators,
                                            int workers = 0);

// Runs f whenever the simulated time since its last run reaches period.
DomainManipulator RunPeriodically(double period, DomainManipulator f);

// Stops the run after numIterations (> 0) or at steady state (<= 0): every
// 10800 simulated seconds it compares each species' total mass and
// population-weighted concentration with the previous test and sets Done
// when none changed by more than 0.1%. Totals that are not finite numbers
// fail the step instead of passing the test. A cell without a value for the
// census column weighs 0. m must outlive the step.
DomainManipulator SteadyStateConvergenceCheck(int numIterations, std::string popGridColumn,
                                              const Mechanism& m, base::Chan<ConvergenceStatus>* c);

// Sends one progress message per call; a null queue sends nothing.
DomainManipulator Log(base::Chan<std::shared_ptr<SimulationStatus>>* c);

}  // namespace tovra
