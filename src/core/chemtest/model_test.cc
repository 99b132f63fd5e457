// Whole-model properties of the cell passes: conservation, linearity,
// symmetry, analytic steady states and determinism.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/testing/matchers.h"
#include "core/grid/emissions.h"
#include "core/grid/vargrid.h"
#include "core/run/domain.h"
#include "core/run/transport.h"
#include "core/testing/griddata.h"
#include "core/testing/testgrid.h"
#include "science/chem/simplechem/simplechem.h"

using ::tovra::matchers::IsOk;

namespace tovra {
namespace {

constexpr int kNs = 9;

// A deterministic pseudo-random value in [lo, hi) from cell position.
double Noise(const Cell& c, int salt, double lo, double hi) {
  const geom::Point p = c.Centroid();
  double v = std::sin(p.X * 0.00123 + p.Y * 0.00457 + c.Layer * 1.7 + salt * 2.3) * 43758.5453;
  v -= std::floor(v);
  return lo + (hi - lo) * v;
}

struct Options {
  bool depositionAndChemistry = true;
  bool acm2 = true;
  int workers = 1;
  // One pass with the emission step folded in instead of two.
  bool folded = false;
};

// Builds the emission pass and the science pass.
std::vector<DomainManipulator> Passes(const simplechem::Mechanism& m, const Options& o) {
  std::vector<CellManipulator> science = {UpwindAdvection(), Mixing(), MeanderMixing()};
  if (o.depositionAndChemistry) {
    science.push_back(*m.DryDep("simple"));
    science.push_back(*m.WetDep("emep"));
    science.push_back(m.Chemistry());
  }
  if (o.folded) return {CalculationsWithEmissions(science, o.workers)};
  return {Calculations({AddEmissionsFlux()}, o.workers), Calculations(science, o.workers)};
}

// Every field the operators read, varied from cell to cell.
void FillAll(Cell& c, int nz, bool acm2, bool rates) {
  c.UAvg = Noise(c, 1, -4, 4);
  c.VAvg = Noise(c, 2, -4, 4);
  c.WAvg = c.Layer == 0 ? 0 : Noise(c, 3, -0.05, 0.05);
  c.UDeviation = Noise(c, 4, 0, 1);
  c.VDeviation = Noise(c, 5, 0, 1);
  c.Kxxyy = Noise(c, 6, 10, 100);
  // No vertical diffusion into the top (it leaves no record in the top
  // boundary cells).
  c.Kzz = c.Layer == nz - 1 ? 0 : Noise(c, 7, 1, 10);
  if (acm2) {
    c.M2u = Noise(c, 8, 0, 1e-4);
    c.M2d = Noise(c, 9, 0, 1e-4);
  }
  if (rates) {
    c.SO2oxidation = Noise(c, 10, 0, 1e-5);
    c.ParticleWetDep = Noise(c, 11, 0, 1e-5);
    c.SO2WetDep = Noise(c, 12, 0, 1e-5);
    c.OtherGasWetDep = Noise(c, 13, 0, 1e-5);
    c.ParticleDryDep = Noise(c, 14, 0, 1e-3);
    c.NH3DryDep = Noise(c, 15, 0, 1e-2);
    c.SO2DryDep = Noise(c, 16, 0, 1e-2);
    c.VOCDryDep = Noise(c, 17, 0, 1e-2);
    c.NOxDryDep = Noise(c, 18, 0, 1e-2);
    c.NHPartitioning = Noise(c, 19, 0, 1);
    c.NOPartitioning = Noise(c, 20, 0, 1);
    c.AOrgPartitioning = Noise(c, 21, 0, 1);
  }
}

testgrid::Layout RefinedSpec() {
  testgrid::Layout s;
  s.nx = 6;
  s.ny = 5;
  s.nz = 3;
  s.dz = [](int i, int j, int k) { return 50.0 + 40 * k + 7 * i + 3 * j; };
  s.ri0 = 2;
  s.ri1 = 4;
  s.rj0 = 1;
  s.rj1 = 3;
  s.refine = 3;
  s.refineLayers = 2;
  return s;
}

// Emission flux per cell: `where` picks the emitting cells.
using Emis = std::function<double(const Cell&, int species)>;

void SetEmissions(Tovra& d, const Emis& e) {
  for (Cell* c : d.Cells()) {
    c->EmisFlux.assign(kNs, 0);
    for (int i = 0; i < kNs; ++i) c->EmisFlux[i] = e(*c, i);
  }
}

void Iterate(Tovra& d, std::vector<DomainManipulator>& passes, int n) {
  for (int k = 0; k < n; ++k) {
    for (auto& p : passes) ASSERT_THAT(p(d), IsOk());
  }
}

double BoundaryMass(const Tovra& d, int i) {
  double s = 0;
  for (const CellList* l :
       {&d.westBoundary, &d.eastBoundary, &d.southBoundary, &d.northBoundary, &d.topBoundary}) {
    for (size_t k = 0; k < l->len(); ++k) s += (*l)[k]->Cf[i] * (*l)[k]->Volume;
  }
  return s;
}

TEST(Model, MassBalanceWithoutDepositionAndChemistry) {
  simplechem::Mechanism m;
  for (bool refined : {false, true}) {
    Tovra d;
    testgrid::Layout s = refined ? RefinedSpec() : testgrid::Layout{};
    if (!refined) {
      s.nx = 5;
      s.ny = 4;
      s.nz = 3;
      s.dz = [](int, int, int k) { return 60.0 + 90 * k; };
    }
    const int nz = s.nz;
    s.fill = [nz](Cell& c) { FillAll(c, nz, /*acm2=*/false, /*rates=*/false); };
    testgrid::Build(d, s, kNs);
    SetEmissions(d, [](const Cell& c, int i) {
      return Noise(c, 30 + i, 0, 1) > 0.7 ? Noise(c, 40 + i, 0, 1e-3) : 0;
    });
    ASSERT_THAT(SetTimestepCFL()(d), IsOk());
    Options o;
    o.depositionAndChemistry = false;
    auto passes = Passes(m, o);
    const int n = 40;
    Iterate(d, passes, n);
    for (int i = 0; i < kNs; ++i) {
      double emitted = 0, interior = 0;
      for (Cell* c : d.Cells()) {
        double perStep = 0;
        for (int k = 0; k < n; ++k) perStep += c->EmisFlux[i] * d.Dt;
        emitted += perStep * c->Volume;
        interior += c->Cf[i] * c->Volume;
      }
      const double total = interior + BoundaryMass(d, i);
      ASSERT_GT(emitted, 0);
      EXPECT_NEAR(total / emitted, 1, 1e-12) << "species " << i << " refined " << refined;
      EXPECT_GT(BoundaryMass(d, i) / emitted, 1e-3);  // mass did leave
    }
  }
}

// The example's CTM data hold mixing rates that the preprocessor could have
// made: on a refined grid built from them, with every emission source of the
// example, transport and mixing (ACM2 included) neither make nor lose mass:
// what was emitted is in the cells or has left through the sides.
TEST(Model, ExampleDataConserveMassWithoutDeposition) {
  ExampleDomain dom;
  std::unique_ptr<testing::Example> ex = testing::Example::Make("conserve", dom);
  // The ACM2 rates obey the preprocessor's consistency test.
  for (int l = 0; l + 2 < dom.nz; ++l) {
    for (int j = 0; j < dom.ctmNy; ++j) {
      for (int i = 0; i < dom.ctmNx; ++i) {
        auto v = [&](const char* name, int k) { return ExampleCTMValue(dom, name, k, j, i); };
        const double z0 = v("LayerHeights", l), z1 = v("LayerHeights", l + 1),
                     z2 = v("LayerHeights", l + 2);
        const double val = v("M2u", l) - v("M2d", l) + (z2 - z1) / (z1 - z0) * v("M2d", l + 1);
        ASSERT_GT(v("M2u", l), 0);
        EXPECT_LE(std::abs(val / v("M2u", l)), 1e-8) << l << " " << j << " " << i;
      }
    }
  }
  // Vertical diffusion into the top leaves no record in the top boundary
  // cells, so the top layer gets none.
  sparse::DenseArray& kzz = ex->data.Data.at("Kzz").Data;
  const size_t perLayer = static_cast<size_t>(dom.ctmNx * dom.ctmNy);
  std::fill(kzz.Elements.end() - static_cast<std::ptrdiff_t>(perLayer), kzz.Elements.end(), 0.0);

  simplechem::Mechanism m;
  auto emis = ReadEmissionShapefiles(*ex->gridSR, "ug/s", nullptr, ex->emisPaths);
  ASSERT_TRUE(emis.ok()) << emis.error().message();
  const PopMort& pm = ex->popmort;
  auto rule = PopulationMutator(ex->config, pm.popIndices);
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  const GridInputs in(ex->config, ex->data, pm);
  Tovra d;
  d.InitFuncs = {RegularGrid(in, &*emis, m), MutateGrid(in, *rule, &*emis, m, nullptr),
                 SetTimestepCFL()};
  Status st = d.Init();
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_GT(d.cells.len(), static_cast<size_t>(dom.nx * dom.ny * dom.nz));  // refined
  Options o;
  o.depositionAndChemistry = false;
  auto passes = Passes(m, o);
  const int n = 60;
  Iterate(d, passes, n);
  for (int i = 0; i < kNs; ++i) {
    double emitted = 0, interior = 0;
    for (Cell* c : d.Cells()) {
      if (!c->EmisFlux.empty()) emitted += c->EmisFlux[i] * d.Dt * n * c->Volume;
      interior += c->Cf[i] * c->Volume;
    }
    if (emitted == 0) continue;  // a species that is only formed
    EXPECT_NEAR((interior + BoundaryMass(d, i)) / emitted, 1, 1e-11) << "species " << i;
    EXPECT_GT(BoundaryMass(d, i) / emitted, 1e-4) << "species " << i;  // mass did leave
  }
}

// All concentrations, interior and boundary, in a fixed order.
std::vector<double> State(const Tovra& d) {
  std::vector<double> out;
  for (Cell* c : d.Cells()) out.insert(out.end(), c->Cf.begin(), c->Cf.end());
  for (const CellList* l :
       {&d.westBoundary, &d.eastBoundary, &d.southBoundary, &d.northBoundary, &d.topBoundary}) {
    for (size_t k = 0; k < l->len(); ++k) {
      out.insert(out.end(), (*l)[k]->Cf.begin(), (*l)[k]->Cf.end());
    }
  }
  return out;
}

// n iterations; with halveDt the time step is halved after half of them.
std::vector<double> RunFull(const Emis& e, int workers, int n = 30, bool folded = false,
                            bool halveDt = false) {
  simplechem::Mechanism m;
  Tovra d;
  testgrid::Layout s = RefinedSpec();
  s.fill = [](Cell& c) { FillAll(c, 3, /*acm2=*/true, /*rates=*/true); };
  testgrid::Build(d, s, kNs);
  SetEmissions(d, e);
  EXPECT_THAT(SetTimestepCFL()(d), IsOk());
  Options o;
  o.workers = workers;
  o.folded = folded;
  auto passes = Passes(m, o);
  if (halveDt) {
    Iterate(d, passes, n / 2);
    d.Dt *= 0.5;
    Iterate(d, passes, n - n / 2);
  } else {
    Iterate(d, passes, n);
  }
  return State(d);
}

double Source(const Cell& c, int i, int salt) {
  return Noise(c, salt + i, 0, 1) > 0.8 ? Noise(c, salt + 20 + i, 0, 1e-3) : 0;
}

TEST(Model, Linearity) {
  const Emis e1 = [](const Cell& c, int i) { return Source(c, i, 50); };
  const Emis e2 = [](const Cell& c, int i) { return Source(c, i, 90); };
  const std::vector<double> r1 = RunFull(e1, 1), r2 = RunFull(e2, 1);
  const std::vector<double> r12 =
      RunFull([&](const Cell& c, int i) { return e1(c, i) + e2(c, i); }, 1);
  const std::vector<double> r3 = RunFull([&](const Cell& c, int i) { return 3 * e1(c, i); }, 1);
  const std::vector<double> r2x = RunFull([&](const Cell& c, int i) { return 2 * e1(c, i); }, 1);
  ASSERT_EQ(r1.size(), r12.size());
  double scale = 0;
  for (double v : r12) scale = std::max(scale, std::abs(v));
  ASSERT_GT(scale, 0);
  for (size_t k = 0; k < r1.size(); ++k) {
    EXPECT_NEAR(r12[k], r1[k] + r2[k], 1e-12 * scale) << k;
    EXPECT_NEAR(r3[k], 3 * r1[k], 1e-12 * scale) << k;
    EXPECT_EQ(r2x[k], 2 * r1[k]) << k;  // doubling is exact in binary
  }
}

TEST(Model, DeterministicAcrossWorkerCounts) {
  const Emis e = [](const Cell& c, int i) { return Source(c, i, 70); };
  // The emission pass and the science pass as two passes on one worker, the
  // reference; the same passes on more workers, and the one pass with the
  // emission step folded in (across a change of time step, which needs the
  // separate emission step once), give the same bits.
  for (bool halveDt : {false, true}) {
    const std::vector<double> one = RunFull(e, 1, 15, false, halveDt);
    for (bool folded : {false, true}) {
      for (int workers : {1, 2, 5, 16}) {
        if (workers == 1 && !folded) continue;
        const std::vector<double> many = RunFull(e, workers, 15, folded, halveDt);
        ASSERT_EQ(one.size(), many.size());
        EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)), 0)
            << workers << " workers, folded " << folded << ", dt halved " << halveDt;
      }
    }
  }
}

