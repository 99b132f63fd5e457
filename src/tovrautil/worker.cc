#include "tovrautil/worker.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "core/sr/worker.h"
#include "sr/protocol.h"
#include "sr/service.h"
#include "tovrautil/checks.h"
#include "tovrautil/command.h"
#include "tovrautil/expand.h"
#include "tovrautil/steady.h"

namespace tovra::tovrautil {
namespace {

std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

std::string IntsText(const std::vector<int>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> WorkerOptionValues(
    const tovra::VarGridConfig& c, const std::string& savedGridPath,
    const std::string& ctmDataPath) {
  nlohmann::json rates = nlohmann::json::object();
  for (const auto& [k, v] : c.MortalityRateColumns) rates[k] = v;
  return {
      {"VarGrid.VariableGridXo", base::FormatG(c.VariableGridXo)},
      {"VarGrid.VariableGridYo", base::FormatG(c.VariableGridYo)},
      {"VarGrid.VariableGridDx", base::FormatG(c.VariableGridDx)},
      {"VarGrid.VariableGridDy", base::FormatG(c.VariableGridDy)},
      {"VarGrid.Xnests", IntsText(c.Xnests)},
      {"VarGrid.Ynests", IntsText(c.Ynests)},
      {"VarGrid.HiResLayers", std::to_string(c.HiResLayers)},
      {"VarGrid.PopDensityThreshold", base::FormatG(c.PopDensityThreshold)},
      {"VarGrid.PopThreshold", base::FormatG(c.PopThreshold)},
      {"VarGrid.PopConcThreshold", base::FormatG(c.PopConcThreshold)},
      {"VarGrid.CensusFile", Absolute(c.CensusFile)},
      {"VarGrid.CensusPopColumns", ListFlagText(c.CensusPopColumns)},
      {"VarGrid.PopGridColumn", c.PopGridColumn},
      {"VarGrid.MortalityRateFile", Absolute(c.MortalityRateFile)},
      {"VarGrid.MortalityRateColumns",
       rates.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
      {"VarGrid.GridProj", c.GridProj},
      {"VariableGridData", Absolute(savedGridPath)},
      {"TovraData", Absolute(ctmDataPath)},
  };
}

std::vector<std::string> WorkerOptionLines(const tovra::VarGridConfig& c,
                                           const std::string& savedGridPath,
                                           const std::string& ctmDataPath) {
  std::vector<std::string> lines;
  for (const auto& [k, v] : WorkerOptionValues(c, savedGridPath, ctmDataPath)) {
    lines.push_back(k + "=" + v);
  }
  return lines;
}

Status WorkerAction(const Store& store) {
  TOVRA_ASSIGN_OR_RETURN(tovra::VarGridConfig config, VarGridConfig(store));
  TOVRA_ASSIGN_OR_RETURN(std::string grid, store.GetString("VariableGridData"));
  TOVRA_ASSIGN_OR_RETURN(std::string data, store.GetString("TovraData"));
  TOVRA_ASSIGN_OR_RETURN(std::string portText, store.GetString("rpcport"));
  TOVRA_ASSIGN_OR_RETURN(int port, sr::ParsePort(portText));
  TOVRA_ASSIGN_OR_RETURN(sr::Handshake h, sr::BeginWorkerProcess());
  const std::string gridPath = ExpandEnv(grid), dataPath = ExpandEnv(data);
  sr::ServeOptions o;
  o.optionLines = WorkerOptionLines(config, gridPath, dataPath);
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<Worker> w,
                         LoadWorker(gridPath, dataPath, std::move(config), SimpleMechanism()));
  o.host = sr::ListenHost(h);
  o.port = port;
  o.token = h.token;
  o.node = h.node;
  o.onExit = [] {
    base::FlushLog();
    std::_Exit(0);
  };
  return sr::WorkerListen(*w, std::move(o));
}

}  // namespace tovra::tovrautil
