#include "core/testing/ctmoutput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/preproc/series.h"

namespace tovra {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Daylight: 0 at night, a sine arch from 06:00 to 18:00 (t in hours).
double Day(double t) {
  const double h = std::fmod(t, 24.0);
  return std::max(0.0, std::sin(kPi * (h - 6) / 12));
}

double Cycle(double t, double phase = 0) { return std::sin(2 * kPi * (t - phase) / 24); }

}  // namespace

SampleVar* SampleFile::Find(const std::string& name) {
  for (SampleVar& v : vars)
    if (v.name == name) return &v;
  return nullptr;
}

void SampleFile::Remove(const std::string& name) {
  std::erase_if(vars, [&](const SampleVar& v) { return v.name == name; });
}

void SampleFile::Set(const std::string& name,
                     std::function<double(double, int64_t, int64_t, int64_t)> value) {
  if (SampleVar* v = Find(name)) v->value = std::move(value);
}

Status WriteSampleFile(const std::string& path, const SampleFile& f, int64_t nrec, double t0,
                       double dt) {
  std::vector<std::string> names;
  std::vector<int64_t> lengths;
  std::map<std::string, int64_t> len;
  std::string recordDim;
  for (const auto& [n, l] : f.dims) {
    names.push_back(n);
    lengths.push_back(l);
    len[n] = l;
    if (l == 0) recordDim = n;
  }
  cdf::Header h = cdf::NewHeader(names, lengths);
  for (const auto& [name, value] : f.globals) h.AddAttribute("", name, value);
  for (const SampleVar& v : f.vars) {
    if (v.text) {
      h.AddVariable(v.name, v.dims, std::string());
    } else {
      h.AddVariable(v.name, v.dims, std::vector<float>{});
    }
    if (!v.description.empty()) h.AddAttribute(v.name, "description", v.description);
    if (!v.units.empty()) h.AddAttribute(v.name, "units", v.units);
  }
  h.Define();
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<cdf::PosixFile> out, cdf::PosixFile::Create(path));
  TOVRA_ASSIGN_OR_RETURN(cdf::File file, cdf::Create(*out, h));
  for (const SampleVar& v : f.vars) {
    const bool rec = !v.dims.empty() && v.dims[0] == recordDim && !recordDim.empty();
    std::vector<int64_t> shape;
    for (size_t d = rec ? 1 : 0; d < v.dims.size(); ++d) shape.push_back(len[v.dims[d]]);
    int64_t per = 1;
    for (int64_t s : shape) per *= s;
    const int64_t records = rec ? nrec : 1;
    TOVRA_ASSIGN_OR_RETURN(cdf::Strider w, file.Writer(v.name));
    cdf::IoResult r;
    if (v.text) {
      std::string all;
      for (int64_t q = 0; q < records; ++q) {
        std::string s = v.text(t0 + static_cast<double>(q) * dt);
        s.resize(static_cast<size_t>(per), '\0');
        all += s;
      }
      r = w.Write(std::string_view(all));
    } else {
      std::vector<float> vals;
      vals.reserve(static_cast<size_t>(records * per));
      for (int64_t q = 0; q < records; ++q) {
        const double t = t0 + static_cast<double>(q) * dt;
        for (int64_t e = 0; e < per; ++e) {
          int64_t k = 0, j = 0, i = 0;
          if (shape.size() == 1) {
            k = e;
          } else if (shape.size() == 2) {
            j = e / shape[1];
            i = e % shape[1];
          } else if (shape.size() >= 3) {
            const int64_t nx = shape.back(), ny = shape[shape.size() - 2];
            k = e / (nx * ny);
            j = e / nx % ny;
            i = e % nx;
          }
          vals.push_back(static_cast<float>(v.value(t, k, j, i)));
        }
      }
      r = w.Write(std::span<const float>(vals));
    }
    if (!r.ok() && !r.err.error().IsEndOfData()) return r.err.error();
  }
  TOVRA_RETURN_IF_ERROR(cdf::UpdateNumRecs(*out));
  return out->Close();
}

// ---------------------------------------------------------------- WRF-Chem

