// The preprocessor on a synthetic WRF-like input set (daily files of 24
// hourly records, a header of about 300 variables), generated under /tmp at
// the first run and kept for later runs (never committed):
//
// - input reading: the whole preprocessing (every series the driver's
//   fifteen jobs draw, with their statistics) against reading each variable
//   it needs once per record with libnetcdf (nc_get_vara_float), one thread;
//   printed as the ratio preprocess / libnetcdf-once;
// - peak memory of the preprocessing for a 2-day and a 6-day period (each
//   in a child process), which must not grow with the period;
// - the per-row stability and deposition job on 1 and 16 workers:
//   column-layer evaluations per second and the parallel efficiency;
// - the program's WRF-Chem reader (core/ctmreaders) over the same files:
//   seconds per simulated day, the ratio to libnetcdf-once, its peak memory
//   on the whole set, and on a small set over 2 and 6 days.
//
// Flags (before Google Benchmark's own): --dir=PATH (default
// /tmp/tovra_preproc_bench), --nx, --ny, --nz (default 100 x 100 x 30),
// --days (default 2).

#include <benchmark/benchmark.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/pool.h"
#include "cdf/cdf.h"
#include "common/ratio.h"
#include "core/ctmreaders/wrfchem.h"
#include "core/preproc/preproc.h"
#include "core/preproc/series.h"
#include "core/preproc/stability.h"

