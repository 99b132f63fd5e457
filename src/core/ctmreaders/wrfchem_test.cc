#include "core/ctmreaders/wrfchem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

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

// What the file holds for a value: a 32-bit float.
double F(double v) { return static_cast<double>(static_cast<float>(v)); }

// Every step of a series until its end (at most 200).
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

class WRFChemTest : public ::testing::Test {
 protected:
  // A two-day set of 4 columns, 3 rows and 5 layers.
  void SetUp() override {
    sample.nx = 4;
    sample.ny = 3;
    sample.nz = 5;
    sample.days = 2;
    file = WRFSampleFile(sample);
  }
  std::string Template() const { return dir.path + "/wrfout_d01_[DATE]"; }
  std::string Day(int d) const {
    return FileForDate(Template(), kWRFDateFormat, sample.start + std::chrono::hours(24 * d));
  }
  void Write() { ASSERT_THAT(WriteWRFSample(sample, Template(), file), IsOk()); }
  std::unique_ptr<WRFChem> Reader(const char* start = "20050101", const char* end = "20050103",
                                  MessageQueue* q = nullptr) {
    auto r = NewWRFChem(Template(), start, end, q);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? std::move(*r) : nullptr;
  }

  TempDirectory dir{"wrf"};
  WRFSample sample;
  SampleFile file;
};

TEST_F(WRFChemTest, ConvertsHeightsTemperaturePressureAndRadiation) {
  Write();
  auto r = Reader();
  const auto heights = Collect(r->Height()), temps = Collect(r->T()), press = Collect(r->P()),
             rad = Collect(r->RadiationDown());
  ASSERT_EQ(heights.size(), 48u);
  ASSERT_EQ(temps.size(), 48u);
  ASSERT_EQ(press.size(), 48u);
  ASSERT_EQ(rad.size(), 48u);
  using namespace wrfsample;
  const int64_t nx = 4, ny = 3, nz = 5;
  for (int h : {0, 7, 13, 30, 47}) {
    const double t = h;
    ASSERT_EQ(*heights[h].Shape, (std::vector<int64_t>{nz + 1, ny, nx}));
    ASSERT_EQ(*temps[h].Shape, (std::vector<int64_t>{nz, ny, nx}));
    for (int64_t j = 0; j < ny; ++j) {
      for (int64_t i = 0; i < nx; ++i) {
        const double ground = F(PH(t, 0, j, i)) + F(PHB(0, j, i));
        for (int64_t e = 0; e <= nz; ++e) {
          const double want = (F(PH(t, e, j, i)) + F(PHB(e, j, i)) - ground) / 9.80665;
          EXPECT_NEAR(heights[h].Get(e, j, i), want, 1e-9) << h << " " << e;
        }
        EXPECT_EQ(heights[h].Get(0, j, i), 0);
        for (int64_t k = 0; k < nz; ++k) {
          const double p = F(PB(k, j, i)) + F(P(t, k, j, i));
          EXPECT_NEAR(press[h].Get(k, j, i), p, 1e-9);
          const double theta = F(Theta(t, k, j, i) - 300) + 300;
          EXPECT_NEAR(temps[h].Get(k, j, i), theta * std::pow(p / 101300, 0.2854), 1e-9);
        }
        EXPECT_NEAR(rad[h].Get(j, i), F(SWDown(t, j, i)) + F(GLW(t, j, i)), 1e-9);
      }
    }
  }
  // Heights come close to the analytic layer edges (the perturbation is a
  // fraction of a percent).
  EXPECT_NEAR(heights[0].Get(nz, 0, 0), EdgeHeight(nz), 0.01 * EdgeHeight(nz));
}

TEST_F(WRFChemTest, TemperatureOfZeroPerturbationAtReferencePressureIs300K) {
  file.Set("T", [](double, int64_t, int64_t, int64_t) { return 0.0; });
  file.Set("PB", [](double, int64_t, int64_t, int64_t) { return 101300.0; });
  file.Set("P", [](double, int64_t, int64_t, int64_t) { return 0.0; });
  Write();
  auto t = Reader("20050101", "20050102")->T()();
  ASSERT_THAT(t, IsOk());
  for (double v : t->Elements) EXPECT_EQ(v, 300);
}

