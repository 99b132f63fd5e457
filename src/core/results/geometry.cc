#include "core/results/geometry.h"

#include <mutex>
#include <shared_mutex>

#include "base/fatal.h"
#include "base/text.h"
#include "core/grid/emissions.h"
#include "core/results/output.h"
#include "core/run/mechanism.h"
#include "geom/clip.h"
#include "geom/index/rtree/rtree.h"

namespace tovra {

std::vector<const geom::Polygon*> GetGeometry(const Tovra& d, int layer) {
  std::vector<const geom::Polygon*> out;
  // No pass runs while the cells are read.
  std::shared_lock pass(d.passMutex);
  out.reserve(d.cells.len());
  for (size_t i = 0; i < d.cells.len(); ++i) {
    const Cell& c = *d.cells[i];
    if (c.Layer > layer) break;
    if (c.Layer == layer) out.push_back(&c.Polygonal);
  }
  return out;
}

Result<std::vector<geom::Polygon>> GetWebMapGeometry(const Tovra& d, int layer) {
  std::vector<geom::Polygon> out;
  std::shared_lock pass(d.passMutex);
  for (size_t i = 0; i < d.cells.len(); ++i) {
    const Cell& c = *d.cells[i];
    if (c.Layer > layer) break;
    if (c.Layer != layer) continue;
    TOVRA_ASSIGN_OR_RETURN(geom::Polygon p, d.WebMapPolygon(c));
    out.push_back(std::move(p));
  }
  return out;
}

Result<CellShares> CellIntersections(const Tovra& d, const geom::Geom& g) {
  CellShares out;
  if (!d.index) return out;
  for (Cell* c : d.index->SearchIntersect(geom::GetBounds(g))) {
    TOVRA_ASSIGN_OR_RETURN(const double w, calcWeightFactor(g, *c));
    if (w == 0) continue;
    out.cells.push_back(c);
    out.fractions.push_back(w);
  }
  return out;
}

Result<Profile> VerticalProfile(const Tovra& d, std::string_view variable, const geom::Point& p,
                                const Mechanism& m) {
  const std::string name(variable);
  TOVRA_RETURN_IF_ERROR(checkModelVars(d, m, std::span<const std::string>(&name, 1)));
  Profile out;
  out.height.assign(d.nlayers, 0);
  out.vals.assign(d.nlayers, 0);
  std::vector<Cell*> found;
  if (d.index) found = d.index->SearchIntersect(geom::NewBoundsPoint(p));
  if (found.empty()) {
    return base::NotFoundError("tovra.VerticalProfile: location {X:" + base::FormatG(p.X) +
                               " Y:" + base::FormatG(p.Y) + "} not in grid");
  }
  const Cell* c = nullptr;
  for (const Cell* f : found) {
    if (f->Layer == 0) {
      c = f;
      break;
    }
  }
  if (c == nullptr) base::Fatal("couldn't find a ground level cell.");
  for (size_t i = 0; !c->boundary; ++i) {
    if (i >= out.vals.size())
      base::Fatal("tovra.VerticalProfile: the column is taller than the grid's layers");
    TOVRA_ASSIGN_OR_RETURN(out.vals[i], getValue(*c, variable, d.popIndices, d.mortIndices, m));
    out.height[i] = c->LayerHeight + c->Dz / 2;
    if (c->above.empty()) base::Fatal("tovra.VerticalProfile: a cell without a cell above");
    c = c->above[0].cell;
  }
  return out;
}

Result<RegridWeights> NewRegridWeights(std::span<const geom::Polygon* const> oldGeom,
                                       std::span<const geom::Polygon* const> newGeom) {
  // Index entries point at the positions of the old polygons.
  std::vector<size_t> pos(oldGeom.size());
  rtree::Rtree<const size_t> index;
  for (size_t k = 0; k < oldGeom.size(); ++k) {
    pos[k] = k;
    index.Insert(&pos[k], oldGeom[k]->GetBounds());
  }
  RegridWeights w;
  w.numOld = oldGeom.size();
  w.start.reserve(newGeom.size() + 1);
  w.start.push_back(0);
  for (size_t i = 0; i < newGeom.size(); ++i) {
    const geom::Polygon& n = *newGeom[i];
    const double area = n.Area();
    for (const size_t* k : index.SearchIntersect(n.GetBounds())) {
      TOVRA_ASSIGN_OR_RETURN(const geom::Polygon isect,
                             geom::Intersection(n.Polygons(), oldGeom[*k]->Polygons()));
      if (isect.empty()) continue;
      w.old.push_back(*k);
      w.share.push_back(isect.Area() / area);
    }
    w.start.push_back(w.old.size());
  }
  return w;
}

Result<std::vector<double>> ApplyRegrid(const RegridWeights& w, std::span<const double> oldData) {
  if (w.numOld != oldData.size()) {
    return Error("oldGeom and oldData have different lengths: " + std::to_string(w.numOld) +
                 "!=" + std::to_string(oldData.size()));
  }
  std::vector<double> out(w.start.empty() ? 0 : w.start.size() - 1, 0);
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t e = w.start[i]; e < w.start[i + 1]; ++e) out[i] += w.share[e] * oldData[w.old[e]];
  }
  return out;
}

Result<std::vector<double>> Regrid(std::span<const geom::Polygon* const> oldGeom,
                                   std::span<const geom::Polygon* const> newGeom,
                                   std::span<const double> oldData) {
  if (oldGeom.size() != oldData.size()) {
    return base::InvalidArgumentError(
        "oldGeom and oldData have different lengths: " + std::to_string(oldGeom.size()) +
        "!=" + std::to_string(oldData.size()));
  }
  TOVRA_ASSIGN_OR_RETURN(RegridWeights w, NewRegridWeights(oldGeom, newGeom));
  return ApplyRegrid(w, oldData);
}

Result<std::vector<double>> Regrid(std::span<const geom::Polygon> oldGeom,
                                   std::span<const geom::Polygon> newGeom,
                                   std::span<const double> oldData) {
  std::vector<const geom::Polygon*> o, n;
  o.reserve(oldGeom.size());
  n.reserve(newGeom.size());
  for (const geom::Polygon& p : oldGeom) o.push_back(&p);
  for (const geom::Polygon& p : newGeom) n.push_back(&p);
  return Regrid(o, n, oldData);
}

}  // namespace tovra
