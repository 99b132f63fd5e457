#pragma once
// The action of `preproc`: reads a period of WRF-Chem or GEOS-Chem output
// with the configured reader, averages it into the CTM data and writes the
// CTM data file.

#include <string>

#include "base/error.h"
#include "tovrautil/store.h"

namespace tovra::tovrautil {

// Everything the action reads from the store, paths expanded.
struct PreprocOptions {
  std::string StartDate, EndDate, CTMType, WRFOut, GEOSA1, GEOSA3Cld, GEOSA3Dyn, GEOSI3, GEOSA3MstE,
      GEOSApBp, GEOSChem, VegTypeGlobal, TovraData;
  // TovraData as written, before expansion.
  std::string TovraDataText;
  double CtmGridXo = 0, CtmGridYo = 0, CtmGridDx = 0, CtmGridDy = 0;
  bool Dash = false;
  // Workers of the per-row work; 0: one per processor.
  int workers = 0;
};

// Reads the thirteen texts (expanded), the four grid numbers and the dash
// flag, in this order.
Result<PreprocOptions> ReadPreprocOptions(const Store& store);

// Checks the options of the chosen model (the texts it needs must not be
// empty), builds its reader, checks the CTM grid numbers and the output
// directory, preprocesses the period and writes the CTM data file. The file
// is written under a temporary name beside TovraData and renamed over it
// once complete and closed: a failed or interrupted run leaves an earlier
// file untouched and no partial file. Progress lines go to the process log.
Status Preproc(const PreprocOptions& o);

Status PreprocAction(const Store& store);

}  // namespace tovra::tovrautil
