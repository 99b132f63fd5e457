// SR workers: the cost of a remote call against the model run it carries.
//
// BM_RemoteCall/N: one Worker.Calculate over HTTP on the loopback interface
//   to a stand-in calculator whose reply holds the five species at N
//   receptors (encoding, HTTP, decoding, the MACs of call and reply, both
//   ways); 37 is the small example grid's.
// BM_Hello: the proof that the master asks of each worker once, before any
//   call (a round trip with a fresh nonce, the HMAC checked).
// BM_LocalCall/N: the stand-in's own work, called directly.
// BM_Codec/N: encoding and decoding such a reply alone.
// BM_Calculate/W: one real model run on a fixed small example grid (a
//   changing grid from a single source) with W cell-pass workers (0: one per
//   processor), its time split into grid building, iterations and
//   regridding (counters, seconds per run).
// BM_RegridFive{Once,Each}: moving the five species of a finished run onto
//   the receptors, with the cell weights computed once or once per species.
//
// BM_Build/N, BM_Predict/C: SR matrices (build_bench.cc, which also prints
// the build ratios local / N workers).
//
// Ratios printed: remote-call overhead (remote minus local call) / real
// Calculate (target < 0.05), and weights once / once per species.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cdf/cdf.h"
#include "common/ratio.h"
#include "core/grid/population.h"
#include "core/grid/savedgrid.h"
#include "core/grid/vargrid.h"
#include "core/results/geometry.h"
#include "core/results/output.h"
#include "core/run/transport.h"
#include "core/sr/worker.h"
#include "core/testing/testdata.h"
#include "science/chem/simplechem/simplechem.h"
#include "sr/build_bench.h"
#include "sr/client.h"
#include "sr/service.h"

namespace {

using namespace tovra;

const simplechem::Mechanism& Chem() {
  static const simplechem::Mechanism m;
  return m;
}

// Answers every request with N values per species.
class Stub : public Calculator {
 public:
  explicit Stub(size_t n) : n_(n) {}
  Status Init() override { return base::Ok(); }
  Status Calculate(const IOData& in, IOData& out) override {
    out.Row = in.Row;
    out.Layer = in.Layer;
    out.Output.clear();
    for (std::string_view s : kSRSpecies) {
      std::vector<double>& v = out.Output[std::string(s)];
      v.resize(n_);
      for (size_t i = 0; i < n_; ++i) v[i] = 1e-9 * static_cast<double>(i + 1);
    }
    return base::Ok();
  }

