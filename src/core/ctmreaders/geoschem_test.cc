#include "core/ctmreaders/geoschem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "base/testing/matchers.h"
#include "core/preproc/series_test.h"
#include "core/testing/ctmoutput.h"

namespace tovra {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

using preproctest::TempDirectory;
using sparse::DenseArray;
using ::testing::HasSubstr;
namespace gs = geossample;

double F(double v) { return static_cast<double>(static_cast<float>(v)); }

std::vector<DenseArray> Collect(NextData next) {
  std::vector<DenseArray> out;
  for (int n = 0; n < 200; ++n) {
    Result<DenseArray> a = next();
    if (!a.ok()) {
      EXPECT_TRUE(IsEndOfSeries(a.error())) << a.error().message();
      break;
    }
    out.push_back(std::move(*a));
  }
  return out;
}

// The GEOS layers of each layer of a run of L layers: one each for 72; for
// 47 one each up to 35, then pairs up to GEOS layer 43, then fours.
std::vector<std::vector<int>> Members(int L) {
  std::vector<std::vector<int>> m;
  for (int g = 0; g < (L == 72 ? 72 : 36); ++g) m.push_back({g});
  if (L == 47) {
    for (int g = 36; g < 44; g += 2) m.push_back({g, g + 1});
    for (int g = 44; g < 72; g += 4) m.push_back({g, g + 1, g + 2, g + 3});
  }
  return m;
}
// The GEOS edge of edge e of the run.
int Edge(int L, int e) { return e == L ? 72 : Members(L)[e][0]; }

// A three-dimensional field of the run's layers from GEOS layers, lumped.
double Lumped(int L, int k, const std::function<double(int g)>& f) {
  double s = 0;
  const std::vector<int> m = Members(L)[k];
  for (int g : m) s += F(f(g)) / static_cast<double>(m.size());
  return s;
}

class GEOSChemTest : public ::testing::TestWithParam<int> {
 public:
  void SetUp() override {
    sample.nx = 4;
    sample.ny = 3;
    sample.days = 2;
    sample.chemLayers = GetParam();
    paths = GEOSSamplePaths::In(dir.path);
    set = MakeGEOSSample(sample);
  }
  void Write() { ASSERT_THAT(WriteGEOSSample(sample, paths, set), IsOk()); }
  Result<std::unique_ptr<GEOSChem>> Make(const char* start = "20050101",
                                         const char* end = "20050103", MessageQueue* q = nullptr) {
    return NewGEOSChem(paths.a1, paths.a3cld, paths.a3dyn, paths.i3, paths.a3mste, paths.apbp,
                       paths.chem, paths.vegtype, start, end, sample.dash, q);
  }
  std::unique_ptr<GEOSChem> Reader(const char* start = "20050101", const char* end = "20050103") {
    auto r = Make(start, end);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? std::move(*r) : nullptr;
  }
  std::string ChemFile(int hour) const {
    return FileForDate(paths.chem, kGEOSChemDateFormat, sample.start + std::chrono::hours(hour));
  }
  int L() const { return sample.chemLayers; }

