/*
 * Builds an SR matrix file from a saved grid and predicts concentrations from emission shapefiles
 * through such a file. Both commands take the same path: an action reads and expands its options
 * from the store, logs the expansion warnings, then runs the work under WithCommandLog.
 * SR.OutputFile links the two, since the build writes the matrix there and the prediction reads it
 * from there. Each holds an OutputLock on its own output while it works, and does its cheap checks
 * before the costly steps. The prediction writes a temporary shapefile that replaces the output
 * only at the end.
 */
#include "tovrautil/sr.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "cdf/cdf.h"
#include "core/grid/emissions.h"
#include "core/results/output.h"
#include "geom/encoding/shp/shp.h"
#include "sr/build.h"
#include "sr/cluster.h"
#include "sr/protocol.h"
#include "sr/reader.h"
#include "tovrautil/checks.h"
#include "tovrautil/expand.h"
#include "tovrautil/interrupt.h"
#include "tovrautil/logtask.h"
#include "tovrautil/outfile.h"
#include "tovrautil/steady.h"
#include "tovrautil/worker.h"

namespace tovra::tovrautil {
namespace {

// The path without its extension (the part of its last element from the
// last "." on).
std::string Stem(const std::string& path) {
  // A dot counts only inside the last path element. "run.v2/out.shp" gives "run.v2/out", but in
  // "run.v2/out" the last dot is at 3, before base 7, so the path comes back unchanged.
  const size_t slash = path.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  return dot != std::string::npos && dot >= base ? path.substr(0, dot) : path;
}

// The directory of path must exist.
Status CheckDirectoryOf(const std::string& path, const std::string& option) {
  const size_t slash = path.find_last_of('/');
  // A bare file name means the current directory. "/out.shp" has its slash at 0 and needs its own
  // case, because substr(0, 0) would give an empty path for stat.
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return base::NotFoundError("tovra: the " + option + " directory doesn't exist: stat " + dir +
                               ": " + std::strerror(errno));
  }
  // stat follows symbolic links, so a link to a directory passes here and a plain file is refused.
  if (!S_ISDIR(st.st_mode)) {
    return base::InvalidArgumentError("tovra: the " + option + " directory doesn't exist: " + dir +
                                      " is not a directory");
  }
  return Status();
}

// Refuses an output shapefile any of whose files is the matrix file itself:
// writing it would destroy the matrix.
Status CheckNotTheMatrix(const std::string& outputFile, const std::string& srFile) {
  struct stat m;
  if (::stat(srFile.c_str(), &m) != 0) return Status();  // opening it will say why
  const std::string stem = Stem(outputFile);
  // The name as given is tested as well as the companions built from its stem, because it may
  // carry another extension or none.
  for (const std::string& p :
       {outputFile, stem + ".shp", stem + ".shx", stem + ".dbf", stem + ".prj", stem + ".cpg"}) {
    struct stat o;
    // Device and inode are compared rather than path text, so a link or another spelling of the
    // same file is caught too. A file that doesn't exist yet cannot be the matrix and is passed
    // over.
    if (::stat(p.c_str(), &o) == 0 && o.st_dev == m.st_dev && o.st_ino == m.st_ino) {
      return base::InvalidArgumentError(
          "tovra: OutputFile " + base::Quote(outputFile) + " would overwrite the SR matrix file " +
          base::Quote(srFile) + " (" + p + " is that file); choose another OutputFile");
    }
  }
  return Status();
}

Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    return base::IOError("error creating output prj file: open " + path + ": " +
                         std::strerror(errno));
  }
  out << text;
  // Closing flushes the buffered text, so a write that fails only at that point, as on a full
  // disk, still shows in the test of fail() below.
  out.close();
  if (out.fail()) {
    return base::IOError("error creating output prj file: write " + path + ": " +
                         std::strerror(errno));
  }
  return Status();
}

