#pragma once
// The `worker` command: serves SR model runs to the master that started it.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/grid/vargridconfig.h"
#include "tovrautil/store.h"

namespace tovra::tovrautil {

// Reads the grid configuration, VariableGridData, TovraData (expanded) and
// rpcport; takes its key from standard input (the master writes it there);
// loads the saved grid; then proves itself to the master and serves Init,
// Calculate and Exit on the port until Exit (the process then ends with
// status 0), until standard input closes, or until serving fails (the
// command's error).
Status WorkerAction(const Store& store);

// The option values a worker runs with, as (key, flag text) in a fixed
// order: the grid configuration, VariableGridData and TovraData, as
// resolved and expanded, paths made absolute. The master passes them to
// every worker as flags and compares the digest of the worker's own.
std::vector<std::pair<std::string, std::string>> WorkerOptionValues(
    const tovra::VarGridConfig& c, const std::string& savedGridPath,
    const std::string& ctmDataPath);
// The same as "key=value" lines.
std::vector<std::string> WorkerOptionLines(const tovra::VarGridConfig& c,
                                           const std::string& savedGridPath,
                                           const std::string& ctmDataPath);

}  // namespace tovra::tovrautil