TEST_F(WRFChemTest, SpeciesFactorsAreMolarMassRatios) {
  // Gases: 1000 M / 28.97 (μg/kg per ppmv); aerosols: the mass share of N
  // or S in the ion.
  const auto& g = WRFChem::SpeciesGroups();
  auto gas = [](double m) { return 1000 * m / 28.97; };
  const std::pair<const char*, double> avoc[] = {{"hc5", 72},  {"hc8", 114},    {"olt", 42},
                                                 {"oli", 68},  {"tol", 92},     {"xyl", 106},
                                                 {"csl", 108}, {"cvasoa1", 70}, {"cvasoa4", 70}};
  for (auto [n, m] : avoc) EXPECT_NEAR(g.aVOC.at(n), gas(m), 1e-9) << n;
  const std::pair<const char*, double> bvoc[] = {
      {"iso", 68}, {"api", 136}, {"sesq", 84.2}, {"lim", 136}, {"cvbsoa2", 70}};
  for (auto [n, m] : bvoc) EXPECT_NEAR(g.bVOC.at(n), gas(m), 1e-9) << n;
  EXPECT_EQ(g.aVOC.size(), 11u);
  EXPECT_EQ(g.bVOC.size(), 8u);
  EXPECT_EQ(g.aSOA.size(), 8u);
  EXPECT_EQ(g.bSOA.size(), 8u);
  EXPECT_NEAR(g.nox.at("no2"), gas(14.0067), 1e-9);
  EXPECT_NEAR(g.nh3.at("nh3"), gas(14.0067), 1e-9);
  EXPECT_NEAR(g.sox.at("sulf"), gas(32.0655), 1e-9);
  EXPECT_NEAR(g.pNO.at("no3aj"), 14.0067 / 62.00501, 1e-12);
  EXPECT_NEAR(g.pS.at("so4ai"), 32.0655 / 96.0632, 1e-12);
  EXPECT_NEAR(g.pNH.at("nh4aj"), 14.0067 / 18.03851, 1e-12);
}

TEST_F(WRFChemTest, SpeciesGroupsAreMassConcentrations) {
  file.Remove("cvasoa1");  // a member the output lacks: left out, logged
  Write();
  auto r = Reader("20050102", "20050103");  // the second day alone
  const auto nox = Collect(r->NOx()), avoc = Collect(r->AVOC()), pm = Collect(r->TotalPM25()),
             ps = Collect(r->PS());
  ASSERT_EQ(nox.size(), 24u);
  ASSERT_EQ(avoc.size(), 24u);
  using wrfsample::Species;
  for (int h : {0, 11, 23}) {
    const double t = 24 + h;
    for (int64_t k : {0, 4}) {
      const double alt = F(wrfsample::ALT(t, k, 2, 3));
      const double n = (F(Species("no", t, k, 2, 3)) + F(Species("no2", t, k, 2, 3))) * 1000 *
                       14.0067 / 28.97 / alt;
      EXPECT_NEAR(nox[h].Get(k, 2, 3), n, 1e-9 * n);
      double a = 0;
      for (auto [name, m] : {std::pair{"hc5", 72.0},
                             {"hc8", 114.0},
                             {"olt", 42.0},
                             {"oli", 68.0},
                             {"tol", 92.0},
                             {"xyl", 106.0},
                             {"csl", 108.0},
                             {"cvasoa2", 70.0},
                             {"cvasoa3", 70.0},
                             {"cvasoa4", 70.0}}) {
        a += F(Species(name, t, k, 2, 3)) * 1000 * m / 28.97;
      }
      EXPECT_NEAR(avoc[h].Get(k, 2, 3), a / alt, 1e-9 * a / alt);
      const double s = (F(Species("so4ai", t, k, 2, 3)) + F(Species("so4aj", t, k, 2, 3))) *
                       32.0655 / 96.0632 / alt;
      EXPECT_NEAR(ps[h].Get(k, 2, 3), s, 1e-9 * s);
      // Total PM2.5 is stored in μg/m³ already.
      EXPECT_NEAR(pm[h].Get(k, 2, 3), F(Species("PM2_5_DRY", t, k, 2, 3)), 1e-12);
    }
  }
}