// Logs, per pollutant, the share of the emissions that lies outside the
// matrix's grid (it is lost to the prediction); an error when every
// emission is outside.
Status ReportOutside(const sr::Prediction& p, const sr::Reader& r, LogTask& log) {
  // The order is that of p.total and p.inside: name i labels entry i of both.
  const char* names[] = {"NH3", "NOx", "SOx", "VOC", "PM2_5"};
  std::string line = "Emissions outside the grid (share of each pollutant's total):";
  bool any = false, allOutside = true;
  for (size_t i = 0; i < std::size(names); ++i) {
    // A pollutant with no emissions is left out. It would divide by zero below, and it must not
    // count as evidence for or against everything being outside.
    if (p.total[i] == 0) continue;
    // With a total of 200 and 150 inside, the share is 1 - 0.75 = 0.25, logged as "25%". The clamp
    // keeps rounding from giving a share slightly below 0 when all is inside.
    const double share = std::clamp(1 - p.inside[i] / p.total[i], 0.0, 1.0);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g%%", 100 * share);
    line += std::string(" ") + names[i] + " " + buf;
    any = true;
    if (p.inside[i] > 0) allOutside = false;
  }
  if (!any) line += " no emissions";
  log.Log(line);
  // Without any emissions allOutside is still true from its initial value, so any must be tested
  // too: an empty inventory is logged but is no error. The bounds are gathered only here, for the
  // message.
  if (any && allOutside) {
    geom::Bounds b = geom::NewBounds();
    for (const geom::Polygon* g : r.Geometry()) b.Extend(g->GetBounds());
    return base::InvalidArgumentError(
        "tovra: every emission lies outside the grid of the SR matrix (x from " +
        base::FormatG(b.Min.X) + " to " + base::FormatG(b.Max.X) + ", y from " +
        base::FormatG(b.Min.Y) + " to " + base::FormatG(b.Max.Y) +
        " in the grid projection); check EmissionsShapefiles, their .prj files and the VarGrid "
        "options");
  }
  return Status();
}

}  // namespace

// The order matters: node names, output directory, lock, port and existing output are settled
// before Connect, so a bad option fails early. An empty node list means a local build, which needs
// no SR.LogDir.
Status RunSR(const SRCommandOptions& o) {
  Result<std::vector<std::string>> nodes = sr::PBSNodes();
  if (!nodes.ok()) {
    base::Log("Problem reading $PBS_NODEFILE: " + nodes.error().message() +
              ". Continuing on local machine.");
    // An unreadable node file is not fatal. The empty list replaces the error, so that the
    // dereferences of nodes below are valid.
    nodes = std::vector<std::string>{};
  }
  TOVRA_RETURN_IF_ERROR(sr::ValidateNodeNames(*nodes));
  if (!nodes->empty() && o.logDir.empty()) {
    return base::InvalidArgumentError(
        "tovra: SR.LogDir is empty; it names the directory of the workers' log files");
  }
  TOVRA_RETURN_IF_ERROR(CheckDirectoryOf(o.outputFile, "SR.OutputFile"));
  // Held until this function returns, so it covers the check of the existing output as well as the
  // build that writes to it.
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<OutputLock> lock,
                         OutputLock::Acquire(o.outputFile, "SR.OutputFile"));
  TOVRA_ASSIGN_OR_RETURN(const int port, sr::ParsePort(o.port));
  TOVRA_ASSIGN_OR_RETURN(std::string exe, sr::ExecutablePath());
  const Mechanism& m = SimpleMechanism();
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<sr::SR> s, sr::SR::Load(o.savedGridPath, o.config, m));
  // Refused before any worker starts.
  TOVRA_RETURN_IF_ERROR(s->CheckOutput(o.outputFile, o.layers));
  sr::SROptions so;
  so.savedGridPath = o.savedGridPath;
  so.ctmDataPath = o.ctmDataPath;
  so.nodes = sr::DistinctHosts(*nodes);
  // Every worker runs with this master's option values, passed as flags
  // (which count before its environment and configuration file) and
  // checked through their digest when it starts.
  std::vector<std::string> flags;
  for (const auto& [k, v] : WorkerOptionValues(o.config, o.savedGridPath, o.ctmDataPath)) {
    // Name and value form a single argument, so an option k with value v is passed as "--k=v".
    flags.push_back("--" + k + "=" + v);
  }
  so.cluster.command = sr::WorkerCommandLine(exe, o.configPath, o.port, flags);
  so.cluster.optionLines = WorkerOptionLines(o.config, o.savedGridPath, o.ctmDataPath);
  so.cluster.logDir = o.logDir;
  so.cluster.port = port;
  if (!so.nodes.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.logDir, ec);
    if (ec) {
      return base::IOError("tovra: creating the SR.LogDir directory " + o.logDir + ": " +
                           ec.message());
    }
  }
  TOVRA_RETURN_IF_ERROR(s->Connect(so, o.config));
  // Opened only after Connect and kept through Run, which is handed CheckStop as the callback that
  // tells it of a requested stop.
  StopScope scope;
  TOVRA_RETURN_IF_ERROR(s->Run(o.outputFile, o.layers, o.begin, o.end, [] { return CheckStop(); }));
  base::Log("SR matrix written to " + o.outputFile);
  return Status();
}