namespace wrfsample {

double EdgeHeight(int64_t e) { return 20.0 * static_cast<double>(e * (e + 4)); }
double Terrain(int64_t j, int64_t i) {
  return 150 + 12.0 * static_cast<double>(i) + 7.0 * static_cast<double>(j);
}
double PHB(int64_t e, int64_t j, int64_t i) { return 9.80665 * (EdgeHeight(e) + Terrain(j, i)); }
double PH(double t, int64_t e, int64_t, int64_t) {
  return 9.80665 * 0.002 * EdgeHeight(e) * Cycle(t);
}
static double Mid(int64_t k) { return (EdgeHeight(k) + EdgeHeight(k + 1)) / 2; }
double PB(int64_t k, int64_t j, int64_t i) {
  return 100000 * std::exp(-(Mid(k) + Terrain(j, i)) / 8400);
}
double P(double t, int64_t k, int64_t, int64_t) {
  return 30 * Cycle(t, 3) * std::exp(-Mid(k) / 8400);
}
double Theta(double t, int64_t k, int64_t, int64_t i) {
  return 288 + 0.0045 * Mid(k) + 4 * Cycle(t, 9) * std::exp(-Mid(k) / 800) +
         0.1 * static_cast<double>(i);
}
double LUIndex(int64_t j, int64_t i) {
  const int64_t c = 1 + (i + 5 * j) % 27;
  return static_cast<double>(c) + 0.3 * static_cast<double>((i + j) % 3 - 1);
}
double SWDown(double t, int64_t, int64_t) { return 850 * Day(t); }
double GLW(double t, int64_t, int64_t) { return 310 + 10 * Cycle(t, 12); }
double PBLH(double t, int64_t, int64_t i) {
  return 250 + 900 * Day(t - 1) + 5 * static_cast<double>(i);
}
double ALT(double t, int64_t k, int64_t j, int64_t i) {
  const double p = PB(k, j, i) + P(t, k, j, i);
  const double temp = Theta(t, k, j, i) * std::pow(p / 101300, 0.2854);
  return 287.05 * temp / p;
}

namespace {
const std::map<std::string, double>& SpeciesScale() {
  static const std::map<std::string, double> m = {
      {"no", 0.004},     {"no2", 0.012},    {"so2", 0.003},    {"sulf", 1e-5},    {"nh3", 0.006},
      {"hc5", 0.002},    {"hc8", 0.0005},   {"olt", 0.0008},   {"oli", 0.0004},   {"tol", 0.001},
      {"xyl", 0.0006},   {"csl", 1e-4},     {"cvasoa1", 1e-5}, {"cvasoa2", 1e-5}, {"cvasoa3", 1e-5},
      {"cvasoa4", 1e-5}, {"iso", 0.0015},   {"api", 0.0003},   {"sesq", 5e-5},    {"lim", 2e-4},
      {"cvbsoa1", 1e-5}, {"cvbsoa2", 1e-5}, {"cvbsoa3", 1e-5}, {"cvbsoa4", 1e-5}, {"asoa1i", 0.05},
      {"asoa1j", 0.2},   {"asoa2i", 0.05},  {"asoa2j", 0.2},   {"asoa3i", 0.05},  {"asoa3j", 0.2},
      {"asoa4i", 0.05},  {"asoa4j", 0.2},   {"bsoa1i", 0.08},  {"bsoa1j", 0.3},   {"bsoa2i", 0.08},
      {"bsoa2j", 0.3},   {"bsoa3i", 0.08},  {"bsoa3j", 0.3},   {"bsoa4i", 0.08},  {"bsoa4j", 0.3},
      {"no3ai", 0.5},    {"no3aj", 2.0},    {"so4ai", 0.4},    {"so4aj", 2.5},    {"nh4ai", 0.3},
      {"nh4aj", 1.2},    {"PM2_5_DRY", 12}, {"h2o2", 1e-3},
  };
  return m;
}
}  // namespace

double Species(const std::string& name, double t, int64_t k, int64_t j, int64_t i) {
  // OH: 8e-9 ppmv at night, 1.58e-7 ppmv at noon near the ground (about
  // 2e5 and 3.9e6 molecules/cm³), its mixing ratio rising with height as
  // the air thins, so that the number density stays about the same.
  if (name == "ho") return (8e-9 + 1.5e-7 * Day(t)) * std::exp(Mid(k) / 8400);
  const double profile =
      std::exp(-Mid(k) / 1500) * (1 + 0.05 * static_cast<double>((i + 2 * j) % 4));
  double v = SpeciesScale().at(name) * profile;
  if (name == "no2" || name == "no") v *= 1 + 0.3 * Cycle(t, 18);
  if (name == "iso") v *= 0.05 + Day(t);
  return v;
}

bool Cloudy(double t, int64_t k, int64_t j, int64_t i) {
  const double h = std::fmod(t, 24.0);
  return (i + j) % 3 == 0 && k >= 4 && k <= 6 && h >= 12 && h < 18;
}
double QCloud(double t, int64_t k, int64_t j, int64_t i) { return Cloudy(t, k, j, i) ? 5e-5 : 0.0; }
double CloudFraction(double t, int64_t k, int64_t j, int64_t i) {
  return Cloudy(t, k, j, i) ? 0.6 : 0.02;
}
double QRain(double t, int64_t k, int64_t j, int64_t i) {
  const double h = std::fmod(t, 24.0);
  return (i + j) % 3 == 0 && k <= 6 && h >= 15 && h < 18 ? 2e-5 : 0.0;
}
double W(double t, int64_t e, int64_t, int64_t i, int nz) {
  return (0.02 * Cycle(t) - 0.003 * static_cast<double>(1 - i % 3)) *
         std::sin(kPi * static_cast<double>(e) / nz);
}

}  // namespace wrfsample

