#include "tovrautil/steady.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "tovrautil/app.h"
#include "tovrautil/checks.h"
#include "tovrautil/expand.h"
#include "tovrautil/interrupt.h"
#include "tovrautil/optioncheck.h"
#include "tovrautil/outfile.h"

namespace tovra::tovrautil {

Result<SteadyOptions> ReadSteadyOptions(const Store& store, const tovra::Mechanism& m) {
  SteadyOptions o;
  TakeExpansionWarnings();  // only this run's count
  TOVRA_ASSIGN_OR_RETURN(o.VarGrid, VarGridConfig(store));
  // The projection first: every input is read into it.
  TOVRA_RETURN_IF_ERROR(checkGridProj(o.VarGrid, true));
  TOVRA_ASSIGN_OR_RETURN(std::string out, store.GetString("OutputFile"));
  TOVRA_ASSIGN_OR_RETURN(o.OutputFile, checkOutputFile(out));
  TOVRA_ASSIGN_OR_RETURN(StringMap vars, GetStringMapString("OutputVariables", store));
  TOVRA_ASSIGN_OR_RETURN(o.OutputVariables, checkOutputVars(vars));
  TOVRA_RETURN_IF_ERROR(checkOutputExpressions(o.OutputVariables, o.VarGrid, m));
  TOVRA_ASSIGN_OR_RETURN(std::string units, store.GetString("EmissionUnits"));
  TOVRA_ASSIGN_OR_RETURN(o.EmissionUnits, checkEmissionUnits(units));
  TOVRA_ASSIGN_OR_RETURN(std::string log, store.GetString("LogFile"));
  o.LogFile = checkLogFile(log, o.OutputFile);
  TOVRA_ASSIGN_OR_RETURN(o.OutputAllLayers, store.GetBool("OutputAllLayers"));
  TOVRA_ASSIGN_OR_RETURN(std::vector<std::string> emis,
                         store.GetStringSlice("EmissionsShapefiles"));
  o.EmissionsShapefiles = expandStringSlice(std::move(emis), "EmissionsShapefiles");
  TOVRA_ASSIGN_OR_RETURN(std::string data, store.GetString("TovraData"));
  TOVRA_ASSIGN_OR_RETURN(std::string grid, store.GetString("VariableGridData"));
  TOVRA_ASSIGN_OR_RETURN(o.NumIterations, store.GetInt("NumIterations"));
  TOVRA_ASSIGN_OR_RETURN(bool is_static, store.GetBool("static"));
  TOVRA_ASSIGN_OR_RETURN(o.createGrid, store.GetBool("creategrid"));
  o.dynamic = !is_static;
  // Only the paths this run reads are expanded (and warned about).
  if (o.dynamic || o.createGrid) {
    o.TovraData = ExpandEnv(data, "TovraData");
  } else {
    o.VariableGridData = ExpandEnv(grid, "VariableGridData");
  }

  TOVRA_ASSIGN_OR_RETURN(std::string config, store.GetString("config"));
  o.LogHeader.push_back(std::string("Tovra v") + kVersion + ": run steady");
  o.LogHeader.push_back("configuration file: " + (config.empty() ? "none" : config));
  std::vector<std::string> set = NonDefaultOptions(store);
  o.LogHeader.push_back(set.empty() ? "every option at its default"
                                    : "options not at their defaults:");
  for (const std::string& line : set) o.LogHeader.push_back("  " + line);
  if (auto env = CheckEnvironmentOptions(store); env.ok()) {
    for (std::string& w : *env) o.LogHeader.push_back(std::move(w));
  }
  for (std::string& w : TakeExpansionWarnings()) o.LogHeader.push_back(std::move(w));
  return o;
}

namespace {

// The log line that says when the run stops.
std::string ConvergenceRule(const SteadyOptions& opts) {
  if (opts.NumIterations > 0) {
    return "convergence: the run stops after NumIterations = " +
           std::to_string(opts.NumIterations) + " iterations; convergence is not tested";
  }
  return "convergence: every 10800 s of simulated time the total mass and the concentration "
         "weighted by the census column " +
         base::Quote(opts.VarGrid.PopGridColumn) +
         " of every species are compared with the previous check; the run stops when none "
         "changed by more than 0.1%";
}

}  // namespace

SteadyModel& SteadyModelHook() {
  static SteadyModel model = [](const SteadyOptions& opts, LogTask& log) -> Status {
    return RunModel(opts, log, DefaultModelParts());
  };
  return model;
}

namespace {

ssize_t LogSinkWrite(void* cookie, const char* buf, size_t n) {
  return static_cast<LogFileSink*>(cookie)->Write(buf, n);
}

int LogSinkClose(void* cookie) { return static_cast<LogFileSink*>(cookie)->CloseFd(); }

}  // namespace

ssize_t LogFileSink::Write(const char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (err_ == 0) err_ = w < 0 ? errno : ENOSPC;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

int LogFileSink::CloseFd() {
  if (::close(fd_) != 0 && err_ == 0 && errno != EINTR) err_ = errno;
  fd_ = -1;
  return err_ == 0 ? 0 : -1;
}

Result<std::unique_ptr<LogFileSink>> LogFileSink::Create(const std::string& path) {
  std::unique_ptr<LogFileSink> sink(new LogFileSink(path));
  // Created like every output, under a new name, and put in place at once
  // so that it can be followed while the command runs.
  TempFile created(path);
  Status st = created.Create();
  if (st.ok()) st = created.Publish();
  if (!st.ok()) return Error("tovra: problem creating log file: " + st.error().message());
  sink->fd_ = created.TakeFd();
  sink->file_ = ::fopencookie(sink.get(), "w",
                              cookie_io_functions_t{nullptr, LogSinkWrite, nullptr, LogSinkClose});
  if (sink->file_ == nullptr) {
    ::close(sink->fd_);
    return Error("tovra: problem creating log file: " + path + ": " + std::strerror(errno));
  }
  // A line at a time, so that the log can be followed.
  std::setvbuf(sink->file_, nullptr, _IOLBF, 1 << 16);
  return sink;
}

LogFileSink::~LogFileSink() { (void)Close(); }

Status LogFileSink::Health() {
  if (file_ != nullptr) {
    base::FlushLog();
    std::fflush(file_);
    if (err_ == 0 && std::ferror(file_) != 0) err_ = EIO;
  }
  if (err_ != 0) {
    return Error("tovra: problem writing log file: " + WriteError(path_, err_).message(),
                 ErrorCode::kIO);
  }
  return base::Ok();
}

Status LogFileSink::Close() {
  if (file_ != nullptr) {
    if (std::fclose(file_) != 0 && err_ == 0) err_ = EIO;
    file_ = nullptr;
  }
  return Health();
}

Status Run(const SteadyOptions& opts, const SteadyModel& model) {
  auto start = std::chrono::steady_clock::now();
  StopScope scope;
  // One run at a time into one output: a second one stops here, before it
  // touches the log of the first.
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<OutputLock> lock,
                         OutputLock::Acquire(opts.OutputFile, "OutputFile"));
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<LogFileSink> sink, LogFileSink::Create(opts.LogFile));
  std::FILE* file = sink->file();
  base::SetLogOutputs({stdout, file});
  // A signal that stops the program at once still ends the log.
  CleanupAction endLog([] { base::Log("run interrupted"); });
  for (const std::string& line : opts.LogHeader) base::Log(line);
  base::Log(ConvergenceRule(opts));

