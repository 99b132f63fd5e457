#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "atmos/acm2/acm2.h"
#include "atmos/seinfeld/seinfeld.h"
#include "atmos/wesely1989/wesely1989.h"
#include "base/testing/matchers.h"
#include "core/preproc/preproc.h"
#include "core/preproc/series_test.h"
#include "core/preproc/stability.h"

namespace tovra {
namespace {

using ::tovra::matchers::IsOk;

using preproctest::Fill;
using preproctest::TempDirectory;
using sparse::DenseArray;

constexpr int64_t nz = 3, ny = 2, nx = 2;

// A reader whose fields are simple functions of the step and the position,
// so that every average can be worked out in the test.
class FakeReader : public Preprocessor {
 public:
  using Field = std::function<DenseArray(int step)>;

  int nsteps = 2;
  std::map<std::string, int> stepsOf;                   // a series with another length
  std::map<std::string, std::pair<int, Error>> failAt;  // a series that fails at a step
  std::map<std::string, Field> field;
  mutable std::atomic<int> live{0};     // iterators alive
  mutable std::atomic<long> drawnT{0};  // steps drawn from T series

  FakeReader() {
    const std::vector<int64_t> v{nz, ny, nx}, a{ny, nx};
    auto all = [](std::vector<int64_t> shape, std::function<double(int, int64_t)> f) -> Field {
      return [shape, f](int s) {
        DenseArray x = sparse::ZerosDense(shape);
        for (size_t e = 0; e < x.Elements.size(); ++e)
          x.Elements[e] = f(s, static_cast<int64_t>(e));
        return x;
      };
    };
    auto perStep = [&](std::vector<int64_t> shape, double a0, double a1) {
      return all(shape, [a0, a1](int s, int64_t) { return s == 0 ? a0 : a1; });
    };
    field["PBLH"] = perStep(a, 100, 300);
    field["Height"] =
        all({nz + 1, ny, nx}, [](int, int64_t e) { return Height(e / (ny * nx), e % (ny * nx)); });
    // Faces of alternating sign: only magnitudes enter the speed.
    field["U"] =
        all({nz, ny, nx + 1}, [](int s, int64_t e) { return (s + 1) * 3.0 * (e % 2 ? -1 : 1); });
    field["V"] = perStep({nz, ny + 1, nx}, 4, 8);
    field["W"] = perStep({nz + 1, ny, nx}, 0, 0);
    field["AVOC"] = perStep(v, 1, 1);
    field["ASOA"] = perStep(v, 1, 3);
    field["BVOC"] = perStep(v, 1, 1);
    field["BSOA"] = perStep(v, 1, 1);
    field["NOx"] = perStep(v, 1, 3);
    field["PNO"] = perStep(v, 1, 0.5);
    field["SOx"] = perStep(v, 2, 2);
    field["PS"] = perStep(v, 2, 6);
    field["NH3"] = perStep(v, 3, 1);
    field["PNH"] = perStep(v, 1, 1);
    field["TotalPM25"] = all(v, [](int s, int64_t e) { return 10.0 + 2 * s + e; });
    field["ALT"] = perStep(v, 0.8, 0.9);
    field["QRain"] = all(v, [](int, int64_t e) { return e < ny * nx ? 1e-4 : 0; });
    field["CloudFrac"] = perStep(v, 0, 0.5);
    field["T"] = all(v, [](int, int64_t e) { return Temp(e / (ny * nx)); });
    field["P"] = perStep(v, 101300, 101300);
    field["SurfaceHeatFlux"] = perStep(a, -40, -40);
    field["HO"] = perStep(v, 1e-7, 2e-7);
    field["H2O2"] = perStep(v, 1e-3, 1e-3);
    field["QCloud"] = all(v, [](int, int64_t e) { return e / (ny * nx) == 1 ? 1e-4 : 0; });
    field["Z0"] = perStep(a, 0.1, 0.1);
    field["SeinfeldLandUse"] = all(a, [](int, int64_t c) { return c % 5; });
    field["WeselyLandUse"] = all(a, [](int, int64_t c) { return 3 * c % 11; });
    field["UStar"] = perStep(a, 0.3, 0.3);
    field["RadiationDown"] = perStep(a, 200, 200);
  }

