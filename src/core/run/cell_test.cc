#include "core/run/cell.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/fatal.h"
#include "core/run/cellfields.h"
#include "core/testing/testgrid.h"

namespace tovra {
namespace {

using testgrid::NewCell;

TEST(Before, OrdersByLayerThenCentroidXThenY) {
  auto a = NewCell(0, 0, 1, 1, 0, 0, 10, 9);
  auto b = NewCell(-5, -5, -4, -4, 1, 0, 10, 9);  // higher layer, smaller x
  auto c = NewCell(0, 1, 1, 2, 0, 0, 10, 9);      // same x, larger y
  EXPECT_TRUE(Before(*a, *a));
  EXPECT_TRUE(Before(*a, *b));
  EXPECT_FALSE(Before(*b, *a));
  EXPECT_TRUE(Before(*a, *c));
  EXPECT_FALSE(Before(*c, *a));
  auto twin = NewCell(0, 0, 1, 1, 0, 0, 10, 9);
  base::ScopedFatalThrows throws;
  try {
    (void)Before(*a, *twin);
    FAIL() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "problem sorting: i: {min={X:0 Y:0}, max={X:1 Y:1}, layer=0, boundary=false}, j: "
              "{min={X:0 Y:0}, max={X:1 Y:1}, layer=0, boundary=false}");
  }
}

TEST(CellLists, AddRefDeleteKeepOrderAndRefuseStrangers) {
  std::vector<std::unique_ptr<Cell>> owned;
  for (int i : {3, 0, 2, 1}) owned.push_back(NewCell(i, 0, i + 1, 1, 0, 0, 10, 9));
  NeighborList l;
  CellRef* first = &l.add(owned[0].get());
  EXPECT_EQ(first, &l[0]);  // empty list: position 0
  for (size_t i = 1; i < owned.size(); ++i) l.add(owned[i].get());
  ASSERT_EQ(l.len(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(l[i].cell->Dx, 1) << i;
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(l[i].cell->GetBounds().Min.X, static_cast<double>(i));
  EXPECT_EQ(l.ref(owned[2].get()).cell, owned[2].get());
  l.deleteCell(owned[2].get());
  EXPECT_EQ(l.len(), 3u);
  EXPECT_EQ(l.String(),
            "{min={X:0 Y:0}, max={X:1 Y:1}, layer=0, boundary=false}\n"
            "{min={X:1 Y:0}, max={X:2 Y:1}, layer=0, boundary=false}\n"
            "{min={X:3 Y:0}, max={X:4 Y:1}, layer=0, boundary=false}");
  EXPECT_EQ(NeighborList().String(), "");

  base::ScopedFatalThrows throws;
  auto stranger = NewCell(10, 0, 11, 1, 0, 0, 10, 9);  // sorts after every entry
  for (const Cell* c :
       {static_cast<const Cell*>(owned[2].get()), static_cast<const Cell*>(stranger.get())}) {
    EXPECT_THROW(
        {
          try {
            l.ref(c);
          } catch (const base::FatalError& e) {
            EXPECT_STREQ(e.what(), "tried to retrieve cell that is not in list");
            throw;
          }
        },
        base::FatalError);
    EXPECT_THROW(
        {
          try {
            l.deleteCell(c);
          } catch (const base::FatalError& e) {
            EXPECT_STREQ(e.what(), "tried to delete cell that is not in list");
            throw;
          }
        },
        base::FatalError);
  }

  CellList list;
  auto a = NewCell(5, 5, 6, 6, 2, 0, 10, 9), b = NewCell(0, 0, 1, 1, 2, 0, 10, 9);
  list.add(a.get());
  list.add(b.get());
  EXPECT_EQ(list.ref(a.get()), 1u);
  list.deleteCell(a.get());
  EXPECT_EQ(list.len(), 1u);
  EXPECT_EQ(list[0], b.get());
  EXPECT_THROW(list.deleteCell(a.get()), base::FatalError);
  // In a batch a deletion is checked when the batch ends.
  list.beginBatch();
  list.add(a.get());
  list.deleteCell(a.get());
  list.deleteCell(b.get());
  EXPECT_THROW(list.deleteCell(b.get()), base::FatalError);
  list.endBatch();
  EXPECT_EQ(list.len(), 0u);
  list.beginBatch();
  list.deleteCell(a.get());
  EXPECT_THROW(list.endBatch(), base::FatalError);
}

// A list of one entry keeps it inline, a longer one on the heap: entries and
// their weights survive every change of form, and moves.
TEST(CellLists, NeighbourListsKeepEntriesThroughGrowthShrinkAndMoves) {
  std::vector<std::unique_ptr<Cell>> owned;
  for (int i = 0; i < 6; ++i) owned.push_back(NewCell(i, 0, i + 1, 1, 0, 0, 10, 9));
  auto check = [&](const NeighborList& l, const std::vector<int>& want) {
    ASSERT_EQ(l.size(), want.size());
    EXPECT_EQ(l.empty(), want.empty());
    size_t k = 0;
    for (const CellRef& r : l) {
      EXPECT_EQ(r.cell, owned[want[k]].get()) << k;
      EXPECT_EQ(r.info.diff, want[k] + 0.5) << k;
      ++k;
    }
  };
  NeighborList l;
  check(l, {});
  l.add(owned[3].get()).info.diff = 3.5;
  check(l, {3});
  NeighborList moved(std::move(l));
  check(moved, {3});
  check(l, {});
  for (int i : {5, 0, 4, 1, 2}) moved.add(owned[i].get()).info.diff = i + 0.5;  // grows twice
  check(moved, {0, 1, 2, 3, 4, 5});
  l = std::move(moved);
  check(l, {0, 1, 2, 3, 4, 5});
  for (int i : {0, 5, 2, 3, 1}) l.deleteCell(owned[i].get());
  check(l, {4});
  l.deleteCell(owned[4].get());
  check(l, {});
  l.add(owned[1].get()).info.diff = 1.5;
  check(l, {1});
  l.clear();
  check(l, {});
  moved.add(owned[2].get()).info.diff = 2.5;
  check(moved, {2});
}

TEST(CellFields, TableDrivesLookupAndListsDescribedFields) {
  int described = 0, saved = 0;
  std::set<std::string_view> names;
  for (const CellField& f : CellFields()) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    if (!f.description.empty()) {
      ++described;
      EXPECT_TRUE(f.kind == FieldKind::kFloat || f.kind == FieldKind::kInt) << f.name;
      EXPECT_FALSE(f.units.empty()) << f.name;
    }
    saved += f.saved;
    // Saved fields are exactly those with an upper-case initial.
    EXPECT_EQ(f.saved, f.name[0] >= 'A' && f.name[0] <= 'Z') << f.name;
    EXPECT_EQ(std::holds_alternative<std::monostate>(f.member),
              f.kind == FieldKind::kNeighborList || f.kind == FieldKind::kLock)
        << f.name;
  }
  EXPECT_EQ(described, 35);
  EXPECT_EQ(saved, 46);
  EXPECT_EQ(CellFields().front().name, "Polygonal");
  EXPECT_EQ(FindCellField("M2u")->description, "ACM2 upward mixing (Pleim 2007)");
  EXPECT_EQ(FindCellField("SClass")->units, "0=Unstable; 1=Stable");
  EXPECT_EQ(FindCellField("BOrgPartitioning")->description, "");

  auto c = NewCell(0, 0, 10, 20, 2, 0, 30, 9);
  c->Temperature = 288.5;
  EXPECT_EQ(*CellFieldValue(*c, "Temperature"), 288.5);
  EXPECT_EQ(*CellFieldValue(*c, "Layer"), 2.0);
  EXPECT_EQ(*CellFieldValue(*c, "Volume"), 6000.0);
  EXPECT_EQ(CellFieldValue(*c, "PopData").error().message(), "unsupported field type slice");
  EXPECT_EQ(CellFieldValue(*c, "AboveDensityThreshold").error().message(),
            "unsupported field type bool");
  EXPECT_EQ(CellFieldValue(*c, "temperature").error().message(),
            "tovra: missing variable temperature");
  // Member pointers reach the very fields.
  const CellField* f = FindCellField("WindSpeed");
  (*c).*std::get<double Cell::*>(f->member) = 3.5;
  EXPECT_EQ(c->WindSpeed, 3.5);
}

}  // namespace
}  // namespace tovra