TEST(Model, MirrorSymmetryWithoutWind) {
  simplechem::Mechanism m;
  Tovra d;
  testgrid::Layout s;
  s.nx = s.ny = 5;
  s.nz = 3;
  s.fill = [](Cell& c) {
    c.Kxxyy = 30;
    c.Kzz = 5 - c.Layer;
    c.UDeviation = c.VDeviation = 0.3;
    c.M2u = 2e-5;
    c.M2d = 1e-5;
    c.ParticleWetDep = 1e-5;
    c.NHPartitioning = 0.4;
  };
  testgrid::Build(d, s, kNs);
  SetEmissions(d, [](const Cell& c, int) {
    return c.Index[0] == std::pair(2, 2) && c.Layer == 0 ? 1.0 : 0.0;
  });
  ASSERT_THAT(SetTimestepCFL()(d), IsOk());
  auto passes = Passes(m, Options{});
  Iterate(d, passes, 40);
  // cell at (i, j, k) by its index
  auto at = [&](int i, int j, int k) -> const Cell* {
    for (Cell* c : d.Cells()) {
      if (c->Index[0] == std::pair(i, j) && c->Layer == k) return c;
    }
    return nullptr;
  };
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) {
        const Cell* c = at(i, j, k);
        for (const Cell* mirror : {at(4 - i, j, k), at(i, 4 - j, k), at(j, i, k)}) {
          for (int sp = 0; sp < kNs; ++sp) {
            EXPECT_NEAR(c->Cf[sp], mirror->Cf[sp], 1e-13 * (std::abs(c->Cf[sp]) + 1e-300))
                << i << " " << j << " " << k << " " << sp;
          }
        }
      }
    }
  }
  EXPECT_GT(at(0, 0, 2)->Cf[2], 0);  // it reached the corners
}

