/*
 * Opens a source-receptor matrix file and predicts concentrations from emissions by adding up
 * weighted matrix rows. NewReader checks the file, rebuilds the grid from the cell edges and
 * fields, and fills the lookup tables that later calls index without checking again. A prediction
 * then splits each emission record over the grid cells, finds the layer its plume ends in, turns
 * that layer into weights on the layers the matrices hold, and fetches the rows through a shared
 * cache. Rows that were never built do not stop the file from opening; only a prediction that
 * needs one of them fails.
 */
#include "sr/reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/text.h"
#include "core/grid/savedgrid.h"
#include "core/results/geometry.h"
#include "core/results/output.h"
#include "core/run/cellfields.h"
#include "science/chem/simplechem/simplechem.h"
#include "sr/srfile.h"

namespace tovra::sr {
namespace {

// Whether the probes that look for a cell's neighbours on its four sides
// are boxes outside the cell. They are not for a cell whose width or height
// is below about 1e-14 of its coordinates or subnormal: the grid would find
// the cell beside itself.
bool neighborsResolvable(const geom::Bounds& b) {
  for (int side : {kWest, kEast, kNorth, kSouth}) {
    // Near a coordinate of 1e6, for example, neighbouring doubles are about 1.2e-10 apart. An
    // offset much smaller than that is rounded away, which leaves the probe empty or lying on the
    // cell itself.
    const geom::Bounds probe = newNeighborRect(b, side);
    if (probe.Empty() || probe.Overlaps(b)) return false;
  }
  return true;
}

// The pollutants of an emission record and the matrices they are paired
// with, in the order of the additions.
struct Pair {
  // The two member pointers let one loop handle all pollutants: rate picks the emission out of a
  // record, and out picks the result vector that the matrix row is added to.
  double EmisRecord::*rate;
  std::string_view matrix;
  std::vector<double> Concentrations::*out;
};
// The position in this table is also the index into Prediction's total and inside, so reordering
// the entries changes what those numbers mean to a caller.
constexpr Pair kPairs[] = {
    {&EmisRecord::NH3, "pNH4", &Concentrations::PNH4},
    {&EmisRecord::NOx, "pNO3", &Concentrations::PNO3},
    {&EmisRecord::SOx, "pSO4", &Concentrations::PSO4},
    {&EmisRecord::VOC, "SOA", &Concentrations::SOA},
    {&EmisRecord::PM25, "PrimaryPM25", &Concentrations::PrimaryPM25},
};
// The names source() accepts. They must match the matrix names in kPairs, or addRecord would ask
// for a row that source() refuses.
const std::vector<std::string> kValidPollutants = {"pNH4", "pNO3", "pSO4", "SOA", "PrimaryPM25"};

std::string NameOf(const cdf::ReaderWriterAt& f) {
  std::string n = f.Name();
  return n.empty() ? "the SR file" : n;
}

std::string RecordName(const EmisRecord& e) {
  // File may be null, in which case the message gives only the record number.
  std::string s = "emission record " + std::to_string(e.Record);
  if (e.File) s += " of " + *e.File;
  return s;
}

}  // namespace

std::vector<double> Concentrations::TotalPM25() const {
  // All five vectors must have the length of PNH4, as those filled by Reader::Concentrations do.
  std::vector<double> t(PNH4.size());
  for (size_t i = 0; i < t.size(); ++i)
    t[i] = PNH4[i] + PNO3[i] + PSO4[i] + SOA[i] + PrimaryPM25[i];
  return t;
}

std::string AboveTopErr::Error() const {
  return "plume height (" + base::FormatG(PlumeHeight) +
         " m) is above the top layer in the SR matrix";
}

// Only the address is kept, so the mechanism must outlive the reader.
Reader::Reader(const Mechanism& m) : m_(&m) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> NewReader(cdf::ReaderWriterAt& f) {
  // Created once and never deleted, so the pointer each reader keeps stays valid until the program
  // ends.
  static const simplechem::Mechanism* m = new simplechem::Mechanism();
  return NewReader(f, *m);
}

Result<std::unique_ptr<Reader>> NewReader(cdf::ReaderWriterAt& f, const Mechanism& m) {
  TOVRA_ASSIGN_OR_RETURN(cdf::File nc, cdf::Open(f));
  const cdf::Header& h = nc.GetHeader();
  const std::string name = NameOf(f);
  auto bad = [&](const std::string& what) {
    return base::CorruptError("sr: " + name + " is not a sound SR matrix file: " + what);
  };
  if (h.varByName("N") == nullptr) return bad("it has no variable \"N\"");

  // The matrices: one shape [layers, sources, receptors], sources =
  // receptors.
  std::vector<int64_t> shape;
  // The first matrix sets the shape, and the others must match it exactly, so one set of positions
  // and indexes serves them all. At the comparison s has three entries, so an empty shape can only
  // mean that none has been seen yet.
  for (std::string_view p : kProducts) {
    const cdf::Variable* v = h.varByName(p);
    if (v == nullptr) return bad("it has no matrix " + std::string(p));
    const std::vector<int64_t> s = h.Lengths(p);
    if (v->dtype != cdf::kFloat || s.size() != 3 || v->isRecord()) {
      return bad("its matrix " + std::string(p) + " is not FLOAT over three fixed dimensions");
    }
    if (shape.empty()) shape = s;
    if (s != shape) return bad("its matrices differ in shape");
  }
  if (shape[1] != shape[2]) {
    return bad("its matrices have " + std::to_string(shape[1]) + " sources and " +
               std::to_string(shape[2]) + " receptors");
  }
  // The number of receptors is from here on the number of ground-level cells; it is checked
  // against the rebuilt grid further down.
  const int64_t nGround = shape[1];

  // Cell edges: one finite box per cell.
  std::vector<double> edges[4];
  for (size_t e = 0; e < kEdges.size(); ++e) {
    if (h.Lengths(kEdges[e]).size() != 1) {
      return bad("it has no variable " + std::string(kEdges[e]) + " of one dimension");
    }
    // The first edge variable sets the number of cells. It is compared with itself on the first
    // pass, and the other three are compared with it.
    TOVRA_ASSIGN_OR_RETURN(edges[e], ReadFullVar64(nc, kEdges[e]));
    if (edges[e].size() != edges[0].size()) {
      return bad("its variable " + std::string(kEdges[e]) + " has " +
                 std::to_string(edges[e].size()) + " values and N " +
                 std::to_string(edges[0].size()));
    }
  }
  const size_t ncells = edges[0].size();
  if (ncells == 0) return bad("it has no cells");
  for (size_t j = 0; j < ncells; ++j) {
    // The order north, south, east, west follows kEdges and is relied on again where the polygons
    // are built.
    const double n = edges[0][j], s = edges[1][j], e = edges[2][j], w = edges[3][j];
    if (!std::isfinite(n) || !std::isfinite(s) || !std::isfinite(e) || !std::isfinite(w) ||
        !(w < e) || !(s < n)) {
      return bad("cell " + std::to_string(j) + " has the edges N=" + base::FormatG(n) +
                 " S=" + base::FormatG(s) + " E=" + base::FormatG(e) + " W=" + base::FormatG(w));
    }
    if (!neighborsResolvable(geom::Bounds{{w, s}, {e, n}})) {
      return bad("cell " + std::to_string(j) + " has the edges N=" + base::FormatG(n) +
                 " S=" + base::FormatG(s) + " E=" + base::FormatG(e) + " W=" + base::FormatG(w) +
                 ": too small for its coordinates to tell its neighbours apart");
    }
  }

  // The layer list.
  if (h.Lengths(kLayersVar).size() != 1) return bad("it has no variable \"layers\"");
  TOVRA_ASSIGN_OR_RETURN(std::vector<double> layerVals, ReadFullVar64(nc, kLayersVar));
  if (static_cast<int64_t>(layerVals.size()) != shape[0] || layerVals.empty()) {
    return bad("it lists " + std::to_string(layerVals.size()) + " layers for " +
               std::to_string(shape[0]) + " matrix layers");
  }
  std::vector<int> layers;
  // Layers 0, 2, 5 pass, while 0, 2, 2 or 1.5 are refused. The range test is written as a negation
  // so that a NaN fails it. Later code takes back() as the highest listed layer and searches
  // neighbouring pairs, both of which need the increasing order.
  for (double l : layerVals) {
    if (!(l >= 0 && l < static_cast<double>(ncells)) || l != std::trunc(l) ||
        (!layers.empty() && l <= layers.back())) {
      return bad("its layer list " + base::FormatList(std::span<const double>(layerVals)) +
                 " is not a strictly increasing list of layers");
    }
    layers.push_back(static_cast<int>(l));
  }

  // The cells: edges, then every number field of a cell that the file
  // holds a variable for.
  std::vector<std::unique_ptr<Cell>> cells(ncells);
  for (size_t j = 0; j < ncells; ++j) {
    auto c = std::make_unique<Cell>();
    const double n = edges[0][j], s = edges[1][j], e = edges[2][j], w = edges[3][j];
    // The ring starts at the southwest corner, runs counter-clockwise and repeats its first point
    // to close. make() runs before the file's fields are read, so the values from the file are the
    // ones that stay.
    c->Polygonal = geom::Polygon{geom::Path{{w, s}, {e, s}, {e, n}, {w, n}, {w, s}}};
    c->make(m);
    cells[j] = std::move(c);
  }
  auto r = std::unique_ptr<Reader>(new Reader(m));
  // Remembers which variables went into cell fields, so that the later pass over the remaining
  // variables does not store them a second time.
  std::set<std::string> cellFieldVars;
  for (const CellField& field : CellFields()) {
    // A field the file does not hold is not an error; the cell keeps the value it already has.
    if (h.varByName(field.name) == nullptr) continue;
    if (field.kind != FieldKind::kFloat && field.kind != FieldKind::kInt) continue;
    const std::string v(field.name);
    if (h.Lengths(v).empty() || h.Dimensions(v)[0] != "allcells") {
      return bad("its cell variable " + v + " is not over the dimension \"allcells\"");
    }
    TOVRA_ASSIGN_OR_RETURN(std::vector<double> vals, ReadFullVar64(nc, v));
    if (vals.size() != ncells) {
      return bad("its cell variable " + v + " has " + std::to_string(vals.size()) + " values for " +
                 std::to_string(ncells) + " cells");
    }
    cellFieldVars.insert(v);
    for (size_t j = 0; j < ncells; ++j) {
      Cell& c = *cells[j];
      if (field.kind == FieldKind::kFloat) {
        c.*std::get<double Cell::*>(field.member) = vals[j];
        continue;
      }
      // Integers are converted toward zero; Layer is a layer number (a
      // grid has no more layers than cells).
      const double x = vals[j];
      const double lo = field.name == "Layer" ? 0 : std::numeric_limits<int>::min();
      const double hi =
          field.name == "Layer" ? static_cast<double>(ncells) : std::numeric_limits<int>::max();
      // The range is tested before the cast because converting a double that does not fit into an
      // int is undefined. The test uses the truncated value, so a Layer of 2.9 becomes 2, and -0.5
      // becomes 0 and is accepted.
      if (!std::isfinite(x) || std::trunc(x) < lo || std::trunc(x) > hi) {
        return bad("cell " + std::to_string(j) + " has " + v + " = " + base::FormatG(x) +
                   ", which is not a whole number from " + base::FormatG(lo) + " to " +
                   base::FormatG(hi));
      }
      c.*std::get<int Cell::*>(field.member) = static_cast<int>(std::trunc(x));
    }
  }

  r->d_ = std::make_unique<Tovra>();
  // Hands the cells over to the grid. From here on they are reached through d.Cells(), whose order
  // decides the row numbers and source indexes below.
  Status s = initFromCells(*r->d_, std::move(cells), nullptr, VarGridConfig{}, m);
  if (!s.ok()) return bad(s.error().message());
  const Tovra& d = *r->d_;
  const std::vector<Cell*> sorted = d.Cells();

  // Positions within each layer, and the ground level's footprint.
  std::vector<std::vector<const Cell*>> byLayer(static_cast<size_t>(d.nlayers));
  for (const Cell* c : sorted) {
    std::vector<const Cell*>& l = byLayer[static_cast<size_t>(c->Layer)];
    // A cell's index is the number of cells of its own layer that come before it. Cells in layers
    // 0, 0, 0, 1, 1 get the indexes 0, 1, 2, 0, 1.
    r->indices_[c] = static_cast<int64_t>(l.size());
    l.push_back(c);
  }
  const std::vector<const Cell*>& ground = byLayer[0];
  if (static_cast<int64_t>(ground.size()) != nGround) {
    return bad("it has " + std::to_string(ground.size()) +
               " ground-level cells, and its matrices " + std::to_string(nGround) + " receptors");
  }
  r->groundFootprint_.assign(byLayer.size(), false);
  for (size_t l = 0; l < byLayer.size(); ++l) {
    // A layer matches only if it has as many cells as the ground and each has the same bounds at
    // the same position. Then one index means the same place in both layers, which addRecord
    // relies on when it looks up matrix rows.
    bool same = byLayer[l].size() == ground.size();
    for (size_t i = 0; same && i < ground.size(); ++i) {
      same = byLayer[l][i]->GetBounds() == ground[i]->GetBounds();
    }
    r->groundFootprint_[l] = same;
  }
  for (int l : layers) {
    if (l >= d.nlayers || !r->groundFootprint_[static_cast<size_t>(l)]) {
      return bad("its listed layer " + std::to_string(l) +
                 " does not have the ground level's cells (the matrices index every listed "
                 "layer's sources by the ground-level cells)");
    }
  }
  // Every cell stands over a ground-level cell, so that its column can be
  // read from the ground up.
  for (const Cell* c : sorted) {
    if (c->Layer == 0) continue;
    bool over = false;
    // Looks up what lies at the cell's centre and accepts the cell if anything found there belongs
    // to layer 0.
    for (const Cell* g : d.index->SearchIntersect(geom::NewBoundsPoint(c->Centroid()))) {
      over = over || g->Layer == 0;
    }
    if (!over) return bad("cell " + c->String() + " stands over no ground-level cell");
  }

  for (const std::string& v : h.Variables()) {
    const std::vector<std::string> dims = h.Dimensions(v);
    // What is left over the "allcells" dimension is kept as extra data, which Variables returns by
    // name.
    if (dims.empty() || dims[0] != "allcells" || cellFieldVars.count(v)) continue;
    TOVRA_ASSIGN_OR_RETURN(std::vector<double> vals, ReadFullVar64(nc, v));
    // Variables copies the first nGround values without looking at the length, so a shorter list
    // has to be refused here.
    if (vals.size() < static_cast<size_t>(nGround)) {
      return bad("its cell variable " + v + " has fewer values than ground-level cells");
    }
    r->extraData_[v] = std::move(vals);
  }

  // Maps a layer number to its position in the matrices: with layers 0, 2, 5, layer 2 is at
  // position 1. This has to come before the list is moved into the reader.
  for (size_t i = 0; i < layers.size(); ++i) r->layerPos_[layers[i]] = static_cast<int>(i);
  r->layers_ = std::move(layers);
  r->nCellsGroundLevel_ = nGround;
  // The header h belongs to nc and must not be used after this move. findUnbuilt reads through f_
  // and uses layers_ and nCellsGroundLevel_, so all three are set before it is called.
  r->f_ = std::move(nc);
  TOVRA_RETURN_IF_ERROR(r->findUnbuilt(sorted));
  return r;
}

// Finds rows that were never built by reading the diagonal of PrimaryPM25, the effect of each
// source on its own cell, and taking a zero there as a missing row. The findings are only
// recorded; the only errors returned come from reading the file.
Status Reader::findUnbuilt(const std::vector<Cell*>& sorted) {
  const int64_t n = nCellsGroundLevel_;
  std::map<int, int64_t> first;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // emplace keeps the first entry for a layer, so this ends up as the position of the layer's
    // first cell in the sorted list.
    first.emplace(sorted[i]->Layer, static_cast<int64_t>(i));
  }
  built_.assign(layers_.size(), std::vector<bool>(static_cast<size_t>(n), true));
  firstRow_.assign(layers_.size(), 0);
  for (size_t p = 0; p < layers_.size(); ++p) {
    firstRow_[p] = first[layers_[p]];
    std::string ranges;
    int64_t count = 0;
    // There is no step in the loop head: a built row moves s on by one, and a run of unbuilt rows
    // moves it past the whole run.
    for (int64_t s = 0; s < n;) {
      float v = 0;
      const auto pos = static_cast<int64_t>(p);
      TOVRA_ASSIGN_OR_RETURN(cdf::Strider rd, f_.Reader("PrimaryPM25", {pos, s, s}, {pos, s, s}));
      cdf::IoResult got = rd.Read(std::span<float>(&v, 1));
      if (!got.ok()) return got.err.error().Wrap("sr: reading PrimaryPM25");
      if (v != 0) {
        ++s;
        continue;
      }
      // Extends the run while the diagonal stays zero, with e as the last unbuilt row. For the
      // diagonal 5, 0, 0, 3 the run starts at s = 1 and ends at e = 2.
      int64_t e = s;
      built_[p][static_cast<size_t>(s)] = false;
      for (; e + 1 < n; ++e) {
        float w = 0;
        TOVRA_ASSIGN_OR_RETURN(cdf::Strider rd2,
                               f_.Reader("PrimaryPM25", {pos, e + 1, e + 1}, {pos, e + 1, e + 1}));
        cdf::IoResult got2 = rd2.Read(std::span<float>(&w, 1));
        if (!got2.ok()) return got2.err.error().Wrap("sr: reading PrimaryPM25");
        if (w != 0) break;
        built_[p][static_cast<size_t>(e + 1)] = false;
      }
      // Turns positions within the layer into row numbers over the whole grid. If the layer's
      // first row is 100, the run from 1 to 2 is reported as "101-102" and adds 2 to the count.
      const int64_t a = firstRow_[p] + s, b = firstRow_[p] + e;
      ranges += (ranges.empty() ? "" : ", ") +
                (a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b));
      count += e - s + 1;
      // A negative value means that no unbuilt row has been found yet. The smallest over all
      // listed layers is kept, as the row to restart from.
      if (firstUnbuiltRow_ < 0 || a < firstUnbuiltRow_) firstUnbuiltRow_ = a;
      s = e + 1;
    }
    if (count > 0) {
      unbuilt_.push_back(std::string(count == 1 ? "row " : "rows ") + ranges + " of layer " +
                         std::to_string(layers_[p]) + (count == 1 ? " was" : " were") +
                         " never built");
    }
  }
  return Status();
}