Status SRAction(const Store& store) {
  // Discards warnings left by earlier reads, so that those taken after read() belong to this
  // command.
  TakeExpansionWarnings();
  // Reading happens in a lambda so that its early returns end only the reading. The warnings are
  // then logged on failure as well, where an unset variable may explain the error.
  auto read = [&]() -> Result<SRCommandOptions> {
    SRCommandOptions o;
    TOVRA_ASSIGN_OR_RETURN(o.config, VarGridConfig(store));
    Result<std::vector<int64_t>> layers = store.GetIntSlice("layers");
    if (!layers.ok()) {
      return Error("tovra: reading SR 'layers': " + layers.error().message(),
                   layers.error().code());
    }
    for (int64_t l : *layers) {
      // The store gives 64-bit numbers and the layer list holds int. Without this test the cast
      // could turn 3000000000, above the int maximum of 2147483647, into a different layer.
      if (l < std::numeric_limits<int>::min() || l > std::numeric_limits<int>::max()) {
        return base::InvalidArgumentError("tovra: reading SR 'layers': " + std::to_string(l) +
                                          " is not a layer number");
      }
      o.layers.push_back(static_cast<int>(l));
    }
    TOVRA_ASSIGN_OR_RETURN(std::string grid, store.GetString("VariableGridData"));
    TOVRA_ASSIGN_OR_RETURN(std::string data, store.GetString("TovraData"));
    TOVRA_ASSIGN_OR_RETURN(std::string logDir, store.GetString("SR.LogDir"));
    TOVRA_ASSIGN_OR_RETURN(std::string out, store.GetString("SR.OutputFile"));
    o.savedGridPath = ExpandEnv(grid, "VariableGridData");
    o.ctmDataPath = ExpandEnv(data, "TovraData");
    TOVRA_ASSIGN_OR_RETURN(o.logDir, ExpandPath(logDir, "SR.LogDir"));
    TOVRA_ASSIGN_OR_RETURN(o.outputFile, ExpandPath(out, "SR.OutputFile"));
    TOVRA_ASSIGN_OR_RETURN(o.configPath, store.GetString("config"));
    TOVRA_ASSIGN_OR_RETURN(o.begin, store.GetInt("begin"));
    TOVRA_ASSIGN_OR_RETURN(o.end, store.GetInt("end"));
    TOVRA_ASSIGN_OR_RETURN(o.port, store.GetString("rpcport"));
    return o;
  };
  Result<SRCommandOptions> o = read();
  for (const std::string& w : TakeExpansionWarnings()) base::Log(w);
  if (!o.ok()) return o.error();
  return WithCommandLog(store, true, [&] { return RunSR(*o); });
}

