#include "core/preproc/stability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "atmos/acm2/acm2.h"
#include "atmos/seinfeld/seinfeld.h"
#include "atmos/wesely1989/wesely1989.h"
#include "base/testing/matchers.h"
#include "core/preproc/series_test.h"

namespace tovra {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

using preproctest::Arr;
using preproctest::Fill;
using preproctest::Steps;
using sparse::DenseArray;
using Fields = std::map<std::string, DenseArray>;

const char* const kNames[] = {"PBLH",
                              "UStar",
                              "ALT",
                              "T",
                              "P",
                              "SurfaceHeatFlux",
                              "HO",
                              "H2O2",
                              "Z0",
                              "SeinfeldLandUse",
                              "WeselyLandUse",
                              "QCloud",
                              "RadiationDown",
                              "QRain"};

// A column (or small grid) with layer edges at 0, 50, 150 and 400 m and the
// same fields at every step unless a test changes them.
struct Fixture {
  int64_t nz = 3, ny = 1, nx = 1;
  DenseArray heights;
  std::vector<Fields> steps;

  explicit Fixture(int nsteps = 1, int64_t ny_ = 1, int64_t nx_ = 1) : ny(ny_), nx(nx_) {
    heights = sparse::ZerosDense({nz + 1, ny, nx});
    const double edge[] = {0, 50, 150, 400};
    for (int64_t k = 0; k <= nz; ++k)
      for (int64_t c = 0; c < ny * nx; ++c) heights.Elements[k * ny * nx + c] = edge[k];
    for (int s = 0; s < nsteps; ++s) steps.push_back(Defaults());
  }
  Fields Defaults() const {
    const std::vector<int64_t> v{nz, ny, nx}, a{ny, nx};
    Fields f;
    f["PBLH"] = Fill(a, 120);
    f["UStar"] = Fill(a, 0.3);
    f["ALT"] = Fill(v, 1 / 1.2);
    f["T"] = Fill(v, 300);
    f["P"] = Fill(v, 101300);  // potential temperature = temperature
    f["SurfaceHeatFlux"] = Fill(a, 100);
    f["HO"] = Fill(v, 1e-7);
    f["H2O2"] = Fill(v, 1e-3);
    f["Z0"] = Fill(a, 0.1);
    f["SeinfeldLandUse"] = Fill(a, 2);
    f["WeselyLandUse"] = Fill(a, 1);
    f["QCloud"] = Fill(v, 0);
    f["RadiationDown"] = Fill(a, 300);
    f["QRain"] = Fill(v, 0);
    return f;
  }
  // Sets a field at every step.
  void Set(const std::string& name, const DenseArray& a) {
    for (Fields& f : steps) f[name] = a;
  }
  StabilityInputs Inputs() const {
    std::map<std::string, Series> s;
    for (const char* n : kNames) {
      std::vector<DenseArray> arrays;
      for (const Fields& f : steps) arrays.push_back(f.at(n));
      s[n] = Series{n, Steps(std::move(arrays))};
    }
    return {s["PBLH"],
            s["UStar"],
            s["ALT"],
            s["T"],
            s["P"],
            s["SurfaceHeatFlux"],
            s["HO"],
            s["H2O2"],
            s["Z0"],
            s["SeinfeldLandUse"],
            s["WeselyLandUse"],
            s["QCloud"],
            s["RadiationDown"],
            s["QRain"]};
  }
  Result<StabilityResults> Run(int workers = 1) const {
    base::WorkerPool pool(workers);
    return stabilityMixingChemistry(heights, Inputs(), pool);
  }
};

const DenseArray* Get(const StabilityResults& r, const std::string& name) {
  const std::map<std::string, const DenseArray*> m{{"Sclass", &r.Sclass},
                                                   {"S1", &r.S1},
                                                   {"Kzz", &r.KzzUnstaggered},
                                                   {"M2u", &r.M2u},
                                                   {"M2d", &r.M2d},
                                                   {"SO2oxidation", &r.SO2oxidation},
                                                   {"ParticleDryDep", &r.particleDryDep},
                                                   {"SO2DryDep", &r.SO2DryDep},
                                                   {"NOxDryDep", &r.NOxDryDep},
                                                   {"NH3DryDep", &r.NH3DryDep},
                                                   {"VOCDryDep", &r.VOCDryDep},
                                                   {"Kyy", &r.Kyy}};
  return m.at(name);
}

TEST(Stability, PotentialTemperature) {
  EXPECT_EQ(temperatureToTheta(287, 101300), 287);
  EXPECT_DOUBLE_EQ(temperatureToTheta(280, 80000), 280 / std::pow(80000 / 101300.0, 0.2854));
}

TEST(Stability, SO2OxidationGasPhaseAndInCloud) {
  Fixture f;
  Result<StabilityResults> r = f.Run();
  ASSERT_THAT(r, IsOk());
  // 300 K, inverse density 1/1.2 m³/kg, OH 1e-7 ppm, no cloud water.
  for (double v : r->SO2oxidation.Elements) EXPECT_NEAR(v, 2.2108760139173714e-06, 1e-17);
  f.Set("QCloud", Arr({3, 1, 1}, {0, 2e-4, 0}));
  r = f.Run();
  ASSERT_THAT(r, IsOk());
  const double aq = seinfeld::SulfurH2O2aqueousOxidationRate(1, 3.5, 300, 9.86923267e-6 * 101300,
                                                             2e-4 / (1000 / 1.2));
  EXPECT_GT(aq, 0);
  EXPECT_DOUBLE_EQ(r->SO2oxidation.Elements[1], 2.2108760139173714e-06 + aq);
  EXPECT_NEAR(r->SO2oxidation.Elements[2], 2.2108760139173714e-06, 1e-17);
}

TEST(Stability, SeasonsRainAndDeposition) {
  struct Case {
    double T;
    int season;
  } cases[] = {{293.01, 0}, {293, 1}, {283.5, 1}, {283, 2}, {273.2, 2}, {273, 3}, {250, 3}};
  for (const Case& c : cases) {
    for (double qrain0 : {1e-6, 1.1e-6}) {
      Fixture f;
      f.Set("T", Fill({3, 1, 1}, c.T));
      f.Set("QRain", Arr({3, 1, 1}, {qrain0, 0, 0}));
      Result<StabilityResults> r = f.Run();
      ASSERT_THAT(r, IsOk());
      // PBLH 120 m: the boundary layer is layers 0 and 1, h = 150 m.
      const double h = 150, rho = 1.2, us = 0.3;
      const double L = acm2::ObukhovLen(100, rho, c.T, us);
      const bool rain = qrain0 > 1e-6;
      EXPECT_EQ(
          r->particleDryDep.Elements[0],
          seinfeld::DryDepParticle(h / 10, 0.1, us, L, 3e-7, c.T, 101300, 1830, rho, c.season, 2))
          << c.T;
      EXPECT_EQ(r->SO2DryDep.Elements[0],
                seinfeld::DryDepGas(h / 10, 0.1, us, L, c.T, rho, 300, 0, wesely1989::So2Data,
                                    c.season, 1, rain, false, true, false))
          << c.T << " " << qrain0;
      EXPECT_EQ(r->VOCDryDep.Elements[0],
                seinfeld::DryDepGas(h / 10, 0.1, us, L, c.T, rho, 300, 0, wesely1989::OraData,
                                    c.season, 1, rain, false, false, false));
      // Deposition happens at the ground only.
      for (const char* n : {"ParticleDryDep", "SO2DryDep", "NOxDryDep", "NH3DryDep", "VOCDryDep"}) {
        EXPECT_GT(Get(*r, n)->Elements[0], 0) << n;
        EXPECT_EQ(Get(*r, n)->Elements[1], 0) << n;
        EXPECT_EQ(Get(*r, n)->Elements[2], 0) << n;
      }
    }
  }
}

TEST(Stability, StabilityClassAndGradient) {
  Fixture f;
  // Gradients: exactly 0.005 K/m between layers 0 and 1 (0.25 K over 50 m),
  // 0.0049 K/m between 1 and 2 (0.49 K over 100 m).
  f.Set("T", Arr({3, 1, 1}, {300, 300.25, 300.74}));
  Result<StabilityResults> r = f.Run();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Sclass.Elements, (std::vector<double>{1, 0, 0}));
  EXPECT_DOUBLE_EQ(r->S1.Elements[0], 0.005 / 300);
  EXPECT_NEAR(r->S1.Elements[1], (300.74 - 300.25) / 100 / 300.25, 1e-15);
  EXPECT_EQ(r->S1.Elements[2], 0);  // the top layer adds 0
}