const std::vector<std::string>& WRFSampleSpecies() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (const char* n :
         {"no",     "no2",    "so2",    "sulf",   "nh3",     "hc5",     "hc8",     "olt",
          "oli",    "tol",    "xyl",    "csl",    "cvasoa1", "cvasoa2", "cvasoa3", "cvasoa4",
          "iso",    "api",    "sesq",   "lim",    "cvbsoa1", "cvbsoa2", "cvbsoa3", "cvbsoa4",
          "asoa1i", "asoa1j", "asoa2i", "asoa2j", "asoa3i",  "asoa3j",  "asoa4i",  "asoa4j",
          "bsoa1i", "bsoa1j", "bsoa2i", "bsoa2j", "bsoa3i",  "bsoa3j",  "bsoa4i",  "bsoa4j",
          "no3ai",  "no3aj",  "so4ai",  "so4aj",  "nh4ai",   "nh4aj"})
      out.push_back(n);
    return out;
  }();
  return v;
}

SampleFile WRFSampleFile(const WRFSample& s) {
  using namespace wrfsample;
  SampleFile f;
  f.dims = {{"Time", 0},
            {"DateStrLen", 19},
            {"west_east", s.nx},
            {"south_north", s.ny},
            {"bottom_top", s.nz},
            {"bottom_top_stag", s.nz + 1},
            {"west_east_stag", s.nx + 1},
            {"south_north_stag", s.ny + 1}};
  f.globals = {{"TITLE", std::string(" OUTPUT FROM WRF V3.6.1 MODEL")},
               {"DX", std::vector<float>{8000}},
               {"DY", std::vector<float>{8000}},
               {"MMINLU", std::string("USGS")},
               {"NUM_LAND_CAT", std::vector<int32_t>{24}}};
  const std::vector<std::string> vol{"Time", "bottom_top", "south_north", "west_east"};
  const std::vector<std::string> surf{"Time", "south_north", "west_east"};
  const std::vector<std::string> edges{"Time", "bottom_top_stag", "south_north", "west_east"};
  const Date start = s.start;
  f.vars.push_back({"Times", {"Time", "DateStrLen"}, nullptr, "", "", [start](double t) {
                      return FormatDate(start + std::chrono::seconds(std::lround(t * 3600)),
                                        "%Y-%m-%d_%H:%M:%S");
                    }});
  f.vars.push_back({"LU_INDEX", surf,
                    [](double, int64_t, int64_t j, int64_t i) { return LUIndex(j, i); }, "",
                    "LAND USE CATEGORY", nullptr});
  f.vars.push_back({"PH", edges,
                    [](double t, int64_t e, int64_t j, int64_t i) { return PH(t, e, j, i); },
                    "m2 s-2", "perturbation geopotential", nullptr});
  f.vars.push_back({"PHB", edges,
                    [](double, int64_t e, int64_t j, int64_t i) { return PHB(e, j, i); }, "m2 s-2",
                    "base-state geopotential", nullptr});
  f.vars.push_back(
      {"T", vol, [](double t, int64_t k, int64_t j, int64_t i) { return Theta(t, k, j, i) - 300; },
       "K", "perturbation potential temperature (theta-t0)", nullptr});
  f.vars.push_back({"P", vol,
                    [](double t, int64_t k, int64_t j, int64_t i) { return P(t, k, j, i); }, "Pa",
                    "perturbation pressure", nullptr});
  f.vars.push_back({"PB", vol, [](double, int64_t k, int64_t j, int64_t i) { return PB(k, j, i); },
                    "Pa", "BASE STATE PRESSURE", nullptr});
  f.vars.push_back({"ALT", vol,
                    [](double t, int64_t k, int64_t j, int64_t i) { return ALT(t, k, j, i); },
                    "m3 kg-1", "inverse density", nullptr});
  f.vars.push_back({"U",
                    {"Time", "bottom_top", "south_north", "west_east_stag"},
                    [](double t, int64_t k, int64_t, int64_t i) {
                      return 3 + 0.4 * static_cast<double>(k) +
                             1.5 * std::sin(2 * kPi * t / 24 + 0.1 * static_cast<double>(i));
                    },
                    "m s-1",
                    "x-wind component",
                    nullptr});
  f.vars.push_back({"V",
                    {"Time", "bottom_top", "south_north_stag", "west_east"},
                    [](double t, int64_t, int64_t j, int64_t) {
                      return 1.5 - 0.1 * static_cast<double>(j) + std::cos(2 * kPi * t / 24);
                    },
                    "m s-1",
                    "y-wind component",
                    nullptr});
  const int nz = s.nz;
  f.vars.push_back({"W", edges,
                    [nz](double t, int64_t e, int64_t j, int64_t i) { return W(t, e, j, i, nz); },
                    "m s-1", "z-wind component", nullptr});
  f.vars.push_back({"PBLH", surf,
                    [](double t, int64_t, int64_t j, int64_t i) { return PBLH(t, j, i); }, "m",
                    "PBL HEIGHT", nullptr});
  f.vars.push_back({"HFX", surf,
                    [](double t, int64_t, int64_t, int64_t) { return -30 + 220 * Day(t); }, "W m-2",
                    "UPWARD HEAT FLUX AT THE SURFACE", nullptr});
  f.vars.push_back({"UST", surf,
                    [](double t, int64_t, int64_t j, int64_t) {
                      return 0.25 + 0.075 * (1 + Cycle(t, 6)) + 0.01 * static_cast<double>(j);
                    },
                    "m s-1", "U* IN SIMILARITY THEORY", nullptr});
  f.vars.push_back({"SWDOWN", surf,
                    [](double t, int64_t, int64_t j, int64_t i) { return SWDown(t, j, i); },
                    "W m-2", "DOWNWARD SHORT WAVE FLUX AT GROUND SURFACE", nullptr});
  f.vars.push_back({"GLW", surf,
                    [](double t, int64_t, int64_t j, int64_t i) { return GLW(t, j, i); }, "W m-2",
                    "DOWNWARD LONG WAVE FLUX AT GROUND SURFACE", nullptr});
  f.vars.push_back({"QRAIN", vol,
                    [](double t, int64_t k, int64_t j, int64_t i) { return QRain(t, k, j, i); },
                    "kg kg-1", "Rain water mixing ratio", nullptr});
  f.vars.push_back({"QCLOUD", vol,
                    [](double t, int64_t k, int64_t j, int64_t i) { return QCloud(t, k, j, i); },
                    "kg kg-1", "Cloud water mixing ratio", nullptr});
  f.vars.push_back(
      {"CLDFRA", vol,
       [](double t, int64_t k, int64_t j, int64_t i) { return CloudFraction(t, k, j, i); }, "",
       "CLOUD FRACTION", nullptr});
  for (const char* n : {"ho", "h2o2"}) {
    const std::string name = n;
    f.vars.push_back(
        {name, vol,
         [name](double t, int64_t k, int64_t j, int64_t i) { return Species(name, t, k, j, i); },
         "ppmv", name + " mixing ratio", nullptr});
  }
  for (const std::string& name : WRFSampleSpecies()) {
    const bool aerosol = name.back() == 'i' || name.back() == 'j';
    f.vars.push_back(
        {name, vol,
         [name](double t, int64_t k, int64_t j, int64_t i) { return Species(name, t, k, j, i); },
         aerosol ? "ug/kg-dryair" : "ppmv", name, nullptr});
  }
  f.vars.push_back(
      {"PM2_5_DRY", vol,
       [](double t, int64_t k, int64_t j, int64_t i) { return Species("PM2_5_DRY", t, k, j, i); },
       "ug m^-3", "pm2.5 aerosol dry mass", nullptr});
  return f;
}

