#pragma once
// Environment references in option texts. Done here, by hand: no shell and
// no word expansion is ever involved, so a value can never run a command.
//
// $NAME and ${NAME} are replaced by the variable's value, or by nothing when
// it is not set. NAME is the longest run of letters, digits and "_" after
// the "$"; inside braces it is everything up to the closing brace; "$"
// followed by one of * # $ @ ! ? - or a digit names that one-character
// variable, as a shell does. A "$" followed by anything else is dropped
// ("${" without its closing brace and "${}" are dropped whole); a "$" at the
// very end of the text is kept.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra::tovrautil {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Expands with the given lookup.
std::string Expand(std::string_view s, const EnvLookup& lookup);

// Expands with the process environment. A reference to a variable that is
// not set is noted, with the option whose value held it (when given), for
// TakeExpansionWarnings.
std::string ExpandEnv(std::string_view s, std::string_view option = {});

// ExpandEnv for a path option: an error naming the variable when a
// variable that is not set made the path absolute ("${OUT}/o.shp" with OUT
// unset would name /o.shp, in the root directory).
Result<std::string> ExpandPath(std::string_view s, std::string_view option);

// The notes of unset variables met since the last call, one warning line
// per variable naming the options it was met in, in the order first met;
// the notes are cleared.
std::vector<std::string> TakeExpansionWarnings();

}  // namespace tovra::tovrautil
