#pragma once
// Building SR matrices: one steady-state model run per source cell of the
// listed layers (on the workers of a cluster, or one after another in this
// process), each reply stored by a single writer task as one row of each of
// the five matrices of the SR matrix file (sr/srfile.h).
//
//   TOVRA_ASSIGN_OR_RETURN(auto s, NewSR(opts));      // loads the grid, starts workers
//   TOVRA_RETURN_IF_ERROR(s->Run("sr.ncf", {0, 2}, 0, -1));
//
// Positions: a cell's row is its position in the grid's sorted list of all
// cells; its source index its position within its own layer; a receptor is
// a ground-level cell, by its position among them; a layer position is a
// layer's position in the run's layer list.
//
// Run issues the runs in row order and the writer writes the replies in
// that order, whatever order they arrive in. Every way out of Run stops
// issuing, lets the writer finish and close the file, and joins every task
// it started, so the file is always one that a later run can complete.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/grid/vargridconfig.h"
#include "core/run/domain.h"
#include "core/run/mechanism.h"
#include "core/sr/iodata.h"
#include "core/sr/worker.h"
#include "sr/cluster.h"
#include "sr/srfile.h"

namespace tovra::sr {

// Where the model runs of a build happen.
class Runner {
 public:
  virtual ~Runner() = default;
  // Starts the run of one source cell; its reply comes through the
  // resulter. An error stops the build.
  virtual Result<std::shared_ptr<Resulter>> Issue(IOData payload) = 0;
  // How many replies may wait ahead of the writer: nodes × 1000 + 1.
  virtual int QueueCapacity() const = 0;
  // Stops issuing and joins every task and process the runner started.
  virtual void Shutdown() = 0;
};

// Runs each request in this process, one after another, on a calculator
// (the model-run worker). A failed run stops the build at once.
std::unique_ptr<Runner> LocalRunner(std::unique_ptr<Calculator> calc);

// Sends each request to whichever worker of the cluster is free.
std::unique_ptr<Runner> ClusterRunner(std::unique_ptr<Cluster> c, int nodes);

// What NewSR needs besides the grid configuration.
struct SROptions {
  std::string savedGridPath;  // VariableGridData
  std::string ctmDataPath;    // TovraData (read by the local worker)
  // The cluster's worker processes (command, log directory, port, start-up
  // time); used only when nodes is not empty.
  ClusterOptions cluster;
  std::vector<std::string> nodes;
};

class SR {
 public:
  // A builder over a loaded grid (sorted, with its neighbours); m must
  // outlive the builder. Runs need a runner (SetRunner or Connect).
  SR(std::unique_ptr<Tovra> d, const Mechanism& m);
  ~SR();  // shuts the runner down
  SR(const SR&) = delete;
  SR& operator=(const SR&) = delete;

  // Loads the saved grid. Errors: "problem opening file to load
  // VariableGridData: %v", "problem initializing variable grid data: %v".
  static Result<std::unique_ptr<SR>> Load(const std::string& savedGridPath,
                                          const VarGridConfig& config, const Mechanism& m);

  // Connects the workers: one worker process per node of opts, started
  // over ssh, all at once; without nodes a model-run worker in this process
  // whose inputs load on its first run. Error: the first node's start-up
  // error.
  Status Connect(const SROptions& opts, VarGridConfig config);
  void SetRunner(std::unique_ptr<Runner> r);

  // Checks a layer list against the grid: not empty, strictly increasing,
  // every layer a layer of the grid, every listed layer with the cells of
  // the ground level (as many, with the same edges: a matrix row holds one
  // value per ground-level cell, and a reader uses a cell's position within
  // its layer for every listed layer). Gives the cells per listed layer.
  // Errors include "sr: number of layer cells don't match: %d!=%d".
  Result<int64_t> layerGridCells(const std::vector<int>& layers) const;

  // Checks, before any work, what Run would refuse about its output file:
  // the layer list, and an existing file that was built for another grid
  // or layer list. A file that does not exist passes.
  Status CheckOutput(const std::string& outputFile, const std::vector<int>& layers) const;

  // Builds the rows of the cells of the listed layers whose rows lie in
  // [begin, end) (end < 0 or beyond the cell count: through the last cell)
  // into outputFile, creating it or completing an existing one. The file is
  // opened (and checked, or created) before the first run is issued. stop,
  // when given, is asked before each run is issued; its error ends the
  // build like any other. Errors: the checks above, the file's errors,
  // a run's error (local runs stop at once), "sr.writeOutput: %v" around a
  // writer failure met while issuing, and the writer's own errors ("SR
  // simulation: %v" for a failed remote run). An SR serves one Run.
  Status Run(const std::string& outputFile, const std::vector<int>& layers, int64_t begin,
             int64_t end, const std::function<Status()>& stop = nullptr);

  // The payload of the source cell at row: one point source at the centroid
  // of the cell's polygon, at the middle of its layer, emitting 1 μg/s of
  // each of the five pollutants.
  IOData newRequestPayload(int row, const Cell& c) const;

  // What the file holds for this grid besides matrix rows.
  FileLayout Layout(const std::vector<int>& layers, int64_t cellsPerLayer) const;
  // The cell variables: every output variable that is not a species of the
  // mechanism, for every cell by row.
  Result<std::vector<CellVariable>> CellVariables() const;

  const Tovra& Domain() const { return *d_; }

 private:
  std::unique_ptr<Tovra> d_;
  std::unique_ptr<Runner> runner_;
  const Mechanism* m_;
  bool ran_ = false;
};

// Load, then Connect.
Result<std::unique_ptr<SR>> NewSR(const SROptions& opts, VarGridConfig config, const Mechanism& m);

}  // namespace tovra::sr
