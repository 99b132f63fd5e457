// Neighbour links and boundary cells.

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "base/fatal.h"
#include "core/run/domain.h"

namespace tovra {

namespace {

// Probe tolerance along one axis for a cell spanning [lo, hi]: a small share
// of the cell's extent, and never less than a few dozen roundings of its
// coordinates, so the probe always lies strictly off the cell's own edges.
double probeTolerance(double lo, double hi) {
  return std::max((hi - lo) * 1e-8, std::max(std::abs(lo), std::abs(hi)) * 1e-14);
}

double harmonicMean(double a, double b) { return 2 * a * b / (a + b); }

void checkNotSelf(const Cell* c, const NeighborList& l) {
  for (const CellRef& r : l) {
    if (r.cell == c)
      base::Fatal("tovra: cell " + c->String() + " found itself as a side neighbour");
  }
}

bool finite(const geom::Bounds& b) {
  return std::isfinite(b.Min.X) && std::isfinite(b.Min.Y) && std::isfinite(b.Max.X) &&
         std::isfinite(b.Max.Y);
}

// The indexed cells near one cell, from one walk of the spatial index under
// a box holding all of its probe boxes: each probe then takes the entries
// whose boxes overlap it, which are those a walk under the probe itself
// finds, in the same order (a walk visits the entries depth-first in entry
// order, and a node that holds an entry overlapping the probe overlaps the
// larger box too).
class Nearby {
 public:
  Nearby(const rtree::Rtree<Cell>& tree, std::span<const geom::Bounds> probes) : tree_(tree) {
    geom::Bounds u = probes[0];
    for (const geom::Bounds& p : probes) {
      one_ = one_ && finite(p);
      u.Min.X = std::min(u.Min.X, p.Min.X);
      u.Min.Y = std::min(u.Min.Y, p.Min.Y);
      u.Max.X = std::max(u.Max.X, p.Max.X);
      u.Max.Y = std::max(u.Max.Y, p.Max.Y);
    }
    hits_.clear();
    // A box with a coordinate that is not a number compares unlike the
    // others: such probes walk the tree each on its own.
    if (one_)
      tree.VisitIntersectEntries(u, [](Cell* c, const geom::Bounds& b) {
        hits_.push_back({c, b});
      });
  }
  // Calls f(cell) for each indexed cell whose box overlaps probe, in the
  // index's order.
  template <class F>
  void visit(const geom::Bounds& probe, F&& f) const {
    if (!one_) {
      tree_.VisitIntersect(probe, f);
      return;
    }
    for (const Hit& h : hits_) {
      if (rtree::EntryOverlaps(h.box, probe)) f(h.cell);
    }
  }
  // The cells of layer whose boxes overlap probe, as a sorted list.
  NeighborList cells(const geom::Bounds& probe, int layer) const {
    NeighborList out;
    visit(probe, [&](Cell* c) {
      if (c->Layer == layer) out.add(c);
    });
    return out;
  }

