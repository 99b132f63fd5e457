#include "core/results/geometry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>

#include "base/fatal.h"
#include "base/testing/matchers.h"
#include "core/testing/testgrid.h"
#include "science/chem/simplechem/simplechem.h"

using ::tovra::matchers::IsOk;

namespace tovra {
namespace {

using testgrid::Rect;

// A closed counter-clockwise triangle.
geom::Polygon Tri(geom::Point a, geom::Point b, geom::Point c) {
  return geom::Polygon{geom::Path{a, b, c, a}};
}

std::vector<double> MustRegrid(const std::vector<geom::Polygon>& o,
                               const std::vector<geom::Polygon>& n, const std::vector<double>& v) {
  auto r = Regrid(o, n, v);
  EXPECT_THAT(r, IsOk());
  return r.ok() ? *r : std::vector<double>(n.size(), NAN);
}

TEST(Regrid, AreaWeightedMeans) {
  const geom::Polygon big = Rect(0, 0, 4, 4);
  EXPECT_EQ(MustRegrid({big}, {Rect(1, 1, 2, 3)}, {2}), (std::vector<double>{2}));
  // Half covered: the uncovered half counts as 0.
  EXPECT_DOUBLE_EQ(MustRegrid({big}, {Rect(3, 1, 5, 2)}, {2})[0], 1);
  // Two halves with 2 and 4.
  EXPECT_DOUBLE_EQ(MustRegrid({Rect(0, 0, 1, 2), Rect(1, 0, 2, 2)}, {Rect(0, 0, 2, 2)}, {2, 4})[0],
                   3);
  // Old polygons that only touch the new one, or lie apart, add nothing.
  EXPECT_EQ(MustRegrid({Rect(2, 0, 3, 2), Rect(9, 9, 10, 10)}, {Rect(0, 0, 2, 2)}, {5, 7})[0], 0);
  // A value is not scaled by the old polygon's area.
  EXPECT_DOUBLE_EQ(
      MustRegrid({Rect(-100, -100, 100, 100)}, {Tri({0, 0}, {1, 0}, {0, 1})}, {0.25})[0], 0.25);

  auto err = Regrid(std::vector<geom::Polygon>{big, big, big}, std::vector<geom::Polygon>{big},
                    std::vector<double>{1, 2});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "oldGeom and oldData have different lengths: 3!=2");
}

// Uneven rectangles on the breaks xs by ys.
std::vector<geom::Polygon> Rects(const std::vector<double>& xs, const std::vector<double>& ys) {
  std::vector<geom::Polygon> out;
  for (size_t i = 0; i + 1 < xs.size(); ++i)
    for (size_t j = 0; j + 1 < ys.size(); ++j)
      out.push_back(Rect(xs[i], ys[j], xs[i + 1], ys[j + 1]));
  return out;
}

// The same rectangles each cut into two triangles along alternating
// diagonals.
std::vector<geom::Polygon> Triangles(const std::vector<double>& xs, const std::vector<double>& ys) {
  std::vector<geom::Polygon> out;
  bool flip = false;
  for (size_t i = 0; i + 1 < xs.size(); ++i) {
    for (size_t j = 0; j + 1 < ys.size(); ++j) {
      const geom::Point a{xs[i], ys[j]}, b{xs[i + 1], ys[j]}, c{xs[i + 1], ys[j + 1]},
          d{xs[i], ys[j + 1]};
      if (flip) {
        out.push_back(Tri(a, b, c));
        out.push_back(Tri(a, c, d));
      } else {
        out.push_back(Tri(a, b, d));
        out.push_back(Tri(b, c, d));
      }
      flip = !flip;
    }
  }
  return out;
}

double Total(const std::vector<geom::Polygon>& g, const std::vector<double>& v) {
  double t = 0;
  for (size_t i = 0; i < g.size(); ++i) t += g[i].Area() * v[i];
  return t;
}

TEST(Regrid, TwoTilingsOfOneRegion) {
  // Both tile [0, 7] x [-2, 4], with breaks that do not line up.
  const auto oldG = Rects({0, 1.3, 2.1, 4, 5.5, 7}, {-2, 0.7, 2, 3.1, 4});
  const auto newG = Triangles({0, 0.9, 2.5, 3.3, 6.1, 7}, {-2, -0.5, 1.5, 2.2, 4});
  std::vector<double> vals(oldG.size());
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = std::sin(1.7 * i) * 10 + 11;

  // Identical polygons give back the input.
  const auto same = MustRegrid(oldG, oldG, vals);
  for (size_t i = 0; i < vals.size(); ++i) EXPECT_NEAR(same[i], vals[i], 1e-12 * vals[i]) << i;

  // Totals (value times area) are conserved, both ways.
  const auto there = MustRegrid(oldG, newG, vals);
  const double total = Total(oldG, vals);
  EXPECT_NEAR(Total(newG, there), total, 1e-12 * total);
  const auto back = MustRegrid(newG, oldG, there);
  EXPECT_NEAR(Total(oldG, back), total, 1e-12 * total);

  // A constant field stays constant.
  const auto flat = MustRegrid(oldG, newG, std::vector<double>(oldG.size(), 3.7));
  for (double v : flat) EXPECT_NEAR(v, 3.7, 1e-12);

  // Through pointers, e.g. to the cells' own polygons.
  std::vector<const geom::Polygon*> op, np;
  for (const auto& p : oldG) op.push_back(&p);
  for (const auto& p : newG) np.push_back(&p);
  auto viaPointers = Regrid(op, np, vals);
  ASSERT_THAT(viaPointers, IsOk());
  EXPECT_EQ(*viaPointers, there);
}

struct Grid {
  simplechem::Mechanism m;
  Tovra d;
  explicit Grid(int nz) {
    testgrid::Layout s;
    s.nx = 3;
    s.ny = 2;
    s.nz = nz;
    s.dz = [](int, int, int k) { return 100.0 + 50 * k; };
    s.ri0 = 1, s.ri1 = 2, s.rj0 = 0, s.rj1 = 1, s.refine = 2, s.refineLayers = 1;
    s.fill = [](Cell& c) {
      c.Temperature = 300 - c.Layer + 0.001 * c.Centroid().X;
      c.WebMapGeom = c.Polygonal;
      for (auto& ring : c.WebMapGeom)
        for (auto& p : ring) p.X += 1e6;
    };
    testgrid::Build(d, s, m.Len());
  }
};

TEST(GetGeometry, OneLayerInSortedOrder) {
  Grid g(3);
  const auto ground = GetGeometry(g.d, 0);
  ASSERT_EQ(ground.size(), 9u);  // 5 coarse cells and 4 refined ones
  for (size_t i = 0; i < ground.size(); ++i) EXPECT_EQ(ground[i], &g.d.cells[i]->Polygonal);
  const auto top = GetWebMapGeometry(g.d, 2);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 6u);
  for (size_t i = 0; i < top->size(); ++i) {
    EXPECT_TRUE((*top)[i] == g.d.cells[9 + 6 + i]->WebMapGeom);
  }
  EXPECT_TRUE(GetGeometry(g.d, 3).empty());
}

