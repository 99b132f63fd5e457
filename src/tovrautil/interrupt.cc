#include "tovrautil/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"

namespace tovra::tovrautil {
namespace {

std::atomic<int> stopSignal{0};
std::atomic<int> scopes{0};

// Commit scopes alive, and a stop that waits for their end.
std::mutex commitMu;
int commitScopes = 0;
int deferredSignal = 0;
// An output was put in place since the last scope began: a stop now ends
// the program as the success it is.
std::atomic<bool> committedOutput{false};

struct Registry {
  std::mutex mu;
  int next = 0;
  std::map<int, std::function<void()>> actions;
};
Registry& Actions() {
  static Registry* r = new Registry();  // used until the process ends
  return *r;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

[[noreturn]] void StopNow(int sig) {
  Registry& r = Actions();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto it = r.actions.rbegin(); it != r.actions.rend(); ++it) it->second();
  }
  base::FlushLog();
  std::fflush(stdout);
  if (committedOutput.load()) {
    std::fflush(stderr);
    ::_exit(0);
  }
  const std::string line =
      std::string(program_invocation_short_name) + ": interrupted by " + SignalName(sig) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::fflush(stderr);
  ::_exit(128 + sig);
}

void Received(int sig) {
  int expected = 0;
  const bool first = stopSignal.compare_exchange_strong(expected, sig);
  if (first && scopes.load() > 0) {
    base::Log(std::string("interrupted by ") + SignalName(sig) +
              ": stopping at the next step (interrupt again to stop at once)");
    return;
  }
  // The stop holds commitMu until the process ends, so no other thread
  // begins to create an output once the clean-up has run.
  std::unique_lock<std::mutex> lock(commitMu);
  if (commitScopes > 0) {
    if (deferredSignal == 0) deferredSignal = first ? sig : expected;
    return;
  }
  StopNow(first ? sig : expected);
}

}  // namespace

void InstallInterruptHandling() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A closed terminal ends the program as SIGTERM does, unless it was
    // started to outlive its terminal (nohup: SIGHUP ignored).
    struct sigaction hup {};
    if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) {
      sigaddset(&set, SIGHUP);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) Received(sig);
      }
    }).detach();
  });
}

int StopSignal() { return stopSignal.load(); }
int StopExitStatus() { return 128 + StopSignal(); }

Error StopError() { return base::CancelledError("tovra: run interrupted"); }

Status CheckStop() {
  if (stopSignal.load() != 0) return StopError();
  return base::Ok();
}

StopScope::StopScope() {
  // A stop asked of an earlier run that ended (the web form runs one
  // command after another in one process) is not this run's: the first
  // run to begin starts clear. (A signal while no run is alive stops the
  // program at once, so nothing else can be pending here.)
  if (scopes.load() == 0) stopSignal.store(0);
  committedOutput.store(false);
  scopes.fetch_add(1);
}
StopScope::~StopScope() { scopes.fetch_sub(1); }

void CommandEnded() { committedOutput.store(false); }

CommitScope::CommitScope() {
  std::lock_guard<std::mutex> lock(commitMu);
  ++commitScopes;
  committedOutput.store(false);
}

CommitScope::~CommitScope() {
  if (committed_) committedOutput.store(true);
  // As in Received: a stop holds commitMu until the process ends.
  std::unique_lock<std::mutex> lock(commitMu);
  int sig = 0;
  if (--commitScopes == 0) sig = std::exchange(deferredSignal, 0);
  if (sig != 0 && !committed_) StopNow(sig);
}

CleanupAction::CleanupAction(std::function<void()> action) {
  Registry& r = Actions();
  std::lock_guard<std::mutex> lock(r.mu);
  id_ = r.next++;
  r.actions.emplace(id_, std::move(action));
}

CleanupAction::~CleanupAction() {
  Registry& r = Actions();
  std::lock_guard<std::mutex> lock(r.mu);
  r.actions.erase(id_);
}

void ResetStopForTesting() { stopSignal.store(0); }

}  // namespace tovra::tovrautil
