// The two readers together: one physical state written in each model's
// conventions gives the same CTM data, and the CTM data made from the
// example's sample output of each model lies within the ranges that real
// CTM data of the lower troposphere has.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "base/testing/matchers.h"
#include "base/text.h"
#include "core/ctmreaders/geoschem.h"
#include "core/ctmreaders/wrfchem.h"
#include "core/preproc/series_test.h"
#include "core/testing/ctmoutput.h"

namespace tovra {
namespace {

using ::tovra::matchers::IsOk;

using preproctest::TempDirectory;
using sparse::DenseArray;

// What a file holds for a value: a 32-bit float.
double F(double v) { return static_cast<double>(static_cast<float>(v)); }

Result<CTMData> PreprocessWRF(const std::string& dir, const WRFSample& s, const SampleFile& f) {
  const std::string tmpl = dir + "/wrfout_d01_[DATE]";
  TOVRA_RETURN_IF_ERROR(WriteWRFSample(s, tmpl, f));
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<WRFChem> r,
                         NewWRFChem(tmpl, "20050101", "20050102", nullptr));
  return Preprocess(*r, {.workers = 2});
}

Result<CTMData> PreprocessGEOS(const std::string& dir, const GEOSSample& s,
                               const GEOSSampleSet& set) {
  const GEOSSamplePaths p = GEOSSamplePaths::In(dir);
  TOVRA_RETURN_IF_ERROR(WriteGEOSSample(s, p, set));
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<GEOSChem> r,
                         NewGEOSChem(p.a1, p.a3cld, p.a3dyn, p.i3, p.a3mste, p.apbp, p.chem,
                                     p.vegtype, "20050101", "20050102", false, nullptr));
  return Preprocess(*r, {.workers = 2});
}

// ------------------------------------------------------- one state, two models

// An isothermal atmosphere at rest but for a steady vertical wind, on the 72
// layers of the GEOS grid under a surface pressure of 1000 hPa. Column i
// rises at w = 0.004 × (i − 1.5) m/s at every height; row j holds
// 1e6 × (1 + 0.5 j) molecules/cm³ of OH; no cloud.
struct State {
  static constexpr double kT = 270;  // K
  static constexpr int kLayers = 72;

  // Pressure of edge e, Pa, as the GEOS-Chem reader computes it from the
  // stored coefficients.
  static double Edge(int64_t e) {
    return 100 * (F(1000) * F(geossample::Bp(e)) + F(geossample::Ap(e)));
  }
  // Mean pressure of layer k (isothermal: the layer's pressure difference
  // over the logarithm of its pressure ratio), Pa.
  static double Mean(int64_t k) {
    return (Edge(k) - Edge(k + 1)) / std::log(Edge(k) / Edge(k + 1));
  }
  // Height of edge e above the ground, m (hypsometric).
  static double Height(int64_t e) { return 287.058 * kT / 9.80665 * std::log(Edge(0) / Edge(e)); }
  // Air, molecules/cm³.
  static double Air(int64_t k) { return Mean(k) / (1.380649e-23 * kT) * 1e-6; }
  static double OH(int64_t j) { return 1e6 * (1 + 0.5 * static_cast<double>(j)); }
  static double W(int64_t i) { return 0.004 * (static_cast<double>(i) - 1.5); }
  // The pressure velocity of that wind: ω = −ρ g w, with the layer's mean
  // density ρ = p / (R T).
  static double Omega(int64_t k, int64_t i) { return -W(i) * 9.80665 * Mean(k) / (287.058 * kT); }
};

