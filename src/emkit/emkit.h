#pragma once
// Emission-record kit: grid-cell records of gridding surrogates and the time
// constants of emission rates. The model program runs its start-up (Init)
// for the constants it makes; no command reads them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "geom/encoding/shp/shp.h"
#include "geom/geom.h"
#include "geom/proj/proj.h"
#include "sparse/sparse.h"
#include "unit/unit.h"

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

// The grid cells that one input shape covers, with the shape's share in
// each as Weight.
struct GriddedSrgData {
  std::string InputID;
  std::vector<GridCell> Cells;
  bool CoveredByGrid = false;

  // Writes one record per grid cell: the cell's polygon with the values
  // Row, Col, InputID, Weight and "T" or "F" for CoveredByGrid, in that
  // column order. Stops at the first error.
  Status WriteToShp(shp::Encoder& e) const;
};

// Input shape identifier -> its gridded data, on a grid of Nx by Ny cells.
struct GriddingSurrogate {
  std::map<std::string, GriddedSrgData, std::less<>> Data;
  int Nx = 0;
  int Ny = 0;

  struct Grid {
    sparse::SparseArray array;  // shape [Ny, Nx]
    bool covered = false;
  };
  // The weights of one input shape at [Row, Col]; when the shape lies wholly
  // inside the grid they are divided by their sum. None for an unknown
  // identifier or a zero sum.
  std::optional<Grid> ToGrid(std::string_view inputID) const;
};

// The start-up of the kit: registers the unit dimension "kmol" and parses
// the references "+proj=longlat", "+proj=longlat +datum=NAD27" and
// "+proj=longlat +datum=NAD83". Runs once; later calls return the first
// call's result.
Status Init();

// What Init made (Init runs first if it has not).
unit::Dimension Kmol();
std::shared_ptr<const proj::SR> LongLat();
std::shared_ptr<const proj::SR> LongLatNAD27();
std::shared_ptr<const proj::SR> LongLatNAD83();

}  // namespace tovra::emkit
