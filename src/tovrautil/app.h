#pragma once
// The program's command tree, configuration store and start-up: the root
// command "tovra" with version, run (steady), grid, preproc, sr (predict)
// and worker; every option of the table as flags of its commands, bound to
// its key in the store; and setConfig, the root's pre-run that rereads the
// configuration file before every action.

#include <string>
#include <string_view>

#include "base/error.h"
#include "tovrautil/command.h"
#include "tovrautil/options.h"
#include "tovrautil/store.h"

namespace tovra::tovrautil {

// The version, defined once by the build (project() in CMakeLists.txt).
inline constexpr const char* kVersion = TOVRA_VERSION;

// The one store of the process (made with the tree on first use).
Store& Cfg();
// The root command; the first call builds the table, store and tree.
Command& Root();
// The command of an id.
Command& CommandOf(CommandID id);

// Reads the configuration file named by option config into the store;
// nothing when it is empty.
Status setConfig();

// Counts the arguments (program name included) whose first character is not
// "-"; an empty argument counts.
int CountNonFlagArgs(int argc, const char* const* argv);

// A map default as a flag's text: a JSON object with sorted keys, the
// characters <, > and & escaped, and a line feed at the end.
std::string MapFlagText(const Value& map);

// JSON text with the characters <, > and & written as \u escapes, so that it
// can stand inside an HTML page or script unchanged in meaning.
std::string HTMLSafeJSON(std::string_view json);

}  // namespace tovra::tovrautil
