#pragma once
// Random bytes from the operating system, for tokens and names no one can
// guess: the one place that asks the system for them (getrandom on Linux,
// getentropy on other POSIX systems such as macOS).

#include <cstddef>

#include "base/error.h"

namespace tovra::base {

// Fills buf with n random bytes; the error names the system's cause.
Status RandomBytes(unsigned char* buf, size_t n);

}  // namespace tovra::base
