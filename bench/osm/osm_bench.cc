// The emissions program against osmium-tool's tag filter on the same
// synthetic PBF files, each as a whole process, with the ratios emissions /
// osmium of wall time and of peak memory, and the emissions program's
// speed-up from one processor to four.
//
// The files are made at start as OPL text and turned into PBF by "osmium
// cat" (osmium-tool from PATH), in a temporary directory removed at the end:
//   build/bench/osm/osm_bench [--shape=mix|buildings|city] [--nodes=N]
//                             [--runs=R] [--keep=DIR]
// Shapes (all three by default; --nodes scales the one chosen):
//   mix        10^6 nodes in runs of ten, 10^5 ways, 10^3 relations: 40% of
//              the ways closed and tagged building=yes, others
//              building=house, highway or nothing; relations are
//              multipolygons of two or three ways, some nesting another
//              relation, half tagged building=yes; 1% of the nodes tagged.
//   buildings  600 000 nodes, 150 000 buildings, each a closed way of 4
//              nodes tagged building=yes, as in a city extract's
//              buildings; 1% of the nodes tagged.
//   city       2.4 M nodes, 300 000 buildings as above and 300 000 open
//              ways of 4 nodes tagged highway=residential, alternating.
// Each program runs R times (5 by default) and the medians are compared.
// The processor runs pin the emissions program to the first processor it
// may use and to the first four.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/ratio.h"

extern char** environ;

namespace {

std::string gDir;
bool gKeep = false;
int gRuns = 5;

// The processors of this process at start; runs pinned to n processors use
// the first n of them.
cpu_set_t gAllowed;

// Runs a program (looked up in PATH) with its output thrown away, on the
// first `cpus` allowed processors (all when 0); returns its peak resident
// memory in bytes, or -1 when it failed.
long long Run(const std::vector<std::string>& args, int cpus = 0) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (gDir + "/stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child inherits the processors of the process that starts it.
  if (cpus > 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cpus; ++c) {
      if (CPU_ISSET(c, &gAllowed)) {
        CPU_SET(c, &set);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof set, &set);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  if (cpus > 0) sched_setaffinity(0, sizeof gAllowed, &gAllowed);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed:\n", args[0].c_str());
    std::ifstream err(gDir + "/stderr.txt");
    std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(err), {}).c_str());
    return -1;
  }
  return static_cast<long long>(ru.ru_maxrss) * 1024;
}

// xorshift: -0.5 to 0.5.
double Jitter(unsigned long long& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return static_cast<double>(seed % 1000000) / 1e6 - 0.5;
}

// The mix shape, as OPL.
void WriteMix(std::FILE* f, long long nodes) {
  const long long ways = nodes / 10, relations = ways / 100;
  std::string line;
  unsigned long long seed = 88172645463325252ULL;
  for (long long n = 1; n <= nodes; ++n) {
    // Runs of ten nodes a few metres apart, scattered over a city around
    // (-97, 40), as buildings and streets are.
    const long long run = (n - 1) / 10;
    const double x = -97.05 + (run % 300) * 3e-4 + ((n - 1) % 10) * 2e-5 + Jitter(seed) * 2e-5,
                 y = 39.95 + (run / 300) * 3e-4 + Jitter(seed) * 2e-5;
    const char* tags = n % 500 == 0 ? "Tbuilding=yes" : n % 100 == 0 ? "Tamenity=bench" : "T";
    std::fprintf(f, "n%lld v1 %s x%.7f y%.7f\n", n, tags, x, y);
  }
  for (long long w = 1; w <= ways; ++w) {
    const long long first = (w - 1) * 10 + 1;
    const char* tags = w % 5 < 2    ? "Tbuilding=yes"
                       : w % 5 == 2 ? "Tbuilding=house"
                       : w % 5 == 3 ? "Thighway=residential"
                                    : "T";
    // Buildings are closed, streets open, the rest either.
    const bool closed = w % 5 < 3 || (w % 5 == 4 && w % 2 == 0);
    // Relation members below are untagged closed ways.
    if (w % 100 < 3) tags = "T";
    line = "w" + std::to_string(w) + " v1 " + tags + " N";
    for (long long k = 0; k < 10; ++k) line += (k ? ",n" : "n") + std::to_string(first + k);
    if (closed || w % 100 < 3) line += ",n" + std::to_string(first);
    std::fprintf(f, "%s\n", line.c_str());
  }
  for (long long r = 1; r <= relations; ++r) {
    const long long w = (r - 1) * 100;  // ways w, w+1, w+2 are its members
    line = "r" + std::to_string(r) + " v1 T" +
           std::string(r % 2 ? "type=multipolygon,building=yes" : "type=multipolygon") + " M";
    line += "w" + std::to_string(w + 2) + "@outer";
    if (w > 0) line += ",w" + std::to_string(w) + "@inner";
    line += ",w" + std::to_string(w + 1) + "@inner";
    if (r % 10 == 0) line += ",r" + std::to_string(r - 1) + "@";
    std::fprintf(f, "%s\n", line.c_str());
  }
}

