#pragma once
// The configuration of the variable-resolution grid and its inputs.
// The model core owns this record; it is defined here only until the core's
// own definition lands, and then this header goes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovra {

struct VarGridConfig {
  double VariableGridXo = 0;  // lower-left corner of the grid, in GridProj units
  double VariableGridYo = 0;
  double VariableGridDx = 0;  // edge of a coarsest cell
  double VariableGridDy = 0;
  std::vector<int> Xnests;    // [0]: coarsest cells in x; [d]: children in x at depth d
  std::vector<int> Ynests;
  int HiResLayers = 0;        // the population rule splits only layers below this

  // The CTM grid, set when the CTM data file is loaded.
  double ctmGridXo = 0, ctmGridYo = 0;
  double ctmGridDx = 0, ctmGridDy = 0;
  int ctmGridNx = 0, ctmGridNy = 0;

  double PopDensityThreshold = 0;  // people per square GridProj unit
  double PopThreshold = 0;         // people
  double PopConcThreshold = 0;     // dimensionless

  std::string CensusFile;
  std::vector<std::string> CensusPopColumns;
  std::string PopGridColumn;
  std::string MortalityRateFile;
  std::map<std::string, std::string> MortalityRateColumns;  // rate column -> census column
  std::string GridProj;
};

}  // namespace tovra