namespace {

using namespace tovra;
using sparse::DenseArray;
using namespace std::chrono_literals;

struct Config {
  std::string dir = "/tmp/tovra_preproc_bench";
  int64_t nx = 100, ny = 100, nz = 30;
  int days = 2;
};
Config cfg;

constexpr const char* kLayout = "%Y-%m-%d_%H_%M_%S";

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "preproc_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

Date Start() { return std::chrono::sys_days(std::chrono::year(2005) / 1 / 1); }

// ---------------------------------------------------------------- inputs

// The species groups of a WRF-Chem reader (member -> factor).
const std::map<std::string, VarGroup>& Groups() {
  static const std::map<std::string, VarGroup> g = [] {
    auto same = [](std::vector<std::string> names, double f) {
      VarGroup m;
      for (auto& n : names) m[n] = f;
      return m;
    };
    std::map<std::string, VarGroup> x;
    x["AVOC"] = {{"hc5", 2485.3},     {"hc8", 3935.1},     {"olt", 1449.8},    {"oli", 2347.3},
                 {"tol", 3175.7},     {"xyl", 3659.0},     {"csl", 3728.0},    {"cvasoa1", 2416.3},
                 {"cvasoa2", 2416.3}, {"cvasoa3", 2416.3}, {"cvasoa4", 2416.3}};
    x["BVOC"] = {{"iso", 2347.3},     {"api", 4694.5},     {"sesq", 2906.5},
                 {"lim", 4694.5},     {"cvbsoa1", 2416.3}, {"cvbsoa2", 2416.3},
                 {"cvbsoa3", 2416.3}, {"cvbsoa4", 2416.3}};
    x["ASOA"] =
        same({"asoa1i", "asoa1j", "asoa2i", "asoa2j", "asoa3i", "asoa3j", "asoa4i", "asoa4j"}, 1);
    x["BSOA"] =
        same({"bsoa1i", "bsoa1j", "bsoa2i", "bsoa2j", "bsoa3i", "bsoa3j", "bsoa4i", "bsoa4j"}, 1);
    x["NOx"] = same({"no", "no2"}, 483.5);
    x["PNO"] = same({"no3ai", "no3aj"}, 0.2259);
    x["SOx"] = same({"so2", "sulf"}, 1106.9);
    x["PS"] = same({"so4ai", "so4aj"}, 0.3338);
    x["NH3"] = same({"nh3"}, 483.5);
    x["PNH"] = same({"nh4ai", "nh4aj"}, 0.7765);
    return x;
  }();
  return g;
}

enum Kind { kVol, kStagX, kStagY, kStagZ, kSurf, kSmall };

struct InVar {
  std::string name;
  Kind kind;
};

// The variables the preprocessing reads, and fillers up to ~300.
std::vector<InVar> InputVars() {
  std::vector<InVar> v{{"PH", kStagZ},  {"PHB", kStagZ},  {"ALT", kVol},       {"U", kStagX},
                       {"V", kStagY},   {"W", kStagZ},    {"PM2_5_DRY", kVol}, {"T", kVol},
                       {"PB", kVol},    {"P", kVol},      {"ho", kVol},        {"h2o2", kVol},
                       {"QRAIN", kVol}, {"CLDFRA", kVol}, {"QCLOUD", kVol},    {"PBLH", kSurf},
                       {"HFX", kSurf},  {"UST", kSurf},   {"LU_INDEX", kSurf}, {"SWDOWN", kSurf},
                       {"GLW", kSurf}};
  for (const auto& [op, g] : Groups())
    for (const auto& [name, f] : g) v.push_back({name, kVol});
  return v;
}

std::vector<int64_t> ShapeOf(Kind k) {
  switch (k) {
    case kVol:
      return {cfg.nz, cfg.ny, cfg.nx};
    case kStagX:
      return {cfg.nz, cfg.ny, cfg.nx + 1};
    case kStagY:
      return {cfg.nz, cfg.ny + 1, cfg.nx};
    case kStagZ:
      return {cfg.nz + 1, cfg.ny, cfg.nx};
    case kSurf:
      return {cfg.ny, cfg.nx};
    case kSmall:
      return {4};
  }
  return {};
}

// The values of a variable by record and element, within plausible ranges.
std::function<float(int64_t, int64_t)> Gen(const std::string& name,
                                           const std::vector<int64_t>& shape) {
  const uint64_t salt = std::hash<std::string>()(name);
  const int64_t plane = shape.size() == 3 ? shape[1] * shape[2] : 1 << 30;
  auto u = [salt](int64_t rec, int64_t e) {
    return static_cast<double>((static_cast<uint64_t>(e) * 2654435761u +
                                static_cast<uint64_t>(rec) * 40503u + salt) %
                               1000) /
           1000;
  };
  auto f = [](auto g) -> std::function<float(int64_t, int64_t)> {
    return [g](int64_t r, int64_t e) { return static_cast<float>(g(r, e)); };
  };
  if (name == "PHB")
    return f([plane](int64_t, int64_t e) {
      const double k = static_cast<double>(e / plane);
      return 9.80665 * 400 * k * (1 + 0.1 * k);
    });
  if (name == "PH") return f([](int64_t, int64_t) { return 0.0; });
  if (name == "ALT")
    return f([=](int64_t r, int64_t e) { return 0.8 + 0.1 * (e / plane) + 0.05 * u(r, e); });
  if (name == "T") return f([=](int64_t r, int64_t e) { return 5 * u(r, e) + 0.5 * (e / plane); });
  if (name == "PB")
    return f([=](int64_t, int64_t e) { return 101300 * std::exp(-0.1 * (e / plane)); });
  if (name == "P") return f([=](int64_t r, int64_t e) { return 50 * u(r, e); });
  if (name == "PBLH") return f([=](int64_t r, int64_t e) { return 100 + 1500 * u(r, e); });
  if (name == "HFX") return f([=](int64_t r, int64_t e) { return -50 + 250 * u(r, e); });
  if (name == "UST") return f([=](int64_t r, int64_t e) { return 0.1 + 0.5 * u(r, e); });
  if (name == "LU_INDEX") return f([](int64_t, int64_t e) { return 1.0 + e % 27; });
  if (name == "QRAIN" || name == "QCLOUD")
    return f([=](int64_t r, int64_t e) { return u(r, e) > 0.7 ? 1e-4 * u(r, e) : 0; });
  if (name == "CLDFRA") return f(u);
  if (name == "ho") return f([](int64_t, int64_t) { return 1e-7; });
  if (name == "h2o2") return f([](int64_t, int64_t) { return 1e-3; });
  if (name == "U" || name == "V" || name == "W")
    return f([=](int64_t r, int64_t e) { return 10 * u(r, e) - 5; });
  return f([=](int64_t r, int64_t e) { return 1e-3 * (1 + u(r, e)); });
}

std::string DayFile(int day) {
  return FileForDate(cfg.dir + "/wrfout_d01_[DATE]", kLayout, Start() + day * 24h);
}

void WriteDay(int day) {
  std::vector<InVar> vars = InputVars();
  const int fillers = 300 - static_cast<int>(vars.size());
  for (int f = 0; f < fillers; ++f) vars.push_back({"filler_" + std::to_string(f), kSmall});
  cdf::Header h =
      cdf::NewHeader({"Time", "bottom_top", "south_north", "west_east", "bottom_top_stag",
                      "south_north_stag", "west_east_stag", "four"},
                     {0, cfg.nz, cfg.ny, cfg.nx, cfg.nz + 1, cfg.ny + 1, cfg.nx + 1, 4});
  auto dims = [](Kind k) -> std::vector<std::string> {
    switch (k) {
      case kVol:
        return {"Time", "bottom_top", "south_north", "west_east"};
      case kStagX:
        return {"Time", "bottom_top", "south_north", "west_east_stag"};
      case kStagY:
        return {"Time", "bottom_top", "south_north_stag", "west_east"};
      case kStagZ:
        return {"Time", "bottom_top_stag", "south_north", "west_east"};
      case kSurf:
        return {"Time", "south_north", "west_east"};
      case kSmall:
        return {"Time", "four"};
    }
    return {};
  };
  for (const InVar& v : vars) {
    h.AddVariable(v.name, dims(v.kind), std::vector<float>{});
    h.AddAttribute(v.name, "description", std::string("synthetic ") + v.name);
    h.AddAttribute(v.name, "units", std::string("1"));
  }
  h.Define();
  auto out = cdf::PosixFile::Create(DayFile(day));
  Check(out.ok(), "create " + DayFile(day));
  cdf::File f = cdf::Create(**out, h).value();
  for (const InVar& v : vars) {
    const std::vector<int64_t> shape = ShapeOf(v.kind);
    int64_t per = 1;
    for (int64_t s : shape) per *= s;
    std::vector<float> vals(static_cast<size_t>(per * 24));
    const auto gen = Gen(v.name, shape);
    for (int64_t r = 0; r < 24; ++r)
      for (int64_t e = 0; e < per; ++e) vals[r * per + e] = gen(r + 24 * day, e);
    std::vector<int64_t> begin(shape.size() + 1, 0), end(shape.size() + 1, 0);
    end[0] = 24;
    cdf::IoResult w = f.Writer(v.name, begin, end)->Write(std::span<const float>(vals));
    Check(w.ok() || w.err.error().IsEndOfData(), "write " + v.name);
  }
  Check(cdf::UpdateNumRecs(**out).ok() && (*out)->Close().ok(), "finish " + DayFile(day));
}

// Writes the input set unless one of these parameters is there already.
void EnsureInputs() {
  const std::string stamp = cfg.dir + "/parameters";
  const std::string want = std::to_string(cfg.nx) + " " + std::to_string(cfg.ny) + " " +
                           std::to_string(cfg.nz) + " " + std::to_string(cfg.days) + " v1\n";
  std::string have;
  if (std::ifstream in(stamp); in) std::getline(in, have, '\0');
  if (have == want) return;
  std::filesystem::remove_all(cfg.dir);
  std::filesystem::create_directories(cfg.dir);
  std::fprintf(stderr, "writing the synthetic input set under %s ...\n", cfg.dir.c_str());
  for (int d = 0; d < cfg.days; ++d) WriteDay(d);
  std::ofstream(stamp) << want;
}

// ---------------------------------------------------------------- reader

// A WRF-Chem-like reader over the synthetic files, built from the engine's
// series.
class WrfLike : public Preprocessor {
 public:
  explicit WrfLike(bool cache) {
    s_.fileTemplate = cfg.dir + "/wrfout_d01_[DATE]";
    s_.dateFormat = kLayout;
    s_.start = Start();
    s_.end = Start() + cfg.days * 24h;
    if (cache) s_.cache = std::make_shared<NCFFileCache>();
  }
  NextData read(const std::string& v) const { return nextDataNCF(s_, v); }
  NextData groupAlt(const char* op) const {
    return nextDataGroupAltNCF(s_, Groups().at(op), read("ALT"));
  }
  // a then b, combined element by element.
  static NextData combine(NextData a, NextData b, double (*f)(double, double)) {
    return [a = std::move(a), b = std::move(b), f]() mutable -> Result<DenseArray> {
      TOVRA_ASSIGN_OR_RETURN(DenseArray x, a());
      TOVRA_ASSIGN_OR_RETURN(DenseArray y, b());
      TOVRA_RETURN_IF_ERROR(CheckSameShape(x, "a", y, "b"));
      for (size_t i = 0; i < x.Elements.size(); ++i)
        x.Elements[i] = f(x.Elements[i], y.Elements[i]);
      return x;
    };
  }
  static NextData map(NextData a, double (*f)(double)) {
    return [a = std::move(a), f]() mutable -> Result<DenseArray> {
      TOVRA_ASSIGN_OR_RETURN(DenseArray x, a());
      for (double& v : x.Elements) v = f(v);
      return x;
    };
  }