TEST(Stability, MixingInsideAndAboveTheBoundaryLayer) {
  // Unstable, PBLH exactly at the interface of 150 m: the boundary layer is
  // layers 0 and 1.
  Fixture f;
  f.Set("PBLH", Fill({1, 1}, 150));
  Result<StabilityResults> r = f.Run();
  ASSERT_THAT(r, IsOk());
  const double L = acm2::ObukhovLen(100, 1.2, 300, 0.3);
  const double fconv = acm2::ConvectiveFraction(L, 150);
  const double m2u = acm2::M2u(50, 150, 150, L, 0.3, fconv);
  EXPECT_GT(m2u, 0);
  EXPECT_EQ(r->M2u.Elements, (std::vector<double>{m2u, m2u, 0}));
  EXPECT_EQ(r->M2d.Elements, (std::vector<double>{150 * m2u / 50, 100 * m2u / 100, 0}));
  // The ground interface gets 0, the interfaces above the boundary layer 3.
  const double k1 = acm2::Kzz(50, 150, L, 0.3, fconv);
  EXPECT_EQ(r->KzzUnstaggered.Elements, (std::vector<double>{k1 * 0.5, (k1 + 3) * 0.5, 3}));
  EXPECT_EQ(r->Kyy.Elements, (std::vector<double>{acm2::CalculateKm(25, 150, L, 0.3),
                                                  acm2::CalculateKm(100, 150, L, 0.3), 3}));
  // A hair above the interface the boundary layer takes the next layer too.
  f.Set("PBLH", Fill({1, 1}, std::nextafter(150.0, 200.0)));
  r = f.Run();
  ASSERT_THAT(r, IsOk());
  EXPECT_GT(r->M2u.Elements[2], 0);

  // Stable, and the boundary layer reaches the top interface: no non-local
  // mixing, the full momentum diffusivity, and the top interface gets nothing.
  f.Set("SurfaceHeatFlux", Fill({1, 1}, -30));
  f.Set("PBLH", Fill({1, 1}, 400));
  r = f.Run();
  ASSERT_THAT(r, IsOk());
  const double Ls = acm2::ObukhovLen(-30, 1.2, 300, 0.3);
  auto km = [&](double z) { return acm2::CalculateKm(z, 400, Ls, 0.3); };
  EXPECT_EQ(r->M2u.Elements, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(r->M2d.Elements, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(r->KzzUnstaggered.Elements,
            (std::vector<double>{(0 + km(50)) * 0.5, (km(50) + km(150)) * 0.5, km(150) * 0.5}));
  EXPECT_EQ(r->Kyy.Elements, (std::vector<double>{km(25), km(100), km(275)}));
}

TEST(Stability, BoundaryLayerTopIsKeptInsideTheGrid) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // PBLH at or below the ground, above the top, or not a number: the top is
  // interface 1 or nz, and no result is NaN.
  for (double pblh : {0.0, -5.0, 1000.0, nan}) {
    Fixture f;
    f.Set("PBLH", Fill({1, 1}, pblh));
    Result<StabilityResults> r = f.Run();
    ASSERT_THAT(r, IsOk());
    for (const char* n : {"Sclass", "S1", "Kzz", "M2u", "M2d", "SO2oxidation", "ParticleDryDep",
                          "SO2DryDep", "NOxDryDep", "NH3DryDep", "VOCDryDep", "Kyy"}) {
      for (double v : Get(*r, n)->Elements) EXPECT_FALSE(std::isnan(v)) << n << " " << pblh;
    }
    const bool low = pblh <= 0;
    EXPECT_EQ(r->M2u.Elements[1] == 0, low) << pblh;  // layer 1 is in the boundary layer
    EXPECT_EQ(r->KzzUnstaggered.Elements[2] == 3, low) << pblh;
  }
}

TEST(Stability, AveragesOverSteps) {
  Fixture f(2);
  f.steps[0]["HO"] = Fill({3, 1, 1}, 1e-7);
  f.steps[1]["HO"] = Fill({3, 1, 1}, 3e-7);
  f.steps[0]["T"] = Arr({3, 1, 1}, {300, 301, 300});  // stable layer 0, then not
  Result<StabilityResults> r = f.Run();
  ASSERT_THAT(r, IsOk());
  EXPECT_NEAR(r->SO2oxidation.Elements[2], 2 * 2.2108760139173714e-06, 1e-20);
  EXPECT_EQ(r->Sclass.Elements[0], 0.5);
}

TEST(Stability, InputErrors) {
  {  // A series one record shorter than the temperature.
    Fixture f(2);
    StabilityInputs in = f.Inputs();
    in.qrain.next = Steps({f.steps[0].at("QRain")});
    base::WorkerPool pool(1);
    EXPECT_EQ(stabilityMixingChemistry(f.heights, std::move(in), pool).error().message(),
              "tovra: preprocessor: the series QRain ended after 1 steps, before the series T");
  }
  {  // No step at all.
    Fixture f(0);
    EXPECT_EQ(f.Run().error().message(), "tovra: preprocessor: the series T has no time step");
  }
  struct Case {
    const char* field;
    DenseArray value;
    const char* message;
  } cases[] = {
      {"SeinfeldLandUse", Fill({1, 1}, 5),
       "tovra: preprocessor: SeinfeldLandUse at row 0, column 0 is 5, not a category from 0 to 4"},
      {"WeselyLandUse", Fill({1, 1}, std::numeric_limits<double>::quiet_NaN()),
       "tovra: preprocessor: WeselyLandUse at row 0, column 0 is NaN, not a category from 0 to "
       "10"},
      {"Z0", Fill({1, 2}, 0.1),
       "tovra: preprocessor: the series Z0 has shape [1 2] but the series T has [3 1 1] (it needs "
       "the last two)"},
      {"HO", Fill({2, 1, 1}, 0.1),
       "tovra: preprocessor: the series HO has shape [2 1 1] but the series T has [3 1 1]"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Set(c.field, c.value);
    Result<StabilityResults> r = f.Run();
    ASSERT_THAT(r, Not(IsOk())) << c.field;
    EXPECT_EQ(r.error().message(), c.message);
  }
  {  // Pressure on the layer edges (one level more) is read per layer.
    Fixture f;
    f.Set("P", Fill({4, 1, 1}, 101300));
    EXPECT_THAT(f.Run(), IsOk());
  }
  {
    Fixture f;
    f.heights = Arr({3, 1, 1}, {0, 50, 150});
    EXPECT_EQ(f.Run().error().message(),
              "tovra: preprocessor: the layer-edge heights have shape [3 1 1] but the series T has "
              "[3 1 1]; they need one level more than it has layers, and at least three");
    f.heights = Arr({4, 1, 1}, {0, -50, 150, 400});
    EXPECT_EQ(f.Run().error().message(),
              "tovra: preprocessor: the layer-edge height at level 1, row 0, column 0 is -50 m, "
              "below the ground");
  }
}

TEST(Stability, SameResultsForAnyWorkerCountAndEveryColumnAsAlone) {
  // 70 columns: rows are shared out in pieces of columns.
  const int64_t ny = 9, nx = 70, plane = ny * nx;
  Fixture f(3, ny, nx);
  for (size_t s = 0; s < f.steps.size(); ++s) {
    Fields& x = f.steps[s];
    for (int64_t c = 0; c < plane; ++c) {
      const double u = static_cast<double>((c * 37 + static_cast<int64_t>(s) * 11) % 101) / 101;
      x["PBLH"].Elements[c] = 20 + 500 * u;
      x["SurfaceHeatFlux"].Elements[c] = -60 + 200 * u;
      x["UStar"].Elements[c] = 0.05 + u;
      x["SeinfeldLandUse"].Elements[c] = static_cast<double>(c % 5);
      x["WeselyLandUse"].Elements[c] = static_cast<double>(c % 11);
      for (int64_t k = 0; k < f.nz; ++k) {
        x["T"].Elements[k * plane + c] = 270 + 30 * u - static_cast<double>(k);
        x["QCloud"].Elements[k * plane + c] = static_cast<double>(c % 3) * 1e-4;
        x["P"].Elements[k * plane + c] = 100000 - 1000 * static_cast<double>(k);
      }
    }
  }
  Result<StabilityResults> one = f.Run(1), three = f.Run(3), many = f.Run(16);
  ASSERT_TRUE(one.ok() && three.ok() && many.ok());
  const char* const names[] = {
      "Sclass",         "S1",        "Kzz",       "M2u",       "M2d",       "SO2oxidation",
      "ParticleDryDep", "SO2DryDep", "NOxDryDep", "NH3DryDep", "VOCDryDep", "Kyy"};
  for (const char* n : names) {
    EXPECT_EQ(Get(*one, n)->Elements, Get(*many, n)->Elements) << n;
    EXPECT_EQ(Get(*one, n)->Elements, Get(*three, n)->Elements) << n;
  }
  double m2u = 0;
  for (double v : one->M2u.Elements) m2u += v;
  EXPECT_GT(m2u, 0);
  // A column gives the same results on its own as inside the grid.
  for (int64_t c : {int64_t{0}, int64_t{31}, int64_t{32}, int64_t{69}, int64_t{5 * 70 + 40}}) {
    Fixture alone(3);
    for (size_t s = 0; s < f.steps.size(); ++s) {
      for (auto& [name, a] : alone.steps[s]) {
        const DenseArray& big = f.steps[s].at(name);
        const int64_t layers = big.ndims() == 3 ? f.nz : 1;
        for (int64_t k = 0; k < layers; ++k) a.Elements[k] = big.Elements[k * plane + c];
      }
    }
    Result<StabilityResults> r = alone.Run();
    ASSERT_THAT(r, IsOk());
    for (const char* n : names)
      for (int64_t k = 0; k < f.nz; ++k)
        EXPECT_EQ(Get(*r, n)->Elements[k], Get(*one, n)->Elements[k * plane + c]) << n << c;
  }
}

}  // namespace
}  // namespace tovra
