#pragma once
// The cell field table: every field of Cell by name, with its description,
// units, kind and member pointer. It drives value lookup by name, the list
// of described output variables and the saved-grid serialiser.

#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/run/cell.h"
#include "geom/geom.h"

namespace tovra {

// Kinds of cell fields, for the field table.
enum class FieldKind {
  kFloat,
  kInt,
  kBool,
  kFloatList,
  kPolygon,
  kIndexList,
  kNeighborList,
  kLock
};

// A pointer to one member of Cell (none for the neighbour lists and the lock).
using CellMember = std::variant<std::monostate, double Cell::*, int Cell::*, bool Cell::*,
                                std::vector<double> Cell::*, SpeciesList Cell::*,
                                geom::Polygon Cell::*, std::vector<std::pair<int, int>> Cell::*>;

// One row of the cell field table.
struct CellField {
  std::string_view name;
  std::string_view description;  // empty: not offered as an output variable
  std::string_view units;
  bool saved;  // stored in a saved grid
  FieldKind kind;
  std::string_view kindName;  // for "unsupported field type" messages
  CellMember member;
};

// The table of every Cell field, in declaration order of the data model.
// Drives value lookup by name, the list of described output variables and
// the saved-grid serialiser (rows with saved = true, through member).
std::span<const CellField> CellFields();
// The row named exactly `name`, or nullptr.
const CellField* FindCellField(std::string_view name);
// The value of a numeric field of c by name: "tovra: missing variable %v"
// when no field has the name, "unsupported field type %v" when the field is
// not a number.
Result<double> CellFieldValue(const Cell& c, std::string_view name);

}  // namespace tovra
