#include "geom/geom.h"

namespace tovra::geom {

Bounds NewBounds() { return Bounds{}; }
Bounds NewBoundsPoint(const Point& p) { return Bounds{p, p}; }

}  // namespace tovra::geom
