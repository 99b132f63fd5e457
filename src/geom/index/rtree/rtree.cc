#include "geom/index/rtree/rtree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/fatal.h"

namespace tovra::rtree::internal {

namespace {

using geom::Bounds;
using geom::Point;

constexpr double kMaxFloat = std::numeric_limits<double>::max();

// The tree's box arithmetic: area without absolute value, and extension by
// strict comparisons only (a not-a-number coordinate never replaces one,
// and an empty box leaves the box unchanged).
double area(const Bounds& b) { return (b.Max.X - b.Min.X) * (b.Max.Y - b.Min.Y); }

void extend(Bounds& b, const Bounds& c) {
  if (b.Min.X > c.Min.X) b.Min.X = c.Min.X;
  if (c.Max.X > b.Max.X) b.Max.X = c.Max.X;
  if (b.Min.Y > c.Min.Y) b.Min.Y = c.Min.Y;
  if (c.Max.Y > b.Max.Y) b.Max.Y = c.Max.Y;
}

Bounds boundingBox(const Bounds& r1, const Bounds& r2) {
  Bounds b = r1;
  extend(b, r2);
  return b;
}

// Whether two boxes hold the same bits (a not-a-number coordinate matches
// itself, -0 does not match 0).
bool sameBits(const Bounds& a, const Bounds& b) {
  auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
  return bits(a.Min.X) == bits(b.Min.X) && bits(a.Min.Y) == bits(b.Min.Y) &&
         bits(a.Max.X) == bits(b.Max.X) && bits(a.Max.Y) == bits(b.Max.Y);
}

Bounds computeBoundingBox(const Node* n) {
  Bounds b = n->entries[0].bb;
  for (size_t i = 1; i < n->entries.size(); ++i) extend(b, n->entries[i].bb);
  return b;
}

// n's entry in its parent.
Entry& getEntry(Node* n) {
  for (Entry& e : n->parent->entries)
    if (e.child == n) return e;
  base::Fatal("rtree: node is not listed in its parent");
}

void deleteNode(Node* n) {
  if (!n->leaf)
    for (Entry& e : n->entries) deleteNode(e.child);
  delete n;
}

Node* newRoot(int64_t max_children) {
  Node* n = new Node;
  n->entries.reserve(static_cast<size_t>(max_children) + 1);
  return n;
}

void setParent(const Entry& e, Node* parent) {
  if (e.child != nullptr) e.child->parent = parent;
}

// Seeds of the quadratic split: the first pair with the greatest dead
// space, or the first two entries when no pair exceeds -1.
std::pair<size_t, size_t> pickSeeds(const Node* n) {
  double best = -1;
  std::pair<size_t, size_t> seeds{0, 1};
  const std::vector<Entry>& es = n->entries;
  for (size_t i = 0; i < es.size(); ++i) {
    double ai = area(es[i].bb);
    for (size_t j = i + 1; j < es.size(); ++j) {
      double d = area(boundingBox(es[i].bb, es[j].bb)) - ai - area(es[j].bb);
      if (d > best) {
        best = d;
        seeds = {i, j};
      }
    }
  }
  return seeds;
}

size_t pickNext(const Node* left, const Node* right, const std::vector<Entry>& entries) {
  Bounds lb = computeBoundingBox(left), rb = computeBoundingBox(right);
  double la = area(lb), ra = area(rb);
  double best = -1;
  size_t next = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    double d = std::fabs((area(boundingBox(lb, entries[i].bb)) - la) -
                         (area(boundingBox(rb, entries[i].bb)) - ra));
    if (d > best) {
      best = d;
      next = i;
    }
  }
  return next;
}

void assignTo(const Entry& e, Node* group) {
  group->entries.push_back(e);
  setParent(e, group);
}

void assignGroup(const Entry& e, Node* left, Node* right) {
  Bounds lb = computeBoundingBox(left), rb = computeBoundingBox(right);
  double la = area(lb), ra = area(rb);
  double diff = (area(boundingBox(lb, e.bb)) - la) - (area(boundingBox(rb, e.bb)) - ra);
  if (diff < 0) return assignTo(e, left);
  if (diff > 0) return assignTo(e, right);
  double a = la - ra;
  if (a < 0) return assignTo(e, left);
  if (a > 0) return assignTo(e, right);
  if (left->entries.size() > right->entries.size()) return assignTo(e, right);
  assignTo(e, left);
}

bool holds(const Node* leaf, const void* item) {
  for (const Entry& e : leaf->entries)
    if (e.obj == item) return true;
  return false;
}

// The first leaf, depth-first in entry order, that holds the item and is
// reached through entries whose boxes contain b.
Node* findLeaf(Node* n, const void* item, const Bounds& b) {
  if (n->leaf) return n;
  for (Entry& e : n->entries) {
    if (e.bb.Min.X > b.Min.X || b.Max.X > e.bb.Max.X || e.bb.Min.Y > b.Min.Y ||
        b.Max.Y > e.bb.Max.Y)
      continue;
    Node* found = findLeaf(e.child, item, b);
    if (found != nullptr && holds(found, item)) return found;
  }
  return nullptr;
}

// ---- nearest neighbours ----

double minDist(const Point& p, const Bounds& r) {
  double dx = 0, dy = 0;
  if (r.Min.X > p.X) {
    dx = r.Min.X - p.X;
  } else if (p.X > r.Max.X) {
    dx = p.X - r.Max.X;
  }
  if (r.Min.Y > p.Y) {
    dy = r.Min.Y - p.Y;
  } else if (p.Y > r.Max.Y) {
    dy = p.Y - r.Max.Y;
  }
  return dx * dx + dy * dy;
}

double minMaxDist(const Point& p, const Bounds& r) {
  double midX = (r.Min.X + r.Max.X) * 0.5, midY = (r.Min.Y + r.Max.Y) * 0.5;
  double rmX = p.X <= midX ? r.Min.X : r.Max.X;
  double rMX = p.X >= midX ? r.Min.X : r.Max.X;
  double rmY = p.Y <= midY ? r.Min.Y : r.Max.Y;
  double rMY = p.Y >= midY ? r.Min.Y : r.Max.Y;
  double s = (p.X - rMX) * (p.X - rMX) + (p.Y - rMY) * (p.Y - rMY);
  double best = kMaxFloat;
  double dx = s - (p.X - rMX) * (p.X - rMX) + (p.X - rmX) * (p.X - rmX);
  if (dx < best) best = dx;
  double dy = s - (p.Y - rMY) * (p.Y - rMY) + (p.Y - rmY) * (p.Y - rmY);
  if (dy < best) best = dy;
  return best;
}

struct Ranked {
  const Entry* e;
  double dist;
};

// The entries of an inner node by ascending box distance (ties and
// not-a-number distances, which sort last, keep entry order), without the
// entries farther than the least min-max distance among them.
std::vector<Ranked> sortAndPrune(const Point& p, const Node* n) {
  std::vector<Ranked> r;
  r.reserve(n->entries.size());
  for (const Entry& e : n->entries) r.push_back({&e, minDist(p, e.bb)});
  std::stable_sort(r.begin(), r.end(), [](const Ranked& a, const Ranked& b) {
    return a.dist < b.dist || (!std::isnan(a.dist) && std::isnan(b.dist));
  });
  double m = kMaxFloat;
  for (const Ranked& x : r) {
    double d = minMaxDist(p, x.e->bb);
    if (d < m) m = d;
  }
  std::vector<Ranked> kept;
  kept.reserve(r.size());
  for (const Ranked& x : r)
    if (x.dist <= m) kept.push_back(x);
  return kept;
}

std::pair<void*, double> nearestNeighbor(const Point& p, const Node* n, double d, void* nearest) {
  if (n->leaf) {
    for (const Entry& e : n->entries) {
      double dist = std::sqrt(minDist(p, e.bb));
      if (dist < d) {
        d = dist;
        nearest = e.obj;
      }
    }
    return {nearest, d};
  }
  for (const Ranked& x : sortAndPrune(p, n)) {
    auto [o, od] = nearestNeighbor(p, x.e->child, d, nearest);
    if (od < d) {
      nearest = o;
      d = od;
    }
  }
  return {nearest, d};
}

void insertNearest(std::vector<double>& dists, std::vector<void*>& nearest, double dist,
                   void* obj) {
  size_t k = dists.size();
  size_t i = 0;
  while (i < k && dist >= dists[i]) ++i;
  if (i == k) return;
  for (size_t j = k - 1; j > i; --j) {
    dists[j] = dists[j - 1];
    nearest[j] = nearest[j - 1];
  }
  dists[i] = dist;
  nearest[i] = obj;
}

void nearestNeighbors(const Point& p, const Node* n, std::vector<double>& dists,
                      std::vector<void*>& nearest) {
  if (n->leaf) {
    for (const Entry& e : n->entries)
      insertNearest(dists, nearest, std::sqrt(minDist(p, e.bb)), e.obj);
    return;
  }
  for (const Ranked& x : sortAndPrune(p, n)) nearestNeighbors(p, x.e->child, dists, nearest);
}

}  // namespace

