#pragma once
// Opening input files so that no input can block the program: a FIFO, a
// terminal, a device or a directory named as an input is refused with a
// message that names the file and what it is, instead of waiting for a
// writer that never comes or reading without end.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tovra::base {

// Opens path for reading (not blocking while it is opened, close-on-exec)
// and refuses anything but a regular file. The descriptor is returned in
// blocking mode; the caller closes it. Errors: "open <path>: <reason>" (code
// kNotFound when it does not exist), "<path> is a FIFO, not a regular file".
Result<int> OpenInput(const std::string& path);

// Reads the whole of a regular file opened as OpenInput opens it. A file of
// more than maxBytes is refused with the error tooLarge (the caller's words,
// naming the file); a read failure is "read <path>: <reason>".
Result<std::string> ReadInput(const std::string& path, size_t maxBytes, Error tooLarge);

// The error of a file that is not a regular file, for a mode of fstat:
// "<path> is a <kind>, not a regular file".
Error NotRegularFileError(const std::string& path, unsigned mode);

}  // namespace tovra::base
