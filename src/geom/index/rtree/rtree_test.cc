#include "geom/index/rtree/rtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/fatal.h"

namespace tovra::rtree {
namespace {

using geom::Bounds;
using geom::Point;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Item {
  std::string name;
  Bounds box;
};

Bounds Box(double x0, double y0, double x1, double y1) { return Bounds{{x0, y0}, {x1, y1}}; }

std::string Names(const std::vector<Item*>& items) {
  std::string s;
  for (const Item* i : items) s += i ? i->name : "-";
  return s;
}

const Bounds kAll = Box(-kInf, -kInf, kInf, kInf);

// Checks the structural invariants and returns the number of items.
int64_t CheckNode(const internal::Core& core, const internal::Node* n,
                  const internal::Node* parent) {
  EXPECT_EQ(n->parent, parent);
  if (parent != nullptr) {
    EXPECT_GE(n->entries.size(), 1u);
  }
  EXPECT_LE(static_cast<int64_t>(n->entries.size()), core.MaxChildren());
  EXPECT_EQ(n->leaf, n->level == 1);
  if (n->leaf) return static_cast<int64_t>(n->entries.size());
  int64_t count = 0;
  for (const internal::Entry& e : n->entries) {
    EXPECT_EQ(e.child->level, n->level - 1);
    // The entry box is the union of the child's entry boxes.
    Bounds u = e.child->entries[0].bb;
    for (const internal::Entry& c : e.child->entries) {
      u.Min.X = std::min(u.Min.X, c.bb.Min.X);
      u.Min.Y = std::min(u.Min.Y, c.bb.Min.Y);
      u.Max.X = std::max(u.Max.X, c.bb.Max.X);
      u.Max.Y = std::max(u.Max.Y, c.bb.Max.Y);
    }
    EXPECT_EQ(e.bb, u);
    count += CheckNode(core, e.child, n);
  }
  return count;
}

template <class T>
void CheckTree(const Rtree<T>& t) {
  const internal::Core& core = t.core();
  ASSERT_NE(core.Root(), nullptr);
  EXPECT_EQ(core.Root()->level, t.Depth());
  EXPECT_EQ(CheckNode(core, core.Root(), nullptr), t.Size());
}

TEST(RtreeTest, NewTree) {
  Rtree<Item> t;
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(t.Depth(), 1);
  EXPECT_EQ(t.String(), "(*Rtree)");
  EXPECT_TRUE(t.SearchIntersect(kAll).empty());
  Item a{"a", Box(0, 0, 1, 1)};
  EXPECT_FALSE(t.Delete(&a, a.box));
  EXPECT_TRUE(t.NearestNeighbors(0, {0, 0}).empty());
  EXPECT_TRUE(t.NearestNeighbors(-1, {0, 0}).empty());
  EXPECT_EQ(Names(t.NearestNeighbors(2, {0, 0})), "--");
  base::ScopedFatalThrows throws;
  try {
    t.NearestNeighbor({0, 0});
    ADD_FAILURE() << "no fatal";
  } catch (const base::FatalError& e) {
    EXPECT_STREQ(
        e.what(),
        "rtree: nearest neighbor is nil, probably because point is outside of tree bounds");
  }
}

TEST(RtreeTest, FiftyFirstItemSplitsRoot) {
  std::vector<Item> items(51);
  Rtree<Item> t;
  for (int i = 0; i < 51; ++i) {
    items[i] = {std::to_string(i), Box(i, 0, i + 0.5, 1)};
    t.Insert(&items[i], items[i].box);
    if (i == 49) {
      EXPECT_EQ(t.Depth(), 1);
      EXPECT_EQ(t.core().Root()->entries.size(), 50u);
    }
  }
  const internal::Node* root = t.core().Root();
  const internal::Node* first = root->entries.empty() ? nullptr : root->entries[0].child;
  EXPECT_EQ(t.Depth(), 2);
  EXPECT_EQ(root->level, 2);
  ASSERT_EQ(root->entries.size(), 2u);
  std::vector<size_t> sizes{root->entries[0].child->entries.size(),
                            root->entries[1].child->entries.size()};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 26}));
  // The node that was the root stays first: it holds the first item.
  EXPECT_EQ(first->entries[0].obj, &items[0]);
  CheckTree(t);
}

