#pragma once
// Reading an SR matrix file (sr/srfile.h) and predicting from it: the grid
// is rebuilt from the cell edges and cell variables stored in the file, and
// the ground-level concentrations that emission records cause are summed
// from matrix rows, each scaled by the emission rate, the record's share in
// the source cell and the weight of the matrix layer. Rows are read on
// demand, with positioned reads, through a request cache that merges
// simultaneous requests for one row and keeps the most recently used rows.
//
//   TOVRA_ASSIGN_OR_RETURN(auto f, cdf::PosixFile::Open("sr.ncf"));
//   TOVRA_ASSIGN_OR_RETURN(auto r, NewReader(*f));   // f outlives r
//   TOVRA_ASSIGN_OR_RETURN(Prediction p, r->Concentrations(records));
//   if (p.aboveTop) base::Log(p.aboveTop->Error());   // counted in the top layer
//   std::vector<double> total = p.c.TotalPM25();

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cdf/cdf.h"
#include "core/grid/emissions.h"
#include "core/run/domain.h"
#include "core/run/mechanism.h"
#include "requestcache/requestcache.h"

namespace tovra::sr {

// Ground-level concentrations (μg/m³), one value per receptor.
struct Concentrations {
  std::vector<double> PNH4, PNO3, PSO4, SOA, PrimaryPM25;
  // Element by element PNH4 + PNO3 + PSO4 + SOA + PrimaryPM25, added in
  // that order.
  std::vector<double> TotalPM25() const;
};

// A plume above the top listed layer: its emissions were counted in that
// layer.
struct AboveTopErr {
  double PlumeHeight = 0;  // m
  // "plume height (%g m) is above the top layer in the SR matrix"
  std::string Error() const;
};

struct Prediction {
  Concentrations c;
  // The last record whose plume rose above the top listed layer, if any.
  std::optional<AboveTopErr> aboveTop;
  // Per emitted pollutant, in the order NH3, NOx, SOx, VOC, PM25: the sum
  // of the records' rates, and of rate × share over the cells they were
  // counted in (what lies inside the matrix's grid).
  double total[5] = {};
  double inside[5] = {};
};

// The weights of the matrix layers for one cell and plume height: pairs of
// layer position and weight.
struct LayerWeights {
  std::vector<std::pair<int, double>> weights;
  std::optional<AboveTopErr> aboveTop;
};

// One row request: pollutant, layer position, source index.
struct sourceRequest {
  std::string pol;
  int layer = 0;
  int64_t index = 0;
};

class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The file's header.
  const cdf::File& File() const { return f_; }
  // The grid rebuilt from the file: cells sorted by layer, centroid x,
  // centroid y, with their neighbours.
  const Tovra& Domain() const { return *d_; }
  // The listed layers, in file order (position p is layer position p).
  const std::vector<int>& Layers() const { return layers_; }
  // The number of ground-level cells: the receptors, and the sources of
  // each listed layer.
  int64_t NumGroundCells() const { return nCellsGroundLevel_; }

  // The ground-level cells' polygons in receptor order.
  std::vector<const geom::Polygon*> Geometry() const;

  // For each name, one value per ground-level cell: a stored cell variable
  // as stored, else the value that an output expression of that name gives
  // over the rebuilt grid (its errors are returned unchanged).
  Result<std::map<std::string, std::vector<double>>> Variables(
      const std::vector<std::string>& names) const;

  // The concentrations that the records cause. A record of height exactly
  // 0 counts in the ground-level cells it overlaps, any other (a height
  // that is not a number included) in each cell it overlaps whose column
  // its plume rises into. Errors of plume rise, of reading rows and of
  // weighting layers are returned; a plume above the top listed layer is
  // counted in that layer (in its cells under the plume's cell, when that
  // cell is a coarser one) and reported in the result. A prediction that
  // needs rows that were never built is an error naming them and the
  // `--begin` that finishes the build.
  Result<Prediction> Concentrations(std::span<const EmisRecord* const> records) const;
  Result<Prediction> Concentrations(const Emissions& e) const;

