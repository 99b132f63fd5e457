/*
 * Builds a timestamped line and hands it to the tap, if set, and then to the output streams, or to
 * standard error when there are none. One mutex guards the streams, the tap and the writing
 * itself, so outputs change only between two lines.
 */
#include "base/log.h"

#include <ctime>
#include <mutex>

namespace tovra::base {
namespace {

struct LogState {
  std::mutex mu;
  std::vector<std::FILE*> outputs;
  std::function<void(std::string_view)> tap;
};

// Never destroyed: a signal that stops the program while it exits still
// flushes the log.
LogState& State() {
  static LogState* s = new LogState();
  return *s;
}

}  // namespace

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // The text takes 20 characters and the final zero, which fits the 32 bytes.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Log(std::string_view message) {
  std::string line = LogTimestamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.tap) s.tap(line);
  if (s.outputs.empty()) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  for (std::FILE* f : s.outputs) std::fwrite(line.data(), 1, line.size(), f);
}

void SetLogOutputs(std::vector<std::FILE*> outputs) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  // Flushed before they are dropped from the list, since FlushLog no longer reaches them
  // afterwards.
  for (std::FILE* f : s.outputs) std::fflush(f);
  s.outputs = std::move(outputs);
}

void SetLogTap(std::function<void(std::string_view line)> tap) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.tap = std::move(tap);
}

void FlushLog() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.outputs.empty()) std::fflush(stderr);
  for (std::FILE* f : s.outputs) std::fflush(f);
}

}  // namespace tovra::base
