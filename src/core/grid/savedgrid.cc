#include "core/grid/savedgrid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <shared_mutex>
#include <sstream>

#include "base/fatal.h"
#include "base/pool.h"
#include "core/grid/codec.h"
#include "core/grid/population.h"
#include "core/grid/vargrid.h"
#include "core/run/cellfields.h"
#include "core/run/cellstore.h"

namespace tovra {

namespace {

// The smallest number of bytes a saved cell can take, for the count check.
constexpr uint64_t kMinCellBytes = 64;

std::vector<const CellField*> savedFields() {
  std::vector<const CellField*> out;
  for (const CellField& f : CellFields()) {
    if (f.saved) out.push_back(&f);
  }
  return out;
}

void writeField(ByteWriter& w, const Cell& c, const CellField& f) {
  std::visit(
      [&](auto mp) {
        using M = decltype(mp);
        if constexpr (std::is_same_v<M, std::monostate>) {
          base::Fatal("tovra: saved field " + std::string(f.name) + " has no member");
        } else if constexpr (std::is_same_v<M, double Cell::*>) {
          w.f64(c.*mp);
        } else if constexpr (std::is_same_v<M, int Cell::*>) {
          w.i64(c.*mp);
        } else if constexpr (std::is_same_v<M, bool Cell::*>) {
          w.u8(c.*mp ? 1 : 0);
        } else if constexpr (std::is_same_v<M, std::vector<double> Cell::*>) {
          w.f64s(c.*mp);
        } else if constexpr (std::is_same_v<M, SpeciesList Cell::*>) {
          const SpeciesList& l = c.*mp;
          w.u64(l.size());
          for (double v : l) w.f64(v);
        } else if constexpr (std::is_same_v<M, geom::Polygon Cell::*>) {
          w.geometry(geom::Geom(c.*mp));
        } else {
          const std::vector<std::pair<int, int>>& idx = c.*mp;
          w.u64(idx.size());
          for (const auto& [x, y] : idx) {
            w.i64(x);
            w.i64(y);
          }
        }
      },
      f.member);
}

// Reads a list of values into l: in place when l has that length (Ci and Cf
// of a cell in a store: the rows of its slot), else into storage of its
// own; a list of zeros shares the row of zeros.
void readValues(ByteReader& r, SpeciesList& l) {
  const uint64_t n = r.length(8);
  if (n == l.size() && !l.sharesZeros()) {
    double* p = l.data();
    for (uint64_t i = 0; i < n; ++i) p[i] = r.f64();
    return;
  }
  SpeciesList own;
  own.assign(n, 0.0);
  bool zero = true;
  for (uint64_t i = 0; i < n; ++i) {
    const double v = r.f64();
    own[i] = v;
    zero = zero && std::bit_cast<uint64_t>(v) == 0;
  }
  if (zero) own.assignZeros(n);
  l = std::move(own);
}

void readField(ByteReader& r, Cell& c, const CellField& f) {
  std::visit(
      [&](auto mp) {
        using M = decltype(mp);
        if constexpr (std::is_same_v<M, std::monostate>) {
          base::Fatal("tovra: saved field " + std::string(f.name) + " has no member");
        } else if constexpr (std::is_same_v<M, double Cell::*>) {
          c.*mp = r.f64();
        } else if constexpr (std::is_same_v<M, int Cell::*>) {
          const int64_t v = r.i64();
          if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
            r.fail("field " + std::string(f.name) + " holds " + std::to_string(v) +
                   ", out of range");
          }
          c.*mp = static_cast<int>(v);
        } else if constexpr (std::is_same_v<M, bool Cell::*>) {
          const uint8_t v = r.u8();
          if (v > 1)
            r.fail("field " + std::string(f.name) + " holds " + std::to_string(v) +
                   ", not a boolean");
          c.*mp = v == 1;
        } else if constexpr (std::is_same_v<M, std::vector<double> Cell::*>) {
          c.*mp = r.f64s();
        } else if constexpr (std::is_same_v<M, SpeciesList Cell::*>) {
          readValues(r, c.*mp);
        } else if constexpr (std::is_same_v<M, geom::Polygon Cell::*>) {
          geom::Geom g = r.geometry();
          if (auto* p = std::get_if<geom::Polygon>(&g)) {
            c.*mp = std::move(*p);
          } else {
            r.fail("field " + std::string(f.name) + " holds a geometry that is not a polygon");
          }
        } else {
          const uint64_t n = r.length(16);
          std::vector<std::pair<int, int>>& idx = c.*mp;
          idx.resize(n);
          for (uint64_t i = 0; i < n; ++i) {
            const int64_t x = r.i64(), y = r.i64();
            if (x < 0 || y < 0 || x > std::numeric_limits<int>::max() ||
                y > std::numeric_limits<int>::max()) {
              r.fail("field " + std::string(f.name) + " holds a position out of range");
            }
            idx[i] = {static_cast<int>(x), static_cast<int>(y)};
          }
        }
      },
      f.member);
}

bool isWebMapField(const CellField& f) {
  const auto* p = std::get_if<geom::Polygon Cell::*>(&f.member);
  return p != nullptr && *p == &Cell::WebMapGeom;
}

bool sameBits(const geom::Polygon& a, const geom::Polygon& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    if (!a[i].empty() &&
        std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(geom::Point)) != 0) {
      return false;
    }
  }
  return true;
}