std::vector<const geom::Polygon*> Reader::Geometry() const { return GetGeometry(*d_, 0); }

Result<std::map<std::string, std::vector<double>>> Reader::Variables(
    const std::vector<std::string>& names) const {
  std::map<std::string, std::vector<double>> out;
  for (const std::string& n : names) {
    // Data from the file comes first, so a variable in the file wins over an expression of the
    // same name.
    auto it = extraData_.find(n);
    if (it != extraData_.end()) {
      out[n].assign(it->second.begin(), it->second.begin() + nCellsGroundLevel_);
      continue;
    }
    // Any other name is evaluated as an output expression on the grid, with the name itself as the
    // expression.
    TOVRA_ASSIGN_OR_RETURN(std::shared_ptr<Outputter> o,
                           NewOutputter("", false, expr::OutputTable{{n, n}}, {}, *m_));
    TOVRA_ASSIGN_OR_RETURN(auto res, Results(*d_, *o));
    out[n] = std::move(res[n]);
  }
  return out;
}

Result<Prediction> Reader::Concentrations(const Emissions& e) const {
  std::vector<const EmisRecord*> recs;
  recs.reserve(e.EmisRecords().size());
  // The pointers are borrowed from e and are used only during the call below.
  for (const auto& r : e.EmisRecords()) recs.push_back(r.get());
  return Concentrations(recs);
}

