// The model part of a steady run and the grid action: loading the inputs a
// run needs, assembling the step lists of the domain, running them, and
// writing the results.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <limits>
#include <memory>
#include <optional>

#include "base/fatal.h"
#include "base/input.h"
#include "base/log.h"
#include "base/text.h"
#include "core/grid/emissions.h"
#include "core/grid/modelrun.h"
#include "core/grid/population.h"
#include "core/grid/savedgrid.h"
#include "core/grid/vargrid.h"
#include "core/results/output.h"
#include "core/run/transport.h"
#include "science/chem/simplechem/simplechem.h"
#include "tovrautil/checks.h"
#include "tovrautil/interrupt.h"
#include "tovrautil/outfile.h"
#include "tovrautil/steady.h"

namespace tovra::tovrautil {
namespace {

// The inputs a run that builds its grid reads.
struct GridInputs {
  CTMData data;
  PopMort popmort;
};

// A share as a percentage with up to three significant digits.
std::string FormatShare(double share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g%%", 100 * share);
  return buf;
}

// The iteration limit as the convergence step takes it.
int IterationLimit(int64_t n) {
  return static_cast<int>(
      std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Logs, per pollutant, the share of the emissions read that lies outside
// the grid (sources are allocated only to the cells they overlap, so that
// share is lost to the run); an error when every emission is outside.
Status ReportEmissionsOutsideGrid(const Emissions& emis, const tovra::VarGridConfig& config,
                                  LogTask& log) {
  if (emis.EmisRecords().empty() || config.Xnests.empty() || config.Ynests.empty()) {
    return base::Ok();
  }
  const double x0 = config.VariableGridXo, y0 = config.VariableGridYo;
  const double x1 = x0 + config.VariableGridDx * config.Xnests[0];
  const double y1 = y0 + config.VariableGridDy * config.Ynests[0];
  Cell extent;
  extent.Polygonal.push_back(geom::Path{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}});
  constexpr int kN = 5;
  const char* names[kN] = {"VOC", "NOx", "NH3", "SOx", "PM2_5"};
  double total[kN] = {}, inside[kN] = {};
  for (const auto& r : emis.EmisRecords()) {
    const double rates[kN] = {r->VOC, r->NOx, r->NH3, r->SOx, r->PM25};
    const geom::Bounds b = r->GetBounds();
    double w = 0;
    if (b.Min.X > x0 && b.Max.X < x1 && b.Min.Y > y0 && b.Max.Y < y1) {
      w = 1;  // wholly inside, off the edges
    } else {
      TOVRA_ASSIGN_OR_RETURN(w, calcWeightFactor(r->Geom, extent));
    }
    for (int i = 0; i < kN; ++i) {
      total[i] += rates[i];
      inside[i] += rates[i] * w;
    }
  }
  std::string line = "Emissions outside the grid (share of each pollutant's total):";
  bool any = false, allOutside = true;
  for (int i = 0; i < kN; ++i) {
    if (total[i] == 0) continue;
    const double share = std::max(0.0, 1 - inside[i] / total[i]);
    line += std::string(" ") + names[i] + " " + FormatShare(share);
    any = true;
    if (inside[i] > 0) allOutside = false;
  }
  if (!any) line += " no emissions";
  log.Log(line);
  if (any && allOutside) {
    return base::InvalidArgumentError(
        "tovra: every emission lies outside the grid (x from " + base::FormatG(x0) + " to " +
        base::FormatG(x1) + ", y from " + base::FormatG(y0) + " to " + base::FormatG(y1) +
        " in the grid projection); check EmissionsShapefiles, their .prj files and the VarGrid "
        "options");
  }
  return base::Ok();
}

// The error of a model phase as the command reports it. An error that ends
// the run (code kFatal) keeps its own text: it is the line the command line
// logs before it exits.
Error phaseError(const Error& e, const std::string& phase) {
  if (e.code() == ErrorCode::kFatal) return e;
  return Error("Tovra: problem " + phase + ": " + e.message() + "\n", e.code());
}

}  // namespace

const Mechanism& SimpleMechanism() {
  static const simplechem::Mechanism* m = new simplechem::Mechanism();
  return *m;
}

const std::vector<CellManipulator>& DefaultScienceFuncs() {
  static const std::vector<CellManipulator>* funcs = [] {
    Result<std::vector<CellManipulator>> science = ScienceOperators(SimpleMechanism());
    if (!science.ok()) base::Fatal(science.error().message());
    return new std::vector<CellManipulator>(std::move(science).value());
  }();
  return *funcs;
}

ModelParts DefaultModelParts() {
  ModelParts p;
  p.scienceFuncs = DefaultScienceFuncs();
  p.m = &SimpleMechanism();
  return p;
}

Result<CTMData> getCTMData(const std::string& path, tovra::VarGridConfig& config, LogTask& log) {
  log.Log("Reading input data...");
  Result<CTMData> data = LoadCTMDataFile(path, config);
  if (!data.ok()) return Error("Problem loading input data: " + data.error().message() + "\n");
  return data;
}

Status RunModel(const SteadyOptions& opts, LogTask& log, const ModelParts& parts) {
  const Mechanism& m = *parts.m;
  // Read by the steps until the domain is gone; declared before it.
  tovra::VarGridConfig config = opts.VarGrid;
  std::optional<GridInputs> inputs;
  std::optional<__gnu_cxx::stdio_filebuf<char>> savedGridBuf;
  std::istream savedGrid(nullptr);

  auto& convergence =
      log.Queue<ConvergenceStatus>([](const ConvergenceStatus& s) { return s.String(); });
  auto& status = log.Queue<std::shared_ptr<SimulationStatus>>(
      [](const std::shared_ptr<SimulationStatus>& s) { return s ? s->String() : std::string(); });
  auto& messages = log.TextQueue();

  // The result shapefile is written in a directory of this run's own beside
  // its target and moved in place at the end.
  TempShapefile out(opts.OutputFile);
  if (Status c = out.Create(); !c.ok()) {
    return c.error().Wrap("tovra: problem writing the output shapefile");
  }

  TOVRA_ASSIGN_OR_RETURN(
      std::shared_ptr<Outputter> o,
      NewOutputter(out.path(), opts.OutputAllLayers,
                   expr::OutputTable(opts.OutputVariables.begin(), opts.OutputVariables.end()), {},
                   m));
  log.Log("Parsing output variable expressions...");
  TOVRA_ASSIGN_OR_RETURN(std::shared_ptr<const proj::SR> sr, spatialRef(config));
  TOVRA_ASSIGN_OR_RETURN(Emissions emis, ReadEmissionShapefiles(*sr, opts.EmissionUnits, &messages,
                                                                opts.EmissionsShapefiles));
  TOVRA_RETURN_IF_ERROR(CheckStop());
  TOVRA_RETURN_IF_ERROR(ReportEmissionsOutsideGrid(emis, config, log));

  const bool buildGrid = opts.dynamic || opts.createGrid;
  if (buildGrid) {
    log.Log("Loading CTM data...");
    TOVRA_ASSIGN_OR_RETURN(CTMData data, getCTMData(opts.TovraData, config, log));
    TOVRA_RETURN_IF_ERROR(CheckStop());
    log.Log("Loading population and mortality rate data...");
    TOVRA_ASSIGN_OR_RETURN(PopMort pm, LoadPopMort(config));
    TOVRA_RETURN_IF_ERROR(CheckStop());
    inputs.emplace(GridInputs{std::move(data), std::move(pm)});
  }

  // Read by the steps of a changing grid; declared before the domain.
  std::optional<tovra::GridInputs> grid;
  Tovra d;
  if (opts.dynamic) {
    const GridInputs& in = *inputs;
    grid.emplace(config, in.data, in.popmort);
    AssembleChangingGridRun(d, ChangingGridRun{.grid = *grid,
                                               .emis = &emis,
                                               .m = m,
                                               .science = parts.scienceFuncs,
                                               .iterationLimit = IterationLimit(opts.NumIterations),
                                               .convergence = &convergence,
                                               .messages = &messages});
    d.InitFuncs.push_back(o->CheckOutputVars(m));
    d.RunFuncs.insert(d.RunFuncs.begin(), Log(&status));
  } else {
    // The emission pass and the science pass, in one pass over the cells.
    DomainManipulator passes = CalculationsWithEmissions(parts.scienceFuncs);
    if (opts.createGrid) {
      const GridInputs& in = *inputs;
      const tovra::GridInputs grid(config, in.data, in.popmort);
      TOVRA_ASSIGN_OR_RETURN(GridMutator rule, PopulationMutator(config, in.popmort.popIndices));
      d.InitFuncs = {RegularGrid(grid, &emis, m), MutateGrid(grid, rule, &emis, m, &messages),
                     SetTimestepCFL(), o->CheckOutputVars(m)};
    } else {
      Result<int> fd = base::OpenInput(opts.VariableGridData);
      if (!fd.ok()) {
        const bool missing = fd.error().code() == ErrorCode::kNotFound;
        return Error("problem opening file to load VariableGridData: " + fd.error().message() +
                         (missing ? "; make it with `tovra grid`, or use `--creategrid`" : ""),
                     fd.error().code());
      }
      savedGridBuf.emplace(*fd, std::ios::in | std::ios::binary, size_t{1} << 16);
      savedGrid.rdbuf(&*savedGridBuf);
      // Errors of the file's contents name the file.
      DomainManipulator load = [load = Load(savedGrid, config, &emis, m),
                                path = opts.VariableGridData](Tovra& d) -> Status {
        Status s = load(d);
        if (!s.ok() && s.error().code() != ErrorCode::kFatal) return s.error().Wrap(path);
        return s;
      };
      d.InitFuncs = {std::move(load), SetTimestepCFL(), o->CheckOutputVars(m)};
    }
    d.RunFuncs = {Log(&status), passes,
                  SteadyStateConvergenceCheck(IterationLimit(opts.NumIterations),
                                              config.PopGridColumn, m, &convergence)};
  }
  d.InitFuncs.insert(d.InitFuncs.end(), parts.addInit.begin(), parts.addInit.end());
  d.RunFuncs.insert(d.RunFuncs.end(), parts.addRun.begin(), parts.addRun.end());
  d.CleanupFuncs = {o->Output(sr)};
  d.CleanupFuncs.insert(d.CleanupFuncs.end(), parts.addCleanup.begin(), parts.addCleanup.end());
  // A stop is taken between the initial steps and before every iteration;
  // the iterations and simulated time are counted for the closing lines.
  {
    std::vector<DomainManipulator> init;
    for (DomainManipulator& f : d.InitFuncs) {
      init.push_back(std::move(f));
      init.push_back([](Tovra&) { return CheckStop(); });
    }
    d.InitFuncs = std::move(init);
  }
  int64_t iterations = 0;
  double simulated = 0;
  d.RunFuncs.insert(d.RunFuncs.begin(), [&iterations, &simulated](Tovra& dom) -> Status {
    TOVRA_RETURN_IF_ERROR(CheckStop());
    ++iterations;
    simulated += dom.Dt;
    return base::Ok();
  });

  log.Log("Initializing model...");
  Status st = d.Init();
  if (!st.ok()) return phaseError(st.error(), "initializing model");

  std::vector<double> totals(static_cast<size_t>(m.Len()), 0.0);
  for (const Cell* c : d.Cells()) {
    for (size_t j = 0; j < totals.size() && j < c->EmisFlux.size(); ++j)
      totals[j] += c->EmisFlux[j] * c->Volume;
  }
  std::vector<std::string> names(PolNames.begin(), PolNames.end());
  LogEmissionTotals(log, names, totals);

  st = d.Run();
  if (!st.ok()) return phaseError(st.error(), "running simulation");
  st = d.Cleanup();
  if (!st.ok()) return phaseError(out.Named(st.error()), "shutting down model");
  TOVRA_RETURN_IF_ERROR(CheckStop());
  if (opts.BeforeCommit) TOVRA_RETURN_IF_ERROR(opts.BeforeCommit());

  st = out.Commit();
  if (!st.ok()) return st.error().Wrap("tovra: problem writing the output shapefile");

  char days[32];
  std::snprintf(days, sizeof days, "%.3g", simulated / 86400);
  if (opts.NumIterations > 0) {
    log.LogAtEnd("stopped after " + std::to_string(iterations) + " iterations (NumIterations), " +
                 std::string(days) + " simulated days; convergence was not tested");
  } else {
    log.LogAtEnd("converged after " + std::to_string(iterations) + " iterations, " +
                 std::string(days) + " simulated days");
  }
  size_t written = 0;
  if (!o->modelVariables.empty()) {
    for (const Cell* c : d.Cells()) written += (opts.OutputAllLayers || c->Layer == 0) ? 1 : 0;
  }
  log.LogAtEnd("wrote " + std::to_string(written) + " cells to " + LogPath(opts.OutputFile));
  return base::Ok();
}

Status Grid(const std::string& ctmDataPath, const std::string& savedGridPath,
            tovra::VarGridConfig config) {
  LogTask log;
  auto& messages = log.TextQueue();
  const Mechanism& m = SimpleMechanism();
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<OutputLock> lock,
                         OutputLock::Acquire(savedGridPath, "VariableGridData"));
  TOVRA_ASSIGN_OR_RETURN(CTMData data, getCTMData(ctmDataPath, config, log));
  log.Log("Loading population and mortality rate data");
  TOVRA_ASSIGN_OR_RETURN(PopMort pm, LoadPopMort(config));

  // Written under a temporary name and renamed once complete, so a failed
  // run never leaves a file that looks like a saved grid.
  TempFile temp(savedGridPath);
  if (Status c = temp.Create(); !c.ok()) {
    return Error("problem creating file to store variable grid data in: " + c.error().message());
  }

  log.Log("Creating grid");
  TOVRA_ASSIGN_OR_RETURN(GridMutator rule, PopulationMutator(config, pm.popIndices));
  Tovra d;
  const tovra::GridInputs grid(config, data, pm);
  d.InitFuncs = {RegularGrid(grid, nullptr, m), MutateGrid(grid, rule, nullptr, m, &messages),
                 Save(temp.Stream())};
  Status st = d.Init();
  // A failed write is reported with the file and the system's reason.
  Status closed = temp.Close();
  TOVRA_RETURN_IF_ERROR(closed);
  TOVRA_RETURN_IF_ERROR(st);
  CommitScope commit;
  if (Status c = temp.Publish(); !c.ok()) {
    return Error("problem creating file to store variable grid data in: " + c.error().message());
  }
  commit.Committed();
  log.Log("Grid successfully created at " + LogPath(savedGridPath));
  return base::Ok();
}

}  // namespace tovra::tovrautil