// The building shapes, as OPL: ways of 4 nodes each, buildings closed
// (their first node repeated at the end) and, with `others`, every second
// way an open street. Buildings of about 10 m by 8 m on a grid of 15 m.
void WriteBuildings(std::FILE* f, long long nodes, bool others) {
  const long long ways = nodes / 4;
  unsigned long long seed = 88172645463325252ULL;
  const long long perRow = 2000;
  for (long long w = 0; w < ways; ++w) {
    const double x0 = -97.2 + (w % perRow) * 1.5e-4 + Jitter(seed) * 2e-5,
                 y0 = 39.8 + (w / perRow) * 1.5e-4 + Jitter(seed) * 2e-5;
    const double dx[4] = {0, 1e-4, 1e-4, 0}, dy[4] = {0, 0, 8e-5, 8e-5};
    for (int k = 0; k < 4; ++k) {
      const long long n = 4 * w + k + 1;
      const char* tags = n % 100 == 0 ? "Tamenity=bench" : "T";
      std::fprintf(f, "n%lld v1 %s x%.7f y%.7f\n", n, tags, x0 + dx[k], y0 + dy[k]);
    }
  }
  for (long long w = 0; w < ways; ++w) {
    const long long n = 4 * w + 1;
    if (others && w % 2 == 1) {
      std::fprintf(f, "w%lld v1 Thighway=residential Nn%lld,n%lld,n%lld,n%lld\n", w + 1, n, n + 1,
                   n + 2, n + 3);
    } else {
      std::fprintf(f, "w%lld v1 Tbuilding=yes Nn%lld,n%lld,n%lld,n%lld,n%lld\n", w + 1, n, n + 1,
                   n + 2, n + 3, n);
    }
  }
}

struct Shape {
  std::string name;
  long long nodes;
  std::string pbf;  // made by Prepare
};

bool Prepare(Shape& s) {
  s.pbf = gDir + "/" + s.name + "-" + std::to_string(s.nodes) + ".osm.pbf";
  if (std::filesystem::exists(s.pbf)) return true;
  const std::string opl = gDir + "/" + s.name + ".opl";
  std::FILE* f = std::fopen(opl.c_str(), "w");
  if (f == nullptr) return false;
  if (s.name == "mix") {
    WriteMix(f, s.nodes);
  } else {
    WriteBuildings(f, s.nodes, s.name == "city");
  }
  std::fclose(f);
  const bool ok = Run({"osmium", "cat", "--no-progress", "-O", "-o", s.pbf, opl}) >= 0;
  std::filesystem::remove(opl);
  if (!ok) std::fprintf(stderr, "osmium cat (osmium-tool from PATH) failed\n");
  return ok;
}

