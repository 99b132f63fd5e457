#include "core/run/celllist.h"

// The ordering of cells and both sorted cell lists (this header's and
// core/run/neighborlist.h's) in one unit, so that the searches inline the
// ordering.

#include <algorithm>
#include <cmath>

#include "base/fatal.h"
#include "core/run/cell.h"
#include "core/run/neighborlist.h"

namespace tovra {

namespace {

// Different numbers, or either not a number.
bool Differ(double a, double b) { return a != b || std::isnan(a) || std::isnan(b); }

}  // namespace

bool Before(const Cell& c, const Cell& c2) {
  if (&c == &c2) return true;
  if (c.Layer != c2.Layer) return c.Layer < c2.Layer;
  const geom::Point a = c.Centroid(), b = c2.Centroid();
  if (Differ(a.X, b.X)) return a.X < b.X;
  if (Differ(a.Y, b.Y)) return a.Y < b.Y;
  base::Fatal("problem sorting: i: " + c.String() + ", j: " + c2.String());
}

// ---- NeighborList ----

CellRef& NeighborList::add(Cell* c) {
  const size_t i = internal::searchPosition(*this, *c, [](const CellRef& r) { return r.cell; });
  const size_t n = size();
  const size_t cap = onHeap() ? room_.heap.cap : 1;
  if (n == cap) {
    const uint32_t grownCap = cap < 4 ? 4 : 2 * static_cast<uint32_t>(cap);
    CellRef* grown = new CellRef[grownCap];
    std::copy(begin(), end(), grown);
    if (onHeap()) delete[] heapData();
    room_.heap = Heap{reinterpret_cast<char*>(grown) + 1, static_cast<uint32_t>(n), grownCap};
  }
  CellRef* d = data();
  std::copy_backward(d + i, d + n, d + n + 1);
  d[i] = CellRef{c, {}};
  setSize(n + 1);
  return d[i];
}

CellRef& NeighborList::ref(const Cell* c) {
  const size_t i = internal::searchPosition(*this, *c, [](const CellRef& r) { return r.cell; });
  if (i >= size() || data()[i].cell != c) base::Fatal("tried to retrieve cell that is not in list");
  return data()[i];
}

void NeighborList::deleteCell(const Cell* c) {
  const size_t i = internal::searchPosition(*this, *c, [](const CellRef& r) { return r.cell; });
  const size_t n = size();
  if (i >= n || data()[i].cell != c) base::Fatal("tried to delete cell that is not in list");
  CellRef* d = data();
  std::copy(d + i + 1, d + n, d + i);
  setSize(n - 1);
}

void NeighborList::setSize(size_t n) {
  if (onHeap()) {
    room_.heap.size = static_cast<uint32_t>(n);
  } else if (n == 0) {
    room_.one = CellRef();
  }
}

std::vector<Cell*> NeighborList::array() const {
  std::vector<Cell*> out;
  out.reserve(size());
  for (const CellRef& r : *this) out.push_back(r.cell);
  return out;
}

std::string NeighborList::String() const {
  std::string s;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) s += '\n';
    s += data()[i].cell->String();
  }
  return s;
}

// ---- CellList ----

namespace {
const Cell* ListedCell(const Cell* p) { return p; }
bool Sorts(const Cell* a, const Cell* b) { return a != b && Before(*a, *b); }
}  // namespace

void CellList::add(Cell* c) {
  if (batch_) {
    pendingAdd_.insert(c);
    return;
  }
  size_t i = internal::searchPosition(v_, *c, ListedCell);
  v_.insert(v_.begin() + static_cast<std::ptrdiff_t>(i), c);
}

size_t CellList::ref(const Cell* c) const {
  size_t i = internal::searchPosition(v_, *c, ListedCell);
  if (i >= v_.size() || v_[i] != c) base::Fatal("tried to retrieve cell that is not in list");
  return i;
}

void CellList::deleteCell(const Cell* c) {
  if (batch_) {
    // A cell added in this batch goes at once. For the others, membership is
    // checked when the batch ends: the cells listed before the batch may be
    // gone by now, so the list cannot be searched.
    if (pendingAdd_.erase(const_cast<Cell*>(c)) != 0) return;
    if (!pendingDelete_.insert(c).second) base::Fatal("tried to delete cell that is not in list");
    return;
  }
  size_t i = internal::searchPosition(v_, *c, ListedCell);
  if (i >= v_.size() || v_[i] != c) base::Fatal("tried to delete cell that is not in list");
  v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(i));
}

void CellList::endBatch() {
  batch_ = false;
  if (!pendingDelete_.empty()) deleteAll(pendingDelete_);
  pendingDelete_.clear();
  std::vector<Cell*> adds(pendingAdd_.begin(), pendingAdd_.end());
  pendingAdd_.clear();
  if (!adds.empty()) addAll(std::move(adds));
}

void CellList::addAll(std::vector<Cell*> cs) {
  // Sorted on copies of the keys that Before compares, so that the sort
  // does not read each cell's record again at every comparison; the order is
  // Before's.
  struct Keyed {
    int layer;
    geom::Point at;
    Cell* c;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(cs.size());
  for (Cell* c : cs) keyed.push_back({c->Layer, c->Centroid(), c});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.c == b.c) return false;
    if (a.layer != b.layer) return a.layer < b.layer;
    if (Differ(a.at.X, b.at.X)) return a.at.X < b.at.X;
    if (Differ(a.at.Y, b.at.Y)) return a.at.Y < b.at.Y;
    return Before(*a.c, *b.c);  // ends the run
  });
  for (size_t i = 0; i < cs.size(); ++i) cs[i] = keyed[i].c;
  const size_t mid = v_.size();
  v_.insert(v_.end(), cs.begin(), cs.end());
  std::inplace_merge(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(mid), v_.end(), Sorts);
}

void CellList::deleteAll(const std::unordered_set<const Cell*>& cs) {
  size_t w = 0, gone = 0;
  for (size_t r = 0; r < v_.size(); ++r) {
    if (cs.count(v_[r]) != 0) {
      ++gone;
    } else {
      v_[w++] = v_[r];
    }
  }
  v_.resize(w);
  if (gone != cs.size()) base::Fatal("tried to delete cell that is not in list");
}

std::string CellList::String() const {
  std::string s;
  for (size_t i = 0; i < v_.size(); ++i) {
    if (i > 0) s += '\n';
    s += v_[i]->String();
  }
  return s;
}

}  // namespace tovra
