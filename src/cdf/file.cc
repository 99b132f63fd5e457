// Streams: files of the operating system and files in memory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/input.h"
#include "base/log.h"
#include "cdf/cdf.h"

namespace tovra::cdf {
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err),
               err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIO);
}

}  // namespace

Result<std::unique_ptr<PosixFile>> PosixFile::openFd(const std::string& path, int flags,
                                                     const char* op) {
  // Opened without blocking (a FIFO would wait for a writer for ever) and
  // refused unless it is a regular file.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError(op, path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::NotRegularFileError(path, st.st_mode);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return std::unique_ptr<PosixFile>(new PosixFile(fd, path));
}

Result<std::unique_ptr<PosixFile>> PosixFile::Open(const std::string& path) {
  return openFd(path, O_RDONLY, "open");
}

Result<std::unique_ptr<PosixFile>> PosixFile::OpenUpdate(const std::string& path) {
  return openFd(path, O_RDWR, "open");
}

Result<std::unique_ptr<PosixFile>> PosixFile::Create(const std::string& path) {
  return openFd(path, O_RDWR | O_CREAT | O_TRUNC, "create");
}

Result<std::unique_ptr<PosixFile>> PosixFile::CreateNew(const std::string& path) {
  return openFd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, "create");
}

std::unique_ptr<PosixFile> PosixFile::Adopt(int fd, std::string path) {
  return std::unique_ptr<PosixFile>(new PosixFile(fd, std::move(path)));
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) {
    Status s = Close();
    if (!s.ok()) base::Log(s.error().message());
  }
}

IoResult PosixFile::ReadAt(std::span<uint8_t> p, int64_t off) {
  if (fd_ < 0) return {0, base::InternalError("read " + path_ + ": file already closed")};
  size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = ::pread(fd_, p.data() + done, p.size() - done,
                              static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int64_t>(done), SysError("read", path_, errno)};
    }
    if (n == 0) return {static_cast<int64_t>(done), base::EndOfData()};
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), Status()};
}

IoResult PosixFile::WriteAt(std::span<const uint8_t> p, int64_t off) {
  if (fd_ < 0) return {0, base::InternalError("write " + path_ + ": file already closed")};
  size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = ::pwrite(fd_, p.data() + done, p.size() - done,
                               static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int64_t>(done), SysError("write", path_, errno)};
    }
    if (n == 0)
      return {static_cast<int64_t>(done), base::IOError("write " + path_ + ": no bytes written")};
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), Status()};
}

Result<int64_t> PosixFile::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return SysError("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Status PosixFile::Sync() {
  if (::fsync(fd_) != 0) return SysError("sync", path_, errno);
  return Status();
}

Status PosixFile::Close() {
  if (fd_ < 0) return base::InternalError("close " + path_ + ": file already closed");
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error, so it is
  // not retried.
  if (::close(fd) != 0) return SysError("close", path_, errno);
  return Status();
}

IoResult MemFile::ReadAt(std::span<uint8_t> p, int64_t off) {
  const int64_t size = static_cast<int64_t>(bytes_.size());
  if (off < 0) return {0, base::InvalidArgumentError("read " + name_ + ": negative offset")};
  const int64_t avail = off >= size ? 0 : size - off;
  const int64_t n = std::min<int64_t>(avail, static_cast<int64_t>(p.size()));
  if (n > 0) std::memcpy(p.data(), bytes_.data() + off, static_cast<size_t>(n));
  if (n < static_cast<int64_t>(p.size())) return {n, base::EndOfData()};
  return {n, Status()};
}

IoResult MemFile::WriteAt(std::span<const uint8_t> p, int64_t off) {
  if (off < 0) return {0, base::InvalidArgumentError("write " + name_ + ": negative offset")};
  const size_t end = static_cast<size_t>(off) + p.size();
  if (end > bytes_.size()) bytes_.resize(end);
  if (!p.empty()) std::memcpy(bytes_.data() + off, p.data(), p.size());
  return {static_cast<int64_t>(p.size()), Status()};
}

}  // namespace tovra::cdf