// Drops the Web Mercator polygon of every cell whose polygon the transform
// gives back bit for bit (so that the grid saves back to the same bytes);
// other cells keep theirs.
void deriveWebMaps(const std::vector<Cell*>& cells, const geom::Transformer& webMap) {
  // A worker per processor, and none idle on a small grid.
  const size_t n =
      std::min(static_cast<size_t>(std::max(1, Processors())), cells.size() / 1024 + 1);
  base::WorkerPool pool(static_cast<int>(n));
  pool.Run([&](int k) {
    for (size_t i = static_cast<size_t>(k); i < cells.size(); i += n) {
      Cell& c = *cells[i];
      auto p = WebMapPolygonOf(c, webMap);
      if (p.ok() && sameBits(*p, c.WebMapGeom)) c.DeriveWebMap();
    }
  });
}

bool finitePolygon(const geom::Polygon& p) {
  if (p.empty()) return false;
  for (const geom::Path& r : p) {
    if (r.size() < 3) return false;
    for (const geom::Point& pt : r) {
      if (!std::isfinite(pt.X) || !std::isfinite(pt.Y)) return false;
    }
  }
  return true;
}

}  // namespace

Status writeSavedGrid(std::ostream& w, const std::vector<Cell*>& cells,
                      const geom::Transformer& webMap) {
  ByteWriter bw(w);
  bw.text(kSavedGridVersion);
  const std::vector<const CellField*> fields = savedFields();
  bw.u64(fields.size());
  for (const CellField* f : fields) {
    bw.text(f->name);
    bw.u8(static_cast<uint8_t>(f->kind));
  }
  bw.u64(cells.size());
  for (const Cell* c : cells) {
    for (const CellField* f : fields) {
      if (c->WebMapDerived() && isWebMapField(*f)) {
        TOVRA_ASSIGN_OR_RETURN(geom::Polygon p, WebMapPolygonOf(*c, webMap));
        bw.geometry(geom::Geom(std::move(p)));
      } else {
        writeField(bw, *c, *f);
      }
    }
  }
  w.flush();
  return bw.status();
}