Result<Prediction> Reader::Concentrations(std::span<const EmisRecord* const> records) const {
  Prediction p;
  for (std::vector<double> sr::Concentrations::*l :
       {&sr::Concentrations::PNH4, &sr::Concentrations::PNO3, &sr::Concentrations::PSO4,
        &sr::Concentrations::SOA, &sr::Concentrations::PrimaryPM25}) {
    (p.c.*l).assign(static_cast<size_t>(nCellsGroundLevel_), 0.0);
  }
  // Gathers the row numbers over all records, so that one error can report them together. A set
  // lists them in increasing order and holds a row only once, however many records need it.
  std::set<int64_t> missing;
  for (const EmisRecord* e : records) TOVRA_RETURN_IF_ERROR(addRecord(*e, p, missing));
  if (!missing.empty()) {
    std::string rows;
    int shown = 0;
    for (int64_t row : missing) {
      // At most ten rows are printed. With 12 missing, the text ends in "and 2 more".
      if (shown++ == 10) {
        rows += " and " + std::to_string(missing.size() - 10) + " more";
        break;
      }
      rows += (rows.empty() ? "" : ", ") + std::to_string(row);
    }
    // The suggested start is the first unbuilt row of the whole file, not of the rows needed here.
    // The partly summed prediction is dropped.
    return base::InvalidArgumentError(
        "sr: the emissions need rows of the SR matrix that were never built (rows " + rows +
        "); run `tovra sr --begin=" + std::to_string(firstUnbuiltRow_) +
        "` with the same layers to finish the matrix");
  }
  return p;
}

