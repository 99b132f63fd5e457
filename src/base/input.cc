/*
 * Opens and reads input files, turning away whatever is not a regular file. OpenInput opens first
 * and then asks fstat about the descriptor, so the check holds for the very file that is read,
 * even if the path is replaced meanwhile. ReadInput builds on it and closes the descriptor before
 * it returns.
 */
#include "base/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovra::base {
namespace {

const char* Kind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "FIFO";
    case S_IFDIR:
      return "directory";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    case S_IFSOCK:
      return "socket";
    default:
      return "special file";
  }
}

}  // namespace

Error NotRegularFileError(const std::string& path, unsigned mode) {
  return InvalidArgumentError(path + " is a " + Kind(mode) + ", not a regular file");
}

Result<int> OpenInput(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once; O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return Error("open " + path + ": " + std::strerror(err),
                 err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIO);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return IOError("stat " + path + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotRegularFileError(path, st.st_mode);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadInput(const std::string& path, size_t maxBytes, Error tooLarge) {
  TOVRA_ASSIGN_OR_RETURN(const int fd, OpenInput(path));
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return IOError("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each read, so at most 64 KiB beyond maxBytes is held; a file of exactly
    // maxBytes passes.
    if (text.size() > maxBytes) {
      ::close(fd);
      return tooLarge;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace tovra::base
