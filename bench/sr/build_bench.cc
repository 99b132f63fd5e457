// SR matrices (part of sr_bench): building one with `tovra sr`, and
// predicting from it.
//
// BM_Build/N: `tovra sr` for the three layers of a small grid (the small
//   example, 8 km cells split once where people live, in layers 0 to 2): N =
//   0 builds in the program itself (one model-run worker with a cell-pass
//   thread per processor); N > 0 on N worker processes on loopback addresses
//   127.0.0.2 onward, started through a stand-in ssh that gives each its own
//   16/N processors (taskset), so each runs with 16/N threads. The whole
//   command is timed (grid loading and worker start-up included); counter:
//   source cells per hour.
// BM_Predict/C: the concentrations of a few thousand emission records
//   (three quarters at ground level, a quarter stacks of 20 to 400 m, at
//   random places in the domain, in random order) through the matrix built
//   above, by a fresh reader keeping C rows; counters: microseconds per
//   record, row requests per record, rows read from the file and the row
//   cache's hit ratio (requests not read from the file).
//
// Ratios printed: build time local / N workers (target for 4 workers: 1.5 or
// more).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cdf/cdf.h"
#include "common/ratio.h"
#include "core/grid/emissions.h"
#include "sr/build_bench.h"
#include "sr/reader.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra;

constexpr int kProcessors = 16;
constexpr int kRecords = 4000;
const char* const kLayers = "0,1,2";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "srbuild_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command line; its output goes to log.
void Shell(const std::string& cmd, const std::string& log) {
  const int st = std::system((cmd + " >" + log + " 2>&1").c_str());
  if (st != 0) Die(cmd + " failed:\n" + Slurp(log));
}

// A TCP port free on 127.0.0.2 to 127.0.0.(n + 1); 0 when none was found.
int FreePort(int n) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<int> fds;
    int port = 0;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      fds.push_back(s);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ("127.0.0." + std::to_string(i + 2)).c_str(), &a.sin_addr);
      ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (ok && i == 0) {
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
      }
    }
    for (int s : fds) ::close(s);
    if (ok) return port;
  }
  return 0;
}

// The small example with its grid saved for three refined layers.
struct Inputs {
  std::string dir, config;
};
bool setUp = false;
const Inputs& Setup() {
  static const Inputs* in = [] {
    setUp = true;
    auto* s = new Inputs;
    s->dir = "/tmp/tovra_srbuild_bench_" + std::to_string(::getpid());
    fs::create_directories(s->dir + "/bin");
    fs::create_directories(s->dir + "/log");
    Shell(std::string(TOVRA_MAKEEXAMPLE) + " --small " + s->dir + "/ex", s->dir + "/make.log");
    std::string cfg = Slurp(s->dir + "/ex/example.toml");
    const size_t at = cfg.find("\nHiResLayers = ");
    if (at == std::string::npos) Die("no HiResLayers in the example's configuration");
    cfg.replace(at + 1, cfg.find('\n', at + 1) - at - 1, "HiResLayers = 3");
    s->config = s->dir + "/bench.toml";
    std::ofstream(s->config) << cfg;
    Shell("cd " + s->dir + " && " + TOVRA_PROGRAM + " grid --config=" + s->config,
          s->dir + "/grid.log");
    // The stand-in ssh: runs the worker here on the processors listed for
    // its node in $BENCH_CPUS ("<node> <cpu list>" lines).
    std::ofstream(s->dir + "/bin/ssh") << "#!/bin/sh\n"
                                          "[ \"$1\" = \"--\" ] && shift\n"
                                          "cpus=$(sed -n \"s/^$1 //p\" \"$BENCH_CPUS\")\n"
                                          "shift\n"
                                          "exec taskset -c \"$cpus\" /bin/sh -c \"exec $1\"\n";
    fs::permissions(s->dir + "/bin/ssh", fs::perms::owner_all);
    return s;
  }();
  return *in;
}

std::string MatrixPath(int workers) {
  return Setup().dir + "/sr" + std::to_string(workers) + ".ncf";
}

