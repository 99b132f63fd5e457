#pragma once
// An R-tree over items keyed by their boxes: quadratic split on insertion,
// deletion that re-attaches underfull nodes whole, box-overlap search and
// nearest-neighbour searches by box distance.
//
// The tree does not own its items: it stores pointers, and an item is
// identified by its pointer. The caller gives each item's box when it
// inserts and deletes it (the box the item has now; a leaf entry keeps its
// own copy). Searches return items depth-first in entry order; that order
// is fixed by the sequence of insertions and deletions, and callers may
// rely on it. Several threads may search one tree at once while nobody
// inserts or deletes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "geom/geom.h"

namespace tovra::rtree {

// Node capacity of every index in the system.
inline constexpr int64_t kMinChildren = 25, kMaxChildren = 50;

// The index's test of an entry box e against a query box q: touching boxes
// overlap. Only four strict comparisons exclude an entry, so a query with a
// not-a-number coordinate excludes nothing on that side.
inline bool EntryOverlaps(const geom::Bounds& e, const geom::Bounds& q) {
  return !(e.Min.X > q.Max.X || q.Min.X > e.Max.X || e.Min.Y > q.Max.Y || q.Min.Y > e.Max.Y);
}

namespace internal {

struct Node;

// A leaf entry holds an item, an inner entry a child node (owned).
struct Entry {
  geom::Bounds bb;
  Node* child = nullptr;
  void* obj = nullptr;
};

struct Node {
  Node* parent = nullptr;
  bool leaf = true;
  int64_t level = 1;  // 1 for a leaf
  std::vector<Entry> entries;
};

// Items whose entry boxes overlap q (EntryOverlaps), depth-first in entry
// order, calling f(item, entry box).
template <class F>
void visitIntersectEntries(const Node* n, const geom::Bounds& q, F& f) {
  if (n->leaf) {
    for (const Entry& e : n->entries) {
      if (EntryOverlaps(e.bb, q)) f(e.obj, e.bb);
    }
  } else {
    for (const Entry& e : n->entries) {
      if (EntryOverlaps(e.bb, q)) visitIntersectEntries(e.child, q, f);
    }
  }
}

// Replaces the item of every leaf entry under n by f(item).
template <class F>
void remapItems(Node* n, F& f) {
  for (Entry& e : n->entries) {
    if (n->leaf) {
      e.obj = f(e.obj);
    } else {
      remapItems(e.child, f);
    }
  }
}

// The tree over untyped item pointers.
class Core {
 public:
  Core(int64_t min_children, int64_t max_children);
  ~Core();
  Core(Core&& o) noexcept;
  Core& operator=(Core&& o) noexcept;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void Insert(void* item, const geom::Bounds& box);
  bool Delete(void* item, const geom::Bounds& box);
  void* NearestNeighbor(const geom::Point& p) const;
  std::vector<void*> NearestNeighbors(int k, const geom::Point& p) const;
  int64_t Size() const { return size_; }
  int64_t Depth() const { return height_; }
  int64_t MinChildren() const { return min_children_; }
  int64_t MaxChildren() const { return max_children_; }
  const Node* Root() const { return root_; }
  Node* MutableRoot() { return root_; }

 private:
  void insert(Entry e, int64_t level);
  Node* chooseNode(Node* n, const Entry& e, int64_t level) const;
  std::pair<Node*, Node*> adjustTree(Node* n, Node* nn);
  std::pair<Node*, Node*> split(Node* n, int64_t min_group_size);
  void condenseTree(Node* n);
  void attach(Node* m);

  int64_t min_children_;
  int64_t max_children_;
  Node* root_;
  int64_t size_ = 0;
  int64_t height_ = 1;
};

}  // namespace internal

// An R-tree of pointers to T (which may be const).
template <class T>
class Rtree {
 public:
  explicit Rtree(int64_t min_children = kMinChildren, int64_t max_children = kMaxChildren)
      : core_(min_children, max_children) {}

  // Indexes the item under box (the item's bounds now).
  void Insert(T* item, const geom::Bounds& box) { core_.Insert(erase(item), box); }

  // Removes one entry holding this very pointer, found through box (the
  // item's bounds now). False when there is none; the tree is then
  // unchanged. Callers that expect the item to be indexed must check.
  [[nodiscard]] bool Delete(T* item, const geom::Bounds& box) {
    return core_.Delete(erase(item), box);
  }

  // Every item whose box overlaps the query box, touching included,
  // depth-first in entry order; an item inserted twice comes twice.
  std::vector<T*> SearchIntersect(const geom::Bounds& query) const {
    std::vector<T*> out;
    VisitIntersect(query, [&out](T* item) { out.push_back(item); });
    return out;
  }

  // Calls f(T*) for each item SearchIntersect would return, in its order.
  template <class F>
  void VisitIntersect(const geom::Bounds& query, F&& f) const {
    auto g = [&f](void* p, const geom::Bounds&) { f(static_cast<T*>(p)); };
    internal::visitIntersectEntries(core_.Root(), query, g);
  }

  // The same, calling f(T*, const geom::Bounds& box) with the box the item
  // was indexed under.
  template <class F>
  void VisitIntersectEntries(const geom::Bounds& query, F&& f) const {
    auto g = [&f](void* p, const geom::Bounds& b) { f(static_cast<T*>(p), b); };
    internal::visitIntersectEntries(core_.Root(), query, g);
  }

  // The item whose box is nearest to p. Ends the run when there is none
  // (an empty tree, or only empty boxes).
  T* NearestNeighbor(const geom::Point& p) const {
    return static_cast<T*>(core_.NearestNeighbor(p));
  }

  // The k items whose boxes are nearest to p, nearest first; places that
  // no item fills are null. Empty for k <= 0.
  std::vector<T*> NearestNeighbors(int k, const geom::Point& p) const {
    std::vector<void*> v = core_.NearestNeighbors(k, p);
    std::vector<T*> out;
    out.reserve(v.size());
    for (void* x : v) out.push_back(static_cast<T*>(x));
    return out;
  }

  // Replaces every item by f(item) (a T* for a T*), for items that have
  // moved in memory: the boxes, the tree's shape and so the order of search
  // results stay as they were.
  template <class F>
  void RemapItems(F&& f) {
    auto g = [&f](void* p) -> void* { return erase(f(static_cast<T*>(p))); };
    internal::remapItems(core_.MutableRoot(), g);
  }

  int64_t Size() const { return core_.Size(); }
  int64_t Depth() const { return core_.Depth(); }
  std::string String() const { return "(*Rtree)"; }

  // The node structure, for tests and diagnostics.
  const internal::Core& core() const { return core_; }

 private:
  static void* erase(T* item) { return const_cast<void*>(static_cast<const void*>(item)); }

  internal::Core core_;
};

}  // namespace tovra::rtree