Status WriteWRFSample(const WRFSample& s, const std::string& fileTemplate, const SampleFile& f) {
  for (int d = 0; d < s.days; ++d) {
    const Date day = s.start + std::chrono::hours(24 * d);
    TOVRA_RETURN_IF_ERROR(
        WriteSampleFile(FileForDate(fileTemplate, "%Y-%m-%d_%H_%M_%S", day), f, 24, 24.0 * d, 1));
  }
  return base::Ok();
}

// ---------------------------------------------------------------- GEOS-Chem

namespace geossample {

namespace {
// The hybrid coefficients of the 73 layer edges of the GEOS 72-level grid,
// from the ground up: the pressure of edge e is Ap[e] + Bp[e] × surface
// pressure, in hPa. The 47-level grid keeps edges 0 to 36, every second
// edge up to 44 and every fourth above.
constexpr double kAp[73] = {
    0.000000e+00, 4.804826e-02, 6.593752e+00, 1.313480e+01, 1.961311e+01, 2.609201e+01,
    3.257081e+01, 3.898201e+01, 4.533901e+01, 5.169611e+01, 5.805321e+01, 6.436264e+01,
    7.062198e+01, 7.883422e+01, 8.909992e+01, 9.936521e+01, 1.091817e+02, 1.189586e+02,
    1.286959e+02, 1.429100e+02, 1.562600e+02, 1.696090e+02, 1.816190e+02, 1.930970e+02,
    2.032590e+02, 2.121500e+02, 2.187760e+02, 2.238980e+02, 2.243630e+02, 2.168650e+02,
    2.011920e+02, 1.769300e+02, 1.503930e+02, 1.278370e+02, 1.086630e+02, 9.236572e+01,
    7.851231e+01, 6.660341e+01, 5.638791e+01, 4.764391e+01, 4.017541e+01, 3.381001e+01,
    2.836781e+01, 2.373041e+01, 1.979160e+01, 1.645710e+01, 1.364340e+01, 1.127690e+01,
    9.292942e+00, 7.619842e+00, 6.216801e+00, 5.046801e+00, 4.076571e+00, 3.276431e+00,
    2.620211e+00, 2.084970e+00, 1.650790e+00, 1.300510e+00, 1.019440e+00, 7.951341e-01,
    6.167791e-01, 4.758061e-01, 3.650411e-01, 2.785261e-01, 2.113490e-01, 1.594950e-01,
    1.197030e-01, 8.934502e-02, 6.600001e-02, 4.758501e-02, 3.270000e-02, 2.000000e-02,
    1.000000e-02};
// clang-format off
constexpr double kBp[73] = {
    1.000000e+00, 9.849520e-01, 9.634060e-01, 9.418650e-01, 9.203870e-01, 8.989080e-01,
    8.774290e-01, 8.560180e-01, 8.346609e-01, 8.133039e-01, 7.919469e-01, 7.706375e-01,
    7.493782e-01, 7.211660e-01, 6.858999e-01, 6.506349e-01, 6.158184e-01, 5.810415e-01,
    5.463042e-01, 4.945902e-01, 4.437402e-01, 3.928911e-01, 3.433811e-01, 2.944031e-01,
    2.467411e-01, 2.003501e-01, 1.562241e-01, 1.136021e-01, 6.372006e-02, 2.801004e-02,
    6.960025e-03, 8.175413e-09, 0,            0,            0,            0,
    0,            0,            0,            0,            0,            0,
    0,            0,            0,            0,            0,            0,
    0,            0,            0,            0,            0,            0,
    0,            0,            0,            0,            0,            0,
    0,            0,            0,            0,            0,            0,
    0,            0,            0,            0,            0,            0,
    0};
// clang-format on
}  // namespace

double Ap(int64_t e) { return kAp[e]; }
double Bp(int64_t e) { return kBp[e]; }
double RefPressure(int64_t g) {
  return 0.5 * (kAp[g] + 1000 * kBp[g] + kAp[g + 1] + 1000 * kBp[g + 1]);
}
double PS(double t, int64_t j, int64_t i) {
  return 1000 - 2 * static_cast<double>(i) - 1.5 * static_cast<double>(j) + 3 * Cycle(t);
}
double T(double t, int64_t g, int64_t, int64_t i) {
  return std::max(216.0, 290 * std::pow(RefPressure(g) / 1000, 0.19)) +
         2 * Cycle(t, 9) * std::exp(-static_cast<double>(g) / 6) + 0.2 * static_cast<double>(i);
}
double Omega(double t, int64_t g, int64_t, int64_t i) {
  return (0.05 * Cycle(t) + 0.03 * static_cast<double>(1 - i % 3)) *
         std::sin(kPi * RefPressure(g) / 1000);
}
double U(double t, int64_t g, int64_t, int64_t i) {
  return 4 + 0.3 * std::min<double>(static_cast<double>(g), 30) +
         std::sin(2 * kPi * t / 24 + 0.2 * static_cast<double>(i));
}
double V(double t, int64_t, int64_t j, int64_t) {
  return 1 - 0.05 * static_cast<double>(j) + std::cos(2 * kPi * t / 24);
}
double PFLCU(double t, int64_t e, int64_t j, int64_t i) {
  const bool raining = (i + j + static_cast<int64_t>(t / 3)) % 4 == 0;
  return raining && e < 12 ? 2e-5 * static_cast<double>(12 - e) / 12 : 0.0;
}
double PFLLSAN(double t, int64_t e, int64_t j, int64_t i) {
  const bool raining = (2 * i + j + static_cast<int64_t>(t / 3)) % 5 == 0;
  return raining && e < 10 ? 1e-5 * static_cast<double>(10 - e) / 10 : 0.0;
}
double PBLH(double t, int64_t, int64_t i) {
  return 300 + 800 * Day(t - 1) + 4 * static_cast<double>(i);
}
double FRSNO(double, int64_t j, int64_t i) {
  return j == 0 ? 0.9 : (j == 1 && i % 2 == 0 ? 0.5 : 0.0);
}
double AirDensity(double t, int64_t k, int64_t j, int64_t i, int layers) {
  // Pressure at the middle of the layer of the run's grid, and the
  // temperature of its lowest GEOS layer.
  int64_t lo = std::min<int64_t>(k, 71), hi = lo + 1;
  if (layers == 47 && k < 47) {
    // The GEOS edges of the reduced layer.
    static const int64_t edge[48] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                     12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                     24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,
                                     36, 38, 40, 42, 44, 48, 52, 56, 60, 64, 68, 72};
    lo = edge[k];
    hi = edge[k + 1];
  }
  const double ps = PS(t, j, i);
  const double p = 50 * ((ps * Bp(lo) + Ap(lo)) + (ps * Bp(hi) + Ap(hi)));  // Pa
  return p / (1.380649e-23 * T(t, lo, j, i)) * 1e-6;
}
double OH(double t, int64_t k, int64_t, int64_t) {
  return (2e5 + 3.8e6 * Day(t)) * std::exp(-static_cast<double>(std::max<int64_t>(0, k - 24)) / 6);
}
bool Cloudy(double t, int64_t g, int64_t j, int64_t i) {
  const double h = std::fmod(t, 24.0);
  return (i + j) % 3 == 0 && g >= 8 && g <= 14 && h >= 12 && h < 18;
}
double QL(double t, int64_t g, int64_t j, int64_t i) { return Cloudy(t, g, j, i) ? 5e-5 : 0.0; }
double Cloud(double t, int64_t g, int64_t j, int64_t i) { return Cloudy(t, g, j, i) ? 0.6 : 0.02; }