TEST(Model, OneCellWetDepositionConvergesToFOverK) {
  simplechem::Mechanism m;
  Tovra d;
  testgrid::Layout s;
  s.nx = s.ny = 1;
  const double k = 2e-4, F = 3e-6;
  s.fill = [k](Cell& c) { c.ParticleWetDep = c.SO2WetDep = c.OtherGasWetDep = k; };
  testgrid::Build(d, s, kNs);
  SetEmissions(d, [F](const Cell&, int) { return F; });
  ASSERT_THAT(SetTimestepCFL()(d), IsOk());
  EXPECT_DOUBLE_EQ(d.Dt, (1.0 / 3) / k);
  std::vector<DomainManipulator> passes = {
      Calculations({AddEmissionsFlux()}, 1),
      Calculations({UpwindAdvection(), Mixing(), MeanderMixing(), *m.WetDep("emep")}, 1)};
  Iterate(d, passes, 120);
  // The start-of-step value (after the emission) settles at F/k, the
  // end-of-step value one deposition step below it.
  for (int i = 0; i < kNs; ++i) {
    EXPECT_NEAR(d.cells[0]->Ci[i], F / k, 1e-13 * F / k) << i;
    EXPECT_NEAR(d.cells[0]->Cf[i], F / k * (1 - k * d.Dt), 1e-13 * F / k) << i;
  }
}

