#pragma once
// Neighbour links: the weights of a link, one entry of a neighbour list, and
// the neighbour list itself, kept sorted by Before (layer, then centroid x,
// then centroid y) and searched by bisection. The lists do not own the cells
// they refer to.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovra {

struct Cell;

// The weights of the link from a cell A to a neighbour B.
struct NeighborInfo {
  double coverFrac = 0;       // share of A's face (or horizontal area) that B covers, <= 1
  double centerDistance = 0;  // m, between the two cell centres across the face
  double diff = 0;            // m²/s, diffusivity across the face
};

// One entry of a neighbour list: the neighbour (owned by the domain) and the
// weights of the link from the list's owner to it.
struct CellRef {
  Cell* cell = nullptr;
  NeighborInfo info;
};

// The ordering of every cell list: true when c comes before c2, and when
// they are the same cell. Two different cells with the same layer and
// centroid end the run ("problem sorting: ...").
bool Before(const Cell& c, const Cell& c2);

namespace internal {
// The position of c in a sorted list whose i-th cell is cellAt(i): the first
// position whose cell c comes before (its own entry when present).
template <class List, class CellAt>
size_t searchPosition(const List& l, const Cell& c, CellAt cellAt) {
  size_t lo = 0, hi = l.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (Before(c, *cellAt(l[mid]))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}
}  // namespace internal

// A sorted list of neighbour entries (non-owning).
class NeighborList {
 public:
  NeighborList() = default;
  NeighborList(const NeighborList&) = delete;
  NeighborList& operator=(const NeighborList&) = delete;
  NeighborList(NeighborList&& o) noexcept { take(o); }
  NeighborList& operator=(NeighborList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~NeighborList() { release(); }

  // Inserts an entry for c (without weights) at its position and returns it;
  // the reference is valid until the list changes next. c is not null.
  CellRef& add(Cell* c);
  // The entry of c; ends the run when c is not in the list.
  CellRef& ref(const Cell* c);
  // Removes the entry of c; ends the run when c is not in the list.
  void deleteCell(const Cell* c);
  size_t len() const { return size(); }
  size_t size() const { return onHeap() ? room_.heap.size : room_.one.cell != nullptr; }
  bool empty() const { return size() == 0; }
  std::vector<Cell*> array() const;
  std::string String() const;

  const CellRef& operator[](size_t i) const { return data()[i]; }
  CellRef& operator[](size_t i) { return data()[i]; }
  const CellRef* begin() const { return data(); }
  const CellRef* end() const { return data() + size(); }
  CellRef* begin() { return data(); }
  CellRef* end() { return data() + size(); }
  void clear() { release(); }

 private:
  // Most lists hold one entry: it lives inside the list itself (the list is
  // one entry long, 32 bytes), so a cell pass reads it without another
  // memory access; the list is empty when its cell is null. Longer lists
  // live on the heap, all entries together, and the room of the one entry
  // holds their address, tagged in its lowest bit (a cell's address, as
  // any entry's, is even), their number and the capacity.
  struct Heap {
    char* tagged;  // the entries' address plus one
    uint32_t size;
    uint32_t cap;
  };
  union Room {
    CellRef one;
    Heap heap;
    Room() : one() {}
  };
  bool onHeap() const {
    uintptr_t w;
    std::memcpy(&w, &room_, sizeof w);
    return (w & 1) != 0;
  }
  CellRef* heapData() const { return reinterpret_cast<CellRef*>(room_.heap.tagged - 1); }
  CellRef* data() { return onHeap() ? heapData() : &room_.one; }
  const CellRef* data() const { return onHeap() ? heapData() : &room_.one; }
  // Makes the list hold n entries (its storage holds them already).
  void setSize(size_t n);
  void release() {
    if (onHeap()) delete[] heapData();
    room_.one = CellRef();
  }
  void take(NeighborList& o) {
    room_ = o.room_;
    o.room_.one = CellRef();
  }

  Room room_;
};

}  // namespace tovra
