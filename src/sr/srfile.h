#pragma once
// The SR matrix file: a NetCDF classic file with one matrix [layer, source,
// receptor] per product species, 32-bit floats, where element [l, s, r] is
// the ground-level concentration (μg/m³) at receptor cell r caused by 1 μg/s
// of each of the five emitted pollutants at source cell s of the l-th listed
// layer; with it the layer list, the model's cell variables and the edges of
// every cell, so that a reader can rebuild the grid without the saved grid.
//
// Dimensions "layer", "source", "receptor", "allcells", "layers" (all fixed);
// variables, in header order: "layers" (INT [layers]), the five matrices
// (FLOAT [layer, source, receptor]), one DOUBLE [allcells] per cell variable,
// then "N", "S", "E", "W" (DOUBLE [allcells]: each cell's largest y,
// smallest y, largest x and smallest x), cells by row (their position in the
// grid's sorted list of all cells). No global attributes.
//
// A file is created complete but for its matrix rows (which read as zeros
// until written) under a temporary name, and appears under its own name
// only then, never over an existing file; rows are later written in place.
// An existing file is used only when its dimensions, layer list, matrices
// and cell edges are those of the build, so a matrix can be built in
// several runs over different ranges of source cells.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cdf/cdf.h"

namespace tovra::sr {

// The matrices, in header order.
inline constexpr std::array<std::string_view, 5> kProducts = {"SOA", "PrimaryPM25", "pNH4", "pSO4",
                                                              "pNO3"};
// The edge variables, in header order, and their descriptions' letters.
inline constexpr std::array<std::string_view, 4> kEdges = {"N", "S", "E", "W"};
inline constexpr std::string_view kLayersVar = "layers";
inline constexpr std::string_view kMatrixUnits =
    "μg m-3 concentration at receptor location per μg s-1 emissions at source location";

// What a build puts into its file besides matrix rows.
struct FileLayout {
  // The listed layers, strictly increasing.
  std::vector<int> layers;
  // Cells in each listed layer: the length of "source" and of "receptor".
  int64_t cellsPerLayer = 0;
  // Edges of every cell by row, in the grid projection.
  std::vector<double> N, S, E, W;

  int64_t allCells() const { return static_cast<int64_t>(N.size()); }
};

// One cell variable: its values for every cell by row.
struct CellVariable {
  std::string name, description, units;
  std::vector<double> values;
};

// An open SR matrix file, opened for writing rows. Used by one thread.
class MatrixFile {
 public:
  // Opens the file at path for update when it exists, after checking it
  // against the layout; otherwise creates it with the cell variables that
  // cellVars gives (called only then). *created tells which happened.
  // Errors: "opening SR netcdf file: %v", "initializing existing SR netcdf
  // file: %v", a mismatch (MatchesLayout), "creating SR netcdf file: %v",
  // the cell variables' own errors, and write errors naming the variable.
  static Result<std::unique_ptr<MatrixFile>> OpenOrCreate(
      const std::string& path, const FileLayout& layout,
      const std::function<Result<std::vector<CellVariable>>()>& cellVars, bool* created);

  ~MatrixFile();  // closes the file if Close was not called
  MatrixFile(const MatrixFile&) = delete;
  MatrixFile& operator=(const MatrixFile&) = delete;

  // Writes the five rows of one source cell, as 32-bit floats, at [layer
  // position, source index, 0] onward. Every list must hold exactly the
  // receptor count of values; rows holds one list per product.
  Status WriteRows(int layerPos, int64_t sourceIndex,
                   const std::map<std::string, std::vector<double>>& rows);

  // Updates the record count, flushes the data to the storage device and
  // closes the file; the rows written are safe only once this succeeded.
  Status Close();

  const std::string& Path() const { return path_; }

 private:
  MatrixFile(std::unique_ptr<cdf::PosixFile> f, cdf::File nc, std::string path, int64_t receptors,
             int64_t layers);
  std::unique_ptr<cdf::PosixFile> f_;
  cdf::File nc_;
  std::string path_;
  int64_t receptors_;
  int64_t layers_;
};

// Whether an open SR file was built for this layout: its dimension lengths,
// its "layers" list, its five matrices (FLOAT [layer, source, receptor]) and
// its cell edges. The error names the first difference.
Status MatchesLayout(const cdf::File& f, const FileLayout& layout);

// Reads the whole of variable v as 64-bit floats (from any numeric type).
// Errors name the file and the variable.
Result<std::vector<double>> ReadFullVar64(const cdf::File& f, std::string_view v);

// Whether name can name a variable of an SR file: not empty, no control
// character or '/'.
bool ValidVariableName(std::string_view name);

}  // namespace tovra::sr
