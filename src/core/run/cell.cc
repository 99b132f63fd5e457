#include "core/run/cell.h"

#include <cmath>

#include "base/fatal.h"
#include "base/text.h"
#include "core/run/mechanism.h"

namespace tovra {

namespace {

std::string PointText(const geom::Point& p) {
  return "{X:" + base::FormatG(p.X) + " Y:" + base::FormatG(p.Y) + "}";
}

}  // namespace

// ---- Cell ----

void Cell::make(const Mechanism& m) { make(m.Len()); }

void Cell::make(int numSpecies) {
  Ci.assign(static_cast<size_t>(numSpecies), 0.0);
  Cf.assign(static_cast<size_t>(numSpecies), 0.0);
  CBaseline.assignZeros(kNumBaselinePollutants);
  for (NeighborList* l : {&west, &east, &south, &north, &below, &above, &groundLevel}) {
    *l = NeighborList();
  }
}

std::string Cell::String() const {
  geom::Bounds b = GetBounds();
  return "{min=" + PointText(b.Min) + ", max=" + PointText(b.Max) +
         ", layer=" + std::to_string(Layer) + ", boundary=" + (boundary ? "true" : "false") + "}";
}

std::unique_ptr<Cell> Cell::boundaryCopy(const Mechanism& m) const { return boundaryCopy(m.Len()); }

std::unique_ptr<Cell> Cell::boundaryCopy(int numSpecies) const {
  auto o = std::make_unique<Cell>();
  boundaryCopyInto(*o, numSpecies);
  return o;
}

void Cell::boundaryCopyInto(Cell& o, int numSpecies) const {
  // The polygon, population and mortality lists are copied by value; nothing
  // writes any of them after the cell is loaded, so the copy reads as the
  // original would.
  o.Polygonal = Polygonal;
  o.centroid_ = centroid_;
  o.centroidCached_ = centroidCached_;
  o.Dx = Dx;
  o.Dy = Dy;
  o.Dz = Dz;
  o.UAvg = UAvg;
  o.VAvg = VAvg;
  o.WAvg = WAvg;
  o.UDeviation = UDeviation;
  o.VDeviation = VDeviation;
  o.Kxxyy = Kxxyy;
  o.Kzz = Kzz;
  o.M2u = M2u;
  o.M2d = M2d;
  o.Layer = Layer;
  o.LayerHeight = LayerHeight;
  o.boundary = true;
  o.make(numSpecies);
  o.Volume = o.Dx * o.Dy * o.Dz;
  o.PopData = PopData;
  o.MortData = MortData;
}

}  // namespace tovra
