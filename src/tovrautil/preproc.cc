#include "tovrautil/preproc.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "cdf/cdf.h"
#include "core/ctmreaders/geoschem.h"
#include "core/ctmreaders/wrfchem.h"
#include "core/preproc/preproc.h"
#include "tovrautil/expand.h"
#include "tovrautil/interrupt.h"
#include "tovrautil/logtask.h"
#include "tovrautil/outfile.h"
#include "tovrautil/steady.h"

namespace tovra::tovrautil {

Result<PreprocOptions> ReadPreprocOptions(const Store& store) {
  PreprocOptions o;
  const std::pair<const char*, std::string*> texts[] = {
      {"Preproc.StartDate", &o.StartDate},
      {"Preproc.EndDate", &o.EndDate},
      {"Preproc.CTMType", &o.CTMType},
      {"Preproc.WRFChem.WRFOut", &o.WRFOut},
      {"Preproc.GEOSChem.GEOSA1", &o.GEOSA1},
      {"Preproc.GEOSChem.GEOSA3Cld", &o.GEOSA3Cld},
      {"Preproc.GEOSChem.GEOSA3Dyn", &o.GEOSA3Dyn},
      {"Preproc.GEOSChem.GEOSI3", &o.GEOSI3},
      {"Preproc.GEOSChem.GEOSA3MstE", &o.GEOSA3MstE},
      {"Preproc.GEOSChem.GEOSApBp", &o.GEOSApBp},
      {"Preproc.GEOSChem.GEOSChem", &o.GEOSChem},
      {"Preproc.GEOSChem.VegTypeGlobal", &o.VegTypeGlobal},
      {"TovraData", &o.TovraData}};
  for (const auto& [key, out] : texts) {
    TOVRA_ASSIGN_OR_RETURN(std::string v, store.GetString(key));
    *out = ExpandEnv(v, key);
    if (out == &o.TovraData) o.TovraDataText = v;
  }
  const std::pair<const char*, double*> numbers[] = {{"Preproc.CtmGridXo", &o.CtmGridXo},
                                                     {"Preproc.CtmGridYo", &o.CtmGridYo},
                                                     {"Preproc.CtmGridDx", &o.CtmGridDx},
                                                     {"Preproc.CtmGridDy", &o.CtmGridDy}};
  for (const auto& [key, out] : numbers) {
    TOVRA_ASSIGN_OR_RETURN(*out, store.GetFloat(key));
  }
  TOVRA_ASSIGN_OR_RETURN(o.Dash, store.GetBool("Preproc.GEOSChem.Dash"));
  return o;
}

namespace {

Status NotSpecified(const std::string& value, const char* name) {
  if (!value.empty()) return base::Ok();
  return base::InvalidArgumentError(std::string("tovra preprocessor: configuration variable ") +
                                    name + " is not specified");
}

// The dates' default, "No Default", means the user gave none.
Status DatesSet(const PreprocOptions& o) {
  for (auto [value, name] :
       {std::pair<const std::string*, const char*>{&o.StartDate, "Preproc.StartDate"},
        {&o.EndDate, "Preproc.EndDate"}}) {
    if (*value == "No Default") {
      return base::InvalidArgumentError(std::string("tovra preprocessor: ") + name +
                                        " is not set (YYYYMMDD)");
    }
  }
  return base::Ok();
}

Error WriteError(const std::string& why) {
  return base::IOError("tovra: preprocessor writing output file: " + why);
}

// The CTM grid's origin and cell size, and a directory to write the CTM
// data file into: checked before the long work.
Status CheckOutput(const PreprocOptions& o) {
  TOVRA_RETURN_IF_ERROR(NotSpecified(o.TovraData, "TovraData"));
  // An unset variable must not send the output to the root directory.
  if (Result<std::string> p = ExpandPath(o.TovraDataText, "TovraData"); !p.ok()) {
    return p.error();
  }
  const std::pair<const char*, double> origin[] = {{"Preproc.CtmGridXo", o.CtmGridXo},
                                                   {"Preproc.CtmGridYo", o.CtmGridYo}};
  for (auto [name, v] : origin) {
    if (!std::isfinite(v)) {
      return base::InvalidArgumentError(std::string("tovra preprocessor: ") + name + " is " +
                                        base::FormatG(v) + ", not a coordinate");
    }
  }
  const std::pair<const char*, double> size[] = {{"Preproc.CtmGridDx", o.CtmGridDx},
                                                 {"Preproc.CtmGridDy", o.CtmGridDy}};
  for (auto [name, v] : size) {
    if (!(std::isfinite(v) && v > 0)) {
      return base::InvalidArgumentError(std::string("tovra preprocessor: ") + name + " is " +
                                        base::FormatG(v) +
                                        "; the CTM cell length must be a positive number");
    }
  }
  std::filesystem::path dir = std::filesystem::path(o.TovraData).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return WriteError(o.TovraData + ": the directory " + dir.string() + " does not exist");
  }
  if (std::filesystem::is_directory(o.TovraData, ec)) {
    return WriteError(o.TovraData + " is a directory");
  }
  if (::access(dir.c_str(), W_OK) != 0) {
    return WriteError(o.TovraData + ": the directory " + dir.string() +
                      " cannot be written: " + std::strerror(errno));
  }
  return base::Ok();
}

// Writes the data under a temporary name beside path and renames it over
// path once it is complete and closed; the success line is part of the
// commit (a stop meanwhile is dropped once the file is in place).
Status WriteCTMData(const CTMData& data, const PreprocOptions& o, LogTask& log) {
  const std::string& path = o.TovraData;
  TempFile temp(path);
  if (Status c = temp.Create(); !c.ok()) return WriteError(c.error().message());
  // Errors of writing name the target, not the temporary name.
  std::unique_ptr<cdf::PosixFile> f = cdf::PosixFile::Adopt(temp.TakeFd(), path);
  TOVRA_RETURN_IF_ERROR(data.Write(*f, o.CtmGridXo, o.CtmGridYo, o.CtmGridDx, o.CtmGridDy));
  TOVRA_RETURN_IF_ERROR(f->Close());
  CommitScope commit;
  if (Status c = temp.Publish(); !c.ok()) return WriteError(c.error().message());
  commit.Committed();
  log.Log("Wrote the CTM data file " + LogPath(o.TovraData));
  return base::Ok();
}

}  // namespace

