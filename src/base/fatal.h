#pragma once
// "Ends the run with a message": broken internal invariants and misuse of a
// library by the program's own code go through Fatal. By default the message
// is logged and the process exits with status 1; tests install a handler
// that throws FatalError instead, so they can check the message.

#include <functional>
#include <stdexcept>
#include <string>

namespace tovra::base {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using FatalHandler = std::function<void(const std::string&)>;

// Ends the run: calls the installed handler (which must not return; if it
// does, the process aborts).
[[noreturn]] void Fatal(const std::string& message);

// Installs a handler and returns the previous one.
FatalHandler SetFatalHandler(FatalHandler handler);

// Within its scope Fatal throws FatalError(message).
class ScopedFatalThrows {
 public:
  ScopedFatalThrows();
  ~ScopedFatalThrows();
  ScopedFatalThrows(const ScopedFatalThrows&) = delete;
  ScopedFatalThrows& operator=(const ScopedFatalThrows&) = delete;

 private:
  FatalHandler previous_;
};

// Runs f with Fatal throwing, and returns the message that ended the run
// ("" when f returned normally). For tests of misuse checks.
std::string FatalMessage(const std::function<void()>& f);

}  // namespace tovra::base