void BM_Build(benchmark::State& state) {
  const Inputs& in = Setup();
  const int n = static_cast<int>(state.range(0));
  std::string cmd = std::string(TOVRA_PROGRAM) + " sr --config=" + in.config +
                    " --layers=" + kLayers + " --SR.OutputFile=" + MatrixPath(n);
  std::string env = "env -u PBS_NODEFILE";
  if (n > 0) {
    const int port = FreePort(n);
    if (port == 0) {
      state.SkipWithError("no free port on the loopback addresses");
      return;
    }
    std::ofstream nodes(in.dir + "/nodes"), cpus(in.dir + "/cpus");
    const int each = kProcessors / n;
    for (int i = 0; i < n; ++i) {
      const std::string node = "127.0.0." + std::to_string(i + 2);
      nodes << node << "\n";
      cpus << node << " " << i * each << "-" << (i + 1) * each - 1 << "\n";
    }
    env = "env PATH=" + in.dir + "/bin:$PATH PBS_NODEFILE=" + in.dir +
          "/nodes BENCH_CPUS=" + in.dir + "/cpus";
    cmd += " --SR.LogDir=" + in.dir + "/log --rpcport=" + std::to_string(port);
  }
  const std::string log = in.dir + "/sr" + std::to_string(n) + ".log";
  double cells = 0, seconds = 0;
  for (auto _ : state) {
    fs::remove(MatrixPath(n));
    const auto start = std::chrono::steady_clock::now();
    Shell("cd " + in.dir + " && " + env + " " + cmd, log);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::istringstream lines(Slurp(log));
    cells = 0;
    for (std::string l; std::getline(lines, l);) {
      if (l.find("Finished writing results") != std::string::npos) ++cells;
    }
  }
  state.counters["source_cells"] = cells;
  state.counters["cells_per_hour"] =
      cells * 3600 * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_Build)->Arg(0)->Arg(2)->Arg(4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// kRecords records at random places within the ground-level cells' extent.
std::vector<EmisRecord> Records(const sr::Reader& r) {
  geom::Bounds b;
  for (const geom::Polygon* p : r.Geometry()) {
    const geom::Bounds c = p->GetBounds();
    b.Min.X = std::min(b.Min.X, c.Min.X);
    b.Min.Y = std::min(b.Min.Y, c.Min.Y);
    b.Max.X = std::max(b.Max.X, c.Max.X);
    b.Max.Y = std::max(b.Max.Y, c.Max.Y);
  }
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> x(b.Min.X, b.Max.X), y(b.Min.Y, b.Max.Y), height(20, 400),
      u(0, 1);
  std::vector<EmisRecord> out(kRecords);
  for (EmisRecord& e : out) {
    e.Geom = geom::Point{x(rng), y(rng)};
    e.Height = u(rng) < 0.25 ? height(rng) : 0;
    e.VOC = e.NOx = e.NH3 = e.SOx = e.PM25 = 1;
  }
  return out;
}

void BM_Predict(benchmark::State& state) {
  const std::string path = MatrixPath(0);
  if (!fs::exists(path)) {
    state.SkipWithError("run BM_Build/0 first: it builds the matrix");
    return;
  }
  auto f = cdf::PosixFile::Open(path);
  if (!f.ok()) Die(f.error().message());
  std::vector<EmisRecord> records;
  std::vector<const EmisRecord*> ptrs;
  double seconds = 0, requests = 0, reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = sr::NewReader(**f);
    if (!r.ok()) Die(r.error().message());
    (*r)->CacheSize = static_cast<int>(state.range(0));
    if (records.empty()) {
      records = Records(**r);
      for (const EmisRecord& e : records) ptrs.push_back(&e);
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto p = (*r)->Concentrations(ptrs);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!p.ok()) Die(p.error().message());
    benchmark::DoNotOptimize(p);
    state.PauseTiming();
    const std::vector<int64_t> c = (*r)->CacheRequests();
    requests += static_cast<double>(c[0]);
    reads += static_cast<double>(c[2]);
    r->reset();
    state.ResumeTiming();
  }
  state.counters["us_per_record"] =
      1e6 * seconds / (static_cast<double>(state.iterations()) * kRecords);
  state.counters["hit_ratio"] = requests > 0 ? 1 - reads / requests : 0;
  state.counters["rows_read"] = reads / static_cast<double>(state.iterations());
  state.counters["row_requests_per_record"] =
      requests / (static_cast<double>(state.iterations()) * kRecords);
}
BENCHMARK(BM_Predict)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace tovra::bench {

void ReportSRBuild(const TimeReporter& reporter) {
  for (const char* n : {"2", "4"}) {
    reporter.PrintRatio(std::string("SR build, local / ") + n + " workers of " +
                            std::to_string(kProcessors / std::atoi(n)) + " threads",
                        "BM_Build/0/iterations:1/real_time",
                        std::string("BM_Build/") + n + "/iterations:1/real_time");
  }
  if (setUp) fs::remove_all(Setup().dir);
}

}  // namespace tovra::bench