  // A log that cannot be written fails the run, before the result is put in
  // place: at once when its first lines fail, else just before the commit.
  auto logHealth = [&sink] { return sink->Health(); };
  Status result = logHealth();
  std::vector<std::string> closing;
  if (result.ok()) {
    SteadyOptions withCheck = opts;
    withCheck.BeforeCommit = logHealth;
    LogTask task;
    result = model(withCheck, task);
    task.Stop();  // every progress message is written before the next line
    closing = task.TakeLinesAtEnd();
  }
  if (!result.ok() && StopSignal() != 0) result = StopError();
  if (result.ok()) {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    base::Log("Elapsed time: " + base::FormatF(elapsed.count() / 3600.0) + " hours");
    for (const std::string& line : closing) base::Log(line);
  }
  base::FlushLog();
  base::SetLogOutputs({stdout});
  if (!result.ok()) {
    // The log of a failed run ends with its error, so it cannot be taken
    // for the log of a finished one.
    std::string line =
        base::LogTimestamp() + (StopSignal() != 0 ? std::string("run interrupted")
                                                  : "run failed: " + result.error().message());
    if (line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), file);
  }
  Status closed = sink->Close();
  if (!closed.ok() && result.ok()) {
    // The result is already in place and complete: the run succeeded, and
    // only its log's last lines are missing.
    const std::string warning =
        "warning: " + closed.error().message() + "; the result was written\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    std::fflush(stderr);
  }
  return result;
}

void LogEmissionTotals(LogTask& log, std::span<const std::string> names,
                       std::span<const double> totals) {
  log.Log("Emission totals:");
  for (size_t i = 0; i < names.size() && i < totals.size(); ++i) {
    log.Log(names[i] + ", " + base::FormatG(totals[i]) + " μg/s\n");
  }
}

Status SteadyAction(const Store& store) {
  Result<SteadyOptions> opts = ReadSteadyOptions(store);
  if (!opts.ok()) {
    // An unset variable may be why an option is wrong.
    for (const std::string& w : TakeExpansionWarnings()) base::Log(w);
    return opts.error();
  }
  return Run(*opts, SteadyModelHook());
}

Status WithCommandLog(const Store& store, bool takesLogFile,
                      const std::function<Status()>& action) {
  std::string path;
  if (takesLogFile) {
    TOVRA_ASSIGN_OR_RETURN(path, store.GetString("LogFile"));
  }
  if (path.empty()) {
    base::SetLogOutputs({stdout});
    return action();
  }
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<LogFileSink> sink, LogFileSink::Create(path));
  base::SetLogOutputs({stdout, sink->file()});
  Status result = action();
  if (!result.ok()) base::Log("failed: " + result.error().message());
  base::FlushLog();
  base::SetLogOutputs({stdout});
  Status closed = sink->Close();
  if (!closed.ok() && result.ok()) {
    const std::string warning = "warning: " + closed.error().message() + "\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    std::fflush(stderr);
  }
  return result;
}

Status GridAction(const Store& store) {
  TakeExpansionWarnings();
  struct Read {
    tovra::VarGridConfig config;
    std::string data, grid;
  };
  auto read = [&]() -> Result<Read> {
    Read r;
    TOVRA_ASSIGN_OR_RETURN(r.config, VarGridConfig(store));
    TOVRA_RETURN_IF_ERROR(checkGridProj(r.config, false));
    TOVRA_ASSIGN_OR_RETURN(std::string data, store.GetString("TovraData"));
    TOVRA_ASSIGN_OR_RETURN(std::string grid, store.GetString("VariableGridData"));
    r.data = ExpandEnv(data, "TovraData");
    TOVRA_ASSIGN_OR_RETURN(r.grid, ExpandPath(grid, "VariableGridData"));
    return r;
  };
  Result<Read> r = read();
  for (const std::string& w : TakeExpansionWarnings()) base::Log(w);
  if (!r.ok()) return r.error();
  return WithCommandLog(store, true, [&] { return Grid(r->data, r->grid, std::move(r->config)); });
}

}  // namespace tovra::tovrautil