namespace {
const std::map<std::string, double>& SpeciesScale() {
  static const std::map<std::string, double> m = {
      {"S__BENZ", 0.3},   {"S__TOLU", 0.5},   {"S__XYLE", 0.3},   {"S__NAP", 0.01},
      {"S__POG1", 0.2},   {"S__POG2", 0.2},   {"S__ISOP", 1.5},   {"S__LIMO", 0.1},
      {"S__MTPA", 0.2},   {"S__MTPO", 0.1},   {"S__ASOA1", 0.05}, {"S__ASOA2", 0.05},
      {"S__ASOA3", 0.05}, {"S__ISOA1", 0.05}, {"S__ISOA2", 0.05}, {"S__ISOA3", 0.05},
      {"S__TSOA0", 0.03}, {"S__TSOA1", 0.03}, {"S__TSOA2", 0.03}, {"S__TSOA3", 0.03},
      {"S__NO", 2},       {"S__NO2", 8},      {"S__NIT", 1},      {"S__NITs", 0.1},
      {"S__SO2", 2},      {"S__SO4", 1.5},    {"S__SO4s", 0.1},   {"S__DMS", 0.01},
      {"S__NH3", 4},      {"S__NH4", 0.8},    {"S__BCPI", 0.05},  {"S__BCPO", 0.05},
      {"S__OCPI", 0.1},   {"S__OCPO", 0.1},   {"S__SOA", 0.2},    {"S__DST1", 0.3},
      {"S__DST2", 0.5},   {"S__SALA", 0.05},  {"S__H2O2", 1.0},
  };
  return m;
}
}  // namespace

