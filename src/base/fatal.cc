/*
 * Ends the run through a replaceable handler kept in one process-wide slot or, when the slot is
 * empty, by logging and exiting with status 1. Reading and swapping the slot take the same mutex,
 * so a handler may be replaced while another thread is in Fatal.
 */
#include "base/fatal.h"

#include <cstdlib>
#include <mutex>

#include "base/log.h"

namespace tovra::base {
namespace {

std::mutex& HandlerMutex() {
  static std::mutex m;
  return m;
}

FatalHandler& Handler() {
  static FatalHandler h;
  return h;
}

}  // namespace

void Fatal(const std::string& message) {
  FatalHandler h;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    // Copied out so that the handler runs without the lock; one that calls SetFatalHandler itself
    // would otherwise deadlock.
    h = Handler();
  }
  if (h) {
    h(message);
    std::abort();  // a handler must not return
  }
  Log(message);
  FlushLog();
  std::exit(1);
}

FatalHandler SetFatalHandler(FatalHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  FatalHandler prev = std::move(Handler());
  Handler() = std::move(handler);
  return prev;
}

ScopedFatalThrows::ScopedFatalThrows()
    : previous_(SetFatalHandler([](const std::string& m) { throw FatalError(m); })) {}

ScopedFatalThrows::~ScopedFatalThrows() { SetFatalHandler(std::move(previous_)); }

std::string FatalMessage(const std::function<void()>& f) {
  ScopedFatalThrows guard;
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

}  // namespace tovra::base