Core::Core(int64_t min_children, int64_t max_children)
    : min_children_(min_children), max_children_(max_children) {
  if (max_children < 1) base::Fatal("rtree: a node must hold at least one entry");
  root_ = newRoot(max_children_);
}

Core::~Core() {
  if (root_ != nullptr) deleteNode(root_);
}

Core::Core(Core&& o) noexcept
    : min_children_(o.min_children_),
      max_children_(o.max_children_),
      root_(std::exchange(o.root_, nullptr)),
      size_(o.size_),
      height_(o.height_) {}

Core& Core::operator=(Core&& o) noexcept {
  if (this != &o) {
    if (root_ != nullptr) deleteNode(root_);
    min_children_ = o.min_children_;
    max_children_ = o.max_children_;
    root_ = std::exchange(o.root_, nullptr);
    size_ = o.size_;
    height_ = o.height_;
  }
  return *this;
}

void Core::Insert(void* item, const geom::Bounds& box) {
  insert(Entry{box, nullptr, item}, 1);
  ++size_;
}

void Core::insert(Entry e, int64_t level) {
  Node* n = chooseNode(root_, e, level);
  n->entries.push_back(e);
  setParent(e, n);
  Node* left = n;
  Node* right = nullptr;
  if (static_cast<int64_t>(n->entries.size()) > max_children_)
    std::tie(left, right) = split(n, min_children_);
  auto [r, rr] = adjustTree(left, right);
  if (rr != nullptr) {
    ++height_;
    Node* root = new Node;
    root->leaf = false;
    root->level = height_;
    root->entries.reserve(static_cast<size_t>(max_children_) + 1);
    root->entries.push_back(Entry{computeBoundingBox(r), r, nullptr});
    root->entries.push_back(Entry{computeBoundingBox(rr), rr, nullptr});
    r->parent = root;
    rr->parent = root;
    root_ = root;
  }
}