namespace {

// Reads the saved grid's header and its cells, each into the empty cell
// that newCell() gives.
template <class NewCell>
Status readSavedCells(std::istream& in, const NewCell& newCell) {
  // The size bounds every length read; a stream that cannot seek is read
  // into memory first.
  int64_t size = streamRemaining(in);
  std::istringstream buffered;
  std::istream* is = &in;
  if (size < 0) {
    std::ostringstream all;
    all << in.rdbuf();
    buffered.str(all.str());
    is = &buffered;
    size = static_cast<int64_t>(buffered.str().size());
  }
  ByteReader r(*is, size);
  const std::string version = r.text();
  TOVRA_RETURN_IF_ERROR(r.status());
  if (version != kSavedGridVersion) {
    return base::UnimplementedError("Tovra variable grid data version " + shownText(version) +
                                    " is not compatible with the required version " +
                                    std::string(kSavedGridVersion));
  }
  const std::vector<const CellField*> fields = savedFields();
  const uint64_t nfields = r.length(2);
  if (r.ok() && nfields != fields.size()) {
    r.fail("the file holds " + std::to_string(nfields) + " cell fields; this program saves " +
           std::to_string(fields.size()));
  }
  for (size_t i = 0; r.ok() && i < fields.size(); ++i) {
    const std::string name = r.text();
    const uint8_t kind = r.u8();
    if (r.ok() && (name != fields[i]->name || kind != static_cast<uint8_t>(fields[i]->kind))) {
      r.fail("cell field " + std::to_string(i) + " is " + shownText(name) +
             "; this program saves " + std::string(fields[i]->name) + " there");
    }
  }
  const uint64_t n = r.length(kMinCellBytes);
  TOVRA_RETURN_IF_ERROR(r.status());
  for (uint64_t i = 0; i < n; ++i) {
    Cell& c = newCell();
    for (const CellField* f : fields) readField(r, c, *f);
    if (!r.ok()) return r.status().error().Wrap("cell " + std::to_string(i));
  }
  return Status();
}

}  // namespace

Result<std::vector<std::unique_ptr<Cell>>> readSavedGrid(std::istream& in) {
  std::vector<std::unique_ptr<Cell>> cells;
  Status s = readSavedCells(in, [&cells]() -> Cell& {
    cells.push_back(std::make_unique<Cell>());
    return *cells.back();
  });
  if (!s.ok()) return s.error();
  return cells;
}

namespace {

// Refuses cells that do not fit the configuration or the mechanism, or that
// are out of grid order (as corrupt data); caches each cell's centroid.
template <class Cells>
Status checkCells(const Cells& cells, const PopIndices& popIndices, const MortIndices& mortIndices,
                  const Mechanism& m) {
  const size_t ns = static_cast<size_t>(m.Len());
  // Refuse what would read out of range or break the sorted list, before
  // anything changes.
  const Cell* prev = nullptr;
  geom::Point prevC;
  for (size_t i = 0; i < cells.size(); ++i) {
    Cell& c = *cells[i];
    auto bad = [&](const std::string& what) {
      return base::CorruptError("cell " + std::to_string(i) + " " + what);
    };
    if (c.PopData.size() != popIndices.size()) {
      return bad("has " + std::to_string(c.PopData.size()) +
                 " population values but VarGrid.CensusPopColumns lists " +
                 std::to_string(popIndices.size()) +
                 " columns; load the grid with the columns it was built with");
    }
    if (c.MortData.size() != mortIndices.size()) {
      return bad("has " + std::to_string(c.MortData.size()) +
                 " mortality rates but VarGrid.MortalityRateColumns lists " +
                 std::to_string(mortIndices.size()) +
                 " columns; load the grid with the columns it was built with");
    }
    if (c.Ci.size() != ns || c.Cf.size() != ns ||
        (!c.EmisFlux.empty() && c.EmisFlux.size() != ns)) {
      return bad("holds concentrations or fluxes for other than the mechanism's " +
                 std::to_string(ns) + " species");
    }
    if (c.CBaseline.size() != static_cast<size_t>(kNumBaselinePollutants)) {
      return bad("holds " + std::to_string(c.CBaseline.size()) +
                 " baseline concentrations instead of " + std::to_string(kNumBaselinePollutants));
    }
    if (c.Layer < 0) return bad("has the negative layer " + std::to_string(c.Layer));
    // Every layer of a grid holds cells, so no layer number reaches the
    // cell count; a larger one would size the per-layer tables of the run.
    if (static_cast<size_t>(c.Layer) >= cells.size()) {
      return bad("has the layer " + std::to_string(c.Layer) + " but the file holds only " +
                 std::to_string(cells.size()) + " cells");
    }
    if (!finitePolygon(c.Polygonal)) return bad("has no valid polygon");
    c.CacheCentroid();
    const geom::Point ct = c.Centroid();
    if (!std::isfinite(ct.X) || !std::isfinite(ct.Y)) return bad("has no valid polygon");
    if (prev != nullptr) {
      const bool after =
          prev->Layer < c.Layer ||
          (prev->Layer == c.Layer && (prevC.X < ct.X || (prevC.X == ct.X && prevC.Y < ct.Y)));
      if (!after) return bad("is not in grid order after the cell before it");
    }
    prev = &c;
    prevC = ct;
  }
  return Status();
}

// Fills d from cells that passed checkCells.
Status insertCells(Tovra& d, std::vector<std::unique_ptr<Cell>> cells, const Emissions* emis,
                   const PopIndices& popIndices, const MortIndices& mortIndices,
                   const Mechanism& m) {
  d.index.reset();
  d.init();
  d.popIndices = popIndices;
  d.mortIndices = mortIndices;
  // The cells keep their own Web Mercator polygons.
  d.webMap = nullptr;
  d.beginBoundaryBatch();
  for (std::unique_ptr<Cell>& c : cells) d.InsertCell(std::move(c), m);
  d.endBoundaryBatch();
  Status s;
  if (emis != nullptr) s = allocateEmissions(d, *emis, m, false);
  d.arrangeCells();
  return s;
}

// Fills d from the cells of store that passed checkCells, in list order.
Status insertStoredCells(Tovra& d, CellStore store, const std::vector<Cell*>& cells,
                         const Emissions* emis, const PopIndices& popIndices,
                         const MortIndices& mortIndices, const Mechanism& m) {
  d.index.reset();
  d.init();
  d.adoptStore(std::move(store));
  d.popIndices = popIndices;
  d.mortIndices = mortIndices;
  d.InsertStoredCells(cells, m.Len());
  Status s;
  if (emis != nullptr) s = allocateEmissions(d, *emis, m, false);
  d.arrangeCells();
  return s;
}

}  // namespace

