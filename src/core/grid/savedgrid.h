#pragma once
// The saved grid file: the finished cells of a domain with all their data,
// written by the Save step and read back by the Load step, which rebuilds
// the cell list, spatial index, neighbours and boundary cells.
//
// Layout (core/grid/codec.h): the data version "1.3.0"; the cell field schema
// (name and kind of every saved field, so a file of another layout is
// refused); the number of cells; then each cell's saved fields in the order
// of CellFields(). Neighbour lists, the boundary flag and the lock are not
// saved. The file records neither the configuration nor the column names: a
// grid must be loaded with the census and mortality columns it was built
// with, and Load refuses cells whose PopData or MortData do not match them.

#include <istream>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/grid/emissions.h"
#include "core/grid/vargridconfig.h"
#include "core/run/cell.h"
#include "core/run/cellfields.h"
#include "core/run/domain.h"
#include "core/run/mechanism.h"

namespace tovra {

inline constexpr std::string_view kSavedGridVersion = "1.3.0";

// The step that writes the domain's cells to w (created and closed by the
// caller). Saving does not change the domain.
DomainManipulator Save(std::ostream& w);

// The step that fills an empty domain from r (opened and closed by the
// caller); when emis is given, allocates the emissions to every cell.
DomainManipulator Load(std::istream& r, const VarGridConfig& config, const Emissions* emis,
                       const Mechanism& m);

// Writes / reads the saved record directly.
Status writeSavedGrid(std::ostream& w, const std::vector<Cell*>& cells,
                      const geom::Transformer& webMap = {});
// Reads the record; a version other than kSavedGridVersion gives the
// version error.
Result<std::vector<std::unique_ptr<Cell>>> readSavedGrid(std::istream& r);

// Rebuilds the domain from cells: fresh containers, column maps from the
// configuration, every cell inserted in order, emissions allocated when
// given. Cells that do not fit the configuration or the mechanism (column or
// species counts, order, polygon) are refused before the domain changes.
Status initFromCells(Tovra& d, std::vector<std::unique_ptr<Cell>> cells, const Emissions* emis,
                     const VarGridConfig& config, const Mechanism& m);

}  // namespace tovra