  NextData ALT() const override { return read("ALT"); }
  NextData ASOA() const override { return groupAlt("ASOA"); }
  NextData AVOC() const override { return groupAlt("AVOC"); }
  NextData BSOA() const override { return groupAlt("BSOA"); }
  NextData BVOC() const override { return groupAlt("BVOC"); }
  NextData CloudFrac() const override { return read("CLDFRA"); }
  NextData H2O2() const override { return read("h2o2"); }
  NextData HO() const override { return read("ho"); }
  NextData Height() const override {
    // Geopotential to height above the ground (the ground here is 0).
    return combine(read("PH"), read("PHB"), [](double a, double b) { return (a + b) / 9.80665; });
  }
  NextData NH3() const override { return groupAlt("NH3"); }
  NextData NOx() const override { return groupAlt("NOx"); }
  Result<int> Nx() const override { return static_cast<int>(cfg.nx); }
  Result<int> Ny() const override { return static_cast<int>(cfg.ny); }
  Result<int> Nz() const override { return static_cast<int>(cfg.nz); }
  NextData P() const override {
    return combine(read("PB"), read("P"), [](double a, double b) { return a + b; });
  }
  NextData PBLH() const override { return read("PBLH"); }
  NextData PNH() const override { return groupAlt("PNH"); }
  NextData PNO() const override { return groupAlt("PNO"); }
  NextData PS() const override { return groupAlt("PS"); }
  NextData QCloud() const override { return read("QCLOUD"); }
  NextData QRain() const override { return read("QRAIN"); }
  NextData RadiationDown() const override {
    return combine(read("SWDOWN"), read("GLW"), [](double a, double b) { return a + b; });
  }
  NextData SOx() const override { return groupAlt("SOx"); }
  NextData SeinfeldLandUse() const override {
    return map(read("LU_INDEX"), [](double c) { return std::fmod(std::floor(c + 0.5), 5); });
  }
  NextData SurfaceHeatFlux() const override { return read("HFX"); }
  NextData T() const override {
    return combine(read("T"), P(),
                   [](double t, double p) { return (t + 300) * std::pow(p / 101300, 0.2854); });
  }
  NextData TotalPM25() const override { return nextDataGroupNCF(s_, {{"PM2_5_DRY", 1}}); }
  NextData U() const override { return read("U"); }
  NextData UStar() const override { return read("UST"); }
  NextData V() const override { return read("V"); }
  NextData W() const override { return read("W"); }
  NextData WeselyLandUse() const override {
    return map(read("LU_INDEX"), [](double c) { return std::fmod(std::floor(c + 0.5), 11); });
  }
  NextData Z0() const override {
    return map(read("LU_INDEX"), [](double c) { return 0.05 + 0.01 * c; });
  }