  // The weights of the listed layers for cell c and plume height h (m):
  // the cell's own layer when it is listed; else, between the two listed
  // layers a < c's layer < b whose middle heights are H[a] and H[b], the
  // fraction f = (h - H[a]) / (H[b] - H[a]) on the lower one and 1 - f on
  // the upper one; above the top listed layer, weight 1 on it and an
  // AboveTopErr; below the lowest, the error "problem in layerFracs".
  Result<LayerWeights> layerFracs(const Cell& c, double h) const;

  // One matrix row: pollutant (pNH4, pNO3, pSO4, SOA or PrimaryPM25),
  // layer position and source index; one value per receptor. Shared with
  // the cache and other callers: not to be changed. Errors: "sr: requested
  // layer %d >= number of layers (%d)", "sr: requested index %d >= number
  // of grid cells (%d)", "sr: requested pollutant %s not one of valid
  // pollutants (%+v)", read errors.
  Result<std::shared_ptr<const std::vector<double>>> Source(const std::string& pol, int layer,
                                                            int64_t index) const;

  // The rows never built, found when the file was opened (a built row has
  // a value other than 0 at its own source cell): one text per listed
  // layer with such rows, "rows 130-380 of layer 0 were never built", and
  // the first of them all (-1 when every row was built).
  const std::vector<std::string>& Unbuilt() const { return unbuilt_; }
  int64_t FirstUnbuiltRow() const { return firstUnbuiltRow_; }

  // The number of rows kept in memory; read when the first row is
  // requested.
  int CacheSize = 100;
  // The cache's counters (requests that entered the de-duplication stage,
  // the memory stage, and a processor); zeros before the first row.
  std::vector<int64_t> CacheRequests() const;

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(cdf::ReaderWriterAt& f, const Mechanism& m);
  explicit Reader(const Mechanism& m);
  Result<std::vector<double>> source(const sourceRequest& r) const;
  Status addRecord(const EmisRecord& e, Prediction& p, std::set<int64_t>& missing) const;
  Status findUnbuilt(const std::vector<Cell*>& sorted);

  using Cache = requestcache::Cache<sourceRequest, std::vector<double>>;

  cdf::File f_;
  std::unique_ptr<Tovra> d_;
  const Mechanism* m_;
  std::unordered_map<const Cell*, int64_t> indices_;  // position within its layer
  std::vector<int> layers_;
  std::map<int, int> layerPos_;  // listed layer -> position
  // Layers whose cells are the ground level's cells, in the same order (a
  // source index of theirs is one of every listed layer).
  std::vector<bool> groundFootprint_;
  std::map<std::string, std::vector<double>> extraData_;
  std::vector<std::vector<bool>> built_;  // per layer position and source index
  std::vector<int64_t> firstRow_;         // per layer position: the row of its first cell
  std::vector<std::string> unbuilt_;
  int64_t firstUnbuiltRow_ = -1;
  int64_t nCellsGroundLevel_ = 0;
  mutable std::once_flag sourceInit_;
  mutable std::unique_ptr<Cache> sourceCache_;
};

// Opens an SR matrix file that f holds (f must outlive the reader) and
// rebuilds its grid, with the mechanism m (the simple mechanism when none
// is given). Refuses a file that is not a sound SR matrix file: the five
// matrices FLOAT [layer, source, receptor] of one shape with as many
// sources as receptors; "N", "S", "E", "W" and every cell variable one
// number per cell, edges finite with W < E and S < N; a "layers" list as
// long as the "layer" dimension, strictly increasing, each a layer of the
// rebuilt grid with the ground level's cells; integer cell fields finite
// and in range; cells in grid order; as many ground-level cells as
// receptors. The errors name the file, the variable and the cell.
Result<std::unique_ptr<Reader>> NewReader(cdf::ReaderWriterAt& f);
Result<std::unique_ptr<Reader>> NewReader(cdf::ReaderWriterAt& f, const Mechanism& m);

}  // namespace tovra::sr