Status initFromCells(Tovra& d, std::vector<std::unique_ptr<Cell>> cells, const Emissions* emis,
                     const VarGridConfig& config, const Mechanism& m) {
  const PopIndices popIndices = popIndicesOf(config);
  const MortIndices mortIndices = mortIndicesOf(config);
  TOVRA_RETURN_IF_ERROR(checkCells(cells, popIndices, mortIndices, m));
  return insertCells(d, std::move(cells), emis, popIndices, mortIndices, m);
}

DomainManipulator Save(std::ostream& w) {
  return [&w](Tovra& d) -> Status {
    if (d.cells.len() == 0) return Error("tovra.Tovra.Save: no grid cells to save");
    // No pass runs while the cells are read.
    std::shared_lock pass(d.passMutex);
    Status s = writeSavedGrid(w, d.Cells(), d.webMap);
    if (!s.ok()) return s.error().Wrap("tovra.Tovra.Save");
    return Status();
  };
}

DomainManipulator Load(std::istream& r, const VarGridConfig& config, const Emissions* emis,
                       const Mechanism& m) {
  return [&r, &config, emis, &m](Tovra& d) -> Status {
    // The cells are read into records of a store of their own, which
    // becomes the domain's once every cell has passed the checks: the
    // records are made once, and the domain is left as it was on an error.
    CellStore store;
    std::vector<Cell*> cells;
    Status read = readSavedCells(r, [&]() -> Cell& {
      cells.push_back(store.Make(m.Len()));
      return *cells.back();
    });
    if (!read.ok()) {
      // The version error stands as it is: it tells the user what to do.
      if (read.error().code() == ErrorCode::kUnimplemented) return read.error();
      return read.error().Wrap("tovra.Tovra.Load");
    }
    const PopIndices popIndices = popIndicesOf(config);
    const MortIndices mortIndices = mortIndicesOf(config);
    Status s = checkCells(cells, popIndices, mortIndices, m);
    if (!s.ok()) return s.error().Wrap("tovra.Tovra.Load");
    // Without a usable projection every cell keeps its polygon.
    geom::Transformer webMap;
    if (auto wm = webMapTrans(config); wm.ok()) {
      webMap = wm->trans;
      deriveWebMaps(cells, webMap);
    }
    s = insertStoredCells(d, std::move(store), cells, emis, popIndices, mortIndices, m);
    d.webMap = webMap;
    return s;
  };
}

}  // namespace tovra
