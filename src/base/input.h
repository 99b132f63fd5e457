#pragma once
// Opening input files so that no input can block the program: a FIFO, a
// terminal, a device or a directory named as an input is refused with a
// message that names the file and what it is, instead of waiting for a
// writer that never comes or reading without end.

#include <string>

#include "base/error.h"

namespace tovra::base {

// Opens path for reading (not blocking while it is opened, close-on-exec)
// and refuses anything but a regular file. The descriptor is returned in
// blocking mode; the caller closes it. Errors: "open <path>: <reason>" (code
// kNotFound when it does not exist), "<path> is a FIFO, not a regular file".
Result<int> OpenInput(const std::string& path);

// The error of a file that is not a regular file, for a mode of fstat:
// "<path> is a <kind>, not a regular file".
Error NotRegularFileError(const std::string& path, unsigned mode);

}  // namespace tovra::base