double Species(const std::string& literal, double t, int64_t k, int64_t j, int64_t i) {
  double v = SpeciesScale().at(literal) * std::exp(-static_cast<double>(k) / 8) *
             (1 + 0.05 * static_cast<double>((i + 2 * j) % 4));
  if (literal == "S__NO" || literal == "S__NO2") v *= 1 + 0.3 * Cycle(t, 18);
  if (literal == "S__ISOP") v *= 0.05 + Day(t);
  return v;
}

int LandType(int64_t j, int64_t i) {
  static const int types[] = {25, 30, 20, 1, 41, 0, 45, 50, 53, 55};
  return types[(i + 3 * j) % 10];
}

}  // namespace geossample

const std::vector<std::string>& GEOSSampleSpecies() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (const char* n :
         {"S__BENZ",  "S__TOLU",  "S__XYLE",  "S__NAP",   "S__POG1",  "S__POG2",  "S__ISOP",
          "S__LIMO",  "S__MTPA",  "S__MTPO",  "S__ASOA1", "S__ASOA2", "S__ASOA3", "S__ISOA1",
          "S__ISOA2", "S__ISOA3", "S__TSOA0", "S__TSOA1", "S__TSOA2", "S__TSOA3", "S__NO",
          "S__NO2",   "S__NIT",   "S__NITs",  "S__SO2",   "S__SO4",   "S__SO4s",  "S__DMS",
          "S__NH3",   "S__NH4",   "S__BCPI",  "S__BCPO",  "S__OCPI",  "S__OCPO",  "S__SOA",
          "S__DST1",  "S__DST2",  "S__SALA",  "S__H2O2"})
      out.push_back(n);
    return out;
  }();
  return v;
}

GEOSSamplePaths GEOSSamplePaths::In(const std::string& dir) {
  GEOSSamplePaths p;
  p.a1 = dir + "/GEOSFP.[DATE].A1.2x25.nc";
  p.a3cld = dir + "/GEOSFP.[DATE].A3cld.2x25.nc";
  p.a3dyn = dir + "/GEOSFP.[DATE].A3dyn.2x25.nc";
  p.i3 = dir + "/GEOSFP.[DATE].I3.2x25.nc";
  p.a3mste = dir + "/GEOSFP.[DATE].A3mstE.2x25.nc";
  p.chem = dir + "/gc_output.[DATE].nc";
  p.vegtype = dir + "/vegtype.global.txt";
  return p;
}

