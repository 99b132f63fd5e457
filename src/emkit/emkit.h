#pragma once
// Emission-record kit: grid-cell records of gridding surrogates and the time
// constants of emission rates. The model program links it for its start-up
// constants; no command reads them.

#include <string>

#include "geom/geom.h"

namespace tovra::emkit {

// Seconds in a day and in a 365-day year.
inline constexpr double SecondsPerDay = 86400;
inline constexpr double SecondsPerYear = 3.1536e7;

// One grid cell of a gridding surrogate.
struct GridCell {
  geom::Polygon polygon;
  int Row = 0;
  int Col = 0;
  double Weight = 0;
  std::string TimeZone;
};

// A new record with the polygon, Row and Col of c (Weight 0, no time zone).
GridCell Copy(const GridCell& c);

}  // namespace tovra::emkit