 private:
  NCFSeries s_;
};

// ---------------------------------------------------------------- benchmarks

void NcCheck(int status, const char* what) {
  if (status != NC_NOERR) {
    std::fprintf(stderr, "preproc_bench: %s: %s\n", what, nc_strerror(status));
    std::exit(1);
  }
}

// Each needed variable once per record, read with libnetcdf.
void BM_LibnetcdfOnce(benchmark::State& state) {
  const std::vector<InVar> vars = InputVars();
  std::vector<float> buf;
  double sum = 0;
  for (auto _ : state) {
    for (int d = 0; d < cfg.days; ++d) {
      int nc;
      NcCheck(nc_open(DayFile(d).c_str(), NC_NOWRITE, &nc), "nc_open");
      std::vector<int> ids;
      for (const InVar& v : vars) {
        int id;
        NcCheck(nc_inq_varid(nc, v.name.c_str(), &id), "nc_inq_varid");
        ids.push_back(id);
      }
      for (size_t r = 0; r < 24; ++r) {
        for (size_t k = 0; k < vars.size(); ++k) {
          const std::vector<int64_t> shape = ShapeOf(vars[k].kind);
          std::vector<size_t> start(shape.size() + 1, 0), count{1};
          start[0] = r;
          size_t n = 1;
          for (int64_t s : shape) {
            count.push_back(static_cast<size_t>(s));
            n *= static_cast<size_t>(s);
          }
          buf.resize(n);
          NcCheck(nc_get_vara_float(nc, ids[k], start.data(), count.data(), buf.data()),
                  "nc_get_vara_float");
          sum += buf[n / 2];
        }
      }
      NcCheck(nc_close(nc), "nc_close");
    }
  }
  benchmark::DoNotOptimize(sum);
}

// The program's WRF-Chem reader over the period of the set.
std::unique_ptr<WRFChem> WRFChemReader() {
  auto r = NewWRFChem(cfg.dir + "/wrfout_d01_[DATE]", FormatDate(Start(), "%Y%m%d"),
                      FormatDate(Start() + cfg.days * 24h, "%Y%m%d"), nullptr);
  Check(r.ok(), r.ok() ? "" : r.error().message());
  return std::move(*r);
}

void BM_PreprocessWRFChem(benchmark::State& state) {
  std::unique_ptr<WRFChem> reader = WRFChemReader();
  for (auto _ : state) {
    Result<CTMData> d = Preprocess(*reader);
    Check(d.ok(), d.ok() ? "" : d.error().message());
    benchmark::DoNotOptimize(d->Data.size());
  }
}

void BM_Preprocess(benchmark::State& state) {
  WrfLike reader(state.range(0) != 0);
  for (auto _ : state) {
    Result<CTMData> d = Preprocess(reader);
    Check(d.ok(), d.ok() ? "" : d.error().message());
    benchmark::DoNotOptimize(d->Data.size());
  }
}

// Processor time (user and system) of the whole process so far, in ms.
double ProcessCPUms() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Processor time of the row job per run, by "workers/steps", for the
// load-independent efficiency: on a shared machine the wall time of 16
// workers says more about the other users of the cores than about the job,
// while the processor time it spends beyond one worker's is its own
// overhead (waiting, sharing, imbalance spun away).
std::map<std::string, double> rowJobCPUms;

// The per-row job on in-memory inputs over a number of steps: steps x nz x
// ny x nx column-layer evaluations. The difference between runs of 7 steps
// and of 1 step is the time of 6 steps without the job's start and finish.
void BM_RowJob(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const int kRowSteps = static_cast<int>(state.range(1));
  const int64_t nz = cfg.nz, ny = cfg.ny, nx = cfg.nx, plane = ny * nx;
  auto fill = [](std::vector<int64_t> shape, auto f) {
    DenseArray a = sparse::ZerosDense(std::move(shape));
    for (size_t e = 0; e < a.Elements.size(); ++e) a.Elements[e] = f(static_cast<int64_t>(e));
    return a;
  };
  auto u = [](int64_t e) { return static_cast<double>((e * 2654435761u) % 1000) / 1000; };
  DenseArray heights = fill({nz + 1, ny, nx}, [&](int64_t e) {
    const int64_t k = e / plane;
    return 400.0 * k * (1 + 0.1 * k);
  });
  auto vol = [&](auto f) { return fill({nz, ny, nx}, f); };
  auto surf = [&](auto f) { return fill({ny, nx}, f); };
  std::map<std::string, DenseArray> in{
      {"PBLH", surf([&](int64_t e) { return 100 + 1500 * u(e); })},
      {"UStar", surf([&](int64_t e) { return 0.1 + 0.5 * u(e + 7); })},
      {"ALT", vol([&](int64_t e) { return 0.8 + 0.1 * (e / plane); })},
      {"T", vol([&](int64_t e) { return 300 - 0.5 * (e / plane) + u(e); })},
      {"P", vol([&](int64_t e) { return 101300 * std::exp(-0.1 * (e / plane)); })},
      {"SurfaceHeatFlux", surf([&](int64_t e) { return -50 + 250 * u(e + 3); })},
      {"HO", vol([](int64_t) { return 1e-7; })},
      {"H2O2", vol([](int64_t) { return 1e-3; })},
      {"Z0", surf([](int64_t) { return 0.1; })},
      {"SeinfeldLandUse", surf([](int64_t e) { return static_cast<double>(e % 5); })},
      {"WeselyLandUse", surf([](int64_t e) { return static_cast<double>(e % 11); })},
      {"QCloud", vol([&](int64_t e) { return u(e) > 0.7 ? 1e-4 : 0; })},
      {"RadiationDown", surf([](int64_t) { return 500.0; })},
      {"QRain", vol([&](int64_t e) { return u(e + 1) > 0.8 ? 1e-5 : 0; })},
  };
  // Each step's arrays are made before the clock runs, so that only the
  // job's own work is timed.
  auto series = [&](const char* name) {
    auto copies = std::make_shared<std::vector<DenseArray>>(kRowSteps, in.at(name));
    auto n = std::make_shared<int>(0);
    return Series{name, [n, copies, kRowSteps]() -> Result<DenseArray> {
                    if (*n >= kRowSteps) return EndOfSeries();
                    return std::move((*copies)[(*n)++]);
                  }};
  };
  base::WorkerPool pool(workers);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    StabilityInputs si{series("PBLH"),
                       series("UStar"),
                       series("ALT"),
                       series("T"),
                       series("P"),
                       series("SurfaceHeatFlux"),
                       series("HO"),
                       series("H2O2"),
                       series("Z0"),
                       series("SeinfeldLandUse"),
                       series("WeselyLandUse"),
                       series("QCloud"),
                       series("RadiationDown"),
                       series("QRain")};
    state.ResumeTiming();
    const double cpu0 = ProcessCPUms();
    Result<StabilityResults> r = stabilityMixingChemistry(heights, std::move(si), pool);
    cpu += ProcessCPUms() - cpu0;
    Check(r.ok(), r.ok() ? "" : r.error().message());
    benchmark::DoNotOptimize(r->Kyy.Elements[0]);
  }
  rowJobCPUms[std::to_string(workers) + "/" + std::to_string(kRowSteps)] =
      cpu / static_cast<double>(state.iterations());
  state.counters["evaluations/s"] = benchmark::Counter(
      static_cast<double>(kRowSteps * nz * ny * nx), benchmark::Counter::kIsIterationInvariantRate);
}

