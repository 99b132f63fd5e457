#include "core/run/domain.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_set>

#include "base/fatal.h"
#include "base/pool.h"
#include "core/run/mechanism.h"

namespace tovra {

namespace {

std::atomic<int> processors{0};

// Ends the run unless c holds one start and one accumulated concentration
// per species.
void checkSpecies(const Cell& c, int numSpecies, const char* op) {
  if (static_cast<int>(c.Ci.size()) != numSpecies || static_cast<int>(c.Cf.size()) != numSpecies) {
    base::Fatal(std::string("tovra: ") + op + ": cell " + c.String() + " holds " +
                std::to_string(c.Ci.size()) + " and " + std::to_string(c.Cf.size()) +
                " concentrations; the mechanism has " + std::to_string(numSpecies) + " species");
  }
}

}  // namespace

int Processors() {
  int n = processors.load(std::memory_order_relaxed);
  return n > 0 ? n : base::NumProcessors();
}

void SetProcessors(int n) { processors.store(n > 0 ? n : 0, std::memory_order_relaxed); }

base::WorkerPool& Tovra::builders() {
  const int n = std::max(1, Processors()) + 1;
  if (!builders_ || builders_->size() != n) builders_ = std::make_unique<base::WorkerPool>(n);
  return *builders_;
}

void Tovra::init() {
  // The lists and the index refer to the cells of the old store: they go
  // first.
  index.reset();
  cells = CellList();
  westBoundary = CellList();
  eastBoundary = CellList();
  northBoundary = CellList();
  southBoundary = CellList();
  topBoundary = CellList();
  store_ = CellStore();
  index = std::make_unique<rtree::Rtree<Cell>>(rtree::kMinChildren, rtree::kMaxChildren);
  fold = EmissionFold();
  ++changes;
}

Status Tovra::Init() {
  // The old cells are dropped only after the index that points at them.
  index.reset();
  init();
  for (const DomainManipulator& f : InitFuncs) TOVRA_RETURN_IF_ERROR(f(*this));
  return Status();
}

Status Tovra::Run() {
  while (!Done) {
    for (const DomainManipulator& f : RunFuncs) TOVRA_RETURN_IF_ERROR(f(*this));
  }
  return Status();
}

Status Tovra::Cleanup() {
  for (const DomainManipulator& f : CleanupFuncs) TOVRA_RETURN_IF_ERROR(f(*this));
  return Status();
}

Result<geom::Polygon> WebMapPolygonOf(const Cell& c, const geom::Transformer& webMap) {
  if (!webMap)
    return base::InternalError("tovra: no Web Mercator transform for cell " + c.String());
  TOVRA_ASSIGN_OR_RETURN(geom::Geom g, geom::Transform(geom::Geom(c.Polygonal), webMap));
  auto* p = std::get_if<geom::Polygon>(&g);
  if (p == nullptr)
    return base::InternalError("tovra: a cell's Web Mercator polygon is not a polygon");
  return std::move(*p);
}

Result<geom::Polygon> Tovra::WebMapPolygon(const Cell& c) const {
  if (!c.WebMapDerived()) return c.WebMapGeom;
  return WebMapPolygonOf(c, webMap);
}

Cell* Tovra::InsertCell(std::unique_ptr<Cell> c, const Mechanism& m) {
  return InsertCell(std::move(c), m.Len());
}

Cell* Tovra::InsertCell(std::unique_ptr<Cell> c, int numSpecies) {
  checkSpecies(*c, numSpecies, "InsertCell");
  if (!index) init();
  if (c->Layer >= nlayers) nlayers = c->Layer + 1;
  Cell* p = store_.Adopt(std::move(c), numSpecies);
  cells.add(p);
  index->Insert(p, p->GetBounds());
  setNeighbors(p, numSpecies);
  ++changes;
  return p;
}

void Tovra::adoptStore(CellStore s) {
  if (!index || store_.Size() != 0 || cells.len() != 0) {
    base::Fatal("tovra: adoptStore: the domain is not empty and initialised");
  }
  store_ = std::move(s);
  ++changes;
}

void Tovra::InsertStoredCells(const std::vector<Cell*>& cs, int numSpecies) {
  if (!index) base::Fatal("tovra: InsertStoredCells: the domain is not initialised");
  for (Cell* c : cs) {
    checkSpecies(*c, numSpecies, "InsertStoredCells");
    if (!store_.Holds(c)) base::Fatal("tovra: InsertStoredCells: a cell is not in the store");
  }
  // As when a grid is built: every cell is indexed and linked first, then
  // the sides still empty get their boundary cells, and the cells join the
  // list in one sorted merge.
  beginBoundaryBatch();
  for (Cell* c : cs) {
    store_.Bind(c);
    if (c->Layer >= nlayers) nlayers = c->Layer + 1;
    index->Insert(c, c->GetBounds());
    neighbors(c);
  }
  endBoundaryBatch();
  addBoundaryCells(cs, numSpecies);
  cells.addAll(cs);
  ++changes;
}

std::unique_ptr<Cell> Tovra::RemoveCell(Cell* c) {
  if (!index) base::Fatal("tovra: RemoveCell: the domain has no cells");
  cells.deleteCell(c);
  if (!index->Delete(c, c->GetBounds())) {
    base::Fatal("tovra: RemoveCell: cell " + c->String() + " is not in the spatial index");
  }
  dereferenceNeighbors(c);
  ++changes;
  return store_.Release(c);
}

void Tovra::beginBoundaryBatch() {
  for (CellList* b : {&westBoundary, &eastBoundary, &northBoundary, &southBoundary, &topBoundary}) {
    b->beginBatch();
  }
}

void Tovra::endBoundaryBatch() {
  for (CellList* b : {&westBoundary, &eastBoundary, &northBoundary, &southBoundary, &topBoundary}) {
    b->endBatch();
  }
}

void Tovra::arrangeCells() {
  if (!index) return;
  CellList* const sides[] = {&westBoundary, &eastBoundary, &northBoundary, &southBoundary,
                             &topBoundary};
  for (CellList* b : sides) {
    if (b->inBatch()) base::Fatal("tovra: arranging the cells while boundary cells change");
  }
  std::vector<Cell*> order;
  order.reserve(store_.Size());
  for (size_t i = 0; i < cells.len(); ++i) order.push_back(cells[i]);
  // Boundary cells in the order of the interior cells whose sides they are.
  std::unordered_set<const Cell*> placed;
  for (size_t i = 0; i < cells.len(); ++i) {
    const Cell* c = cells[i];
    for (const NeighborList* l : {&c->west, &c->east, &c->south, &c->north, &c->above}) {
      for (const CellRef& r : *l) {
        if (r.cell->boundary && placed.insert(r.cell).second) order.push_back(r.cell);
      }
    }
  }
  for (CellList* b : sides) {
    for (size_t i = 0; i < b->len(); ++i) {
      if (placed.insert((*b)[i]).second) order.push_back((*b)[i]);
    }
  }
  store_.Arrange(order, [&](const CellStore::NewAddress& to) {
    cells.remap(to);
    for (CellList* b : sides) b->remap(to);
    index->RemapItems(to);
  });
  fold = EmissionFold();
  ++changes;
}

}  // namespace tovra