TEST_F(WRFChemTest, LandUseAndRoughnessFromTheUSGSCategory) {
  // Columns 0-4 of row 0: 15.6 (water), 15.4 (mixed forest), 1 (urban),
  // 27 (white sand), 0.6 (rounds to 1); grassland elsewhere.
  sample.nx = 5;
  file = WRFSampleFile(sample);
  file.Set("LU_INDEX", [](double, int64_t, int64_t j, int64_t i) {
    const double v[] = {15.6, 15.4, 1, 27, 0.6};
    return j == 0 ? v[i] : 7.0;
  });
  Write();
  auto r = Reader("20050101", "20050102");
  auto sein = r->SeinfeldLandUse()(), wes = r->WeselyLandUse()(), z0 = r->Z0()();
  ASSERT_TRUE(sein.ok() && wes.ok() && z0.ok());
  const double wantSein[] = {3, 1, 3, 3, 3}, wantWes[] = {6, 5, 0, 7, 0},
               wantZ0[] = {0.0001, 0.35, 0.5, 0.01, 0.5};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sein->Get(0, i), wantSein[i]) << i;
    EXPECT_EQ(wes->Get(0, i), wantWes[i]) << i;
    EXPECT_EQ(z0->Get(0, i), wantZ0[i]) << i;
  }
  EXPECT_EQ(sein->Get(1, 1), 2);
  EXPECT_EQ(wes->Get(1, 1), 2);
  EXPECT_EQ(z0->Get(1, 1), 0.11);
}