Status Reader::addRecord(const EmisRecord& e, Prediction& p, std::set<int64_t>& missing) const {
  bool anyRate = false;
  // The totals count the full emission, including any part that falls outside the grid; inside
  // counts only the shares that reach a cell, so comparing the two shows what was left out.
  for (size_t i = 0; i < std::size(kPairs); ++i) {
    p.total[i] += e.*kPairs[i].rate;
    anyRate = anyRate || e.*kPairs[i].rate != 0;
  }
  // A record with no emissions returns before its geometry is looked at, so it cannot cause an
  // error.
  if (!anyRate) return Status();
  TOVRA_ASSIGN_OR_RETURN(CellShares cs, CellIntersections(*d_, e.Geom));
  // Adds the rows of the cell with source index `index` under the weights.
  auto add = [&](int64_t index, double share, const LayerWeights& w) -> Status {
    // The share is counted once per cell, outside the loop over the layer weights, because a split
    // between two layers must not count it twice.
    for (size_t i = 0; i < std::size(kPairs); ++i) p.inside[i] += e.*kPairs[i].rate * share;
    for (const auto& [pos, g] : w.weights) {
      // A row with weight zero adds nothing, so it does not matter whether it was built. A missing
      // row is noted and skipped instead of returned as an error, so that the remaining ones are
      // found as well.
      if (g != 0 && !built_[static_cast<size_t>(pos)][static_cast<size_t>(index)]) {
        missing.insert(firstRow_[static_cast<size_t>(pos)] + index);
        continue;
      }
      for (const Pair& pr : kPairs) {
        const double rate = e.*pr.rate;
        // Skipping a zero rate saves reading a matrix row that would add nothing.
        if (rate == 0) continue;
        TOVRA_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<double>> row,
                               Source(std::string(pr.matrix), pos, index));
        // An emission of 10 with a share of 0.25 and a layer weight of 0.6 adds 1.5 times the row.
        const double f = rate * share * g;
        std::vector<double>& out = p.c.*pr.out;
        const double* src = row->data();
        for (size_t i = 0; i < out.size(); ++i) out[i] += f * src[i];
      }
    }
    return Status();
  };
  // The cells come from all layers, so one place can appear several times, once per layer. The
  // tests below let through only the cells that the emission is released into.
  for (size_t k = 0; k < cs.cells.size(); ++k) {
    const Cell& c = *cs.cells[k];
    const double share = cs.fractions[k];
    double h = 0;
    if (e.Height != 0) {  // a height that is not a number is not 0
      TOVRA_ASSIGN_OR_RETURN(Cell::PlumeIn in, c.IsPlumeIn(e.Height, e.Diam, e.Temp, e.Velocity));
      if (!in.in) continue;
      h = in.height;
    } else if (c.Layer != 0) {
      continue;
    }
    // The source index of the cell is used for every listed layer, which
    // holds only where the cell's own layer has the ground level's cells.
    if (!groundFootprint_[static_cast<size_t>(c.Layer)]) {
      if (c.Layer > layers_.back()) {
        // A plume above the top listed layer in a coarser cell counts in
        // the top listed layer's cells under it, with the record's share
        // in each of them.
        const geom::Bounds cb = c.GetBounds();
        LayerWeights top;
        // The highest listed layer gets the full weight, named by its position in the matrices and
        // not by its layer number.
        top.weights.push_back({static_cast<int>(layers_.size()) - 1, 1.0});
        bool found = false;
        for (size_t j = 0; j < cs.cells.size(); ++j) {
          const Cell& t = *cs.cells[j];
          if (t.Layer != layers_.back()) continue;
          const geom::Point m = t.Centroid();
          // A fine cell belongs to the coarse cell if its centre lies within the coarse cell's
          // bounds, edges included.
          if (m.X < cb.Min.X || m.X > cb.Max.X || m.Y < cb.Min.Y || m.Y > cb.Max.Y) continue;
          found = true;
          // Uses the share of the fine cell t, not that of the coarse cell, so the emission is
          // spread as the record overlaps the fine cells.
          TOVRA_RETURN_IF_ERROR(add(indices_.at(&t), cs.fractions[j], top));
        }
        // If no listed cell lies under the plume, control falls through to the error below, so the
        // emission is not silently lost.
        if (found) {
          p.aboveTop = AboveTopErr{h};
          continue;
        }
      }
      return base::InvalidArgumentError(
          "sr: the plume of " + RecordName(e) + " ends in cell " + c.String() + " of layer " +
          std::to_string(c.Layer) +
          ", whose cells are not the ground level's; the SR matrix has no rows for it");
    }
    // The position in the cell's own layer is also its position among the ground-level cells,
    // because the footprints were found equal above.
    const int64_t index = indices_.at(&c);
    TOVRA_ASSIGN_OR_RETURN(LayerWeights w, layerFracs(c, h));
    if (w.aboveTop) p.aboveTop = w.aboveTop;
    TOVRA_RETURN_IF_ERROR(add(index, share, w));
  }
  return Status();
}