TEST(BothReaders, OneStateInEachModelsConventionsGivesTheSameCTMData) {
  using S = State;
  // WRF-Chem: geopotential on the edges, base pressure and potential
  // temperature on the layers, inverse density in m³/kg, OH in ppmv, w in
  // m/s on the edges.
  WRFSample ws;
  ws.nx = 4;
  ws.ny = 3;
  ws.nz = S::kLayers;
  SampleFile wf = WRFSampleFile(ws);
  wf.Set("PHB", [](double, int64_t e, int64_t, int64_t) { return 9.80665 * S::Height(e); });
  wf.Set("PH", [](double, int64_t, int64_t, int64_t) { return 0.0; });
  wf.Set("PB", [](double, int64_t k, int64_t, int64_t) { return S::Mean(k); });
  wf.Set("P", [](double, int64_t, int64_t, int64_t) { return 0.0; });
  wf.Set("T", [](double, int64_t k, int64_t, int64_t) {
    return S::kT * std::pow(101300 / F(S::Mean(k)), 0.2854) - 300;
  });
  wf.Set("ALT", [](double, int64_t k, int64_t, int64_t) {
    return 1 / (4.81058228470278e-20 * S::Air(k));
  });
  wf.Set("ho", [](double, int64_t k, int64_t j, int64_t) { return S::OH(j) / S::Air(k) * 1e6; });
  wf.Set("W", [](double, int64_t, int64_t, int64_t i) { return S::W(i); });
  wf.Set("QCLOUD", [](double, int64_t, int64_t, int64_t) { return 0.0; });

  // GEOS-Chem: surface pressure in hPa with the grid's coefficients,
  // temperature on the layers, ω in Pa/s, air and OH in molecules/cm³.
  GEOSSample gs;
  gs.nx = 4;
  gs.ny = 3;
  gs.chemLayers = S::kLayers;
  GEOSSampleSet set = MakeGEOSSample(gs);
  set.i3.Set("PS", [](double, int64_t, int64_t, int64_t) { return 1000.0; });
  set.i3.Set("T", [](double, int64_t, int64_t, int64_t) { return S::kT; });
  set.a3dyn.Set("OMEGA", [](double, int64_t g, int64_t, int64_t i) { return S::Omega(g, i); });
  set.chem.Set("TIME-SER__AIRDEN", [](double, int64_t k, int64_t, int64_t) { return S::Air(k); });
  set.chem.Set("TIME-SER__OH", [](double, int64_t, int64_t j, int64_t) { return S::OH(j); });
  set.a3cld.Set("QL", [](double, int64_t, int64_t, int64_t) { return 0.0; });

  TempDirectory wdir{"wrf"}, gdir{"geos"};
  Result<CTMData> wrf = PreprocessWRF(wdir.path, ws, wf);
  ASSERT_THAT(wrf, IsOk());
  Result<CTMData> geos = PreprocessGEOS(gdir.path, gs, set);
  ASSERT_THAT(geos, IsOk());

  for (const char* name : {"WAvg", "SO2oxidation", "alt", "Temperature", "LayerHeights", "Dz"}) {
    SCOPED_TRACE(name);
    const DenseArray &a = wrf->Data.at(name).Data, &b = geos->Data.at(name).Data;
    ASSERT_EQ(*a.Shape, *b.Shape);
    for (size_t m = 0; m < a.Elements.size(); ++m) {
      ASSERT_NEAR(a.Elements[m], b.Elements[m], 1e-5 * std::fabs(b.Elements[m]) + 1e-9)
          << "element " << m;
    }
  }
  // Both hold the state's wind, and the oxidation by that OH: about
  // 9e-13 cm³/s × 1e6 molecules/cm³ near the ground.
  const DenseArray &w = geos->Data.at("WAvg").Data, &ox = geos->Data.at("SO2oxidation").Data;
  for (int64_t e : {0, 1, 40, 72}) EXPECT_NEAR(w.Get(e, 2, 3), S::W(3), 1e-8) << e;
  EXPECT_NEAR(w.Get(10, 0, 0), S::W(0), 1e-8);
  EXPECT_GT(ox.Get(0, 0, 1), 5e-7);
  EXPECT_LT(ox.Get(0, 0, 1), 2e-6);
  EXPECT_NEAR(ox.Get(0, 2, 1) / ox.Get(0, 0, 1), 2, 1e-6);
}

