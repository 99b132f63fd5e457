#pragma once
// The steady-state run: the options it reads, the log file and process log
// it sets up, the logging task of its progress queues, and the model run
// itself, which the model core supplies (SteadyModel).

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tovrautil/logtask.h"
#include "tovrautil/store.h"
#include "core/vargridconfig.h"

namespace tovra::tovrautil {

// Everything the steady action read from the store, checked and expanded.
struct SteadyOptions {
  std::string LogFile;     // as given, or derived from OutputFile
  std::string OutputFile;  // expanded; its directory exists
  bool OutputAllLayers = false;
  std::map<std::string, std::string> OutputVariables;  // checked and expanded
  std::string EmissionUnits;                           // checked and expanded
  std::vector<std::string> EmissionsShapefiles;        // expanded
  tovra::VarGridConfig VarGrid;
  std::string TovraData;         // expanded
  std::string VariableGridData;  // expanded
  int64_t NumIterations = 0;
  bool dynamic = true;       // changing grid (not static)
  bool createGrid = false;   // fixed grid built by the run
};

// Reads the steady action's options in order, stopping at the first error:
// grid configuration, OutputFile, OutputVariables, EmissionUnits, LogFile,
// then the rest.
Result<SteadyOptions> ReadSteadyOptions(const Store& store);

// The model part of a steady run, called once the log is set up: build the
// outputter, spatial reference and emissions, load the inputs, run Init,
// log the emission totals, Run and Cleanup. It sends progress on queues it
// makes with log.Queue / log.TextQueue; all are drained before Run returns.
using SteadyModel = std::function<Status(const SteadyOptions& opts, LogTask& log)>;

// The model part in use; until the model core provides one, a function that
// fails with "tovra: the model core is not built yet".
SteadyModel& SteadyModelHook();

// Runs: creates the log file, sends the process log to standard output and
// the file, runs the model part with a logging task, logs the elapsed time.
// The log is written under a temporary name and renamed to LogFile at the
// end; when the run fails, its error is the log's last line. Later log
// lines go to standard output alone.
Status Run(const SteadyOptions& opts, const SteadyModel& model);

// The emission-totals lines: "Emission totals:", then "<name>, <total> μg/s"
// for each name (entry i labels total i); written through the run's logging
// task, after the progress messages sent before them.
void LogEmissionTotals(LogTask& log, std::span<const std::string> names,
                       std::span<const double> totals);

// The action of `steady`.
Status SteadyAction(const Store& store);

}  // namespace tovra::tovrautil