// The order of results follows insertion, the quadratic split and the
// re-attachment of underfull nodes exactly (worked out by hand for nodes
// of 2 to 4 entries; unit boxes along the x axis).
TEST(RtreeTest, ExactOrderSmallFixture) {
  std::map<char, Item> items;
  for (auto [name, x] : std::vector<std::pair<char, double>>{
           {'A', 0}, {'B', 10}, {'C', 1}, {'D', 11}, {'E', 2}, {'F', 5}, {'G', 7}}) {
    items[name] = {std::string(1, name), Box(x, 0, x + 1, 1)};
  }
  Rtree<Item> t(2, 4);
  for (char c : std::string("ABCDE")) t.Insert(&items[c], items[c].box);
  // A-D are the seeds (largest dead space); B goes right, C and E left.
  EXPECT_EQ(Names(t.SearchIntersect(kAll)), "ACEDB");
  t.Insert(&items['F'], items['F'].box);
  EXPECT_EQ(Names(t.SearchIntersect(kAll)), "ACEFDB");
  t.Insert(&items['G'], items['G'].box);
  // The left leaf splits: A-G seeds, C and E left, F forced right; the new
  // leaf is appended to the root.
  EXPECT_EQ(Names(t.SearchIntersect(kAll)), "ACEDBGF");
  EXPECT_EQ(Names(t.SearchIntersect(Box(4.5, 0, 7.5, 1))), "GF");
  EXPECT_EQ(Names(t.SearchIntersect(Box(3, 0.5, 3, 0.5))), "E");  // touching at an edge
  CheckTree(t);

  ASSERT_TRUE(t.Delete(&items['C'], items['C'].box));
  EXPECT_EQ(Names(t.SearchIntersect(kAll)), "AEDBGF");
  // D's leaf falls to one entry: it is detached and re-attached whole at
  // the end of the root.
  ASSERT_TRUE(t.Delete(&items['D'], items['D'].box));
  EXPECT_EQ(Names(t.SearchIntersect(kAll)), "AEGFB");
  ASSERT_TRUE(t.Delete(&items['B'], items['B'].box));
  EXPECT_EQ(Names(t.SearchIntersect(kAll)), "AEGF");
  EXPECT_EQ(t.Size(), 4);
  EXPECT_EQ(t.Depth(), 2);
  CheckTree(t);
}

// With every pair's dead space at or below -1 the seeds are the first two
// entries, though another pair's dead space is larger.
TEST(RtreeTest, OverlappingBoxesSeedFirstTwo) {
  Item a{"a", Box(0, 0, 2, 2)}, b{"b", Box(0, 0, 2, 2)}, c{"c", Box(0, 0, 2, 1.9)};
  Rtree<Item> t(1, 2);
  t.Insert(&a, a.box);
  t.Insert(&b, b.box);
  t.Insert(&c, c.box);
  EXPECT_EQ(Names(t.SearchIntersect(kAll)), "acb");
  CheckTree(t);
}

TEST(RtreeTest, TouchingDuplicatesAndEmptyBoxes) {
  Item left{"l", Box(0, 0, 1, 1)}, right{"r", Box(1, 0, 2, 1)}, empty{"e", Bounds{}};
  Item twin{"t", Box(0, 0, 1, 1)};
  Rtree<Item> t;
  t.Insert(&left, left.box);
  t.Insert(&right, right.box);
  t.Insert(&empty, empty.box);
  EXPECT_EQ(t.Size(), 3);
  EXPECT_EQ(Names(t.SearchIntersect(Box(1, 0.5, 1, 0.5))),
            "lr");                                            // zero-size box on the shared edge
  EXPECT_EQ(Names(t.SearchIntersect(Box(2, 1, 3, 3))), "r");  // corner touch
  EXPECT_EQ(Names(t.SearchIntersect(Box(-1e300, -1e300, 1e300, 1e300))), "lr");
  // Same shape, other object: not deleted.
  EXPECT_FALSE(t.Delete(&twin, twin.box));
  // Inserted twice: found twice; one delete removes one entry.
  t.Insert(&left, left.box);
  EXPECT_EQ(Names(t.SearchIntersect(Box(0, 0, 0.5, 0.5))), "ll");
  EXPECT_TRUE(t.Delete(&left, left.box));
  EXPECT_EQ(Names(t.SearchIntersect(Box(0, 0, 0.5, 0.5))), "l");
  EXPECT_EQ(t.Size(), 3);
  EXPECT_TRUE(t.Delete(&empty, empty.box));
  EXPECT_EQ(t.Size(), 2);
  CheckTree(t);
}

