#pragma once
// The steady-state run: the options it reads, the log file and process log
// it sets up, the logging task of its progress queues, and the model run
// itself, which the model core supplies (SteadyModel).

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/grid/ctmdata.h"
#include "core/grid/vargridconfig.h"
#include "core/run/cell.h"
#include "core/run/domain.h"
#include "core/run/mechanism.h"
#include "tovrautil/logtask.h"
#include "tovrautil/store.h"

namespace tovra::tovrautil {

// The simple chemical mechanism, made once for the process.
const tovra::Mechanism& SimpleMechanism();

// Everything the steady action read from the store, checked and expanded.
struct SteadyOptions {
  std::string LogFile;     // as given, or derived from OutputFile
  std::string OutputFile;  // expanded; its directory exists
  bool OutputAllLayers = false;
  std::map<std::string, std::string> OutputVariables;  // checked and expanded
  std::string EmissionUnits;                           // checked and expanded
  std::vector<std::string> EmissionsShapefiles;        // expanded
  tovra::VarGridConfig VarGrid;
  // Expanded; only the one the grid mode reads (the CTM data when the run
  // builds its grid, else the saved grid) is filled.
  std::string TovraData;
  std::string VariableGridData;
  int64_t NumIterations = 0;
  bool dynamic = true;      // changing grid (not static)
  bool createGrid = false;  // fixed grid built by the run
  // Lines that open the run's log: the program's version, the
  // configuration file, the options that are not at their defaults, and
  // warnings met while reading them.
  std::vector<std::string> LogHeader;
  // Called by the model part just before it puts its result in place; an
  // error stops the run there, the earlier result kept (set by Run: the log
  // must have been written).
  std::function<Status()> BeforeCommit;
};

// A log file: created like every output (a new file put in place at once),
// written a line at a time through file(), keeping the reason of its first
// failed write.
class LogFileSink {
 public:
  // Error: "tovra: problem creating log file: open <path>: <reason>".
  static Result<std::unique_ptr<LogFileSink>> Create(const std::string& path);
  ~LogFileSink();
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  std::FILE* file() const { return file_; }
  // Flushes the log; an error when a line could not be written: "tovra:
  // problem writing log file: writing <path>: <reason>".
  Status Health();
  // Closes the file (no longer a log output afterwards), with the error of
  // Health.
  Status Close();

  ssize_t Write(const char* buf, size_t n);
  int CloseFd();

 private:
  explicit LogFileSink(std::string path) : path_(std::move(path)) {}
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
  std::FILE* file_ = nullptr;
};

// Runs the action of a command other than run steady with its log where
// run steady logs: on standard output, and, for a command that takes
// LogFile (takesLogFile) and has it set, into that file too (created like
// every output). A log file that cannot be written afterwards is a warning
// on standard error: the command's own outputs are complete by then.
Status WithCommandLog(const Store& store, bool takesLogFile, const std::function<Status()>& action);

// Reads the steady action's options in order, stopping at the first error:
// grid configuration and its projection, OutputFile, OutputVariables (with
// every check of checkOutputExpressions, for mechanism m), EmissionUnits,
// LogFile, then the rest. Warnings of unset environment variables met on
// the way go into LogHeader.
Result<SteadyOptions> ReadSteadyOptions(const Store& store,
                                        const tovra::Mechanism& m = SimpleMechanism());

// The model part of a steady run, called once the log is set up: build the
// outputter, spatial reference and emissions, load the inputs, run Init,
// log the emission totals, Run and Cleanup. It sends progress on queues it
// makes with log.Queue / log.TextQueue; all are drained before Run returns.
using SteadyModel = std::function<Status(const SteadyOptions& opts, LogTask& log)>;

// The model part in use: RunModel with DefaultModelParts unless replaced
// (tests replace it).
SteadyModel& SteadyModelHook();

// The default cell operators of a steady run, in order: upwind advection,
// mixing, meander mixing, then the simple mechanism's dry deposition
// ("simple"), wet deposition ("emep") and chemistry. Built once; a builder
// that fails ends the program with its message.
const std::vector<tovra::CellManipulator>& DefaultScienceFuncs();

// What a model run is assembled from besides the options: the operators of
// the science pass, steps appended to the initial, run and clean-up lists,
// and the mechanism (which must outlive the run).
struct ModelParts {
  std::vector<tovra::CellManipulator> scienceFuncs;
  std::vector<tovra::DomainManipulator> addInit, addRun, addCleanup;
  const tovra::Mechanism* m = nullptr;
};
// The default science functions, nothing added, the simple mechanism.
ModelParts DefaultModelParts();

// The model part of a steady run: outputter, grid spatial reference,
// emissions; the CTM data, census and mortality rates when the run builds
// its grid (changing grid, or fixed grid with createGrid), else the saved
// grid; the three step lists; Init, emission totals, Run, Cleanup. The
// result shapefile is written under a temporary name beside OutputFile and
// renamed over it only when every step succeeded; a failed or stopped run
// removes it. Before the grid is built it logs, per pollutant, the share of
// the emissions that lies outside the grid (all of them outside is an
// error); at its end, the number of iterations, whether the run converged,
// and "wrote N cells to FILE". The run checks for a stop (interrupt.h)
// between its phases and at every iteration.
Status RunModel(const SteadyOptions& opts, LogTask& log, const ModelParts& parts);

// Reads the CTM data file at path into the grid configuration's CTM-grid
// fields and the returned data; logs "Reading input data..." first. Errors:
// "Problem loading input data: <cause>\n".
Result<tovra::CTMData> getCTMData(const std::string& path, tovra::VarGridConfig& config,
                                  LogTask& log);

// The action of `grid`: builds the regular grid from the CTM data, refines
// it by the population rule and saves it at savedGridPath. The file is
// written under a temporary name beside it and renamed at the end, so a
// failed run leaves any earlier saved grid as it was.
Status Grid(const std::string& ctmDataPath, const std::string& savedGridPath,
            tovra::VarGridConfig config);
Status GridAction(const Store& store);

// Runs: creates the log file at LogFile, sends the process log to standard
// output and the file (a line at a time, so the file can be followed while
// the run goes on), logs the header and the convergence rule, runs the
// model part with a logging task, logs the elapsed time and the model's
// closing lines. A failed run's log ends with "run failed: <error>", a run
// stopped by a signal with "run interrupted" (its error is then StopError).
// Later log lines go to standard output alone.
Status Run(const SteadyOptions& opts, const SteadyModel& model);

// The emission-totals lines: "Emission totals:", then "<name>, <total> μg/s"
// for each name (entry i labels total i); written through the run's logging
// task, after the progress messages sent before them.
void LogEmissionTotals(LogTask& log, std::span<const std::string> names,
                       std::span<const double> totals);

// The action of `steady`.
Status SteadyAction(const Store& store);

}  // namespace tovra::tovrautil