  TempDirectory dir{"geos"};
  GEOSSample sample;
  GEOSSamplePaths paths;
  GEOSSampleSet set;
};

INSTANTIATE_TEST_SUITE_P(Layers, GEOSChemTest, ::testing::Values(47, 72));

TEST_P(GEOSChemTest, MeteorologyOnTheRunsLayers) {
  Write();
  auto r = Reader();
  EXPECT_EQ(r->nz(), L());
  const auto T = Collect(r->T()), P = Collect(r->P()), H = Collect(r->Height()),
             W = Collect(r->W()), U = Collect(r->U()), Q = Collect(r->QRain()),
             alt = Collect(r->ALT());
  for (const auto* s : {&T, &P, &H, &W, &U, &Q, &alt}) ASSERT_EQ(s->size(), 16u);
  const int nz = L();
  ASSERT_EQ(*T[0].Shape, (std::vector<int64_t>{nz, 3, 4}));
  ASSERT_EQ(*P[0].Shape, (std::vector<int64_t>{nz + 1, 3, 4}));
  ASSERT_EQ(*W[0].Shape, (std::vector<int64_t>{nz + 1, 3, 4}));
  ASSERT_EQ(*U[0].Shape, (std::vector<int64_t>{nz, 3, 5}));
  for (int n : {0, 5, 11}) {
    const double t = 3 * n;
    for (int64_t j = 0; j < 3; ++j) {
      for (int64_t i = 0; i < 4; ++i) {
        std::vector<double> p(nz + 1), temp(nz), w(nz);
        for (int e = 0; e <= nz; ++e) {
          const int g = Edge(nz, e);
          p[e] = 100 * (F(gs::PS(t, j, i)) * F(gs::Bp(g)) + F(gs::Ap(g)));
          EXPECT_NEAR(P[n].Get(e, j, i), p[e], 1e-9 * p[e]);
        }
        double h = 0;
        EXPECT_EQ(H[n].Get(0, j, i), 0);
        for (int k = 0; k < nz; ++k) {
          temp[k] = Lumped(nz, k, [&](int g) { return gs::T(t, g, j, i); });
          EXPECT_NEAR(T[n].Get(k, j, i), temp[k], 1e-9);
          const double dz = -std::log(p[k + 1] / p[k]) * 287.058 * temp[k] / 9.80665;
          h += dz;
          EXPECT_NEAR(H[n].Get(k + 1, j, i), h, 1e-6 * h);
          const double omega = Lumped(nz, k, [&](int g) { return gs::Omega(t, g, j, i); });
          w[k] = omega * dz / (p[k + 1] - p[k]);
          const double a = 1 / (4.81058228470278e-23 * F(gs::AirDensity(t, k, j, i, nz)) * 1000);
          EXPECT_NEAR(alt[n].Get(k, j, i), a, 1e-12 * a);
          const int g0 = Edge(nz, k), g1 = Edge(nz, k + 1);
          const double q = ((F(gs::PFLCU(t, g0, j, i)) + F(gs::PFLCU(t, g1, j, i))) * 0.5 +
                            (F(gs::PFLLSAN(t, g0, j, i)) + F(gs::PFLLSAN(t, g1, j, i))) * 0.5) /
                           5 * a;
          EXPECT_NEAR(Q[n].Get(k, j, i), q, 1e-9 * q + 1e-20);
        }
        // Vertical wind on the layer edges: the outer edges take their
        // layer's value, inner edges the mean of the two layers.
        for (int e = 0; e <= nz; ++e) {
          const double want = e == 0 ? w[0] : e == nz ? w[nz - 1] : (w[e - 1] + w[e]) / 2;
          EXPECT_NEAR(W[n].Get(e, j, i), want, 1e-9 * std::fabs(want) + 1e-18);
        }
        const double u0 = Lumped(nz, 3, [&](int g) { return gs::U(t, g, j, 0); }),
                     u1 = Lumped(nz, 3, [&](int g) { return gs::U(t, g, j, 1); });
        EXPECT_NEAR(U[n].Get(3, j, 0), u0, 1e-9);
        EXPECT_NEAR(U[n].Get(3, j, 1), (u0 + u1) / 2, 1e-9);
      }
    }
  }
  // Heights reach tens of kilometres at the model top.
  EXPECT_GT(H[0].Get(nz, 0, 0), 40000);
}

TEST_P(GEOSChemTest, ChemistryFromTheDiagnosticOutput) {
  Write();
  auto r = Reader("20050102", "20050103");
  const auto sox = Collect(r->SOx()), pnh = Collect(r->PNH()), ho = Collect(r->HO()),
             h2o2 = Collect(r->H2O2()), pm = Collect(r->TotalPM25());
  ASSERT_EQ(sox.size(), 8u);
  for (int n : {0, 4, 7}) {
    const double t = 24 + 3 * n;
    for (int64_t k : {0, 10, L() - 1}) {
      const double a = 1 / (4.81058228470278e-23 * F(gs::AirDensity(t, k, 1, 2, L())) * 1000);
      const double s = F(gs::Species("S__SO2", t, k, 1, 2)) * 32.0655 / 28.97 / a;
      EXPECT_NEAR(sox[n].Get(k, 1, 2), s, 1e-9 * s);
      const double nh = F(gs::Species("S__NH4", t, k, 1, 2)) * 14.0067 / 28.97 / a;
      EXPECT_NEAR(pnh[n].Get(k, 1, 2), nh, 1e-9 * nh);
      const double oh = a * F(gs::OH(t, k, 1, 2)) * 4.81058228470278e-17 * 1e3;
      EXPECT_NEAR(ho[n].Get(k, 1, 2), oh, 1e-9 * oh);
      EXPECT_NEAR(h2o2[n].Get(k, 1, 2), F(gs::Species("S__H2O2", t, k, 1, 2)) * 0.001, 1e-15);
      EXPECT_GT(pm[n].Get(k, 1, 2), 0);
    }
  }
}

TEST_P(GEOSChemTest, VerticalWindOfAHydrostaticColumn) {
  // An isothermal column at 280 K under 1000 hPa in which all air rises at
  // ω = −0.1 Pa/s. Its lowest layer spans 1000 hPa to
  // 0.04804826 + 0.984952 × 1000 = 985.0000 hPa, so it is
  // 287.058 × 280 / 9.80665 × ln(1000 / 985) = 123.87 m thick and holds
  // 15 hPa of air: w = 0.1 Pa/s × 123.87 m / 1500 Pa = 8.2582e-3 m/s
  // upward (as −ω / (ρ g) with ρ = 99250 Pa / (287.058 × 280) = 1.2348
  // kg/m³). The next layer, to 6.593752 + 963.406 = 969.99975 hPa, is
  // 125.78 m thick: w = 0.1 × 125.78 / 1500.0 = 8.3849e-3 m/s.
  set.i3.Set("PS", [](double, int64_t, int64_t, int64_t) { return 1000.0; });
  set.i3.Set("T", [](double, int64_t, int64_t, int64_t) { return 280.0; });
  set.a3dyn.Set("OMEGA", [](double, int64_t, int64_t, int64_t) { return -0.1; });
  Write();
  auto w = Reader("20050101", "20050102")->W()();
  ASSERT_THAT(w, IsOk());
  ASSERT_EQ(*w->Shape, (std::vector<int64_t>{L() + 1, 3, 4}));
  for (int64_t j = 0; j < 3; ++j) {
    for (int64_t i = 0; i < 4; ++i) {
      // The ground edge takes the lowest layer's wind, the next edge the
      // mean of the two lowest layers.
      EXPECT_NEAR(w->Get(0, j, i), 8.2582e-3, 1e-7);
      EXPECT_NEAR(w->Get(1, j, i), (8.2582e-3 + 8.3849e-3) / 2, 1e-7);
      // Rising air everywhere, faster where the air is thin (at the top,
      // a few hPa: metres per second).
      for (int e = 1; e <= L(); ++e) EXPECT_GT(w->Get(e, j, i), w->Get(e - 1, j, i)) << e;
      EXPECT_GT(w->Get(L(), j, i), 1);
    }
  }
}

TEST_P(GEOSChemTest, OHAndHydrogenPeroxideInPartsPerMillion) {
  // 1e6 molecules/cm³ of OH in air of 2.5e19 molecules/cm³ is a mixing
  // ratio of 4e-14: 4e-8 ppmv. H2O2 of 1 ppbv is 1e-3 ppmv.
  set.chem.Set("TIME-SER__OH", [](double, int64_t, int64_t, int64_t) { return 1e6; });
  set.chem.Set("TIME-SER__AIRDEN", [](double, int64_t, int64_t, int64_t) { return 2.5e19; });
  set.chem.Set("IJ_AVG_S__H2O2", [](double, int64_t, int64_t, int64_t) { return 1.0; });
  Write();
  auto r = Reader("20050101", "20050102");
  auto ho = r->HO()(), h2o2 = r->H2O2()();
  ASSERT_TRUE(ho.ok() && h2o2.ok());
  for (double v : ho->Elements) EXPECT_NEAR(v, 4e-8, 4e-8 * 1e-6);
  for (double v : h2o2->Elements) EXPECT_NEAR(v, 1e-3, 1e-12);
}

TEST_P(GEOSChemTest, HourlyFieldsAreMeansOverTheStepsThreeHours) {
  // Hourly A1 records at hour h hold 100 + 10 h; instantaneous I3
  // temperature at hour h is 250 + h. Both series must give one step per
  // three hours, about the same hours.
  set.a1.Set("PBLH", [](double t, int64_t, int64_t, int64_t) { return 100 + 10 * t; });
  set.i3.Set("T", [](double t, int64_t, int64_t, int64_t) { return 250 + t; });
  Write();
  MessageQueue q;
  std::vector<std::string> lines;
  std::thread drain([&] {
    while (auto m = q.Receive()) lines.push_back(*m);
  });
  auto r = Make("20050101", "20050103", &q);
  ASSERT_THAT(r, IsOk());
  const auto pblh = Collect((*r)->PBLH()), T = Collect((*r)->T());
  q.Close();
  drain.join();
  ASSERT_EQ(pblh.size(), 16u);
  ASSERT_EQ(T.size(), 16u);
  for (int n = 0; n < 16; ++n) {
    EXPECT_NEAR(pblh[n].Get(1, 1), 100 + 10 * (3 * n + 1), 1e-9) << n;
    EXPECT_EQ(T[n].Get(0, 1, 1), 250 + 3 * n) << n;
  }
  EXPECT_THAT(lines, ::testing::Contains("Read 24 records of PBLH from " +
                                         FileForDate(paths.a1, kGEOSDateFormat, sample.start)));
  EXPECT_THAT(lines, ::testing::Contains("Read 8 records of T from " +
                                         FileForDate(paths.i3, kGEOSDateFormat,
                                                     sample.start + std::chrono::hours(24))));
}

TEST_P(GEOSChemTest, LandUseFromTheDominantTypeWithSnowAboveOneHalf) {
  Write();
  auto r = Reader("20050101", "20050102");
  auto sein = r->SeinfeldLandUse()(), wes = r->WeselyLandUse()();
  ASSERT_TRUE(sein.ok() && wes.ok());
  for (int64_t j = 0; j < 3; ++j) {
    for (int64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r->LandUse().Get(j, i), gs::LandType(j, i));
      const double snow = gs::FRSNO(0, j, i);  // 0.9, 0.5 or 0
      const int type = gs::LandType(j, i);
      EXPECT_EQ(sein->Get(j, i), snow > 0.5 ? 3 : geosChemSeinfeld[type]) << j << " " << i;
      EXPECT_EQ(wes->Get(j, i), snow > 0.5 ? 7 : geosChemWesely[type]) << j << " " << i;
    }
  }
  // Row 1, column 0: snow exactly 0.5 keeps land type 1 (urban).
  ASSERT_EQ(gs::LandType(1, 0), 1);
  EXPECT_EQ(sein->Get(1, 0), 1);
  EXPECT_EQ(wes->Get(1, 0), 0);
  ASSERT_EQ(gs::LandType(0, 1), 30);  // agricultural under snow
  EXPECT_EQ(wes->Get(0, 1), 7);
}