  // Layer edges 0, 50, 150, 400 m, stretched by 10 % per column.
  static double Height(int64_t k, int64_t col) {
    const double base[] = {0, 50, 150, 400};
    return base[k] * (1 + 0.1 * col);
  }
  static double Temp(int64_t k) {
    const double t[] = {290, 291, 293};
    return t[k];
  }

  NextData Make(const std::string& name) const {
    struct State {
      const FakeReader* r;
      std::string name;
      int step = 0;
      State(const FakeReader* r_, std::string n) : r(r_), name(std::move(n)) { ++r->live; }
      ~State() { --r->live; }
    };
    auto st = std::make_shared<State>(this, name);
    return [st]() -> Result<DenseArray> {
      const FakeReader& r = *st->r;
      if (auto f = r.failAt.find(st->name); f != r.failAt.end() && st->step == f->second.first)
        return f->second.second;
      auto n = r.stepsOf.find(st->name);
      if (st->step >= (n != r.stepsOf.end() ? n->second : r.nsteps)) return EndOfSeries();
      if (st->name == "T") ++r.drawnT;
      return r.field.at(st->name)(st->step++ % 2);
    };
  }

  NextData ALT() const override { return Make("ALT"); }
  NextData ASOA() const override { return Make("ASOA"); }
  NextData AVOC() const override { return Make("AVOC"); }
  NextData BSOA() const override { return Make("BSOA"); }
  NextData BVOC() const override { return Make("BVOC"); }
  NextData CloudFrac() const override { return Make("CloudFrac"); }
  NextData H2O2() const override { return Make("H2O2"); }
  NextData HO() const override { return Make("HO"); }
  NextData Height() const override { return Make("Height"); }
  NextData NH3() const override { return Make("NH3"); }
  NextData NOx() const override { return Make("NOx"); }
  Result<int> Nx() const override { return static_cast<int>(nx); }
  Result<int> Ny() const override { return static_cast<int>(ny); }
  Result<int> Nz() const override { return static_cast<int>(nz); }
  NextData P() const override { return Make("P"); }
  NextData PBLH() const override { return Make("PBLH"); }
  NextData PNH() const override { return Make("PNH"); }
  NextData PNO() const override { return Make("PNO"); }
  NextData PS() const override { return Make("PS"); }
  NextData QCloud() const override { return Make("QCloud"); }
  NextData QRain() const override { return Make("QRain"); }
  NextData RadiationDown() const override { return Make("RadiationDown"); }
  NextData SOx() const override { return Make("SOx"); }
  NextData SeinfeldLandUse() const override { return Make("SeinfeldLandUse"); }
  NextData SurfaceHeatFlux() const override { return Make("SurfaceHeatFlux"); }
  NextData T() const override { return Make("T"); }
  NextData TotalPM25() const override { return Make("TotalPM25"); }
  NextData U() const override { return Make("U"); }
  NextData UStar() const override { return Make("UStar"); }
  NextData V() const override { return Make("V"); }
  NextData W() const override { return Make("W"); }
  NextData WeselyLandUse() const override { return Make("WeselyLandUse"); }
  NextData Z0() const override { return Make("Z0"); }
};

// The expected value of every output at [k, j, i] (or [j, i]), worked out
// from the fake reader's fields.
std::map<std::string, std::function<double(int64_t, int64_t, int64_t)>> Expected() {
  std::map<std::string, std::function<double(int64_t, int64_t, int64_t)>> x;
  auto c = [](double v) { return [v](int64_t, int64_t, int64_t) { return v; }; };
  auto col = [](int64_t j, int64_t i) { return j * nx + i; };
  // Winds: speeds 5 and 10.
  x["UAvg"] = [](int64_t k, int64_t j, int64_t i) {
    return ((k * ny + j) * (nx + 1) + i) % 2 ? -4.5 : 4.5;
  };
  x["VAvg"] = c(6);
  x["WAvg"] = c(0);
  x["UDeviation"] = c(1.5);
  x["VDeviation"] = c(2);
  x["WindSpeed"] = c(7.5);
  x["WindSpeedInverse"] = c((0.2 + 0.1) / 2);
  x["WindSpeedMinusThird"] = c((std::pow(5.0, -1.0 / 3) + std::pow(10.0, -1.0 / 3)) / 2);
  x["WindSpeedMinusOnePointFour"] = c((std::pow(5.0, -1.4) + std::pow(10.0, -1.4)) / 2);
  // Partitioning: fractions per step as in the statistics' own cases.
  x["aOrgPartitioning"] = c(0.75);
  x["aVOC"] = c(1);
  x["aSOA"] = c(2);
  x["bOrgPartitioning"] = c(0.25);
  x["bVOC"] = c(1);
  x["bSOA"] = c(1);
  x["NOPartitioning"] = c(0.25);
  x["gNO"] = c(2);
  x["pNO"] = c(0.75);
  x["SPartitioning"] = c(0.75);
  x["gS"] = c(2);
  x["pS"] = c(4);
  x["NHPartitioning"] = c(0.125);  // 1/4, then 0/-2
  x["gNH"] = c(2);
  x["pNH"] = c(1);
  x["TotalPM25"] = [](int64_t k, int64_t j, int64_t i) {
    return 11.0 + static_cast<double>((k * ny + j) * nx + i);
  };
  x["alt"] = c(0.85);
  x["Temperature"] = [](int64_t k, int64_t, int64_t) { return FakeReader::Temp(k); };
  x["Pblh"] = c(200);
  x["LayerHeights"] = [col](int64_t k, int64_t j, int64_t i) {
    return FakeReader::Height(k, col(j, i));
  };
  auto dz = [col](int64_t k, int64_t j, int64_t i) {
    return FakeReader::Height(k + 1, col(j, i)) - FakeReader::Height(k, col(j, i));
  };
  x["Dz"] = dz;
  // Wet deposition: rain water in layer 0 only, cloud 0 then 0.5, alt 0.8 then 0.9.
  x["ParticleWetDep"] = [dz](int64_t k, int64_t j, int64_t i) {
    if (k > 0) return 0.0;
    const double d = dz(k, j, i);
    return ((0.52 + (0.005 / d) * 0) * (1e-4 / 0.8) + (0.52 + (0.005 / d) * 0.5) * (1e-4 / 0.9)) /
           2;
  };
  x["SO2WetDep"] = [dz](int64_t k, int64_t j, int64_t i) {
    if (k > 0) return 0.0;
    const double d = dz(k, j, i);
    return (0.00075 * 1e-4 / 0.8 / d + 0.00075 * 1.5 * 1e-4 / 0.9 / d) / 2;
  };
  x["OtherGasWetDep"] = [dz](int64_t k, int64_t j, int64_t i) {
    if (k > 0) return 0.0;
    const double d = dz(k, j, i);
    return (0.0025 * 1e-4 / 0.8 / d + 0.0025 * 1.5 * 1e-4 / 0.9 / d) / 2;
  };

  // Column physics, stable air (heat flux -40 W/m², so no convective
  // mixing): the boundary layer is layers 0-1 at step 0 (PBLH 100 m) and
  // all three at step 1 (PBLH 300 m); P = 101300 Pa, so theta = T.
  struct Step {
    int64_t top;
    double alt, oh;
  };
  const Step steps[] = {{2, 0.8, 1e-7}, {3, 0.9, 2e-7}};
  auto perStep = [=](std::function<double(const Step&, int64_t k, int64_t col, double h, double L,
                                          double Tref)>
                         f) {
    return [=](int64_t k, int64_t j, int64_t i) {
      double sum = 0;
      for (const Step& s : steps) {
        const int64_t cc = col(j, i);
        const double h = FakeReader::Height(s.top, cc);
        double Tref = 0;
        for (int64_t l = 0; l < s.top; ++l) Tref += FakeReader::Temp(l);
        Tref /= static_cast<double>(s.top);
        const double L = acm2::ObukhovLen(-40, 1 / s.alt, Tref, 0.3);
        sum += f(s, k, cc, h, L, Tref);
      }
      return sum / 2;
    };
  };
  auto z = [](int64_t k, int64_t cc) { return FakeReader::Height(k, cc); };
  x["M2u"] = c(0);
  x["M2d"] = c(0);
  x["Kzz"] = perStep([z](const Step& s, int64_t k, int64_t cc, double h, double L, double) {
    // Interfaces in the boundary layer get the momentum diffusivity (no
    // convection), those above it 3, the top one 3 only when the boundary
    // layer does not reach it.
    auto iface = [&](int64_t l) {
      if (l < s.top) return acm2::CalculateKm(z(l, cc), h, L, 0.3);
      return l == nz && s.top == nz ? 0.0 : 3.0;
    };
    const double top = iface(k + 1);
    return (iface(k) + top) * 0.5;
  });
  x["Kxxyy"] = perStep([z](const Step& s, int64_t k, int64_t cc, double h, double L, double) {
    if (k >= s.top) return 3.0;
    return acm2::CalculateKm((z(k, cc) + z(k + 1, cc)) * 0.5, h, L, 0.3);
  });
  x["S1"] = [z, col](int64_t k, int64_t j, int64_t i) {
    if (k == nz - 1) return 0.0;
    const double g =
        (FakeReader::Temp(k + 1) - FakeReader::Temp(k)) / (z(k + 1, col(j, i)) - z(k, col(j, i)));
    return g / FakeReader::Temp(k);
  };
  x["Sclass"] = [](int64_t k, int64_t, int64_t) { return k < nz - 1 ? 1.0 : 0.0; };
  x["SO2oxidation"] = perStep([](const Step& s, int64_t k, int64_t, double, double, double) {
    const double T = FakeReader::Temp(k);
    const double M = 1 / (4.810581254230254e-20 * s.alt);
    const double k0M = 3e-31 * std::pow(T / 300, -3.3) * M;
    const double r = k0M / 1.5e-12;
    const double kf = k0M / (1 + r) * std::pow(0.6, 1 / (1 + std::pow(std::log10(r), 2)));
    double rate = kf * 1e-6 * s.oh * M;
    if (k == 1)
      rate += seinfeld::SulfurH2O2aqueousOxidationRate(1, 3.5, T, 9.86923267e-6 * 101300,
                                                       1e-4 / (1000 * s.alt));
    return rate;
  });
  auto dep = [&](std::function<double(double h, double L, double Tref, double rho, int64_t cc)> f) {
    return perStep([f](const Step& s, int64_t k, int64_t cc, double h, double L, double Tref) {
      return k == 0 ? f(h, L, Tref, 1 / s.alt, cc) : 0.0;
    });
  };
  // Both reference temperatures (290.5 and 291.33 K) are autumn (season 1).
  x["ParticleDryDep"] = dep([](double h, double L, double Tref, double rho, int64_t cc) {
    return seinfeld::DryDepParticle(h / 10, 0.1, 0.3, L, 3e-7, Tref, 101300, 1830, rho, 1,
                                    static_cast<int>(cc % 5));
  });
  auto gas = [&](const wesely1989::GasData& g, bool so2) {
    return dep([&g, so2](double h, double L, double Tref, double rho, int64_t cc) {
      return seinfeld::DryDepGas(h / 10, 0.1, 0.3, L, Tref, rho, 200, 0, g, 1,
                                 static_cast<int>(3 * cc % 11), true, false, so2, false);
    });
  };
  x["SO2DryDep"] = gas(wesely1989::So2Data, true);
  x["NOxDryDep"] = gas(wesely1989::No2Data, false);
  x["NH3DryDep"] = gas(wesely1989::Nh3Data, false);
  x["VOCDryDep"] = gas(wesely1989::OraData, false);
  return x;
}

TEST(Preprocess, EveryOutputOfAnAnalyticReader) {
  FakeReader reader;
  Result<CTMData> data = Preprocess(reader, {.workers = 3});
  ASSERT_THAT(data, IsOk());
  EXPECT_EQ(reader.live, 0);
  const auto& table = CTMVariableTable();
  ASSERT_EQ(table.size(), 45u);
  ASSERT_EQ(data->Data.size(), 45u);
  const auto expected = Expected();
  ASSERT_EQ(expected.size(), 45u);
  const std::map<std::string, int64_t> len{
      {"x", nx},           {"y", ny}, {"z", nz}, {"xStagger", nx + 1}, {"yStagger", ny + 1},
      {"zStagger", nz + 1}};
  for (const CTMVariableInfo& v : table) {
    SCOPED_TRACE(v.name);
    const CTMVariable& got = data->Data.at(v.name);
    EXPECT_EQ(got.Dims, v.dims);
    EXPECT_EQ(got.Description, v.description);
    EXPECT_EQ(got.Units, v.units);
    std::vector<int64_t> shape;
    for (const std::string& d : v.dims) shape.push_back(len.at(d));
    ASSERT_EQ(*got.Data.Shape, shape);
    const auto& f = expected.at(v.name);
    for (size_t e = 0; e < got.Data.Elements.size(); ++e) {
      std::vector<int64_t> idx = got.Data.IndexNd(static_cast<int64_t>(e));
      if (idx.size() == 2) idx.insert(idx.begin(), 0);
      const double want = f(idx[0], idx[1], idx[2]);
      EXPECT_NEAR(got.Data.Elements[e], want, 1e-12 * std::fabs(want) + 1e-300)
          << idx[0] << " " << idx[1] << " " << idx[2];
    }
  }
  // Spot checks of the table's own texts.
  EXPECT_EQ(data->Data.at("M2u").Description, "ACM2 nonlocal upward mixing {Pleim 2007}");
  EXPECT_EQ(data->Data.at("WindSpeedMinusOnePointFour").Units, "(m s-1)^(-1.4)");
  EXPECT_EQ(data->Data.at("Sclass").Units, "0=Unstable; 1=Stable");

  // The same data for any worker count.
  Result<CTMData> one = Preprocess(reader, {.workers = 1});
  Result<CTMData> many = Preprocess(reader, {.workers = 16});
  ASSERT_TRUE(one.ok() && many.ok());
  for (const auto& [name, v] : one->Data)
    EXPECT_EQ(v.Data.Elements, many->Data.at(name).Data.Elements) << name;
}

TEST(Preprocess, WriteLoadAndNcdump) {
  FakeReader reader;
  Result<CTMData> data = Preprocess(reader);
  ASSERT_THAT(data, IsOk());
  TempDirectory tmp("driver_write");
  const std::string dir = tmp.path;
  const std::string path = dir + "/ctm.nc";
  {
    auto out = cdf::PosixFile::Create(path);
    ASSERT_THAT(out, IsOk());
    ASSERT_THAT(data->Write(**out, 1000, 2000, 4000, 4000), IsOk());
    ASSERT_THAT((*out)->Close(), IsOk());
  }
  auto in = cdf::PosixFile::Open(path);
  ASSERT_THAT(in, IsOk());
  VarGridConfig cfg;
  Result<CTMData> back = LoadCTMData(cfg, **in);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(cfg.ctmGridNx, nx);
  EXPECT_EQ(cfg.ctmGridNy, ny);
  EXPECT_EQ(cfg.ctmGridXo, 1000);
  ASSERT_EQ(back->Data.size(), 45u);
  for (const auto& [name, v] : data->Data) {
    SCOPED_TRACE(name);
    const CTMVariable& b = back->Data.at(name);
    EXPECT_EQ(b.Dims, v.Dims);
    EXPECT_EQ(b.Description, v.Description);
    EXPECT_EQ(b.Units, v.Units);
    ASSERT_EQ(b.Data.Elements.size(), v.Data.Elements.size());
    for (size_t e = 0; e < v.Data.Elements.size(); ++e)
      EXPECT_EQ(b.Data.Elements[e], static_cast<double>(static_cast<float>(v.Data.Elements[e])));
  }

  // ncdump (libnetcdf) lists the 45 variables with their descriptions and units.
  const std::string dump = dir + "/header.txt";
  ASSERT_EQ(std::system(("ncdump -h " + path + " > " + dump + " 2>&1").c_str()), 0)
      << "ncdump (netcdf-bin) must be installed";
  std::ifstream f(dump);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  std::map<std::string, std::string> vars, desc, units;
  std::smatch m;
  const std::regex var(R"(\tfloat (\w+)\(([^)]*)\) ;)"),
      att(R"(\t\t(\w+):(description|units) = \"(.*)\" ;)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, var)) vars[m[1]] = m[2];
    if (std::regex_match(line, m, att)) (m[2] == "units" ? units : desc)[m[1]] = m[3];
  }
  EXPECT_EQ(vars.size(), 45u) << text;
  for (const CTMVariableInfo& v : CTMVariableTable()) {
    std::string dims;
    for (const std::string& d : v.dims) dims += (dims.empty() ? "" : ", ") + d;
    EXPECT_EQ(vars[v.name], dims) << v.name;
    EXPECT_EQ(desc[v.name], v.description) << v.name;
    EXPECT_EQ(units[v.name], v.units) << v.name;
  }
}

TEST(Preprocess, ErrorsStopEveryJob) {
  {  // No time step.
    FakeReader r;
    r.nsteps = 0;
    Result<CTMData> d = Preprocess(r);
    EXPECT_EQ(d.error().message(),
              "tovra: preprocessor: the period holds no time step (the series PBLH ends at once; "
              "is the start date before the end date?)");
    EXPECT_EQ(r.live, 0);
  }
  {  // An input missing in one job of the second wave.
    FakeReader r;
    r.failAt.emplace("CloudFrac",
                     std::make_pair(0, Error("tovra: preprocessor read netcdf: variable CLDFRA "
                                             "not in file wrfout_d01_2005-01-01_00_00_00")));
    Result<CTMData> d = Preprocess(r);
    EXPECT_EQ(d.error().message(),
              "tovra: preprocessor read netcdf: variable CLDFRA not in file "
              "wrfout_d01_2005-01-01_00_00_00");
    EXPECT_EQ(r.live, 0);
  }
  {  // A further input that ends first.
    FakeReader r;
    r.stepsOf["QRain"] = 1;
    EXPECT_EQ(Preprocess(r).error().message(),
              "tovra: preprocessor: the series QRain ended after 1 steps, before the series T");
  }
  {  // An output that does not fit its dimensions.
    FakeReader r;
    r.field["TotalPM25"] = [](int) { return Fill({nz, ny, nx + 1}, 1); };
    EXPECT_EQ(Preprocess(r).error().message(),
              "tovra: preprocessor: TotalPM25 has shape [3 2 3] but its dimensions z, y, x are "
              "[3 2 2]");
  }
  {  // The first failure cancels long jobs between their steps.
    FakeReader r;
    r.nsteps = 400000;
    r.failAt.emplace("CloudFrac", std::make_pair(3, Error("disk on fire")));
    EXPECT_EQ(Preprocess(r, {.workers = 2}).error().message(), "disk on fire");
    EXPECT_EQ(r.live, 0);
    EXPECT_LT(r.drawnT, 400000);  // two T series would draw 800000
  }
}

}  // namespace
}  // namespace tovra
