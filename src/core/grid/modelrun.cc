#include "core/grid/modelrun.h"

#include <utility>

#include "cdf/cdf.h"
#include "core/run/transport.h"

namespace tovra {

Result<CTMData> LoadCTMDataFile(const std::string& path, VarGridConfig& config) {
  Result<std::unique_ptr<cdf::PosixFile>> f = cdf::PosixFile::Open(path);
  if (!f.ok()) return f.error();
  Result<CTMData> data = LoadCTMData(config, **f);
  (void)(*f)->Close();
  return data;
}

Result<std::vector<CellManipulator>> ScienceOperators(const Mechanism& m) {
  TOVRA_ASSIGN_OR_RETURN(CellManipulator drydep, m.DryDep("simple"));
  TOVRA_ASSIGN_OR_RETURN(CellManipulator wetdep, m.WetDep("emep"));
  return std::vector<CellManipulator>{UpwindAdvection(), Mixing(),          MeanderMixing(),
                                      std::move(drydep), std::move(wetdep), m.Chemistry()};
}

void AssembleChangingGridRun(Tovra& d, const ChangingGridRun& run) {
  const GridInputs& grid = run.grid;
  const Mechanism& m = run.m;
  d.InitFuncs = {RegularGrid(grid, run.emis, m), SetTimestepCFL()};
  GridMutator rule = NewPopConcMutator(grid.config, grid.popIndices).Mutate();
  d.RunFuncs = {
      // The emission pass and the science pass, in one pass over the cells.
      CalculationsWithEmissions(run.science),
      RunPeriodically(kRefinePeriod, MutateGrid(grid, std::move(rule), run.emis, m, run.messages)),
      RunPeriodically(kRefinePeriod, SetTimestepCFL()),
      SteadyStateConvergenceCheck(run.iterationLimit, grid.config.PopGridColumn, m,
                                  run.convergence)};
}

}  // namespace tovra