TEST_P(GEOSChemTest, AirDensityAndOHFromTheSecondSourcesWhenTheFirstAreAbsent) {
  SampleVar density = *set.chem.Find("TIME-SER__AIRDEN");
  density.name = "BXHGHT_S__AIRNUMDE";
  set.chem.Remove("TIME-SER__AIRDEN");
  set.chem.vars.push_back(density);
  set.chem.Remove("TIME-SER__OH");
  set.chem.dims.push_back({"lev59", 59});
  set.chem.vars.push_back(
      {"CHEM_L_S__OH",
       {"time", "lev59", "lat", "lon"},
       [](double t, int64_t k, int64_t j, int64_t i) { return gs::OH(t, k, j, i); },
       "molec/cm3",
       "OH on the chemistry grid",
       nullptr});
  Write();
  auto r = Reader("20050101", "20050102");
  EXPECT_EQ(r->AltVariable(), "BXHGHT_S__AIRNUMDE");
  EXPECT_EQ(r->OHVariable(), "CHEM_L_S__OH");
  const auto alt = Collect(r->ALT());
  ASSERT_EQ(alt.size(), 8u);
  const double a = 1 / (4.81058228470278e-23 * F(gs::AirDensity(9, 2, 0, 1, L())) * 1000);
  EXPECT_NEAR(alt[3].Get(2, 0, 1), a, 1e-12 * a);
  auto ho = r->HO()();
  if (L() == 72) {
    // 59 layers extended to 72 with zeros.
    ASSERT_THAT(ho, IsOk());
    EXPECT_GT(ho->Get(58, 0, 0), 0);
    EXPECT_EQ(ho->Get(59, 0, 0), 0);
    EXPECT_EQ(ho->Get(71, 2, 3), 0);
  } else {
    ASSERT_THAT(ho, Not(IsOk()));
    EXPECT_THAT(ho.error().message(),
                HasSubstr("the OH field CHEM_L_S__OH of " + ChemFile(0) +
                          " has shape [72 3 4] (its 59 layers extended to 72) but the air "
                          "density BXHGHT_S__AIRNUMDE has shape [47 3 4]"));
  }
}