Node* Core::chooseNode(Node* n, const Entry& e, int64_t level) const {
  while (!n->leaf && n->level != level) {
    double diff = kMaxFloat;
    Entry* chosen = nullptr;
    double chosenArea = 0;
    for (Entry& en : n->entries) {
      double a = area(en.bb);
      double d = area(boundingBox(en.bb, e.bb)) - a;
      if (d < diff || (chosen != nullptr && d == diff && a < chosenArea)) {
        chosen = &en;
        chosenArea = a;
        diff = d;
      }
    }
    // Boxes with infinite or undefined coordinates can leave every
    // enlargement at or above the largest float: take the first entry.
    if (chosen == nullptr) {
      if (n->entries.empty()) base::Fatal("rtree: inner node without entries");
      chosen = &n->entries[0];
    }
    n = chosen->child;
  }
  return n;
}

std::pair<Node*, Node*> Core::adjustTree(Node* n, Node* nn) {
  while (n != root_) {
    Node* parent = n->parent;
    Entry& en = getEntry(n);
    const Bounds b = computeBoundingBox(n);
    const bool same = sameBits(en.bb, b);
    en.bb = b;
    if (nn == nullptr) {
      // A box that stays the same bit for bit leaves every box above it as
      // it is.
      if (same) return {root_, nullptr};
      n = parent;
      continue;
    }
    parent->entries.push_back(Entry{computeBoundingBox(nn), nn, nullptr});
    if (static_cast<int64_t>(parent->entries.size()) > max_children_) {
      std::tie(n, nn) = split(parent, min_children_);
    } else {
      n = parent;
      nn = nullptr;
    }
  }
  return {n, nn};
}

