#pragma once
// Names for files written under a temporary name beside their target: no
// one can guess them in advance, and they say which process made them
// ("tovra-tmp.<pid>.<8 random characters>.<target's name>"), so that the
// leftovers of a killed run can be told apart and removed.

#include <string>

namespace tovra::base {

inline constexpr char kTempPrefix[] = "tovra-tmp.";

// A new temporary name in target's directory.
std::string TempNameBeside(const std::string& target);

}  // namespace tovra::base