Result<LayerWeights> Reader::layerFracs(const Cell& c, double h) const {
  LayerWeights w;
  // A cell in a listed layer uses that layer alone, whatever the plume height.
  auto own = layerPos_.find(c.Layer);
  if (own != layerPos_.end()) {
    w.weights.push_back({own->second, 1.0});
    return w;
  }
  // Looks for the two neighbouring listed layers around the cell's layer. With layers 0, 2, 5 and
  // a cell in layer 3, j is 1, a is 2 and b is 5.
  for (size_t j = 0; j + 1 < layers_.size(); ++j) {
    const int a = layers_[j], b = layers_[j + 1];
    if (!(a < c.Layer && c.Layer < b)) continue;
    TOVRA_ASSIGN_OR_RETURN(Profile prof, VerticalProfile(*d_, "WindSpeed", c.Centroid(), *m_));
    const std::vector<double>& H = prof.height;  // middle height of each layer, from the ground
    // With layer middles at 100 m and 300 m and a plume at 150 m, f is 0.25: the lower layer gets
    // 0.25 and the upper one 0.75. Only the heights of the profile are used here, not its wind
    // speeds.
    const double f =
        (h - H[static_cast<size_t>(a)]) / (H[static_cast<size_t>(b)] - H[static_cast<size_t>(a)]);
    // f is the plume's fraction of the way up from the lower listed layer's
    // middle to the upper one's, and it is the weight of the LOWER layer
    // (the upper one gets 1 - f): a plume just above the lower layer's
    // middle counts almost wholly in the upper layer. This is the weighting
    // the matrices are meant to be used with; it is not a linear
    // interpolation and must not be turned into one.
    w.weights.push_back({static_cast<int>(j), f});
    w.weights.push_back({static_cast<int>(j + 1), 1 - f});
    return w;
  }
  // Above the highest listed layer the plume counts fully in that layer, and aboveTop tells the
  // caller that this was done.
  if (c.Layer > layers_.back()) {
    w.weights.push_back({static_cast<int>(layers_.size()) - 1, 1.0});
    w.aboveTop = AboveTopErr{h};
    return w;
  }
  // Reached when the cell lies below the lowest listed layer, for example a cell in layer 0 when
  // the list starts at 2.
  return Error("problem in layerFracs");
}