TEST(Model, UpwindChainWithDecayReachesTheAnalyticSteadyState) {
  simplechem::Mechanism m;
  Tovra d;
  testgrid::Layout s;
  s.nx = 10;
  s.ny = 1;
  const double u = 5, k = 1e-3, F = 1e-5, dx = 1000;
  s.fill = [&](Cell& c) {
    c.UAvg = u;
    c.ParticleWetDep = c.SO2WetDep = c.OtherGasWetDep = k;
  };
  testgrid::Build(d, s, kNs);
  SetEmissions(d, [F](const Cell& c, int) { return c.Index[0].first == 0 ? F : 0.0; });
  ASSERT_THAT(SetTimestepCFL()(d), IsOk());
  std::vector<DomainManipulator> passes = {Calculations({AddEmissionsFlux()}, 1),
                                           Calculations({UpwindAdvection(), *m.WetDep("emep")}, 3)};
  Iterate(d, passes, 3000);
  double want = F / (u / dx + k);
  for (size_t j = 0; j < d.cells.len(); ++j) {
    for (int i = 0; i < kNs; ++i) EXPECT_NEAR(d.cells[j]->Ci[i], want, 1e-12 * want) << j;
    want = (u / dx) * want / (u / dx + k);
  }
  // What leaves through the east face is recorded in the east boundary.
  EXPECT_GT(d.eastBoundary[0]->Cf[0], 0);
  EXPECT_EQ(d.westBoundary[0]->Cf[0], 0);
}

