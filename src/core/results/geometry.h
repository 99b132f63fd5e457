#pragma once
// The grid as plain geometry: the polygons of one layer, the cells a
// geometry overlaps with its share in each, a variable up the column at a
// point, and the transfer of per-polygon values between two sets of
// polygons by area.

#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/run/domain.h"
#include "geom/geom.h"

namespace tovra {

class Mechanism;

// The polygons of the interior cells of one layer in sorted order, in the
// grid projection. The pointers are the cells' own (valid while the cells
// live). Empty for a layer above the top one.
std::vector<const geom::Polygon*> GetGeometry(const Tovra& d, int layer);
// The same cells' polygons in spherical Web Mercator (Tovra::WebMapPolygon).
Result<std::vector<geom::Polygon>> GetWebMapGeometry(const Tovra& d, int layer);

// The cells that g overlaps and, at the same positions, the share of g
// in each (calcWeightFactor), in the spatial index's search order. Cells
// whose share is 0 are left out; a share that is not a number stays.
struct CellShares {
  std::vector<Cell*> cells;
  std::vector<double> fractions;
};
Result<CellShares> CellIntersections(const Tovra& d, const geom::Geom& g);

// A variable up the column at point p (grid projection), from the ground:
// the height of each cell's middle (m) and the variable's value there, one
// entry per layer. Errors: "tovra: undefined variable name '<v>'" for a name
// OutputOptions does not offer; "tovra.VerticalProfile: location {X:.. Y:..}
// not in grid" for a point outside every cell's box.
struct Profile {
  std::vector<double> height;
  std::vector<double> vals;
};
Result<Profile> VerticalProfile(const Tovra& d, std::string_view variable, const geom::Point& p,
                                const Mechanism& m);

// Moves values from the old polygons to the new ones by area: each new value
// is the area-weighted mean of the old values over the new polygon, parts
// that no old polygon covers counting as 0 (the values are concentrations,
// not totals). Error "oldGeom and oldData have different lengths: %d!=%d".
Result<std::vector<double>> Regrid(std::span<const geom::Polygon* const> oldGeom,
                                   std::span<const geom::Polygon* const> newGeom,
                                   std::span<const double> oldData);
Result<std::vector<double>> Regrid(std::span<const geom::Polygon> oldGeom,
                                   std::span<const geom::Polygon> newGeom,
                                   std::span<const double> oldData);

// The area weights of such a transfer, computed once for any number of
// value lists: for each new polygon, the old polygons it overlaps (in the
// spatial index's order) and the share of its area each covers. Applying
// them gives exactly Regrid's values.
struct RegridWeights {
  size_t numOld = 0;
  std::vector<size_t> start;  // new polygon i: entries start[i] to start[i + 1]
  std::vector<size_t> old;    // position of the old polygon
  std::vector<double> share;  // intersection area / new polygon's area
};
Result<RegridWeights> NewRegridWeights(std::span<const geom::Polygon* const> oldGeom,
                                       std::span<const geom::Polygon* const> newGeom);
// Error "oldGeom and oldData have different lengths: %d!=%d".
Result<std::vector<double>> ApplyRegrid(const RegridWeights& w, std::span<const double> oldData);

}  // namespace tovra