Result<std::shared_ptr<const std::vector<double>>> Reader::Source(const std::string& pol, int layer,
                                                                  int64_t index) const {
  // The layer argument is a position in layers_, not a layer number. The cache is built on first
  // use, and call_once makes sure that concurrent callers share a single one.
  std::call_once(sourceInit_, [this] {
    // The cache keeps a pointer to this reader for loading rows. CacheSize is read only here, so
    // changing it after the first request has no effect, and a negative size counts as 0.
    sourceCache_ = std::make_unique<Cache>(
        [this](const requestcache::Context&, const sourceRequest& r) { return source(r); },
        Processors(),
        std::vector<requestcache::CacheFunc<sourceRequest, std::vector<double>>>{
            requestcache::Deduplicate<sourceRequest, std::vector<double>>(),
            requestcache::Memory<sourceRequest, std::vector<double>>(
                static_cast<size_t>(std::max(CacheSize, 0)))});
  });
  // The key joins all three parts of the request, as in "pNH4_1_42". None of the accepted
  // pollutant names holds an underscore, so two different valid requests cannot share a key.
  return sourceCache_
      ->NewRequest({}, sourceRequest{pol, layer, index},
                   pol + "_" + std::to_string(layer) + "_" + std::to_string(index))
      .Result();
}

