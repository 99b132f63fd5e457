#include "emkit/emkit.h"

namespace tovra::emkit {

GridCell Copy(const GridCell& c) {
  GridCell out;
  out.polygon = c.polygon;
  out.Row = c.Row;
  out.Col = c.Col;
  return out;
}

}  // namespace tovra::emkit