GEOSSampleSet MakeGEOSSample(const GEOSSample& s) {
  using namespace geossample;
  using Fn = std::function<double(double, int64_t, int64_t, int64_t)>;
  GEOSSampleSet set;
  const std::vector<std::pair<std::string, int64_t>> metDims{
      {"time", 0}, {"lev", 72}, {"lat", s.ny}, {"lon", s.nx}};
  const std::vector<std::string> vol{"time", "lev", "lat", "lon"}, surf{"time", "lat", "lon"};
  const std::vector<std::pair<std::string, cdf::Value>> globals{
      {"Title", std::string("GEOS-FP time-averaged and instantaneous fields (sample)")},
      {"Delta_Lon", std::vector<float>{2.5f}},
      {"Delta_Lat", std::vector<float>{2.0f}}};
  auto met = [&](std::vector<std::pair<std::string, int64_t>> dims) {
    SampleFile f;
    f.dims = std::move(dims);
    f.globals = globals;
    return f;
  };
  auto add = [](SampleFile& f, const std::string& name, std::vector<std::string> dims, Fn fn,
                const std::string& units, const std::string& description) {
    f.vars.push_back({name, std::move(dims), std::move(fn), units, description, nullptr});
  };

  set.a1 = met({{"time", 0}, {"lat", s.ny}, {"lon", s.nx}});
  add(
      set.a1, "PBLH", surf, [](double t, int64_t, int64_t j, int64_t i) { return PBLH(t, j, i); },
      "m", "Planetary_boundary_layer_height_above_surface");
  add(
      set.a1, "HFLUX", surf, [](double t, int64_t, int64_t, int64_t) { return -25 + 200 * Day(t); },
      "W m-2", "Sensible_heat_flux_from_turbulence");
  add(
      set.a1, "USTAR", surf,
      [](double t, int64_t, int64_t j, int64_t) {
        return 0.3 + 0.1 * Cycle(t, 6) + 0.01 * static_cast<double>(j);
      },
      "m s-1", "Friction_velocity");
  add(
      set.a1, "Z0M", surf,
      [](double, int64_t, int64_t, int64_t i) { return 0.05 + 0.01 * static_cast<double>(i); }, "m",
      "Roughness_length_for_momentum");
  add(
      set.a1, "PARDF", surf, [](double t, int64_t, int64_t, int64_t) { return 150 * Day(t); },
      "W m-2", "Diffuse_photosynthetically_active_radiation");
  add(
      set.a1, "PARDR", surf, [](double t, int64_t, int64_t, int64_t) { return 250 * Day(t); },
      "W m-2", "Direct_photosynthetically_active_radiation");
  add(
      set.a1, "FRSNO", surf, [](double t, int64_t, int64_t j, int64_t i) { return FRSNO(t, j, i); },
      "1", "Fractional_snow-covered_area");

  set.a3cld = met(metDims);
  add(
      set.a3cld, "CLOUD", vol,
      [](double t, int64_t g, int64_t j, int64_t i) { return Cloud(t, g, j, i); }, "1",
      "Total_cloud_fraction_in_grid_box");
  add(
      set.a3cld, "QL", vol,
      [](double t, int64_t g, int64_t j, int64_t i) { return QL(t, g, j, i); }, "kg kg-1",
      "Cloud_liquid_water_mixing_ratio");

  set.a3dyn = met(metDims);
  add(
      set.a3dyn, "U", vol, [](double t, int64_t g, int64_t j, int64_t i) { return U(t, g, j, i); },
      "m s-1", "Eastward_component_of_wind");
  add(
      set.a3dyn, "V", vol, [](double t, int64_t g, int64_t j, int64_t i) { return V(t, g, j, i); },
      "m s-1", "Northward_component_of_wind");
  add(
      set.a3dyn, "OMEGA", vol,
      [](double t, int64_t g, int64_t j, int64_t i) { return Omega(t, g, j, i); }, "Pa s-1",
      "Vertical_pressure_velocity");
  add(
      set.a3dyn, "RH", vol, [](double, int64_t g, int64_t, int64_t) { return g < 20 ? 0.6 : 0.1; },
      "1", "Relative_humidity");

  set.a3mste = met({{"time", 0}, {"lev", 73}, {"lat", s.ny}, {"lon", s.nx}});
  add(
      set.a3mste, "PFLCU", vol,
      [](double t, int64_t e, int64_t j, int64_t i) { return PFLCU(t, e, j, i); }, "kg m-2 s-1",
      "Downward_flux_of_liquid_precipitation_convective");
  add(
      set.a3mste, "PFLLSAN", vol,
      [](double t, int64_t e, int64_t j, int64_t i) { return PFLLSAN(t, e, j, i); }, "kg m-2 s-1",
      "Downward_flux_of_liquid_precipitation_large_scale_anvil");

  set.i3 = met(metDims);
  add(
      set.i3, "PS", surf, [](double t, int64_t, int64_t j, int64_t i) { return PS(t, j, i); },
      "hPa", "Surface_pressure");
  add(
      set.i3, "T", vol, [](double t, int64_t g, int64_t j, int64_t i) { return T(t, g, j, i); },
      "K", "Air_temperature");

  const int L = s.chemLayers;
  set.chem.dims = {{"time", 0}, {"lev", L}, {"lat", s.ny}, {"lon", s.nx}, {"ilev", L + 1}};
  set.chem.globals = {{"Title", std::string("GEOS-Chem diagnostic output (sample)")}};
  const std::string sep = s.dash ? "-" : "_";
  for (const std::string& lit : GEOSSampleSpecies()) {
    add(
        set.chem, "IJ" + sep + "AVG" + sep + lit, vol,
        [lit](double t, int64_t k, int64_t j, int64_t i) { return Species(lit, t, k, j, i); },
        "ppbv", lit.substr(3) + " tracer");
  }
  add(
      set.chem, "TIME-SER__AIRDEN", vol,
      [L](double t, int64_t k, int64_t j, int64_t i) { return AirDensity(t, k, j, i, L); },
      "molec/cm3", "Air density");
  add(
      set.chem, "TIME-SER__OH", vol,
      [](double t, int64_t k, int64_t j, int64_t i) { return OH(t, k, j, i); }, "molec/cm3",
      "OH concentration");
  // Ap and Bp of the run's edges: those of the GEOS edges it keeps.
  auto edge = [L](int64_t e) -> int64_t {
    if (L == 72 || e <= 36) return e;
    if (e <= 39) return 36 + 2 * (e - 36);
    return 44 + 4 * (e - 40);
  };
  add(
      set.chem, "Ap", {"ilev"}, [edge](double, int64_t e, int64_t, int64_t) { return Ap(edge(e)); },
      "hPa", "Hybrid grid coefficient Ap at layer edges");
  add(
      set.chem, "Bp", {"ilev"}, [edge](double, int64_t e, int64_t, int64_t) { return Bp(edge(e)); },
      "1", "Hybrid grid coefficient Bp at layer edges");

  set.apbp.dims = {{"lev", 73}};
  add(
      set.apbp, "ap", {"lev"}, [](double, int64_t e, int64_t, int64_t) { return Ap(e); }, "hPa",
      "Hybrid grid coefficient Ap at GEOS layer edges");
  add(
      set.apbp, "bp", {"lev"}, [](double, int64_t e, int64_t, int64_t) { return Bp(e); }, "1",
      "Hybrid grid coefficient Bp at GEOS layer edges");

  // Two land types per cell: the dominant one and water or grass.
  std::string veg;
  char buf[64];
  for (int64_t j = 0; j < s.ny; ++j) {
    for (int64_t i = 0; i < s.nx; ++i) {
      const int main = LandType(j, i), other = main == 0 ? 41 : 0;
      std::snprintf(buf, sizeof buf, "%4d%4d%4d%4d%4d%4d%4d\n", static_cast<int>(i + 1),
                    static_cast<int>(j + 1), 2, main, other, 700, 300);
      veg += buf;
    }
  }
  set.vegtype = veg;
  return set;
}