TEST(VerticalProfile, ColumnFromTheGround) {
  Grid g(3);
  auto p = VerticalProfile(g.d, "Temperature", {2500, 700}, g.m);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->height, (std::vector<double>{50, 100 + 75, 100 + 150 + 100}));
  EXPECT_EQ(p->vals, (std::vector<double>{300 + 2.5, 299 + 2.5, 298 + 2.5}));

  // On the edge between two ground cells: the first layer-0 cell of the
  // index search; its column leads up through the coarse cells above.
  const geom::Point edge{1000, 300};
  const Cell* first = nullptr;
  for (const Cell* c : g.d.index->SearchIntersect(geom::NewBoundsPoint(edge))) {
    if (c->Layer == 0) {
      first = c;
      break;
    }
  }
  ASSERT_NE(first, nullptr);
  auto e = VerticalProfile(g.d, "Temperature", edge, g.m);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->vals[0], first->Temperature);
  EXPECT_EQ(e->vals.size(), 3u);

  auto out = VerticalProfile(g.d, "Temperature", {-1, 0.5}, g.m);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "tovra.VerticalProfile: location {X:-1 Y:0.5} not in grid");
  auto bad = VerticalProfile(g.d, "TotalPM25", {10, 10}, g.m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "tovra: undefined variable name 'TotalPM25'");
}

TEST(CellIntersections, SharesOfAGeometryInEveryLayer) {
  Grid g(2);
  // A rectangle half in a coarse cell, half in a refined one.
  geom::Geom r = Rect(500, 100, 1500, 400);
  auto s = CellIntersections(g.d, r);
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(s->cells.size(), s->fractions.size());
  std::map<int, double> perLayer;
  for (size_t i = 0; i < s->cells.size(); ++i) {
    EXPECT_NE(s->fractions[i], 0);
    perLayer[s->cells[i]->Layer] += s->fractions[i];
    if (s->cells[i]->Layer == 0) {
      EXPECT_DOUBLE_EQ(s->fractions[i], 0.5);
    }
  }
  EXPECT_EQ(perLayer.size(), 2u);
  for (const auto& [layer, sum] : perLayer) EXPECT_DOUBLE_EQ(sum, 1) << layer;

  // A triangle whose box reaches cells that it does not overlap leaves them
  // out.
  geom::Geom t = Tri({100, 100}, {1900, 100}, {100, 1900});
  auto ts = CellIntersections(g.d, t);
  ASSERT_THAT(ts, IsOk());
  double ground = 0;
  for (size_t i = 0; i < ts->cells.size(); ++i) {
    EXPECT_GT(ts->fractions[i], 0);
    const geom::Bounds b = ts->cells[i]->GetBounds();
    EXPECT_FALSE(b.Min.X >= 1000 && b.Min.Y >= 1000) << ts->cells[i]->String();
    if (ts->cells[i]->Layer == 0) ground += ts->fractions[i];
  }
  EXPECT_NEAR(ground, 1, 1e-12);

  // A point inside one cell: that cell of each layer, share 1.
  auto p = CellIntersections(g.d, geom::Geom(geom::Point{2500, 1500}));
  ASSERT_THAT(p, IsOk());
  ASSERT_EQ(p->cells.size(), 2u);
  EXPECT_EQ(p->fractions, (std::vector<double>{1, 1}));
}

}  // namespace
}  // namespace tovra