std::vector<int64_t> Reader::CacheRequests() const {
  // Before the first request there is no cache, so the counts are all zero.
  if (!sourceCache_) return {0, 0, 0};
  return sourceCache_->Requests();
}

// Loads one matrix row from the file when the cache does not have it. The upper limits are checked
// first, then the pollutant, then negative positions, so a request wrong in several ways gets the
// first matching message.
Result<std::vector<double>> Reader::source(const sourceRequest& r) const {
  const int nl = static_cast<int>(layers_.size());
  if (r.layer >= nl) {
    return base::InvalidArgumentError("sr: requested layer " + std::to_string(r.layer) +
                                      " >= number of layers (" + std::to_string(nl) + ")");
  }
  if (r.index >= nCellsGroundLevel_) {
    return base::InvalidArgumentError("sr: requested index " + std::to_string(r.index) +
                                      " >= number of grid cells (" +
                                      std::to_string(nCellsGroundLevel_) + ")");
  }
  bool valid = false;
  for (const std::string& v : kValidPollutants) valid = valid || v == r.pol;
  if (!valid) {
    return base::InvalidArgumentError(
        "sr: requested pollutant " + r.pol + " not one of valid pollutants (" +
        base::FormatList(std::span<const std::string>(kValidPollutants)) + ")");
  }
  if (r.layer < 0 || r.index < 0) {
    return base::InvalidArgumentError("sr: requested layer " + std::to_string(r.layer) +
                                      ", index " + std::to_string(r.index) +
                                      ": positions are not negative");
  }
  const int64_t n = nCellsGroundLevel_;
  // Both corners are inclusive, so 0 to n - 1 covers the n receptors of a single source.
  TOVRA_ASSIGN_OR_RETURN(cdf::Strider rd,
                         f_.Reader(r.pol, {r.layer, r.index, 0}, {r.layer, r.index, n - 1}));
  // The file stores floats, so the row is read as floats and widened to double for the sums in
  // addRecord.
  std::vector<float> buf(static_cast<size_t>(n));
  cdf::IoResult got = rd.Read(std::span<float>(buf));
  if (!got.ok()) return got.err.error();
  return std::vector<double>(buf.begin(), buf.end());
}

}  // namespace tovra::sr