TEST(RtreeTest, DeleteCondensesAndRootGivesWay) {
  std::vector<Item> items(51);
  Rtree<Item> t;
  for (int i = 0; i < 51; ++i) {
    items[i] = {std::to_string(i), Box(i, 0, i + 0.5, 1)};
    t.Insert(&items[i], items[i].box);
  }
  // Find the smaller leaf (25 items).
  const internal::Node* root = t.core().Root();
  const internal::Node* small = root->entries[0].child;
  if (root->entries[1].child->entries.size() < small->entries.size())
    small = root->entries[1].child;
  ASSERT_EQ(small->entries.size(), 25u);
  std::vector<Item*> victims;
  for (const internal::Entry& e : small->entries) victims.push_back(static_cast<Item*>(e.obj));

  // Falling below 25 re-attaches the leaf whole: the rest stays findable.
  ASSERT_TRUE(t.Delete(victims[0], victims[0]->box));
  EXPECT_EQ(t.Size(), 50);
  // A box that does not lead to the item's leaf finds nothing to delete.
  EXPECT_FALSE(t.Delete(victims[1], Box(1000, 1000, 1001, 1001)));
  EXPECT_EQ(t.Size(), 50);
  EXPECT_EQ(t.SearchIntersect(kAll).size(), 50u);
  CheckTree(t);
  for (size_t i = 1; i < victims.size(); ++i) {
    ASSERT_TRUE(t.Delete(victims[i], victims[i]->box));
    CheckTree(t);
  }
  // The emptied leaf is dropped and the other leaf becomes the root.
  EXPECT_EQ(t.Depth(), 1);
  EXPECT_EQ(t.Size(), 26);
  // The tree grows again.
  for (Item* v : victims) t.Insert(v, v->box);
  EXPECT_EQ(t.Depth(), 2);
  EXPECT_EQ(t.Size(), 51);
  CheckTree(t);
}

std::vector<Item> RandomItems(std::mt19937_64& rng, int n, double extent, double maxSize) {
  std::uniform_real_distribution<double> pos(0, extent), size(0, maxSize);
  std::vector<Item> items(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double x = pos(rng), y = pos(rng);
    items[static_cast<size_t>(i)] = {std::to_string(i), Box(x, y, x + size(rng), y + size(rng))};
  }
  return items;
}

bool Overlaps(const Bounds& a, const Bounds& q) {
  return !(a.Min.X > q.Max.X || q.Min.X > a.Max.X || a.Min.Y > q.Max.Y || q.Min.Y > a.Max.Y);
}

// Results against brute force, and in the tree's depth-first order (the
// order of a whole-plane search, filtered).
void CheckSearches(const Rtree<Item>& t, const std::vector<Item*>& live, std::mt19937_64& rng,
                   double extent, int queries) {
  std::vector<Item*> all = t.SearchIntersect(kAll);
  ASSERT_EQ(all.size(), live.size());
  std::uniform_real_distribution<double> pos(-0.1 * extent, 1.1 * extent), size(0, 0.2 * extent);
  for (int q = 0; q < queries; ++q) {
    double x = pos(rng), y = pos(rng);
    Bounds query = Box(x, y, x + size(rng), y + size(rng));
    if (q % 10 == 0) query = Box(x, y, x, y);
    std::vector<Item*> want;
    for (Item* i : all)
      if (Overlaps(i->box, query)) want.push_back(i);
    EXPECT_EQ(t.SearchIntersect(query), want);
    // The walk that also gives each entry's box finds the same, in order.
    std::vector<Item*> walked;
    t.VisitIntersectEntries(query, [&](Item* i, const Bounds& b) {
      EXPECT_TRUE(b.Min.X == i->box.Min.X && b.Min.Y == i->box.Min.Y && b.Max.X == i->box.Max.X &&
                  b.Max.Y == i->box.Max.Y);
      walked.push_back(i);
    });
    EXPECT_EQ(walked, want);
    std::vector<Item*> brute;
    for (Item* i : live)
      if (Overlaps(i->box, query)) brute.push_back(i);
    std::sort(brute.begin(), brute.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, brute);
  }
}