std::pair<Node*, Node*> Core::split(Node* n, int64_t min_group_size) {
  auto [i, j] = pickSeeds(n);
  std::vector<Entry> remaining;
  remaining.reserve(n->entries.size());
  for (size_t k = 0; k < n->entries.size(); ++k)
    if (k != i && k != j) remaining.push_back(n->entries[k]);
  Entry leftSeed = n->entries[i], rightSeed = n->entries[j];

  Node* left = n;
  left->entries.clear();
  left->entries.push_back(leftSeed);
  setParent(leftSeed, left);
  Node* right = new Node;
  right->parent = n->parent;
  right->leaf = n->leaf;
  right->level = n->level;
  right->entries.reserve(static_cast<size_t>(max_children_) + 1);
  right->entries.push_back(rightSeed);
  setParent(rightSeed, right);

  while (!remaining.empty()) {
    size_t k = pickNext(left, right, remaining);
    const Entry e = remaining[k];
    int64_t rem = static_cast<int64_t>(remaining.size());
    if (rem + static_cast<int64_t>(left->entries.size()) <= min_group_size) {
      assignTo(e, left);
    } else if (rem + static_cast<int64_t>(right->entries.size()) <= min_group_size) {
      assignTo(e, right);
    } else {
      assignGroup(e, left, right);
    }
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return {left, right};
}

bool Core::Delete(void* item, const geom::Bounds& box) {
  Node* leaf = findLeaf(root_, item, box);
  if (leaf == nullptr) return false;
  auto& es = leaf->entries;
  auto it = es.end();
  for (auto k = es.begin(); k != es.end(); ++k)
    if (k->obj == item) it = k;
  if (it == es.end()) return false;
  es.erase(it);
  condenseTree(leaf);
  --size_;
  if (!root_->leaf && root_->entries.size() == 1) {
    Node* old = root_;
    root_ = old->entries[0].child;
    root_->parent = nullptr;
    --height_;
    delete old;
  }
  return true;
}

void Core::condenseTree(Node* n) {
  std::vector<Node*> removed;
  while (n != root_) {
    Node* parent = n->parent;
    if (static_cast<int64_t>(n->entries.size()) < min_children_) {
      auto& pe = parent->entries;
      auto it = std::find_if(pe.begin(), pe.end(), [n](const Entry& e) { return e.child == n; });
      if (it == pe.end()) base::Fatal("Failed to remove entry from parent");
      pe.erase(it);
      if (!n->entries.empty()) {
        removed.push_back(n);
      } else {
        delete n;
      }
    } else {
      getEntry(n).bb = computeBoundingBox(n);
    }
    n = parent;
  }
  for (Node* m : removed) attach(m);
  // An inner root left without entries (its only subtree emptied) becomes
  // an empty leaf, so later insertions have somewhere to go.
  if (!root_->leaf && root_->entries.empty()) {
    delete root_;
    root_ = newRoot(max_children_);
    height_ = 1;
  }
}

// Re-attaches a detached node whole, one level above its own.
void Core::attach(Node* m) {
  if (height_ > m->level && !root_->entries.empty()) {
    insert(Entry{computeBoundingBox(m), m, nullptr}, m->level + 1);
    return;
  }
  // The root lost its whole subtree in this deletion: the detached nodes
  // rebuild the tree.
  m->parent = nullptr;
  if (root_->entries.empty()) {
    delete root_;
    root_ = m;
    height_ = m->level;
  } else if (height_ == m->level) {
    Node* root = new Node;
    root->leaf = false;
    root->level = height_ + 1;
    root->entries.reserve(static_cast<size_t>(max_children_) + 1);
    root->entries.push_back(Entry{computeBoundingBox(root_), root_, nullptr});
    root->entries.push_back(Entry{computeBoundingBox(m), m, nullptr});
    root_->parent = root;
    m->parent = root;
    root_ = root;
    ++height_;
  } else {  // height_ < m->level
    Node* old = root_;
    root_ = m;
    height_ = m->level;
    insert(Entry{computeBoundingBox(old), old, nullptr}, old->level + 1);
  }
}

void* Core::NearestNeighbor(const geom::Point& p) const {
  void* item = nearestNeighbor(p, root_, kMaxFloat, nullptr).first;
  if (item == nullptr)
    base::Fatal("rtree: nearest neighbor is nil, probably because point is outside of tree bounds");
  return item;
}

std::vector<void*> Core::NearestNeighbors(int k, const geom::Point& p) const {
  if (k <= 0) return {};
  std::vector<double> dists(static_cast<size_t>(k), kMaxFloat);
  std::vector<void*> nearest(static_cast<size_t>(k), nullptr);
  nearestNeighbors(p, root_, dists, nearest);
  return nearest;
}

}  // namespace tovra::rtree::internal
