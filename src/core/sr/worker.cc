#include "core/sr/worker.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fstream>

#include "base/input.h"
#include "base/log.h"
#include "core/grid/emissions.h"
#include "core/grid/modelrun.h"
#include "core/grid/savedgrid.h"
#include "core/grid/vargrid.h"
#include "core/results/geometry.h"
#include "core/results/output.h"
#include "core/run/domain.h"

namespace tovra {
namespace {

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

Worker::Worker(VarGridConfig config, std::vector<geom::Polygon> gridGeom, std::string ctmDataFile,
               const Mechanism& m)
    : config_(std::move(config)),
      gridGeom_(std::move(gridGeom)),
      ctmDataFile_(std::move(ctmDataFile)),
      m_(&m) {}

Status Worker::Init() {
  if (inputs_) return base::Ok();
  Result<CTMData> data = LoadCTMDataFile(ctmDataFile_, config_);
  if (!data.ok()) return Error("problem loading input data: " + data.error().message() + "\n");
  base::Log("Loading population and mortality rate data");
  Result<PopMort> pm = LoadPopMort(config_);
  if (!pm.ok()) {
    return Error("problem loading population or mortality data: " + pm.error().message());
  }
  inputs_.emplace(Inputs{std::move(data).value(), std::move(pm).value()});
  return base::Ok();
}

Status Worker::Calculate(const IOData& in, IOData& out) {
  using Clock = std::chrono::steady_clock;
  timing_ = {};
  if (!inputs_) {
    const Clock::time_point t0 = Clock::now();
    TOVRA_RETURN_IF_ERROR(Init());
    timing_.init = Since(t0);
  }
  base::Log("Slave calculating row=" + std::to_string(in.Row) +
            ", layer=" + std::to_string(in.Layer));
  const Mechanism& m = *m_;
  const CTMData& data = inputs_->data;
  const PopMort& pm = inputs_->popmort;

  TOVRA_ASSIGN_OR_RETURN(std::vector<CellManipulator> science, ScienceOperators(m));

  Emissions emis;
  for (const EmisRecord& r : in.Emis) emis.Add(r);

  const GridInputs grid(config_, data, pm);  // read by the steps; outlives d
  Tovra d;
  AssembleChangingGridRun(d, ChangingGridRun{.grid = grid,
                                             .emis = &emis,
                                             .m = m,
                                             .science = std::move(science),
                                             .iterationLimit = -1});
  // Counts the iterations (every run step runs once per iteration).
  int iterations = 0;
  d.RunFuncs.insert(d.RunFuncs.begin(), [&iterations](Tovra&) {
    ++iterations;
    return Status();
  });

  Clock::time_point t = Clock::now();
  Status st = d.Init();
  if (!st.ok()) return Error("Tovra: problem initializing model: " + st.error().message() + "\n");
  timing_.gridBuild = Since(t);
  t = Clock::now();
  st = d.Run();
  if (!st.ok()) return Error("Tovra: problem running simulation: " + st.error().message() + "\n");
  timing_.iterations = Since(t);
  timing_.iterationCount = iterations;
  timing_.cells = static_cast<int>(d.Cells().size());

  t = Clock::now();
  out.Output.clear();
  out.Row = in.Row;
  out.Layer = in.Layer;
  expr::OutputTable vars;
  for (std::string_view s : kSRSpecies) vars.emplace(std::string(s), std::string(s));
  TOVRA_ASSIGN_OR_RETURN(std::shared_ptr<Outputter> o,
                         NewOutputter("", false, std::move(vars), {}, m));
  TOVRA_ASSIGN_OR_RETURN(auto results, Results(d, *o));

  std::vector<const geom::Polygon*> receptors;
  receptors.reserve(gridGeom_.size());
  for (const geom::Polygon& p : gridGeom_) receptors.push_back(&p);
  // The cell weights are the same for every species: computed once.
  TOVRA_ASSIGN_OR_RETURN(RegridWeights w, NewRegridWeights(GetGeometry(d, 0), receptors));
  for (std::string_view s : kSRSpecies) {
    auto it = results.find(std::string(s));
    if (it == results.end()) return Error("tovra: no result for " + std::string(s));
    TOVRA_ASSIGN_OR_RETURN(std::vector<double> v, ApplyRegrid(w, it->second));
    out.Output.emplace(std::string(s), std::move(v));
  }
  timing_.regrid = Since(t);
  return base::Ok();
}

Result<std::unique_ptr<Worker>> LoadWorker(const std::string& savedGridPath,
                                           const std::string& ctmDataFile, VarGridConfig config,
                                           const Mechanism& m) {
  Result<int> fd = base::OpenInput(savedGridPath);
  if (!fd.ok()) {
    return Error("problem opening file to load VariableGridData: " + fd.error().message(),
                 fd.error().code());
  }
  __gnu_cxx::stdio_filebuf<char> buf(*fd, std::ios::in | std::ios::binary, size_t{1} << 16);
  std::istream f(&buf);
  Tovra d;
  d.InitFuncs = {Load(f, config, nullptr, m)};
  Status st = d.Init();
  if (!st.ok()) return st.error().Wrap(savedGridPath);
  std::vector<geom::Polygon> receptors;
  for (const geom::Polygon* p : GetGeometry(d, 0)) receptors.push_back(*p);
  return std::make_unique<Worker>(std::move(config), std::move(receptors), ctmDataFile, m);
}

}  // namespace tovra