TEST(RtreeTest, RandomAgainstBruteForceWithDeleteAndReinsert) {
  for (auto [minc, maxc] : std::vector<std::pair<int, int>>{{25, 50}, {2, 4}, {3, 6}, {1, 3}}) {
    std::mt19937_64 rng(static_cast<uint64_t>(minc * 100 + maxc));
    const double extent = 1000;
    std::vector<Item> items = RandomItems(rng, 3000, extent, 30);
    Rtree<Item> t(minc, maxc);
    std::vector<Item*> live;
    for (Item& i : items) {
      t.Insert(&i, i.box);
      live.push_back(&i);
    }
    CheckTree(t);
    CheckSearches(t, live, rng, extent, 200);
    // Delete a random two thirds, checking as we go, then put half back.
    std::shuffle(live.begin(), live.end(), rng);
    std::vector<Item*> gone;
    while (live.size() > items.size() / 3) {
      Item* v = live.back();
      live.pop_back();
      ASSERT_TRUE(t.Delete(v, v->box));
      ASSERT_FALSE(t.Delete(v, v->box));
      gone.push_back(v);
      if (live.size() % 97 == 0) CheckTree(t);
    }
    CheckTree(t);
    CheckSearches(t, live, rng, extent, 100);
    for (size_t i = 0; i < gone.size() / 2; ++i) {
      t.Insert(gone[i], gone[i]->box);
      live.push_back(gone[i]);
    }
    CheckTree(t);
    CheckSearches(t, live, rng, extent, 100);
    // Empty it completely, then build again.
    for (Item* v : live) ASSERT_TRUE(t.Delete(v, v->box));
    EXPECT_EQ(t.Size(), 0);
    EXPECT_EQ(t.Depth(), 1);
    EXPECT_TRUE(t.SearchIntersect(kAll).empty());
    for (Item& i : items) t.Insert(&i, i.box);
    CheckTree(t);
  }
}

// Deletions in random order through trees of small nodes, where the root
// often holds a single entry: each step leaves a valid tree.
TEST(RtreeTest, DeleteChurnKeepsInvariants) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<Item> items = RandomItems(rng, 60, 100, 10);
    Rtree<Item> t(2, 3);
    std::vector<Item*> live;
    for (Item& i : items) {
      t.Insert(&i, i.box);
      live.push_back(&i);
    }
    std::shuffle(live.begin(), live.end(), rng);
    while (!live.empty()) {
      // Interleave a few re-insertions.
      Item* v = live.back();
      live.pop_back();
      ASSERT_TRUE(t.Delete(v, v->box));
      if (rng() % 5 == 0) {
        t.Insert(v, v->box);
        live.insert(live.begin(), v);
      }
      CheckTree(t);
      if (::testing::Test::HasFailure()) return;
      ASSERT_EQ(t.SearchIntersect(kAll).size(), live.size());
    }
    EXPECT_EQ(t.Depth(), 1);
  }
}

TEST(RtreeTest, NearestNeighbor) {
  std::mt19937_64 rng(5);
  std::vector<Item> items = RandomItems(rng, 2000, 1000, 5);
  Rtree<Item> t;
  for (Item& i : items) t.Insert(&i, i.box);
  auto dist = [](const Point& p, const Bounds& b) {
    double dx = std::max({b.Min.X - p.X, 0.0, p.X - b.Max.X});
    double dy = std::max({b.Min.Y - p.Y, 0.0, p.Y - b.Max.Y});
    return std::sqrt(dx * dx + dy * dy);
  };
  std::uniform_real_distribution<double> pos(-100, 1100);
  for (int q = 0; q < 300; ++q) {
    Point p{pos(rng), pos(rng)};
    double best = kInf;
    for (const Item& i : items) best = std::min(best, dist(p, i.box));
    Item* got = t.NearestNeighbor(p);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(dist(p, got->box), best);
    std::vector<Item*> one = t.NearestNeighbors(1, p);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(dist(p, one[0]->box), best);
  }
  // More places than items: the surplus stays empty, nearest first.
  Item a{"a", Box(0, 0, 1, 1)}, b{"b", Box(5, 0, 6, 1)};
  Rtree<Item> small;
  small.Insert(&a, a.box);
  small.Insert(&b, b.box);
  EXPECT_EQ(Names(small.NearestNeighbors(4, {4, 0.5})), "ba--");
  // A not-a-number coordinate adds no distance on its axis.
  EXPECT_EQ(small.NearestNeighbor({kNaN, 0.5}), &a);
  // Only empty boxes: none is at a finite distance, which ends the run.
  Item e{"e", Bounds{}};
  Rtree<Item> empties;
  empties.Insert(&e, e.box);
  base::ScopedFatalThrows throws;
  EXPECT_THROW(empties.NearestNeighbor({0, 0}), base::FatalError);
}