// ----------------------------------------------------------- typical ranges

// The range of a CTM data variable in the lower troposphere (the layers
// whose bottom is less than 3 km above the ground; all of a surface field)
// as CTM data of real WRF-Chem and GEOS-Chem output has it, in the units
// that the CTM data file states. The ground layer may have a range of its
// own (the dry-deposition velocities are 0 above it). `largest` is the
// least that the largest magnitude must reach, where a fault could make a
// field vanish but not leave its range.
struct Typical {
  const char* units;
  double lo, hi;
  double groundLo = std::numeric_limits<double>::quiet_NaN();
  double groundHi = std::numeric_limits<double>::quiet_NaN();
  double largest = 0;
};

const std::map<std::string, Typical>& TypicalRanges() {
  static const std::map<std::string, Typical> t = {
      {"UAvg", {"m/s", -30, 30, NAN, NAN, 0.5}},
      {"VAvg", {"m/s", -30, 30, NAN, NAN, 0.1}},
      // Mean vertical winds are millimetres to centimetres per second.
      {"WAvg", {"m/s", -0.1, 0.1, NAN, NAN, 1e-4}},
      {"UDeviation", {"m/s", 0.01, 20}},
      {"VDeviation", {"m/s", 0.01, 20}},
      {"aOrgPartitioning", {"fraction", 0, 1}},
      {"aVOC", {"ug m-3", 0.01, 200}},
      {"aSOA", {"ug m-3", 0.001, 50}},
      {"bOrgPartitioning", {"fraction", 0, 1}},
      {"bVOC", {"ug m-3", 0.001, 100}},
      {"bSOA", {"ug m-3", 0.001, 50}},
      {"NOPartitioning", {"fraction", 0, 1}},
      {"gNO", {"ug m-3", 0.01, 200}},
      {"pNO", {"ug m-3", 0.001, 50}},
      {"SPartitioning", {"fraction", 0, 1}},
      {"gS", {"ug m-3", 0.001, 100}},
      {"pS", {"ug m-3", 0.001, 50}},
      {"NHPartitioning", {"fraction", 0, 1}},
      {"gNH", {"ug m-3", 0.001, 100}},
      {"pNH", {"ug m-3", 0.001, 50}},
      // Daily means: 1e-6 to 1e-5 s⁻¹ in clear air (an SO2 lifetime of a
      // day to ten days), more inside clouds.
      {"SO2oxidation", {"s-1", 1e-7, 1e-3, 1e-6, 1e-4}},
      {"ParticleDryDep", {"m s-1", 0, 0, 1e-5, 0.05}},
      {"SO2DryDep", {"m s-1", 0, 0, 1e-4, 0.05}},
      {"NOxDryDep", {"m s-1", 0, 0, 1e-5, 0.05}},
      {"NH3DryDep", {"m s-1", 0, 0, 1e-4, 0.05}},
      {"VOCDryDep", {"m s-1", 0, 0, 1e-4, 0.05}},
      {"Kxxyy", {"m2 s-1", 0.1, 1000}},
      {"LayerHeights", {"m", 0, 3000, 0, 0}},
      // A lowest layer of tens to a few hundred metres.
      {"Dz", {"m", 10, 1500, 10, 300}},
      {"ParticleWetDep", {"s-1", 0, 1e-3, NAN, NAN, 1e-9}},
      {"SO2WetDep", {"s-1", 0, 1e-6}},
      {"OtherGasWetDep", {"s-1", 0, 1e-6}},
      {"Kzz", {"m2 s-1", 0.01, 1000}},
      {"M2u", {"s-1", 0, 0.01, NAN, NAN, 1e-6}},
      {"M2d", {"s-1", 0, 0.01, NAN, NAN, 1e-6}},
      {"Pblh", {"m", 50, 4000}},
      {"WindSpeed", {"m s-1", 0.1, 40}},
      {"WindSpeedInverse", {"(m s-1)^(-1)", 0.02, 10}},
      {"WindSpeedMinusThird", {"(m s-1)^(-1/3)", 0.25, 2.5}},
      {"WindSpeedMinusOnePointFour", {"(m s-1)^(-1.4)", 0.003, 30}},
      {"Temperature", {"K", 200, 320, 250, 320}},
      {"S1", {"?", -1e-3, 1e-3}},
      {"Sclass", {"0=Unstable; 1=Stable", 0, 1}},
      // Air of 0.9 to 1.4 kg/m³ near the ground, thinner above.
      {"alt", {"m3 kg-1", 0.7, 1.6, 0.7, 1.1}},
      {"TotalPM25", {"ug m-3", 0.1, 300}},
  };
  return t;
}