Status Preproc(const PreprocOptions& o) {
  LogTask log;
  MessageQueue& messages = log.TextQueue();
  std::unique_ptr<Preprocessor> reader;
  if (o.CTMType == "WRF-Chem") {
    TOVRA_RETURN_IF_ERROR(NotSpecified(o.StartDate, "StartDate"));
    TOVRA_RETURN_IF_ERROR(NotSpecified(o.EndDate, "EndDate"));
    TOVRA_RETURN_IF_ERROR(NotSpecified(o.CTMType, "CTMType"));
    TOVRA_RETURN_IF_ERROR(NotSpecified(o.WRFOut, "WRFOut"));
    TOVRA_RETURN_IF_ERROR(DatesSet(o));
    TOVRA_ASSIGN_OR_RETURN(reader, NewWRFChem(o.WRFOut, o.StartDate, o.EndDate, &messages));
  } else if (o.CTMType == "GEOS-Chem") {
    const std::pair<const std::string*, const char*> need[] = {
        {&o.StartDate, "StartDate"}, {&o.EndDate, "EndDate"},
        {&o.CTMType, "CTMType"},     {&o.GEOSA1, "GEOSA1"},
        {&o.GEOSA3Cld, "GEOSA3Cld"}, {&o.GEOSA3Dyn, "GEOSA3Dyn"},
        {&o.GEOSI3, "GEOSI3"},       {&o.GEOSA3MstE, "GEOSA3MstE"},
        {&o.GEOSChem, "GEOSChem"},   {&o.VegTypeGlobal, "VegTypeGlobal"}};
    for (auto [value, name] : need) TOVRA_RETURN_IF_ERROR(NotSpecified(*value, name));
    TOVRA_RETURN_IF_ERROR(DatesSet(o));
    TOVRA_ASSIGN_OR_RETURN(
        reader,
        NewGEOSChem(o.GEOSA1, o.GEOSA3Cld, o.GEOSA3Dyn, o.GEOSI3, o.GEOSA3MstE, o.GEOSApBp,
                    o.GEOSChem, o.VegTypeGlobal, o.StartDate, o.EndDate, o.Dash, &messages));
  } else {
    return base::InvalidArgumentError("tovra preprocessor: the CTMType you specified, '" +
                                      o.CTMType +
                                      "', is invalid. Valid options are WRF-Chem and GEOS-Chem");
  }
  TOVRA_RETURN_IF_ERROR(CheckOutput(o));
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<OutputLock> lock,
                         OutputLock::Acquire(o.TovraData, "TovraData"));
  log.Log("Preprocessing " + o.CTMType + " output from " + o.StartDate + " up to " + o.EndDate +
          " (the end date excluded)");
  TOVRA_ASSIGN_OR_RETURN(CTMData data, Preprocess(*reader, {.workers = o.workers}));
  return WriteCTMData(data, o, log);
}

Status PreprocAction(const Store& store) {
  TakeExpansionWarnings();
  Result<PreprocOptions> o = ReadPreprocOptions(store);
  for (const std::string& w : TakeExpansionWarnings()) base::Log(w);
  if (!o.ok()) return o.error();
  return WithCommandLog(store, false, [&] { return Preproc(*o); });
}

}  // namespace tovra::tovrautil
