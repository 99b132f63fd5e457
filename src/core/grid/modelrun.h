#pragma once
// The assembly of a model run on a changing grid, as both a steady run
// (`run steady` without a fixed grid) and each run of an SR build (the SR
// worker) make it: the one place that says which steps such a run has, in
// which order, with which science operators and refinement period. A
// science change made here reaches the steady runs and the SR matrices
// alike.

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "core/grid/ctmdata.h"
#include "core/grid/emissions.h"
#include "core/grid/vargrid.h"
#include "core/grid/vargridconfig.h"
#include "core/run/domain.h"
#include "core/run/mechanism.h"

namespace tovra {

// Simulated seconds between the refinements (and new time steps) of a
// changing grid.
inline constexpr double kRefinePeriod = 10800;

// Opens the CTM data file at path and loads it (LoadCTMData, which fills
// config's CTM-grid fields); the file is closed again. The errors of opening
// and loading, unwrapped: each caller says what it was loading.
Result<CTMData> LoadCTMDataFile(const std::string& path, VarGridConfig& config);

// The science operators of every run, in order: upwind advection, mixing,
// meander mixing, and the mechanism's dry deposition ("simple"), wet
// deposition ("emep") and chemistry. The mechanism's errors when it lacks
// one of them.
Result<std::vector<CellManipulator>> ScienceOperators(const Mechanism& m);

// One model run on a changing grid: what it reads and where it reports. The
// referenced inputs and queues must outlive the domain's steps.
struct ChangingGridRun {
  // Grid configuration, CTM data, census and mortality rates.
  const GridInputs& grid;
  // The run's emission sources (null: none).
  const Emissions* emis = nullptr;
  const Mechanism& m;
  // The operators of the science pass (ScienceOperators(m) as a rule).
  std::vector<CellManipulator> science;
  // The convergence step's limit: iterations (> 0), or until steady (<= 0).
  int iterationLimit = 0;
  // Optional queues: convergence status, refinement messages.
  base::Chan<ConvergenceStatus>* convergence = nullptr;
  base::Chan<std::string>* messages = nullptr;
};

// Sets d's initial and run steps for the run (its cleanup steps are left to
// the caller). Initial steps: build the regular grid, with the emissions
// allocated to it, and compute the time step. Run steps: one pass over all
// cells adding the emission flux and running the science operators; every
// kRefinePeriod simulated seconds a refinement by the
// population-and-concentration rule and a new time step; the convergence
// test. A caller may add steps before or after these (a progress line at
// the start of each iteration, an output check after the initial ones).
void AssembleChangingGridRun(Tovra& d, const ChangingGridRun& run);

}  // namespace tovra