void ExpectTypical(const CTMData& d) {
  ASSERT_EQ(d.Data.size(), 45u);
  ASSERT_EQ(TypicalRanges().size(), 45u);
  const DenseArray& heights = d.Data.at("LayerHeights").Data;
  for (const auto& [name, v] : d.Data) {
    SCOPED_TRACE(name);
    auto it = TypicalRanges().find(name);
    ASSERT_NE(it, TypicalRanges().end());
    const Typical& t = it->second;
    EXPECT_EQ(v.Units, t.units);
    const DenseArray& a = v.Data;
    const std::vector<int64_t>& shape = *a.Shape;
    const int64_t nx = shape.back(), ny = shape[shape.size() - 2];
    const int64_t nz = shape.size() == 3 ? shape[0] : 1;
    double largest = 0;
    int outside = 0;
    std::string first;
    for (int64_t k = 0; k < nz; ++k) {
      for (int64_t j = 0; j < ny; ++j) {
        for (int64_t i = 0; i < nx; ++i) {
          // The bottom of the layer (or the edge itself): the staggered
          // horizontal dimensions have a column or row more than the grid.
          const int64_t gj = std::min(j, (*heights.Shape)[1] - 1),
                        gi = std::min(i, (*heights.Shape)[2] - 1);
          if (shape.size() == 3 && heights.Get(k, gj, gi) >= 3000) continue;
          const bool ground = k == 0 && !std::isnan(t.groundLo);
          const double lo = ground ? t.groundLo : t.lo, hi = ground ? t.groundHi : t.hi;
          const double x = shape.size() == 3 ? a.Get(k, j, i) : a.Get(j, i);
          if (!(x >= lo && x <= hi) && outside++ == 0) {
            first = base::FormatG(x) + " at (" + std::to_string(k) + ", " + std::to_string(j) +
                    ", " + std::to_string(i) + ") is outside " + base::FormatG(lo) + " to " +
                    base::FormatG(hi) + " " + t.units;
          }
          largest = std::max(largest, std::fabs(x));
        }
      }
    }
    EXPECT_EQ(outside, 0) << "values out of range, the first: " << first;
    EXPECT_GE(largest, t.largest);
  }
}

TEST(SampleCTMData, WRFChemWithinTypicalRanges) {
  TempDirectory dir{"wrf"};
  const WRFSample s = ExampleWRFSample();
  Result<CTMData> d = PreprocessWRF(dir.path, s, WRFSampleFile(s));
  ASSERT_THAT(d, IsOk());
  ExpectTypical(*d);
}

TEST(SampleCTMData, GEOSChemWithinTypicalRanges) {
  TempDirectory dir{"geos"};
  const GEOSSample s = ExampleGEOSSample();
  Result<CTMData> d = PreprocessGEOS(dir.path, s, MakeGEOSSample(s));
  ASSERT_THAT(d, IsOk());
  ExpectTypical(*d);
}

}  // namespace
}  // namespace tovra