// ---------------------------------------------------------------- memory

// Runs the preprocessing of the set c (written already) with a reader
// ("wrflike" or "wrfchem") in a child process and returns its peak
// resident memory in MiB.
double PeakMemory(const Config& c, const char* reader) {
  const pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    const std::string child = std::string("--memory-child=") + reader;
    const std::string dir = "--dir=" + c.dir, d = "--days=" + std::to_string(c.days),
                      nx = "--nx=" + std::to_string(c.nx), ny = "--ny=" + std::to_string(c.ny),
                      nz = "--nz=" + std::to_string(c.nz);
    execl("/proc/self/exe", "preproc_bench", child.c_str(), dir.c_str(), d.c_str(), nx.c_str(),
          ny.c_str(), nz.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  Check(wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "memory child failed");
  return static_cast<double>(ru.ru_maxrss) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::string memoryChild;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](const char* key) { return a.substr(std::strlen(key)); };
    if (a.rfind("--dir=", 0) == 0) {
      cfg.dir = val("--dir=");
    } else if (a.rfind("--nx=", 0) == 0) {
      cfg.nx = std::stoll(val("--nx="));
    } else if (a.rfind("--ny=", 0) == 0) {
      cfg.ny = std::stoll(val("--ny="));
    } else if (a.rfind("--nz=", 0) == 0) {
      cfg.nz = std::stoll(val("--nz="));
    } else if (a.rfind("--days=", 0) == 0) {
      cfg.days = std::stoi(val("--days="));
    } else if (a.rfind("--memory-child=", 0) == 0) {
      memoryChild = val("--memory-child=");
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!memoryChild.empty()) {  // the input set was written by the parent
    Result<CTMData> d = EndOfSeries();
    if (memoryChild == "wrfchem") {
      d = Preprocess(*WRFChemReader());
    } else {
      WrfLike reader(true);
      d = Preprocess(reader);
    }
    Check(d.ok(), d.ok() ? "" : d.error().message());
    return 0;
  }

  const Config small{cfg.dir + "_memory", 20, 20, 10, 6};
  {
    const Config main = cfg;
    cfg = small;
    EnsureInputs();
    cfg = main;
  }
  for (const char* reader : {"wrflike", "wrfchem"}) {
    Config two = small, six = small;
    two.days = 2;
    const double mem2 = PeakMemory(two, reader), mem6 = PeakMemory(six, reader);
    std::printf(
        "peak memory (%s reader), 20x20x10 grid: 2 days %.1f MiB, 6 days %.1f MiB "
        "(ratio %.2f)\n",
        reader, mem2, mem6, mem6 / mem2);
  }

  EnsureInputs();
  std::printf("peak memory (wrfchem reader), %lldx%lldx%lld grid, %d days: %.1f MiB\n",
              static_cast<long long>(cfg.nx), static_cast<long long>(cfg.ny),
              static_cast<long long>(cfg.nz), cfg.days, PeakMemory(cfg, "wrfchem"));
  // Warm the page cache so that neither side pays for the disk.
  for (int d = 0; d < cfg.days; ++d) {
    std::ifstream in(DayFile(d), std::ios::binary);
    std::vector<char> b(1 << 20);
    while (in.read(b.data(), static_cast<std::streamsize>(b.size()))) {
    }
  }

  benchmark::RegisterBenchmark("LibnetcdfOnce", BM_LibnetcdfOnce)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Preprocess/cache", BM_Preprocess)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Preprocess/WRFChem", BM_PreprocessWRFChem)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Preprocess/nocache", BM_Preprocess)
      ->Arg(0)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("RowJob", BM_RowJob)
      ->Args({1, 1})
      ->Args({1, 7})
      ->Args({4, 1})
      ->Args({4, 7})
      ->Args({16, 1})
      ->Args({16, 7})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();

  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  tovra::bench::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("preprocess (file cache) / libnetcdf-once",
                      "Preprocess/cache/1/iterations:2/real_time",
                      "LibnetcdfOnce/iterations:2/real_time");
  reporter.PrintRatio("preprocess (WRF-Chem reader) / libnetcdf-once",
                      "Preprocess/WRFChem/iterations:2/real_time",
                      "LibnetcdfOnce/iterations:2/real_time");
  if (auto it = reporter.times.find("Preprocess/WRFChem/iterations:2/real_time");
      it != reporter.times.end()) {
    std::printf("WRF-Chem reader: %.2f s per simulated day (%d days of %lldx%lldx%lld)\n",
                it->second / 1e3 / cfg.days, cfg.days, static_cast<long long>(cfg.nx),
                static_cast<long long>(cfg.ny), static_cast<long long>(cfg.nz));
  }
  reporter.PrintRatio("preprocess (no cache) / libnetcdf-once",
                      "Preprocess/nocache/0/iterations:1/real_time",
                      "LibnetcdfOnce/iterations:2/real_time");
  auto t = [&](const char* name) {
    auto it = reporter.times.find(std::string("RowJob/") + name + "/iterations:3/real_time");
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  auto step = [&](const char* workers) {
    const std::string w(workers);
    return (t((w + "/7").c_str()) - t((w + "/1").c_str())) / 6;
  };
  if (t("1/7") > 0 && t("16/7") > 0) {
    const double evals = static_cast<double>(cfg.nz * cfg.ny * cfg.nx);
    for (const char* w : {"1", "4", "16"}) {
      std::printf(
          "row job per step, %s workers: %.1f ms, %.2fM column-layer evaluations/s, "
          "efficiency %.0f%%\n",
          w, step(w), evals / step(w) / 1e3, 100 * step("1") / (std::atoi(w) * step(w)));
    }
    std::printf(
        "row job whole (7 steps, start and finish included), 16 workers: efficiency "
        "%.0f%%\n",
        100 * t("1/7") / (16 * t("16/7")));
    auto cpuStep = [&](const std::string& w) {
      return (rowJobCPUms[w + "/7"] - rowJobCPUms[w + "/1"]) / 6;
    };
    for (const char* w : {"4", "16"}) {
      std::printf(
          "row job per step, %s workers: processor time %.1f ms against %.1f ms on one worker, "
          "processor-time efficiency %.0f%% (independent of the machine's load)\n",
          w, cpuStep(w), cpuStep("1"), 100 * cpuStep("1") / cpuStep(w));
    }
  }
  std::printf("load average at the end: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  benchmark::Shutdown();
  return 0;
}