WRFSample ExampleWRFSample() {
  WRFSample s;
  s.nx = s.ny = 8;
  return s;
}

GEOSSample ExampleGEOSSample() {
  GEOSSample s;
  s.nx = s.ny = 8;
  return s;
}

Status WriteGEOSSample(const GEOSSample& s, const GEOSSamplePaths& paths,
                       const GEOSSampleSet& set) {
  for (int d = 0; d < s.days; ++d) {
    const Date day = s.start + std::chrono::hours(24 * d);
    const double t0 = 24.0 * d;
    auto daily = [&](const std::string& tmpl, const SampleFile& f, int nrec, double dt) {
      return WriteSampleFile(FileForDate(tmpl, "%Y%m%d", day), f, nrec, t0, dt);
    };
    TOVRA_RETURN_IF_ERROR(daily(paths.a1, set.a1, 24, 1));
    TOVRA_RETURN_IF_ERROR(daily(paths.a3cld, set.a3cld, 8, 3));
    TOVRA_RETURN_IF_ERROR(daily(paths.a3dyn, set.a3dyn, 8, 3));
    TOVRA_RETURN_IF_ERROR(daily(paths.a3mste, set.a3mste, 8, 3));
    TOVRA_RETURN_IF_ERROR(daily(paths.i3, set.i3, 8, 3));
    for (int h = 0; h < 24; h += 3) {
      const Date at = day + std::chrono::hours(h);
      TOVRA_RETURN_IF_ERROR(
          WriteSampleFile(FileForDate(paths.chem, "%Y%m%d.%H%M%S", at), set.chem, 1, t0 + h, 3));
    }
  }
  if (!paths.apbp.empty()) TOVRA_RETURN_IF_ERROR(WriteSampleFile(paths.apbp, set.apbp, 0, 0, 0));
  std::FILE* f = std::fopen(paths.vegtype.c_str(), "wb");
  if (f == nullptr) return base::IOError("tovra: creating " + paths.vegtype + " failed");
  const bool ok = std::fwrite(set.vegtype.data(), 1, set.vegtype.size(), f) == set.vegtype.size();
  if (std::fclose(f) != 0 || !ok)
    return base::IOError("tovra: writing " + paths.vegtype + " failed");
  return base::Ok();
}

}  // namespace tovra