 private:
  struct Hit {
    Cell* cell;
    geom::Bounds box;
  };
  const rtree::Rtree<Cell>& tree_;
  bool one_ = true;
  // Reused from cell to cell on each thread.
  static thread_local std::vector<Hit> hits_;
};

thread_local std::vector<Nearby::Hit> Nearby::hits_;

}  // namespace

geom::Bounds newNeighborRect(const geom::Bounds& b, int a) {
  const double tx = probeTolerance(b.Min.X, b.Max.X);
  const double ty = probeTolerance(b.Min.Y, b.Max.Y);
  geom::Bounds o;
  switch (a) {
    case kWest:
      o.Min.X = b.Min.X - 2 * tx;
      o.Max.X = b.Min.X - tx;
      break;
    case kEast:
      o.Min.X = b.Max.X + tx;
      o.Max.X = b.Max.X + 2 * tx;
      break;
    default:
      o.Min.X = b.Min.X + tx;
      o.Max.X = b.Max.X - tx;
  }
  switch (a) {
    case kNorth:
      o.Min.Y = b.Max.Y + ty;
      o.Max.Y = b.Max.Y + 2 * ty;
      break;
    case kSouth:
      o.Min.Y = b.Min.Y - 2 * ty;
      o.Max.Y = b.Min.Y - ty;
      break;
    default:
      o.Min.Y = b.Min.Y + ty;
      o.Max.Y = b.Max.Y - ty;
  }
  return o;
}

NeighborList getCells(const rtree::Rtree<Cell>& tree, const geom::Bounds& box, int layer) {
  NeighborList out;
  tree.VisitIntersect(box, [&](Cell* c) {
    if (c->Layer == layer) out.add(c);
  });
  return out;
}

void neighborInfoEastWest(CellRef& cr1, CellRef& cr2) {
  const Cell& a = *cr2.cell;  // the owner of cr1's list
  const Cell& b = *cr1.cell;
  const double dist = 0.5 * (a.Dx + b.Dx);
  const double diff = harmonicMean(a.Kxxyy, b.Kxxyy);
  cr1.info = {std::min(b.Dy / a.Dy, 1.0), dist, diff};
  cr2.info = {std::min(a.Dy / b.Dy, 1.0), dist, diff};
}

void neighborInfoSouthNorth(CellRef& cr1, CellRef& cr2) {
  const Cell& a = *cr2.cell;
  const Cell& b = *cr1.cell;
  const double dist = 0.5 * (a.Dy + b.Dy);
  const double diff = harmonicMean(a.Kxxyy, b.Kxxyy);
  cr1.info = {std::min(b.Dx / a.Dx, 1.0), dist, diff};
  cr2.info = {std::min(a.Dx / b.Dx, 1.0), dist, diff};
}

void neighborInfoAboveBelow(CellRef& cr1, CellRef& cr2) {
  const Cell& a = *cr2.cell;
  const Cell& b = *cr1.cell;
  const double dist = 0.5 * (a.Dz + b.Dz);
  const double diff = harmonicMean(a.Kzz, b.Kzz);
  cr1.info = {std::min(b.Dx * b.Dy / (a.Dx * a.Dy), 1.0), dist, diff};
  cr2.info = {std::min(a.Dx * a.Dy / (b.Dx * b.Dy), 1.0), dist, diff};
}

void Tovra::setNeighbors(Cell* c, int numSpecies) {
  neighbors(c);
  setBoundaryNeighbors(c, numSpecies);
}

// Removes a lone boundary cell from one side list of a neighbour and from
// the domain's boundary list of that side, and drops it.
void Tovra::replaceLoneBoundary(NeighborList& side, CellList& boundaryList) {
  if (side.len() == 1 && side[0].cell->boundary) {
    Cell* b = side[0].cell;
    side.deleteCell(b);
    dropBoundary(boundaryList, b);
  }
}

void Tovra::dropBoundary(CellList& side, Cell* b) {
  side.deleteCell(b);
  store_.Free(b);
}

void Tovra::neighbors(Cell* c) {
  const geom::Bounds b = c->GetBounds();
  const geom::Bounds probes[] = {newNeighborRect(b, kWest), newNeighborRect(b, kEast),
                                 newNeighborRect(b, kSouth), newNeighborRect(b, kNorth),
                                 newNeighborRect(b, kInside)};
  const Nearby near(*index, probes);

  c->west = near.cells(probes[0], c->Layer);
  checkNotSelf(c, c->west);
  for (CellRef& w : c->west) {
    replaceLoneBoundary(w.cell->east, eastBoundary);
    neighborInfoEastWest(w, w.cell->east.add(c));
  }

  c->east = near.cells(probes[1], c->Layer);
  checkNotSelf(c, c->east);
  for (CellRef& e : c->east) {
    replaceLoneBoundary(e.cell->west, westBoundary);
    neighborInfoEastWest(e, e.cell->west.add(c));
  }

  c->south = near.cells(probes[2], c->Layer);
  checkNotSelf(c, c->south);
  for (CellRef& s : c->south) {
    replaceLoneBoundary(s.cell->north, northBoundary);
    neighborInfoSouthNorth(s, s.cell->north.add(c));
  }

  c->north = near.cells(probes[3], c->Layer);
  checkNotSelf(c, c->north);
  for (CellRef& n : c->north) {
    replaceLoneBoundary(n.cell->south, southBoundary);
    neighborInfoSouthNorth(n, n.cell->south.add(c));
  }

  const geom::Bounds& abovebelowbox = probes[4];

  c->above = near.cells(abovebelowbox, c->Layer + 1);
  for (CellRef& a : c->above) neighborInfoAboveBelow(a, a.cell->below.add(c));

  c->below = near.cells(abovebelowbox, c->Layer - 1);
  for (CellRef& bl : c->below) {
    replaceLoneBoundary(bl.cell->above, topBoundary);
    neighborInfoAboveBelow(bl, bl.cell->above.add(c));
  }

  if (c->Layer == 0) c->below.add(c).info = {1, c->Dz, c->Kzz};

  c->groundLevel = near.cells(abovebelowbox, 0);
  for (CellRef& g : c->groundLevel) {
    g.info = {std::min(g.cell->Dx * g.cell->Dy / (c->Dx * c->Dy), 1.0), 0, 0};
  }

  if (c->Layer == 0) {
    near.visit(abovebelowbox, [c](Cell* u) {
      if (u->Layer > 0) {
        u->groundLevel.add(c).info = {std::min(c->Dx * c->Dy / (u->Dx * u->Dy), 1.0), 0, 0};
      }
    });
  }
}

namespace {

// The sides of a cell that get a boundary cell when nothing lies beyond
// them, in the order they get it: the cell's side list, the domain's list of
// that side's boundary cells, and the boundary cell's length and diffusivity
// across the side.
struct BoundarySide {
  NeighborList Cell::*side;
  CellList Tovra::*boundaries;
  double Cell::*dist;
  double Cell::*diff;
};
constexpr BoundarySide kBoundarySides[Tovra::kNumBoundarySides] = {
    {&Cell::west, &Tovra::westBoundary, &Cell::Dx, &Cell::Kxxyy},
    {&Cell::east, &Tovra::eastBoundary, &Cell::Dx, &Cell::Kxxyy},
    {&Cell::north, &Tovra::northBoundary, &Cell::Dy, &Cell::Kxxyy},
    {&Cell::south, &Tovra::southBoundary, &Cell::Dy, &Cell::Kxxyy},
    {&Cell::above, &Tovra::topBoundary, &Cell::Dz, &Cell::Kzz},
};

}  // namespace

Cell* Tovra::newBoundary(Cell* c, int side, int numSpecies) {
  const BoundarySide& s = kBoundarySides[side];
  Cell* b = store_.Make(numSpecies);
  c->boundaryCopyInto(*b, numSpecies);
  (c->*s.side).add(b).info = {1, b->*s.dist, b->*s.diff};
  return b;
}

void Tovra::setBoundaryNeighbors(Cell* c, int numSpecies) {
  for (int k = 0; k < kNumBoundarySides; ++k) {
    const BoundarySide& s = kBoundarySides[k];
    if ((c->*s.side).empty()) (this->*s.boundaries).add(newBoundary(c, k, numSpecies));
  }
}

void Tovra::addBoundaryCells(const std::vector<Cell*>& cs, int numSpecies) {
  // The boundary cells of each side join their list in one sorted merge.
  std::vector<Cell*> made[kNumBoundarySides];
  for (Cell* c : cs) {
    for (int k = 0; k < kNumBoundarySides; ++k) {
      if ((c->*kBoundarySides[k].side).empty()) made[k].push_back(newBoundary(c, k, numSpecies));
    }
  }
  for (int k = 0; k < kNumBoundarySides; ++k) {
    if (!made[k].empty()) (this->*kBoundarySides[k].boundaries).addAll(std::move(made[k]));
  }
}

void Tovra::dereferenceNeighbors(Cell* c) {
  for (const CellRef& w : c->west) {
    if (w.cell->boundary) {
      dropBoundary(westBoundary, w.cell);
    } else {
      w.cell->east.deleteCell(c);
    }
  }
  for (const CellRef& e : c->east) {
    if (e.cell->boundary) {
      dropBoundary(eastBoundary, e.cell);
    } else {
      e.cell->west.deleteCell(c);
    }
  }
  for (const CellRef& s : c->south) {
    if (s.cell->boundary) {
      dropBoundary(southBoundary, s.cell);
    } else {
      s.cell->north.deleteCell(c);
    }
  }
  for (const CellRef& n : c->north) {
    if (n.cell->boundary) {
      dropBoundary(northBoundary, n.cell);
    } else {
      n.cell->south.deleteCell(c);
    }
  }
  if (c->Layer != 0) {
    for (const CellRef& bl : c->below) bl.cell->above.deleteCell(c);
  }
  for (const CellRef& a : c->above) {
    if (a.cell->boundary) {
      dropBoundary(topBoundary, a.cell);
    } else {
      a.cell->below.deleteCell(c);
    }
  }
  if (c->Layer == 0) {
    for (Cell* u : index->SearchIntersect(newNeighborRect(c->GetBounds(), kInside))) {
      if (u->Layer > 0) u->groundLevel.deleteCell(c);
    }
  }
  // The cell's own lists referred to boundary cells that are gone now and to
  // cells that no longer refer back: drop them all.
  for (NeighborList* l :
       {&c->west, &c->east, &c->south, &c->north, &c->below, &c->above, &c->groundLevel}) {
    l->clear();
  }
}

}  // namespace tovra