TEST_P(GEOSChemTest, TheSourceIsChosenOnceAndLaterGapsAreErrors) {
  Write();
  // The second day's 06:00 file lacks the first source (it holds the
  // second), and the 12:00 file of the first day is missing.
  GEOSSampleSet other = set;
  SampleVar density = *other.chem.Find("TIME-SER__AIRDEN");
  density.name = "BXHGHT_S__AIRNUMDE";
  other.chem.Remove("TIME-SER__AIRDEN");
  other.chem.vars.push_back(density);
  ASSERT_THAT(WriteSampleFile(ChemFile(30), other.chem, 1, 30, 3), IsOk());
  auto r = Reader();
  EXPECT_EQ(r->AltVariable(), "TIME-SER__AIRDEN");
  NextData alt = r->ALT();
  for (int n = 0; n < 10; ++n) ASSERT_THAT(alt(), IsOk()) << n;
  auto gap = alt();
  ASSERT_THAT(gap, Not(IsOk()));
  EXPECT_THAT(gap.error().message(),
              HasSubstr("variable TIME-SER__AIRDEN not in file " + ChemFile(30)));

  std::filesystem::remove(ChemFile(12));
  NextData ho = Reader()->HO();
  for (int n = 0; n < 4; ++n) ASSERT_THAT(ho(), IsOk()) << n;
  auto missing = ho();
  ASSERT_THAT(missing, Not(IsOk()));
  EXPECT_THAT(missing.error().message(), HasSubstr(ChemFile(12)));
}

