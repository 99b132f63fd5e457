/*
 * The tests check the transport operators and the time-step limit on small grids. The first ones
 * place one or a few cells by hand and compare with values worked out on paper. A larger test then
 * runs plain scalar versions of the operators over a refined random grid, and these leave the
 * cells untouched and sum into a map that starts from each cell's Cf. They must therefore run
 * before the real operators, which change Cf in place. The last test feeds single-cell grids to
 * the time-step function, for each kind of limit and failure.
 */
#include "core/run/transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "base/testing/matchers.h"
#include "core/testing/testgrid.h"

using ::tovra::matchers::IsOk;

namespace tovra {
namespace {

using testgrid::NewCell;

// Nine is odd, so a species loop ends with one species handled alone: 4 + 4 + 1 in the wide form,
// four pairs and 1 in the narrow one.
constexpr int kNs = 9;
constexpr double kDt = 10;

// Sets Ci = Cf = v for every species.
void SetConc(Cell& c, double v) {
  // The operators read Ci and add to Cf. Starting both at v makes any later difference in Cf the
  // operator's own change.
  c.Ci.assign(kNs, v);
  c.Cf.assign(kNs, v);
}

TEST(UpwindAdvection, EastFaceTakesTheUpwindNeighbour) {
  Tovra d;
  Cell* a = d.InsertCell(NewCell(0, 0, 1000, 1000, 0, 0, 100, kNs), kNs);
  auto bc = NewCell(1000, 0, 2000, 1000, 0, 0, 100, kNs);
  // The wind across a shared face is stored in the cell on its east side, so the flow between a
  // and b is set on b. A negative value carries b's air into a.
  bc->UAvg = -2;
  Cell* b = d.InsertCell(std::move(bc), kNs);
  SetConc(*a, 1);
  SetConc(*b, 3);
  UpwindAdvection()(*a, kDt);
  // f = -2 * 3 / 1000 * 1 * 10 = -0.06, subtracted: a gains.
  EXPECT_DOUBLE_EQ(a->Cf[0], 1 + 0.06);
  // Index 8 is the last of the nine species, the one done by the scalar remainder of the loop.
  EXPECT_GT(a->Cf[8], 1);
}

TEST(UpwindAdvection, WestEdgeAndItsBoundaryCell) {
  for (double u : {2.0, -2.0}) {
    Tovra d;
    auto cc = NewCell(0, 0, 1000, 1000, 0, 0, 100, kNs);
    cc->UAvg = u;
    Cell* c = d.InsertCell(std::move(cc), kNs);
    SetConc(*c, 5);
    UpwindAdvection()(*c, kDt);
    Cell* west = c->west[0].cell;
    // For a speed of 2 this is 2 * 5 / 1000 * 10 = 0.1, whichever side the air leaves by. The
    // boundary cell on that side gains the same amount, which relies on its volume equalling the
    // cell's.
    const double loss = std::abs(u) * 5 / 1000 * kDt;
    EXPECT_DOUBLE_EQ(c->Cf[0], 5 - loss) << u;  // out through the east or the west face
    EXPECT_EQ(west->Ci[0], 0);
    if (u > 0) {
      EXPECT_EQ(west->Cf[0], 0);  // nothing comes in from outside
      EXPECT_DOUBLE_EQ(c->east[0].cell->Cf[0], loss);
    } else {
      EXPECT_DOUBLE_EQ(west->Cf[0], loss);
      EXPECT_EQ(c->east[0].cell->Cf[0], 0);
    }
  }
}

// Diffusion and meander terms are proportional to a difference of concentrations, which is exactly
// zero here, so the final check can demand equality without a tolerance.
TEST(Mixing, EqualConcentrationsChangeNothing) {
  Tovra d;
  testgrid::Layout s;
  s.nz = 2;
  s.fill = [](Cell& c) {
    c.Kxxyy = 50;
    c.Kzz = 3 + c.Layer;
    c.UDeviation = 0.5;
    c.VDeviation = 0.25;
  };
  testgrid::Build(d, s, kNs);
  Cell* center = nullptr;
  for (Cell* c : d.Cells()) {
    SetConc(*c, 2.5);
    if (c->Layer == 0 && c->GetBounds().Min.X == 1000 && c->GetBounds().Min.Y == 1000) center = c;
  }
  ASSERT_NE(center, nullptr);
  Mixing()(*center, kDt);
  MeanderMixing()(*center, kDt);
  for (double v : center->Cf) EXPECT_EQ(v, 2.5);
}

TEST(Mixing, TopCellLosesToTheTopButItsBoundaryCellKeepsNothing) {
  Tovra d;
  auto cc = NewCell(0, 0, 1000, 1000, 0, 0, 100, kNs);
  cc->Kzz = 2;
  Cell* c = d.InsertCell(std::move(cc), kNs);
  SetConc(*c, 5);
  Mixing()(*c, kDt);
  // Dif = Kzz * (0 - 5) / Dz / Dz * dt * 1 with the copy's Kzz and Dz.
  EXPECT_DOUBLE_EQ(c->Cf[0], 5 + 2.0 * (0 - 5) / 100 / 100 * kDt);
  // Mixing through the top lowers the cell from 5 to 4.99 but is not recorded in the boundary cell
  // above, unlike advection through the top or mixing through the sides.
  EXPECT_EQ(c->above[0].cell->Cf[0], 0);
}

TEST(MeanderMixing, WestNeighbourOfDoubleThicknessCountsDouble) {
  Tovra d;
  auto mk = [&](double x0, double dz, double ci) {
    auto c = NewCell(x0, 0, x0 + 1000, 1000, 0, 0, dz, kNs);
    c->UDeviation = 0.5;
    Cell* p = d.InsertCell(std::move(c), kNs);
    SetConc(*p, ci);
    return p;
  };
  mk(0, 200, 1);
  Cell* mid = mk(1000, 100, 0);
  mk(2000, 100, 1);
  MeanderMixing()(*mid, kDt);
  // m is 0.5 * 1 / 1000 * 10 = 0.005. The west cell is 200 thick against 100 for mid, so its term
  // doubles to 0.01 and mid ends at 0.015. The north and south sides add nothing, as mid and its
  // boundary cells all start at 0.
  const double m = 0.5 * (1 - 0.0) / 1000 * kDt * 1;
  EXPECT_DOUBLE_EQ(mid->Cf[0], m * 200 / 100 + m);
}

// ---- The operators against a plain transcription ----
//
// The reference below visits, for each species, the neighbour lists one
// entry at a time and adds every term with its factors in the written order.
// The operators must give the same values bit for bit, for the cells and
// for their boundary cells, on a grid with refined patches (several entries
// per side, unequal thicknesses) and winds of both signs.

using Acc = std::map<const Cell*, std::vector<double>>;

// The first use of a cell copies its current Cf, so the reference sums start from the values the
// operator will start from. A copy made after the operator had run would count its terms twice.
std::vector<double>& Slot(Acc& acc, const Cell* c) {
  auto it = acc.find(c);
  if (it == acc.end()) it = acc.emplace(c, c->Cf).first;
  return it->second;
}

// A cell holds the winds of its own west, south and lower faces. Those of the east, north and
// upper faces are read from the neighbour, whose own west, south or lower face it is.
void RefAdvection(const Cell& c, double dt, Acc& acc) {
  for (size_t i = 0; i < c.Ci.size(); ++i) {
    // The concentration comes from the side the wind blows from: a positive u takes it from the
    // first cell, a negative one from the second. The sign of u stays in the result, so a negative
    // flux reverses gain and loss.
    auto up = [i](double u, const Cell& from, const Cell& to) {
      return u > 0 ? u * from.Ci[i] : u * to.Ci[i];
    };
    auto in = [&](const CellRef& r, double u, double len, bool dzFactor) {
      const Cell& n = *r.cell;
      const double f = up(u, n, c) / len * r.info.coverFrac * dt;
      // The product and quotient are evaluated left to right. Computing the thickness ratio first
      // could round differently and break the exact comparison. The boundary cell's share below
      // uses f without this ratio.
      Slot(acc, &c)[i] += dzFactor ? f * n.Dz / c.Dz : f;
      if (n.boundary) Slot(acc, &n)[i] -= c.Volume * f / n.Volume;
    };
    auto out = [&](const CellRef& r, double u, double len) {
      const Cell& n = *r.cell;
      const double f = up(u, c, n) / len * r.info.coverFrac * dt;
      Slot(acc, &c)[i] -= f;
      if (n.boundary) Slot(acc, &n)[i] += c.Volume * f / n.Volume;
    };
    for (const CellRef& w : c.west) in(w, c.UAvg, c.Dx, true);
    for (const CellRef& e : c.east) out(e, e.cell->UAvg, c.Dx);
    for (const CellRef& s : c.south) in(s, c.VAvg, c.Dy, true);
    for (const CellRef& n : c.north) out(n, n.cell->VAvg, c.Dy);
    // In the ground layer nothing is advected through the lower face, whatever the below list
    // holds.
    if (c.Layer > 0) {
      for (const CellRef& b : c.below) in(b, c.WAvg, c.Dz, false);
    }
    for (const CellRef& a : c.above) out(a, a.cell->WAvg, c.Dz);
  }
}

void RefMixing(const Cell& c, double dt, Acc& acc) {
  for (size_t i = 0; i < c.Ci.size(); ++i) {
    auto dif = [&](const CellRef& r, double len) {
      return r.info.diff * (r.cell->Ci[i] - c.Ci[i]) / r.info.centerDistance / len * dt *
             r.info.coverFrac;
    };
    auto side = [&](const CellRef& r, double len, bool dzFactor) {
      const Cell& n = *r.cell;
      const double t = dif(r, len);
      Slot(acc, &c)[i] += dzFactor ? t * n.Dz / c.Dz : t;
      if (n.boundary) Slot(acc, &n)[i] -= c.Volume * t / n.Volume;
    };
    for (const CellRef& g : c.groundLevel) {
      Slot(acc, &c)[i] += c.M2u * g.cell->Ci[i] * dt * g.info.coverFrac;
    }
    for (const CellRef& a : c.above) {
      const Cell& n = *a.cell;
      // The cell gains what the layer above sends down, scaled by the ratio of thicknesses, and
      // loses what it sends down itself. The diffusion term is a separate addition because one
      // combined sum could round differently.
      Slot(acc, &c)[i] += (n.M2d * n.Ci[i] * n.Dz / c.Dz - c.M2d * c.Ci[i]) * dt * a.info.coverFrac;
      Slot(acc, &c)[i] += dif(a, c.Dz);
    }
    for (const CellRef& b : c.below) Slot(acc, &c)[i] += dif(b, c.Dz);
    for (const CellRef& w : c.west) side(w, c.Dx, true);
    for (const CellRef& e : c.east) side(e, c.Dx, false);
    for (const CellRef& s : c.south) side(s, c.Dy, true);
    for (const CellRef& n : c.north) side(n, c.Dy, false);
  }
}

// As with the winds, the deviation for the west and south sides is the cell's own, and for the
// east and north sides the neighbour's.
void RefMeander(const Cell& c, double dt, Acc& acc) {
  for (size_t i = 0; i < c.Ci.size(); ++i) {
    auto side = [&](const CellRef& r, double sigma, double len, bool dzFactor) {
      const Cell& n = *r.cell;
      const double t = sigma * (n.Ci[i] - c.Ci[i]) / len * dt * r.info.coverFrac;
      Slot(acc, &c)[i] += dzFactor ? t * n.Dz / c.Dz : t;
      if (n.boundary) Slot(acc, &n)[i] -= c.Volume * t / n.Volume;
    };
    for (const CellRef& w : c.west) side(w, c.UDeviation, c.Dx, true);
    for (const CellRef& e : c.east) side(e, e.cell->UDeviation, c.Dx, false);
    for (const CellRef& s : c.south) side(s, c.VDeviation, c.Dy, true);
    for (const CellRef& n : c.north) side(n, n.cell->VDeviation, c.Dy, false);
  }
}

TEST(TransportOperators, MatchTheTermByTermOrderBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  testgrid::Layout s;
  s.nx = 4;
  s.ny = 3;
  s.nz = 3;
  s.ri0 = 1;
  s.ri1 = 3;
  s.rj0 = 0;
  s.rj1 = 2;
  s.refine = 2;
  s.refineLayers = 2;
  // Thickness varies in all three directions, so the ratios between neighbours differ from 1: i=1,
  // j=0, k=1 gives 150, and its neighbour at i=2 gives 163.
  s.dz = [](int i, int j, int k) { return 100.0 + 37 * k + 13 * i + 7 * j; };
  s.fill = [&](Cell& c) {
    c.UAvg = 7 * u(rng);
    c.VAvg = 5 * u(rng);
    c.WAvg = 0.3 * u(rng);
    c.UDeviation = 1 + u(rng);
    c.VDeviation = 1 + u(rng);
    c.Kxxyy = 40 + 30 * u(rng);
    c.Kzz = 5 + 4 * u(rng);
    c.M2u = 1e-3 * (1 + u(rng));
    c.M2d = 1e-3 * (1 + u(rng));
  };
  // The operators this processor runs, and the two-wide ones a processor
  // without the wider registers runs.
  const std::array<CellManipulator, 3> narrow = internal::NarrowTransportOperators();
  const CellManipulator ops[] = {UpwindAdvection(), Mixing(),  MeanderMixing(),
                                 narrow[0],         narrow[1], narrow[2]};
  // The order must match that of ops, since k % 3 picks the reference for both the selected and
  // the narrow form of an operator.
  void (*const refs[])(const Cell&, double, Acc&) = {RefAdvection, RefMixing, RefMeander};
  // Seven species take every width of the species loops (4 + 2 + 1).
  for (const int ns : {kNs, 7})
    for (int k = 0; k < 6; ++k) {
      Tovra d;
      testgrid::Build(d, s, ns);
      ASSERT_EQ(testgrid::CheckNeighbors(d), "");
      for (Cell* c : d.Cells()) {
        for (int i = 0; i < ns; ++i) {
          c->Ci[i] = 3 + 2 * u(rng);
          // Cf is kept slightly different from Ci, so an operator that read Cf where it should
          // read Ci would give other values.
          c->Cf[i] = c->Ci[i] + 0.1 * u(rng);
        }
      }
      Acc acc;
      // The reference goes first, while Cf still holds the starting values. Both loops take the
      // cells in the same order, so terms reaching a boundary cell are added in the same sequence.
      for (Cell* c : d.Cells()) refs[k % 3](*c, 37.5, acc);
      for (Cell* c : d.Cells()) ops[k](*c, 37.5);
      int boundaries = 0;
      for (const auto& [cell, want] : acc) {
        boundaries += cell->boundary;
        for (int i = 0; i < ns; ++i) {
          ASSERT_EQ(cell->Cf[i], want[i]) << "operator " << k << " with " << ns << " species,"
                                          << " cell " << cell->String() << " species " << i;
        }
      }
      // This guards against passing without having compared a single boundary cell.
      EXPECT_GT(boundaries, 0);
    }
}

TEST(SetTimestepCFL, LimitsAndFaults) {
  const double inf = std::numeric_limits<double>::infinity();
  auto run = [](std::function<void(Cell&)> fill, Tovra& d) {
    testgrid::Layout s;
    s.nx = s.ny = 1;
    s.fill = std::move(fill);
    testgrid::Build(d, s, kNs);
    return SetTimestepCFL()(d);
  };
  {
    Tovra d;  // Courant: 0.75 / sqrt(3) / (10 / 1000)
    ASSERT_THAT(run(
                    [](Cell& c) {
                      c.UAvg = -10;
                      c.VAvg = 1;
                    },
                    d),
                IsOk());
    EXPECT_DOUBLE_EQ(d.Dt, 0.75 / std::sqrt(3.0) / 0.01);
    EXPECT_NEAR(d.Dt, 43.3, 0.01);
  }
  {
    Tovra d;  // zero rates and velocities set no limit; NaN candidates are skipped
    ASSERT_THAT(run(
                    [](Cell& c) {
                      c.UAvg = 10;
                      // A NaN rate gives a NaN limit, and NaN compares false with everything, so
                      // it cannot replace the Courant limit already found.
                      c.SO2oxidation = std::nan("");
                    },
                    d),
                IsOk());
    EXPECT_DOUBLE_EQ(d.Dt, 0.75 / std::sqrt(3.0) / 0.01);
  }
  {
    Tovra d;  // dry deposition uses Dy, not Dz
    ASSERT_THAT(run(
                    [](Cell& c) {
                      // The tiny wind puts the Courant limit near 4e11 s, far above the deposition
                      // limit of about 33333 s that is being tested.
                      c.UAvg = 1e-9;
                      c.NOxDryDep = 0.01;
                    },
                    d),
                IsOk());
    EXPECT_DOUBLE_EQ(d.Dt, (1000 / 3.0) / 0.01);
  }
  {
    // Vertical limit, summed left to right: 2·Kzz/Dz² + |WAvg|/Dz + M2d + M2u.
    // Other groupings of these inputs round to a different time step.
    Tovra d;
    testgrid::Layout s;
    s.nx = s.ny = 1;
    s.dz = [](int, int, int) { return 50.0; };
    s.fill = [](Cell& c) {
      c.Kzz = 0.3;
      c.WAvg = -0.02;
      c.M2d = 2e-4;
      c.M2u = 13 * 1.3e-4;
    };
    testgrid::Build(d, s, kNs);
    ASSERT_THAT(SetTimestepCFL()(d), IsOk());
    const double zs = 2 * 0.3 / std::pow(50.0, 2) + 0.02 / 50 + 2e-4 + 13 * 1.3e-4;
    EXPECT_EQ(d.Dt, 0.75 / std::pow(3.0, 0.5) / zs);
    // The literal pins the result itself, so changing the formula above together with the code
    // would still be noticed.
    EXPECT_EQ(d.Dt, 171.1512655700472);
  }
  {
    Tovra d;  // wet deposition
    ASSERT_THAT(run([](Cell& c) { c.ParticleWetDep = 1e-3; }, d), IsOk());
    EXPECT_DOUBLE_EQ(d.Dt, (1 / 3.0) / 1e-3);
  }
  {
    Tovra d;
    d.Dt = 5;
    Status st = run([](Cell&) {}, d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "tovra.SetTimestepCFL: no cell limits the time step (every wind, mixing and "
              "deposition rate is zero)");
    EXPECT_EQ(d.Dt, 5);  // left as it was
  }
  {
    Tovra d;
    d.init();
    Status st = SetTimestepCFL()(d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "tovra.SetTimestepCFL: there are no grid cells to limit the time step");
  }
  {
    Tovra d;
    Status st = run(
        [](Cell& c) {
          c.UAvg = 1;
          // This limit is (1/3) / -1e-4, about -3333 s. Being smaller than the Courant limit of
          // about 433 s, it wins the comparison and is then rejected by the sign check.
          c.SO2oxidation = -1e-4;
        },
        d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "tovra.SetTimestepCFL: time step -3333.333333333333 s from the SO2oxidation limit "
              "of cell {min={X:0 Y:0}, max={X:1000 Y:1000}, layer=0, boundary=false} is not "
              "positive");
  }
  {
    Tovra d;
    Status st = run(
        [](Cell& c) {
          c.UAvg = 1;
          // Zero Dy makes the y speed 0 / 0, a NaN that max skips because the x speed stands
          // first. The Courant limit stays finite, and the particle deposition limit (0 / 3) /
          // 0.002 = 0 becomes the smallest.
          c.Dy = 0;
          c.ParticleDryDep = 0.002;
        },
        d);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("time step 0 s from the ParticleDryDep limit"),
              std::string::npos);
  }
  const double nan = std::nan("");
  // A leading NaN stays, since no later value compares larger or smaller than it. A later NaN is
  // passed over, leaving 3 and minus infinity as the extremes.
  const double firstNaN[] = {nan, 1, 2}, laterNaN[] = {1, nan, 3, -inf};
  EXPECT_TRUE(std::isnan(max(firstNaN)));
  EXPECT_TRUE(std::isnan(amin(firstNaN)));
  EXPECT_EQ(max(laterNaN), 3);
  EXPECT_EQ(amin(laterNaN), -inf);
}

}  // namespace
}  // namespace tovra
