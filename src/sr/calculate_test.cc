// One real model run of a worker on a small example grid, against the same
// single-source run assembled here from the model's own steps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/matchers.h"
#include "core/grid/savedgrid.h"
#include "core/grid/vargrid.h"
#include "core/results/geometry.h"
#include "core/results/output.h"
#include "core/run/transport.h"
#include "core/sr/worker.h"
#include "core/testing/griddata.h"
#include "science/chem/simplechem/simplechem.h"
#include "sr/client.h"
#include "sr/service.h"

namespace tovra {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Built on first use and kept until the program ends, so that grids and workers may refer to it
// throughout.
const simplechem::Mechanism& Chem() {
  static const simplechem::Mechanism m;
  return m;
}

ExampleDomain SmallDomain() {
  ExampleDomain dom;
  dom.x0 = dom.y0 = dom.ctmX0 = dom.ctmY0 = -16000;
  dom.nx = dom.ny = 4;
  dom.ctmNx = dom.ctmNy = 8;
  dom.levels = 2;
  dom.nz = 2;
  // The city is what makes the population rule refine the grid; without it the ground level would
  // keep its 4 × 4 = 16 cells, which the first test rules out.
  dom.cityX = dom.cityY = 2000;
  dom.cityRadius = 5000;
  return dom;
}

// The example inputs with a saved grid refined by the population rule.
struct Inputs {
  std::unique_ptr<testing::Example> ex;
  std::string savedGrid;
};
Inputs& Small() {
  // Made at the first call and then shared by the tests. It is never deleted, so references to it
  // stay good until the program ends.
  static Inputs* in = [] {
    auto* in = new Inputs{testing::Example::Make("sr_calculate", SmallDomain()), ""};
    in->savedGrid = in->ex->dir + "/grid.gob";
    const testing::Example& e = *in->ex;
    // The stream closes when the lambda returns, so the grid file is complete before a caller can
    // load it.
    std::ofstream out(in->savedGrid, std::ios::binary);
    auto rule = PopulationMutator(e.config, e.popmort.popIndices);
    EXPECT_THAT(rule, IsOk());
    const GridInputs grid(e.config, e.data, e.popmort);
    Tovra d;
    // The order matters: the regular grid is built, then refined, and only the refined grid is
    // saved. The null pointers stand where DirectRun passes emissions, as this grid is made
    // without any.
    d.InitFuncs = {RegularGrid(grid, nullptr, Chem()),
                   MutateGrid(grid, *rule, nullptr, Chem(), nullptr), Save(out)};
    Status st = d.Init();
    EXPECT_THAT(st, IsOk());
    return in;
  }();
  return *in;
}

// The work record of one source cell of the saved grid.
IOData SourceCell(int row) {
  // The source is described from the saved grid, the same file the worker loads, so row means the
  // same cell to both.
  std::ifstream f(Small().savedGrid, std::ios::binary);
  Tovra d;
  d.InitFuncs = {Load(f, Small().ex->config, nullptr, Chem())};
  EXPECT_THAT(d.Init(), IsOk());
  // at throws for a row beyond the grid instead of reading past the end.
  const Cell& c = *d.Cells().at(static_cast<size_t>(row));
  IOData in;
  in.Row = row;
  in.Layer = c.Layer;
  EmisRecord e;
  e.Geom = c.Polygonal.Centroid();
  // Halfway up the cell, with unit emissions below: the same source that a build's payload
  // describes.
  e.Height = c.LayerHeight + c.Dz / 2;
  e.VOC = e.NOx = e.NH3 = e.SOx = e.PM25 = 1;
  in.Emis.push_back(e);
  return in;
}

// The single-source run of a changing grid written out step by step, and
// its ground-level species moved onto the receptors one species at a time.
std::map<std::string, std::vector<double>> DirectRun(const IOData& in,
                                                     const std::vector<geom::Polygon>& receptors) {
  const testing::Example& e = *Small().ex;
  const Mechanism& m = Chem();
  Emissions emis;
  for (const EmisRecord& r : in.Emis) emis.Add(r);
  const GridInputs grid(e.config, e.data, e.popmort);
  Tovra d;
  // The run starts from the regular grid and refines itself around its own plume, so its cells
  // need not be those of the saved grid.
  d.InitFuncs = {RegularGrid(grid, &emis, m), SetTimestepCFL()};
  // The functions run in this order in each step: emissions, transport and chemistry, the periodic
  // grid change, the new time step, the convergence check. The step follows the grid change
  // because the CFL limit depends on cell size. Another order would break the bit-for-bit
  // comparison.
  d.RunFuncs = {
      Calculations({AddEmissionsFlux()}),
      Calculations({UpwindAdvection(), Mixing(), MeanderMixing(), *m.DryDep("simple"),
                    *m.WetDep("emep"), m.Chemistry()}),
      RunPeriodically(
          10800, MutateGrid(grid, NewPopConcMutator(e.config, e.popmort.popIndices).Mutate(), &emis,
                            m, nullptr)),
      RunPeriodically(10800, SetTimestepCFL()),
      SteadyStateConvergenceCheck(-1, e.config.PopGridColumn, m, nullptr)};
  EXPECT_THAT(d.Init(), IsOk());
  EXPECT_THAT(d.Run(), IsOk());
  std::map<std::string, std::vector<double>> out;
  // These are the ground cells at the end of the run, after the last grid change, so they are the
  // shapes that belong to the values read below.
  const std::vector<const geom::Polygon*> ground = GetGeometry(d, 0);
  std::vector<const geom::Polygon*> to;
  // Only pointers are kept; receptors stays alive for the whole call.
  for (const geom::Polygon& p : receptors) to.push_back(&p);
  for (std::string_view s : kSRSpecies) {
    auto v = toArray(d, s, 0, m);
    EXPECT_THAT(v, IsOk());
    auto r = Regrid(ground, to, *v);
    EXPECT_THAT(r, IsOk());
    out[std::string(s)] = *r;
  }
  return out;
}

TEST(Calculate, IsTheSingleSourceModelRunOnTheReceptors) {
  auto w = LoadWorker(Small().savedGrid, Small().ex->ctmPath, Small().ex->config, Chem());
  ASSERT_THAT(w, IsOk());
  Worker& worker = **w;
  const size_t receptors = worker.GridGeom().size();
  ASSERT_GT(receptors, 16u);  // refined around the city
  // Loading a worker does not load the model inputs; the first Calculate does.
  EXPECT_FALSE(worker.Initialized());

  const IOData in = SourceCell(5);
  IOData out;
  Status st = worker.Calculate(in, out);
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(worker.Initialized());
  EXPECT_EQ(out.Row, 5);
  EXPECT_EQ(out.Layer, 0);
  ASSERT_EQ(out.Output.size(), 5u);
  for (std::string_view s : kSRSpecies) ASSERT_EQ(out.Output.at(std::string(s)).size(), receptors);

  const auto want = DirectRun(in, worker.GridGeom());
  for (std::string_view s : kSRSpecies) {
    SCOPED_TRACE(std::string(s));
    const std::vector<double>& got = out.Output.at(std::string(s));
    EXPECT_EQ(got, want.at(std::string(s)));  // bit for bit
    double total = 0;
    for (double v : got) {
      EXPECT_GE(v, 0);
      total += v;
    }
    // Two runs without any emission would also agree, with zeros on both sides; a positive sum
    // rules that out.
    EXPECT_GT(total, 0);
  }
  const CalculateTiming& t = worker.LastTiming();
  EXPECT_GT(t.iterationCount, 0);
  EXPECT_GT(t.gridBuild, 0);

  // The inputs stay loaded: a second run reads no file.
  const fs::path moved = Small().ex->ctmPath + ".away";
  fs::rename(Small().ex->ctmPath, moved);
  IOData again;
  st = worker.Calculate(in, again);
  // Moved back before the status is checked, so that a failure here does not take the input away
  // from the other tests.
  fs::rename(moved, Small().ex->ctmPath);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(again.Output, out.Output);
  // An initialization time of zero confirms that this run did not load the inputs again.
  EXPECT_EQ(worker.LastTiming().init, 0);
}

TEST(Calculate, AFailedLoadIsTriedAgainOnTheNextRequest) {
  const std::string path = Small().ex->dir + "/late_ctm.nc";
  fs::remove(path);
  // LoadWorker succeeds although the CTM file does not exist yet; its absence shows only when
  // Calculate loads the inputs.
  auto w = LoadWorker(Small().savedGrid, path, Small().ex->config, Chem());
  ASSERT_THAT(w, IsOk());
  IOData out;
  Status st = (*w)->Calculate(SourceCell(0), out);
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_THAT(st.error().message(), HasSubstr("problem loading input data: "));
  EXPECT_THAT(st.error().message(), HasSubstr("late_ctm.nc"));
  EXPECT_FALSE((*w)->Initialized());
  fs::copy_file(Small().ex->ctmPath, path);
  // The same worker object recovers once the file is there: the earlier failure is not remembered.
  EXPECT_THAT((*w)->Init(), IsOk());
  EXPECT_TRUE((*w)->Initialized());

  // A missing saved grid, by contrast, already fails in LoadWorker.
  EXPECT_THAT(
      LoadWorker(Small().ex->dir + "/none.gob", path, Small().ex->config, Chem()).error().message(),
      HasSubstr("problem opening file to load VariableGridData: open "));
}

TEST(Calculate, RemoteReplyEqualsTheLocalOne) {
  auto w = LoadWorker(Small().savedGrid, Small().ex->ctmPath, Small().ex->config, Chem());
  ASSERT_THAT(w, IsOk());
  sr::ServeOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, which Port gives after Bind.
  o.port = 0;
  o.token = *sr::NewToken();
  o.node = "127.0.0.1";
  sr::Service svc(**w, o);
  ASSERT_THAT(svc.Bind(), IsOk());
  // Serve blocks, so it gets a thread of its own until Stop is called.
  std::thread serving([&] { (void)svc.Serve(); });
  const IOData in = SourceCell(9);
  sr::WorkerClient client("127.0.0.1", svc.Port(), o.token, o.node);
  ASSERT_THAT(client.Hello(), IsOk());
  Result<IOData> remote = client.Calculate(in);
  // Serving ends before the local run below, so that two threads never use the worker at once.
  svc.Stop();
  serving.join();
  ASSERT_THAT(remote, IsOk());
  IOData local;
  ASSERT_THAT((*w)->Calculate(in, local), IsOk());
  // Exact equality: the encoding has to carry every double without rounding.
  EXPECT_EQ(remote->Output, local.Output);
  EXPECT_EQ(remote->Row, 9);
}

}  // namespace
}  // namespace tovra