TEST_P(GEOSChemTest, ApAndBpFromTheirOwnFile) {
  paths.apbp = dir.path + "/apbp.nc";
  Write();
  auto r = Reader("20050101", "20050102");
  auto p = r->P()(), h = r->Height()();
  if (L() == 72) {
    ASSERT_TRUE(p.ok() && h.ok());
    EXPECT_NEAR(p->Get(72, 0, 0), 100 * F(gs::Ap(72)), 1e-9);
    EXPECT_NEAR(p->Get(5, 2, 1), 100 * (F(gs::PS(0, 2, 1)) * F(gs::Bp(5)) + F(gs::Ap(5))), 1e-6);
  } else {
    // 73 GEOS edges against the 47 layers of the run.
    ASSERT_THAT(p, IsOk());
    ASSERT_THAT(h, Not(IsOk()));
    EXPECT_THAT(h.error().message(),
                HasSubstr("has shape [73 3 4] but T has shape [47 3 4]; the edges must number "
                          "the layers + 1"));
  }
}

TEST_P(GEOSChemTest, SpeciesNamesWithDashes) {
  sample.dash = true;
  set = MakeGEOSSample(sample);
  Write();
  auto r = Reader("20050101", "20050102");
  EXPECT_EQ(r->SpeciesVariable("S__SO2"), "IJ-AVG-S__SO2");
  EXPECT_EQ(Collect(r->SOx()).size(), 8u);
}

TEST_P(GEOSChemTest, PreprocessesTheSetIntoTheCTMData) {
  Write();
  auto r = Reader();
  Result<CTMData> d = Preprocess(*r, {.workers = 2});
  ASSERT_THAT(d, IsOk());
  double pblh = 0;
  for (int h = 0; h < 48; ++h) pblh += F(gs::PBLH(h, 2, 3));
  EXPECT_NEAR(d->Data.at("Pblh").Data.Get(2, 3), pblh / 48, 1e-9);
  EXPECT_EQ(*d->Data.at("LayerHeights").Data.Shape, (std::vector<int64_t>{L() + 1, 3, 4}));
}