void Emissions(benchmark::State& state, const Shape* s, int cpus) {
  long long peak = 0;
  for (auto _ : state) {
    peak = Run({EMISSIONS_PROGRAM, "-osmfile=" + s->pbf, "-tag=building", "-value=yes",
                "-out=" + gDir + "/out.shp", "-pm25rate=1"},
               cpus);
    if (peak < 0) state.SkipWithError("emissions failed");
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

void TagsFilter(benchmark::State& state, const Shape* s) {
  long long peak = 0;
  for (auto _ : state) {
    peak = Run({"osmium", "tags-filter", "--no-progress", "-O", "-o", gDir + "/filtered.osm.pbf",
                s->pbf, "nwr/building=yes"});
    if (peak < 0) state.SkipWithError("osmium tags-filter failed");
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

// Keeps the medians' peak memory by run name besides their times.
class Reporter : public tovra::bench::TimeReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto c = r.counters.find("peak_MB");
      if (c != r.counters.end()) peaks[r.benchmark_name()] = c->second;
    }
    TimeReporter::ReportRuns(runs);
  }
  void PrintPeakRatio(const std::string& label, const std::string& ours,
                      const std::string& theirs) const {
    auto a = peaks.find(ours), b = peaks.find(theirs);
    if (a != peaks.end() && b != peaks.end() && b->second > 0)
      std::printf("ratio %s: %.2f\n", label.c_str(), a->second / b->second);
  }
  std::map<std::string, double> peaks;
};

std::string Name(const std::string& base) {
  return base + "/iterations:1/repeats:" + std::to_string(gRuns) + "/real_time_median";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::string only;
  long long nodes = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--nodes=", 8) == 0) {
      nodes = std::atoll(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--shape=", 8) == 0) {
      only = argv[i] + 8;
    } else if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      gRuns = std::max(1, std::atoi(argv[i] + 7));
    } else if (std::strncmp(argv[i], "--keep=", 7) == 0) {
      gDir = argv[i] + 7;
      gKeep = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  sched_getaffinity(0, sizeof gAllowed, &gAllowed);
  if (gDir.empty()) {
    std::string t = (std::filesystem::temp_directory_path() / "tovra_osm_bench_XXXXXX").string();
    gDir = ::mkdtemp(t.data());
  }
  std::filesystem::create_directories(gDir);

  std::vector<Shape> shapes = {
      {"mix", 1000000, ""}, {"buildings", 600000, ""}, {"city", 2400000, ""}};
  if (!only.empty()) {
    std::erase_if(shapes, [&](const Shape& s) { return s.name != only; });
    if (shapes.empty()) {
      std::fprintf(stderr, "unknown shape %s (mix, buildings or city)\n", only.c_str());
      return 2;
    }
    if (nodes > 0) shapes[0].nodes = nodes;
  }
  for (Shape& s : shapes) {
    if (!Prepare(s)) return 1;
    std::printf("input %s: %s, %lld nodes, %lld bytes\n", s.name.c_str(), s.pbf.c_str(), s.nodes,
                static_cast<long long>(std::filesystem::file_size(s.pbf)));
    auto reg = [](benchmark::internal::Benchmark* b) {
      b->Iterations(1)->Repetitions(gRuns)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
          benchmark::kMillisecond);
    };
    reg(benchmark::RegisterBenchmark(("BM_Emissions/" + s.name).c_str(), Emissions, &s, 0));
    reg(benchmark::RegisterBenchmark(("BM_OsmiumTagsFilter/" + s.name).c_str(), TagsFilter, &s));
    reg(benchmark::RegisterBenchmark(("BM_Emissions/" + s.name + "/cpus:1").c_str(), Emissions, &s,
                                     1));
    reg(benchmark::RegisterBenchmark(("BM_Emissions/" + s.name + "/cpus:4").c_str(), Emissions, &s,
                                     4));
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Shape& s : shapes) {
    const std::string ours = Name("BM_Emissions/" + s.name),
                      theirs = Name("BM_OsmiumTagsFilter/" + s.name);
    reporter.PrintRatio(s.name + " wall emissions/osmium tags-filter", ours, theirs);
    reporter.PrintPeakRatio(s.name + " peak emissions/osmium tags-filter", ours, theirs);
    reporter.PrintRatio(s.name + " speed-up 4 processors/1 (wall 1/4)",
                        Name("BM_Emissions/" + s.name + "/cpus:1"),
                        Name("BM_Emissions/" + s.name + "/cpus:4"));
  }
  if (!gKeep) std::filesystem::remove_all(gDir);
  benchmark::Shutdown();
  return 0;
}