TEST(IsPlumeIn, ColumnDecides) {
  Tovra d;
  testgrid::Layout s;
  s.nx = s.ny = 1;
  s.nz = 3;
  s.dz = [](int, int, int k) { return k == 0 ? 10.0 : (k == 1 ? 20.0 : 30.0); };  // 0,10,30,60
  s.fill = [](Cell& c) {
    c.Temperature = 300;
    c.WindSpeed = 5;
    c.WindSpeedInverse = 0.2;
    c.WindSpeedMinusThird = std::pow(5.0, -1.0 / 3);
    c.WindSpeedMinusOnePointFour = std::pow(5.0, -1.4);
  };
  testgrid::Build(d, s, kNs);
  const Cell* ground = d.cells[0];
  const Cell* mid = d.cells[1];
  const Cell* top = d.cells[2];
  // No rise: the plume stays at the stack top, 20 m: layer 1.
  for (const Cell* c : {ground, mid, top}) {
    auto r = c->IsPlumeIn(20, 1, 300, 1);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->in, c == mid);
    EXPECT_EQ(r->height, 20);
  }
  // A ground cell's own column is itself: 5 m is in, 20 m above it is not.
  EXPECT_TRUE(ground->IsPlumeIn(5, 1, 300, 1)->in);
  // A hot plume above the top: the top cell takes it, the others not.
  auto r = top->IsPlumeIn(50, 5, 600, 20);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->in);
  EXPECT_GT(r->height, 60);
  EXPECT_FALSE(mid->IsPlumeIn(50, 5, 600, 20)->in);
  // NaN rise: the error passes up.
  auto bad = mid->IsPlumeIn(20, 0, 310, 20);
  d.cells[1]->WindSpeedMinusOnePointFour = std::numeric_limits<double>::infinity();
  bad = mid->IsPlumeIn(20, 0, 310, 20);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("momentum-dominated deltaH is NaN"), std::string::npos);
  // A cell without lists is an error, not an out-of-range read.
  auto lone = testgrid::NewCell(0, 0, 1, 1, 1, 0, 10, kNs);
  auto none = lone->IsPlumeIn(20, 1, 300, 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "tovra.Cell.IsPlumeIn: cell {min={X:0 Y:0}, max={X:1 Y:1}, layer=1, boundary=false} "
            "has no ground-level cell");
}

}  // namespace
}  // namespace tovra