TEST_F(WRFChemTest, LandUseOfAnotherSchemeOrOutOfRangeIsAnError) {
  struct Case {
    const char* name;
    std::function<void(SampleFile&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"MODIS scheme",
       [](SampleFile& f) { f.globals[3].second = std::string("MODIFIED_IGBP_MODIS_NOAH"); },
       {"MMINLU = \"MODIFIED_IGBP_MODIS_NOAH\"", "only USGS categories"}},
      {"category 28",
       [](SampleFile& f) {
         f.Set("LU_INDEX", [](double t, int64_t, int64_t j, int64_t i) {
           return t == 5 && j == 2 && i == 1 ? 27.5 : 3.0;
         });
       },
       {"LU_INDEX at record 5 of ",
        "wrfout_d01_2005-01-01_00_00_00, row 2, column 1 is 27.5, "
        "not a category from 1 to 27"}},
      {"category 0",
       [](SampleFile& f) {
         f.Set("LU_INDEX", [](double, int64_t, int64_t, int64_t) { return 0.49; });
       },
       {"LU_INDEX at record 0 of ", "row 0, column 0 is 0.49"}},
      {"not a number",
       [](SampleFile& f) {
         f.Set("LU_INDEX", [](double, int64_t, int64_t, int64_t i) { return i == 3 ? NAN : 2; });
       },
       {"row 0, column 3 is NaN"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    file = WRFSampleFile(sample);
    ASSERT_EQ(file.globals[3].first, "MMINLU");
    c.change(file);
    Write();
    auto r = Reader("20050101", "20050102");
    for (NextData s : {r->SeinfeldLandUse(), r->WeselyLandUse(), r->Z0()}) {
      Result<DenseArray> a = EndOfSeries();
      for (int n = 0; n < 24 && (a = s()).ok();) ++n;
      ASSERT_THAT(a, Not(IsOk()));
      for (const std::string& w : c.want) EXPECT_THAT(a.error().message(), HasSubstr(w));
    }
  }
  // Without MMINLU the categories are taken as USGS.
  file = WRFSampleFile(sample);
  file.globals.erase(file.globals.begin() + 3);
  Write();
  EXPECT_THAT(Reader("20050101", "20050102")->WeselyLandUse()(), IsOk());
}

TEST_F(WRFChemTest, SeriesHold24RecordsADayAndReportEachFile) {
  Write();
  MessageQueue q;
  std::vector<std::string> lines;
  std::thread drain([&] {
    while (auto m = q.Receive()) lines.push_back(*m);
  });
  {
    auto r = Reader("20050101", "20050103", &q);
    EXPECT_EQ(Collect(r->PBLH()).size(), 48u);
    EXPECT_EQ(Collect(r->U()).size(), 48u);
  }
  q.Close();
  drain.join();
  EXPECT_THAT(lines, ::testing::Contains("Read 24 records of PBLH from " + Day(0)));
  EXPECT_THAT(lines, ::testing::Contains("Read 24 records of PBLH from " + Day(1)));
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(WRFChemTest, GridSizeComesFromALTOfTheStartDate) {
  Write();
  auto r = Reader();
  EXPECT_EQ(*r->Nx(), 4);
  EXPECT_EQ(*r->Ny(), 3);
  EXPECT_EQ(*r->Nz(), 5);
  auto missing = NewWRFChem(dir.path + "/none_[DATE]", "20050101", "20050102", nullptr);
  ASSERT_THAT(missing, IsOk());  // nothing is opened when the reader is made
  EXPECT_THAT((*missing)->Nx().error().message(), HasSubstr("nx: "));
  EXPECT_THAT((*missing)->Nz().error().message(), HasSubstr("none_2005-01-01_00_00_00"));

  file.Find("ALT")->dims = {"Time", "south_north", "west_east"};
  Write();
  EXPECT_THAT(Reader()->Ny().error().message(),
              HasSubstr("ny: tovra: WRF-Chem preprocessor: variable ALT of " + Day(0) +
                        " has 3 dimensions; expected 4"));
}

TEST(WRFChemDates, EightDigitCalendarDatesWithAnExclusiveEnd) {
  struct Case {
    const char *start, *end, *want;
  } cases[] = {
      {"2005011", "20050102", "tovra: WRF-Chem preprocessor start time: "},
      {"20050101", "20050230", "tovra: WRF-Chem preprocessor end time: "},
      {"2005-01-01", "20050102", "start time"},
      {"No Default", "20050102", "start time"},
      {"20050101", "200501021", "end time"},
      {"20050101", "20050101", "the end date 20050101 is not after the start date 20050101"},
      {"20050103", "20050101", "is not after the start date"},
  };
  for (const Case& c : cases) {
    auto r = NewWRFChem("w_[DATE]", c.start, c.end, nullptr);
    ASSERT_THAT(r, Not(IsOk())) << c.start << " " << c.end;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
  auto leap = NewWRFChem("w_[DATE]", "20040228", "20040301", nullptr);
  ASSERT_THAT(leap, IsOk());
  EXPECT_EQ((*leap)->Series().end - (*leap)->Series().start, std::chrono::hours(48));
}

TEST_F(WRFChemTest, PreprocessesTheSetIntoTheCTMData) {
  Write();
  auto r = Reader();
  Result<CTMData> d = Preprocess(*r, {.workers = 2});
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->Data.size(), 45u);
  // Boundary-layer height and temperature: means over the 48 hours.
  double pblh = 0, temp = 0;
  for (int h = 0; h < 48; ++h) {
    pblh += F(wrfsample::PBLH(h, 1, 2));
    const double p = F(wrfsample::PB(2, 1, 2)) + F(wrfsample::P(h, 2, 1, 2));
    temp += (F(wrfsample::Theta(h, 2, 1, 2) - 300) + 300) * std::pow(p / 101300, 0.2854);
  }
  EXPECT_NEAR(d->Data.at("Pblh").Data.Get(1, 2), pblh / 48, 1e-9);
  EXPECT_NEAR(d->Data.at("Temperature").Data.Get(2, 1, 2), temp / 48, 1e-9);
  EXPECT_EQ(*d->Data.at("UAvg").Data.Shape, (std::vector<int64_t>{5, 3, 5}));
}

}  // namespace
}  // namespace tovra
