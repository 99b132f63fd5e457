#pragma once
// The `sr` and `sr predict` commands: building an SR matrix file for the
// saved grid, on the cluster of $PBS_NODEFILE or in this process, and
// predicting concentrations from emissions through such a file.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/grid/vargridconfig.h"
#include "tovrautil/store.h"

namespace tovra::tovrautil {

// What `sr` reads from the store.
struct SRCommandOptions {
  std::string savedGridPath;  // VariableGridData, expanded
  std::string ctmDataPath;    // TovraData, expanded
  std::string logDir;         // SR.LogDir, expanded
  std::string outputFile;     // SR.OutputFile, expanded
  std::string configPath;     // config, as given
  int64_t begin = 0, end = -1;
  std::vector<int> layers;
  std::string port = "6060";  // rpcport
  tovra::VarGridConfig config;
};

// Builds the matrix: the nodes of $PBS_NODEFILE (when it cannot be read:
// "Problem reading $PBS_NODEFILE: %v. Continuing on local machine." is
// logged and the build runs here), the saved grid, the layer list and an
// existing output file checked before any worker starts, then the build.
// A first SIGINT or SIGTERM stops issuing runs; what was issued is
// written, and a later run completes the file.
Status RunSR(const SRCommandOptions& o);
Status SRAction(const Store& store);

// Predicts the concentrations of the emission shapefiles through the SR
// matrix file srFile and writes them to the shapefile outputFile (one
// record per ground-level cell: PNH4, PNO3, PSO4, SOA, PrimaryPM25,
// TotalPM25) with the .prj of the grid projection. The grid projection must
// be one a .prj can describe, and outputFile (or any of its companion
// files) must not be the matrix file; both are checked before any input is
// read. The shapefile is written under a temporary name and renamed at the
// end.
Status SRPredict(const std::string& emissionUnits, const std::string& srFile,
                 const std::string& outputFile, const std::vector<std::string>& emissionShapefiles,
                 const tovra::VarGridConfig& config);
Status PredictAction(const Store& store);

}  // namespace tovra::tovrautil