// Infinite and not-a-number coordinates neither hang nor break the tree.
TEST(RtreeTest, NonFiniteBoxes) {
  std::mt19937_64 rng(3);
  std::vector<Item> items = RandomItems(rng, 400, 100, 5);
  std::vector<Item> odd = {
      {"inf", Box(-kInf, -kInf, kInf, kInf)}, {"nan", Box(kNaN, 0, 1, kNaN)},
      {"half", Box(0, 0, kInf, 1)},           {"empty", Bounds{}},
      {"nan2", Box(kNaN, kNaN, kNaN, kNaN)},
  };
  for (int round = 0; round < 3; ++round) {
    Rtree<Item> t(2, 4);
    for (size_t i = 0; i < items.size(); ++i) {
      t.Insert(&items[i], items[i].box);
      if (i % 80 == static_cast<size_t>(round)) t.Insert(&odd[i / 80], odd[i / 80].box);
    }
    ASSERT_EQ(t.Size(), 405);
    // Every finite item is still found by the searches it overlaps.
    std::uniform_real_distribution<double> pos(0, 100);
    for (int q = 0; q < 50; ++q) {
      double x = pos(rng), y = pos(rng);
      Bounds query = Box(x, y, x + 10, y + 10);
      std::vector<Item*> got = t.SearchIntersect(query);
      for (Item& i : items) {
        if (Overlaps(i.box, query)) {
          EXPECT_NE(std::find(got.begin(), got.end(), &i), got.end());
        }
      }
    }
    t.NearestNeighbor({50, 50});
    t.NearestNeighbors(3, {50, 50});
    for (Item& o : odd) EXPECT_TRUE(t.Delete(&o, o.box)) << o.name;
    for (Item& i : items) ASSERT_TRUE(t.Delete(&i, i.box));
    EXPECT_EQ(t.Size(), 0);
  }
}

TEST(RtreeTest, ConcurrentSearches) {
  std::mt19937_64 rng(9);
  std::vector<Item> items = RandomItems(rng, 20000, 1000, 10);
  Rtree<const Item> t;
  for (const Item& i : items) t.Insert(&i, i.box);
  std::vector<Bounds> queries;
  std::uniform_real_distribution<double> pos(0, 1000);
  for (int q = 0; q < 400; ++q) {
    double x = pos(rng), y = pos(rng);
    queries.push_back(Box(x, y, x + 20, y + 20));
  }
  std::vector<std::vector<const Item*>> want;
  for (const Bounds& q : queries) want.push_back(t.SearchIntersect(q));
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int rep = 0; rep < 5; ++rep)
        for (size_t q = 0; q < queries.size(); ++q) {
          size_t idx = (q * 7 + static_cast<size_t>(k)) % queries.size();
          if (t.SearchIntersect(queries[idx]) != want[idx]) ++failures[k];
          size_t n = 0;
          t.VisitIntersect(queries[idx], [&](const Item*) { ++n; });
          if (n != want[idx].size()) ++failures[k];
          t.NearestNeighbor({queries[idx].Min.X, queries[idx].Min.Y});
        }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(RtreeTest, Move) {
  Item a{"a", Box(0, 0, 1, 1)};
  Rtree<Item> t;
  t.Insert(&a, a.box);
  Rtree<Item> u = std::move(t);
  EXPECT_EQ(Names(u.SearchIntersect(kAll)), "a");
  Rtree<Item> v;
  v = std::move(u);
  EXPECT_EQ(v.Size(), 1);
  EXPECT_TRUE(v.Delete(&a, a.box));
}

}  // namespace
}  // namespace tovra::rtree