TEST_P(GEOSChemTest, BadInputsAreRefusedWhenTheReaderIsMade) {
  const std::string a3dyn0 = FileForDate(paths.a3dyn, kGEOSDateFormat, sample.start);
  struct Case {
    const char* name;
    std::function<void(GEOSChemTest&)> change;
    std::string want;
    std::function<void(GEOSChemTest&)> after = nullptr;
  } cases[] = {
      {"no land-type file", [](GEOSChemTest&) {},
       "tovra: GEOS-Chem land-type file " + dir.path + "/vegtype.global.txt: No such file",
       [](GEOSChemTest& t) { std::filesystem::remove(t.paths.vegtype); }},
      {"land-type file is a FIFO", [](GEOSChemTest&) {},
       "tovra: GEOS-Chem land-type file: " + dir.path +
           "/vegtype.global.txt is a FIFO, not a regular file",
       [](GEOSChemTest& t) {
         std::filesystem::remove(t.paths.vegtype);
         ASSERT_EQ(::mkfifo(t.paths.vegtype.c_str(), 0600), 0);
       }},
      {"bad land-type line", [](GEOSChemTest& t) { t.set.vegtype += "   1   1   1  80 100\n"; },
       "tovra: GEOS-Chem land-type file " + dir.path +
           "/vegtype.global.txt: vegtype file line 12: land type 80"},
      {"cell outside the grid", [](GEOSChemTest& t) { t.set.vegtype = "   5   1   1   3 100\n"; },
       "vegtype file line 0: column 5 is outside the grid's columns 1 to 4"},
      {"no SO2", [](GEOSChemTest& t) { t.set.chem.Remove("IJ_AVG_S__SO2"); },
       "geoschem: missing variable IJ_AVG_S__SO2 in file " + ChemFile(0)},
      {"dash names", [](GEOSChemTest& t) { t.sample.dash = true; },
       "geoschem: missing variable IJ-AVG-S__SO2"},
      {"no RH", [](GEOSChemTest& t) { t.set.a3dyn.Remove("RH"); },
       "geos: missing variable RH in file " + a3dyn0},
      {"RH without layers",
       [](GEOSChemTest& t) {
         t.set.a3dyn.Find("RH")->dims = {"time", "lat", "lon"};
       },
       "geos: variable RH of " + a3dyn0 + " has 3 dimensions; expected 4"},
      {"50 layers", [](GEOSChemTest& t) { t.set.chem.dims[1].second = 50; },
       "tovra preprocessor: invalid number of GEOS layers (50); should be 72 or 47"},
      {"other grid", [](GEOSChemTest& t) { t.set.chem.dims[2].second = 2; },
       "the diagnostic output " + ChemFile(0) +
           " has 2 rows and 4 columns (IJ_AVG_S__SO2) but "
           "the meteorology has 3 rows and 4 columns"},
      {"no air density", [](GEOSChemTest& t) { t.set.chem.Remove("TIME-SER__AIRDEN"); },
       "holds neither TIME-SER__AIRDEN nor BXHGHT_S__AIRNUMDE"},
      {"no diagnostic output", [](GEOSChemTest&) {}, ChemFile(0),
       [](GEOSChemTest& t) { std::filesystem::remove(t.ChemFile(0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directories(dir.path);
    sample.dash = false;
    paths = GEOSSamplePaths::In(dir.path);
    set = MakeGEOSSample(sample);
    c.change(*this);
    Write();
    if (c.after) c.after(*this);
    auto r = Make();
    ASSERT_THAT(r, Not(IsOk()));
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
}

TEST_P(GEOSChemTest, EdgeFieldsMustHaveOneLevelMoreThanTheLayers) {
  // Moist fields on 72 levels instead of the 73 edges.
  set.a3mste.dims[1].second = 72;
  if (L() == 47) {
    Write();
    auto q = Reader()->QRain()();
    ASSERT_THAT(q, Not(IsOk()));  // lumped to 47 layers: not edges of 47 layers
    EXPECT_THAT(q.error().message(), HasSubstr("PFLCU and PFLLSAN of "));
    EXPECT_THAT(q.error().message(), HasSubstr("have shape [47 3 4] on layer edges but the air "
                                               "density of " +
                                               ChemFile(0) + " has shape [47 3 4]"));
  } else {
    Write();
    auto q = Reader()->QRain()();
    ASSERT_THAT(q, Not(IsOk()));
    EXPECT_THAT(q.error().message(), HasSubstr("have shape [72 3 4] on layer edges"));
  }
}

TEST(GEOSChemDates, EightDigitCalendarDates) {
  for (auto [start, end, want] :
       {std::tuple{"2005011", "20050102", "tovra: GEOS-Chem preprocessor start time: "},
        std::tuple{"20050101", "20050230", "tovra: GEOS-Chem preprocessor end time: "},
        std::tuple{"20050101", "20050101", "is not after the start date"}}) {
    auto r = NewGEOSChem("a", "b", "c", "d", "e", "", "f", "v", start, end, false, nullptr);
    ASSERT_THAT(r, Not(IsOk()));
    EXPECT_THAT(r.error().message(), HasSubstr(want));
  }
}

}  // namespace
}  // namespace tovra