 private:
  size_t n_;
};

IOData PointSource(int row) {
  IOData d;
  d.Row = row;
  EmisRecord e;
  e.Geom = geom::Point{1000, -3000};
  e.Height = 10;
  e.VOC = e.NOx = e.NH3 = e.SOx = e.PM25 = 1;
  d.Emis.push_back(e);
  return d;
}

void BM_RemoteCall(benchmark::State& state) {
  Stub stub(static_cast<size_t>(state.range(0)));
  sr::ServeOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.token = *sr::NewToken();
  o.node = "127.0.0.1";
  sr::Service svc(stub, o);
  if (!svc.Bind().ok()) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::thread serving([&] { (void)svc.Serve(); });
  sr::WorkerClient c("127.0.0.1", svc.Port(), o.token, o.node);
  if (!c.Hello().ok()) {
    state.SkipWithError("the worker did not prove itself");
    svc.Stop();
    serving.join();
    return;
  }
  const IOData in = PointSource(7);
  for (auto _ : state) {
    Result<IOData> r = c.Calculate(in);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  svc.Stop();
  serving.join();
}
BENCHMARK(BM_RemoteCall)
    ->Arg(37)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The worker's proof that a master asks for once per worker: a fresh
// nonce, the worker's HMAC over it and the options digest, checked.
void BM_Hello(benchmark::State& state) {
  Stub stub(37);
  sr::ServeOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.token = *sr::NewToken();
  o.node = "127.0.0.1";
  o.optionLines = std::vector<std::string>(18, "VarGrid.GridProj=+proj=lcc +lat_1=33 +lat_2=45");
  sr::Service svc(stub, o);
  if (!svc.Bind().ok()) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::thread serving([&] { (void)svc.Serve(); });
  for (auto _ : state) {
    sr::WorkerClient c("127.0.0.1", svc.Port(), o.token, o.node);
    Result<std::string> d = c.Hello();
    if (!d.ok()) state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d);
  }
  svc.Stop();
  serving.join();
}
BENCHMARK(BM_Hello)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The stand-in's own work, which a remote call adds to.
void BM_LocalCall(benchmark::State& state) {
  Stub stub(static_cast<size_t>(state.range(0)));
  const IOData in = PointSource(7);
  for (auto _ : state) {
    IOData out;
    benchmark::DoNotOptimize(stub.Calculate(in, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LocalCall)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Codec(benchmark::State& state) {
  Stub stub(static_cast<size_t>(state.range(0)));
  IOData out;
  (void)stub.Calculate(PointSource(7), out);
  for (auto _ : state) {
    Result<IOData> back = DecodeIOData(EncodeIOData(out));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_Codec)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixed small grid: the example inputs of a 40 km square domain, two
// nesting levels, and a saved grid refined by the population rule whose
// ground-level cells are the receptors.
struct Small {
  std::string dir, ctmPath, savedGrid;
  VarGridConfig config;  // CTM-grid fields filled
  CTMData data;
  PopMort popmort;
};
Small& Inputs() {
  static Small* s = [] {
    ExampleDomain dom;
    dom.x0 = dom.y0 = dom.ctmX0 = dom.ctmY0 = -20000;
    dom.nx = dom.ny = 5;
    dom.ctmNx = dom.ctmNy = 10;
    dom.levels = 2;
    auto* s = new Small;
    s->dir = "/tmp/tovra_sr_bench_" + std::to_string(::getpid());
    std::filesystem::create_directories(s->dir);
    s->ctmPath = s->dir + "/ctm.nc";
    s->savedGrid = s->dir + "/grid.gob";
    auto must = [](const Status& st) {
      if (!st.ok()) {
        std::fprintf(stderr, "sr_bench: %s\n", st.error().message().c_str());
        std::exit(1);
      }
    };
    must(WriteExampleCTMData(dom, s->ctmPath));
    must(WriteExampleCensus(dom, s->dir + "/census.shp"));
    must(WriteExampleMortality(dom, s->dir + "/mortality.shp"));
    s->config = ExampleVarGridConfig(dom, s->dir + "/census.shp", s->dir + "/mortality.shp");
    auto f = cdf::PosixFile::Open(s->ctmPath);
    must(f.ok() ? Status() : Status(f.error()));
    auto data = LoadCTMData(s->config, **f);
    must(data.ok() ? Status() : Status(data.error()));
    s->data = std::move(*data);
    auto pm = LoadPopMort(s->config);
    must(pm.ok() ? Status() : Status(pm.error()));
    s->popmort = std::move(*pm);
    std::ofstream out(s->savedGrid, std::ios::binary);
    auto rule = PopulationMutator(s->config, s->popmort.popIndices);
    const GridInputs grid(s->config, s->data, s->popmort);
    Tovra d;
    d.InitFuncs = {RegularGrid(grid, nullptr, Chem()),
                   MutateGrid(grid, *rule, nullptr, Chem(), nullptr), Save(out)};
    must(d.Init());
    return s;
  }();
  return *s;
}

void BM_Calculate(benchmark::State& state) {
  const int before = Processors();
  if (state.range(0) > 0) SetProcessors(static_cast<int>(state.range(0)));
  auto w = LoadWorker(Inputs().savedGrid, Inputs().ctmPath, Inputs().config, Chem());
  if (!w.ok()) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  IOData out;
  (void)(*w)->Calculate(PointSource(0), out);  // loads the inputs
  CalculateTiming sum;
  for (auto _ : state) {
    Status st = (*w)->Calculate(PointSource(0), out);
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
    const CalculateTiming& t = (*w)->LastTiming();
    sum.gridBuild += t.gridBuild;
    sum.iterations += t.iterations;
    sum.regrid += t.regrid;
    sum.cells = t.cells;
    sum.iterationCount = t.iterationCount;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["grid_s"] = sum.gridBuild / n;
  state.counters["iterations_s"] = sum.iterations / n;
  state.counters["regrid_s"] = sum.regrid / n;
  state.counters["cells"] = sum.cells;
  state.counters["steps"] = sum.iterationCount;
  state.counters["receptors"] = static_cast<double>((*w)->GridGeom().size());
  SetProcessors(before);
}
// Arg: cell-pass workers (0: one per processor).
BENCHMARK(BM_Calculate)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// A finished run of the small grid and its five species, for the regridding
// benchmarks.
struct Finished {
  std::unique_ptr<GridInputs> grid;
  Tovra d;
  Emissions emis;
  std::vector<geom::Polygon> receptors;
  std::map<std::string, std::vector<double>> species;
};
Finished& Run() {
  static Finished* f = [] {
    auto* f = new Finished;
    const Small& e = Inputs();
    f->emis.Add(PointSource(0).Emis[0]);
    f->grid = std::make_unique<GridInputs>(e.config, e.data, e.popmort);
    f->d.InitFuncs = {RegularGrid(*f->grid, &f->emis, Chem()), SetTimestepCFL()};
    f->d.RunFuncs = {
        Calculations({AddEmissionsFlux()}),
        Calculations({UpwindAdvection(), Mixing(), MeanderMixing(), *Chem().DryDep("simple"),
                      *Chem().WetDep("emep"), Chem().Chemistry()}),
        RunPeriodically(
            10800, MutateGrid(*f->grid, NewPopConcMutator(e.config, e.popmort.popIndices).Mutate(),
                              &f->emis, Chem(), nullptr)),
        RunPeriodically(10800, SetTimestepCFL()),
        SteadyStateConvergenceCheck(-1, e.config.PopGridColumn, Chem(), nullptr)};
    (void)f->d.Init();
    (void)f->d.Run();
    auto w = LoadWorker(e.savedGrid, e.ctmPath, e.config, Chem());
    f->receptors = (*w)->GridGeom();
    for (std::string_view s : kSRSpecies) f->species[std::string(s)] = *toArray(f->d, s, 0, Chem());
    return f;
  }();
  return *f;
}

std::vector<const geom::Polygon*> Pointers(const std::vector<geom::Polygon>& ps) {
  std::vector<const geom::Polygon*> out;
  for (const geom::Polygon& p : ps) out.push_back(&p);
  return out;
}

void BM_RegridFiveOnce(benchmark::State& state) {
  Finished& f = Run();
  const auto from = GetGeometry(f.d, 0);
  const auto to = Pointers(f.receptors);
  for (auto _ : state) {
    RegridWeights w = *NewRegridWeights(from, to);
    for (const auto& [name, v] : f.species) benchmark::DoNotOptimize(*ApplyRegrid(w, v));
  }
}
BENCHMARK(BM_RegridFiveOnce)->Unit(benchmark::kMillisecond);

void BM_RegridFiveEach(benchmark::State& state) {
  Finished& f = Run();
  const auto from = GetGeometry(f.d, 0);
  const auto to = Pointers(f.receptors);
  for (auto _ : state) {
    for (const auto& [name, v] : f.species) benchmark::DoNotOptimize(*Regrid(from, to, v));
  }
}
BENCHMARK(BM_RegridFiveEach)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tovra::bench::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  for (const char* workers : {"0", "1"}) {
    const std::string calc = std::string("BM_Calculate/") + workers + "/iterations:5/real_time";
    for (const char* n : {"10000", "50000"}) {
      const std::string remote = std::string("BM_RemoteCall/") + n + "/real_time",
                        local = std::string("BM_LocalCall/") + n + "/real_time";
      if (t.count(remote) && t.count(local) && t.count(calc)) {
        std::printf(
            "ratio remote-call overhead (remote minus local), %s receptors / real Calculate "
            "(%s workers): %.3f\n",
            n, workers, (t.at(remote) - t.at(local)) / t.at(calc));
      }
    }
  }
  reporter.PrintRatio("regrid five species, weights once / once per species", "BM_RegridFiveOnce",
                      "BM_RegridFiveEach");
  tovra::bench::ReportSRBuild(reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(Inputs().dir);
  return 0;
}
