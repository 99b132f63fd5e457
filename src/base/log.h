#pragma once
// The process-wide logger. Each line starts with the local date and time as
// "2006/01/02 15:04:05 " and ends with a newline (added when missing). It
// writes to standard error until redirected; writes from several threads
// never interleave within a line.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::base {

// Writes one log line.
void Log(std::string_view message);

// Sends the log to the given streams from now on (not owned; they must stay
// open until redirected again). An empty list restores standard error.
void SetLogOutputs(std::vector<std::FILE*> outputs);

// Also hands every line, as written, to tap while it is set (the web form
// sends a command's log to the page that runs it); an empty function
// removes it. The tap is called under the logger's lock: it must not log.
void SetLogTap(std::function<void(std::string_view line)> tap);

// Flushes every current output.
void FlushLog();

// The line prefix for the current local time, as Log writes it.
std::string LogTimestamp();

}  // namespace tovra::base
