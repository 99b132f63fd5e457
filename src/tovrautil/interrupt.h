#pragma once
// Stopping the program on SIGINT, SIGTERM and SIGHUP (a closed terminal;
// left alone when the program was started with it ignored) without leaving
// half-written files behind.
//
// InstallInterruptHandling, called first in main (before any thread is
// started), blocks both signals in every thread and waits for them on a
// thread of its own. What a signal then does:
// - while a StopScope is alive (a run whose steps call CheckStop), the first
//   signal only asks the run to stop: it is logged, and the run ends at its
//   next CheckStop with the error of StopError;
// - a second signal, or a signal while no StopScope is alive, stops the
//   program at once: the registered cleanup actions run (latest first),
//   "<program>: interrupted by SIGINT" (or SIGTERM) is written on standard
//   error and the process exits with status 128 + the signal number;
// - while a CommitScope is alive (an output being put in place), such a
//   stop waits for the scope's end, and does not happen at all when the
//   output was put in place: the program then finishes as a success.
// A program that never installs the handling keeps the default signal
// behaviour, and CheckStop never fails. Processes started from the program
// inherit the blocked signals and must unblock them.

#include <functional>
#include <string>

#include "base/error.h"

namespace tovra::tovrautil {

void InstallInterruptHandling();

// The first signal received (SIGINT, SIGTERM or SIGHUP), or 0.
int StopSignal();
// 128 + StopSignal(): the exit status of a program stopped by a signal.
int StopExitStatus();

// The error of a run stopped by a signal: "tovra: run interrupted".
Error StopError();
// StopError once a stop was asked for, else no error.
Status CheckStop();

// Marks a run that checks for stops: while one is alive, a first signal
// waits for the run's next CheckStop. The first scope of a run clears the
// stop asked of an earlier run in the same process.
class StopScope {
 public:
  StopScope();
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
};

// Marks the putting in place of an output and what must follow it (the
// success line): a stop asked meanwhile happens at the end of the scope if
// Committed was not called, and is dropped if it was. Once an output was
// put in place, a signal that stops the program at once (until the next
// scope of either kind begins) ends it with status 0: the command did what
// it was asked.
// The command whose output was put in place has ended and the program goes
// on (the web form serves its next request): a signal from now on is an
// interruption again (status 128 + the signal), not the end of a success.
void CommandEnded();

class CommitScope {
 public:
  CommitScope();
  ~CommitScope();
  CommitScope(const CommitScope&) = delete;
  CommitScope& operator=(const CommitScope&) = delete;
  void Committed() { committed_ = true; }

 private:
  bool committed_ = false;
};

// An action run when a signal stops the program at once, registered for
// the object's lifetime (removing temporary files, ending a log).
class CleanupAction {
 public:
  explicit CleanupAction(std::function<void()> action);
  ~CleanupAction();
  CleanupAction(const CleanupAction&) = delete;
  CleanupAction& operator=(const CleanupAction&) = delete;

 private:
  int id_;
};

// Clears the stop request (tests).
void ResetStopForTesting();

}  // namespace tovra::tovrautil