// Nothing appears under the output name until the commit near the end: a return before it leaves
// an earlier shapefile in place.
Status SRPredict(const std::string& emissionUnits, const std::string& srFile,
                 const std::string& outputFile, const std::vector<std::string>& emissionShapefiles,
                 const tovra::VarGridConfig& config) {
  LogTask log;
  auto& messages = log.TextQueue();
  // What would fail only at the end is refused first.
  TOVRA_ASSIGN_OR_RETURN(std::shared_ptr<const proj::SR> gridSR, checkGridProj(config, true));
  TOVRA_ASSIGN_OR_RETURN(const std::string prj, PrjText(*gridSR));
  TOVRA_RETURN_IF_ERROR(CheckNotTheMatrix(outputFile, srFile));
  // Declared before the temporary shapefile, so it is destroyed after it and the output stays
  // locked through the commit and the clean-up.
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<OutputLock> lock,
                         OutputLock::Acquire(outputFile, "OutputFile"));

  TOVRA_ASSIGN_OR_RETURN(Emissions emis, ReadEmissionShapefiles(*gridSR, emissionUnits, &messages,
                                                                emissionShapefiles));
  // f is declared before r and so outlives the reader made from it.
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<cdf::PosixFile> f, cdf::PosixFile::Open(srFile));
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<sr::Reader> r, sr::NewReader(*f));
  // A matrix with unbuilt parts draws warnings only, and the prediction goes on with what the file
  // holds.
  for (const std::string& u : r->Unbuilt()) {
    log.Log("Warning: " + srFile + ": " + u + "; run `tovra sr --begin=" +
            std::to_string(r->FirstUnbuiltRow()) + "` with the same layers to finish");
  }
  log.Log("Calculating concentrations of " + std::to_string(emis.EmisRecords().size()) +
          " emission records through " + srFile);
  TOVRA_ASSIGN_OR_RETURN(sr::Prediction p, r->Concentrations(emis));
  // aboveTop carries an error object but does not fail the run; it is logged as a notice and the
  // result is kept.
  if (p.aboveTop) {
    log.Log(p.aboveTop->Error() +
            "; calculating concentrations for emissions in SR matrix top layer.");
  }
  // Comes before the temporary shapefile is created, so a run whose emissions all miss the grid
  // ends without writing output.
  TOVRA_RETURN_IF_ERROR(ReportOutside(p, *r, log));

  TempShapefile out(outputFile);
  TOVRA_RETURN_IF_ERROR(out.Create());
  const std::string& temp = out.path();

  const std::vector<double> total = p.c.TotalPM25();
  const std::vector<const geom::Polygon*> polys = r->Geometry();
  // The macros return from this lambda, not from SRPredict, so a failure in any writing step
  // reaches the one place below that rewords it.
  Status written = [&]() -> Status {
    TOVRA_ASSIGN_OR_RETURN(shp::Encoder e,
                           shp::NewEncoderFromFields(
                               temp, shp::kPolygon,
                               {shp::FloatColumn("PNH4"), shp::FloatColumn("PNO3"),
                                shp::FloatColumn("PSO4"), shp::FloatColumn("SOA"),
                                shp::FloatColumn("PrimaryPM25"), shp::FloatColumn("TotalPM25")}));
    for (size_t i = 0; i < total.size(); ++i) {
      // The values must stand in the order of the columns declared above, since they are matched
      // by position. Index i is the same cell in the concentrations, the total and the polygons.
      const double vals[] = {p.c.PNH4[i], p.c.PNO3[i],        p.c.PSO4[i],
                             p.c.SOA[i],  p.c.PrimaryPM25[i], total[i]};
      TOVRA_RETURN_IF_ERROR(e.EncodeFields(*polys[i], std::span<const double>(vals)));
    }
    // The encoder is closed, and its error checked, before the commit, so an incomplete shapefile
    // is not put in place.
    TOVRA_RETURN_IF_ERROR(e.Close());
    return WriteText(Stem(temp) + ".prj", prj);
  }();
  // Errors name the output, not the temporary files.
  if (!written.ok()) return out.Named(written.error());
  // Spans the commit and is told of success only after it; a failed commit returns without that
  // call.
  CommitScope commit;
  Status st = out.Commit();
  if (!st.ok()) return st.error().Wrap("tovra: problem writing the output shapefile");
  commit.Committed();
  log.Log("wrote " + std::to_string(total.size()) + " cells to " + LogPath(outputFile));
  return Status();
}

Status PredictAction(const Store& store) {
  TakeExpansionWarnings();
  struct Read {
    tovra::VarGridConfig config;
    std::string out, units, srFile;
    std::vector<std::string> emis;
  };
  auto read = [&]() -> Result<Read> {
    Read r;
    TOVRA_ASSIGN_OR_RETURN(r.config, VarGridConfig(store));
    TOVRA_ASSIGN_OR_RETURN(std::string out, store.GetString("OutputFile"));
    TOVRA_ASSIGN_OR_RETURN(r.out, checkOutputFile(out));
    TOVRA_ASSIGN_OR_RETURN(std::string units, store.GetString("EmissionUnits"));
    TOVRA_ASSIGN_OR_RETURN(r.units, checkEmissionUnits(units));
    // The option that names the output of the build is an input here: the matrix file to read.
    TOVRA_ASSIGN_OR_RETURN(std::string srFile, store.GetString("SR.OutputFile"));
    r.srFile = ExpandEnv(srFile, "SR.OutputFile");
    TOVRA_ASSIGN_OR_RETURN(std::vector<std::string> emis,
                           store.GetStringSlice("EmissionsShapefiles"));
    r.emis = expandStringSlice(std::move(emis), "EmissionsShapefiles");
    return r;
  };
  Result<Read> r = read();
  for (const std::string& w : TakeExpansionWarnings()) base::Log(w);
  if (!r.ok()) return r.error();
  // With false, LogFile is not consulted and the log goes to standard output alone.
  return WithCommandLog(store, false,
                        [&] { return SRPredict(r->units, r->srFile, r->out, r->emis, r->config); });
}

}  // namespace tovra::tovrautil
