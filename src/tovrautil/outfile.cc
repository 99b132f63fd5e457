#include "tovrautil/outfile.h"

#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/tempname.h"
#include "base/text.h"

namespace tovra::tovrautil {
namespace {

// The directory part of a path ("." for a bare name, "/" for a file at the
// root) and its last element.
std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string BaseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
// The path without the extension of its last element.
std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  return (dot != std::string::npos && dot >= base) ? path.substr(0, dot) : path;
}

// A fresh temporary name beside target.
std::string TempNameFor(const std::string& target) { return base::TempNameBeside(target); }

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

Error ReplaceAll(const Error& err, const std::string& from, const std::string& to) {
  if (from.empty()) return err;
  std::string m = err.message();
  for (size_t at = m.find(from); at != std::string::npos; at = m.find(from, at + to.size())) {
    m.replace(at, from.size(), to);
  }
  return Error(m, err.code());
}

const char* const kCompanions[] = {".dbf", ".shx", ".prj", ".cpg", ".shp"};

// Removes a temporary directory of a shapefile and the files in it. When
// the program is stopped, its writer may still be adding files meanwhile:
// the directory is emptied until it can be removed, after which no file can
// be made in it.
void RemoveTempDir(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
      }
      ::closedir(d);
    }
    if (::rmdir(dir.c_str()) == 0 || errno != ENOTEMPTY) return;
  }
}

}  // namespace

Error WriteError(const std::string& path, int err) {
  return base::IOError("writing " + path + ": " + std::strerror(err));
}

std::string LogPath(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return base::Quote(path);
  }
  return path;
}

void RemoveLeftovers(const std::string& target) {
  const std::string dir = DirOf(target), base = BaseOf(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::string, long>> gone;
  const std::string_view prefix = kTempPrefix;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    // "<prefix><pid>.<8 characters>.<target's name>"
    const std::string_view rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 9) continue;
    long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dot)) {
      digits = digits && c >= '0' && c <= '9';
      pid = pid * 10 + (c - '0');
    }
    if (!digits || rest.size() < dot + 11 || rest[dot + 9] != '.' ||
        rest.substr(dot + 10) != base) {
      continue;
    }
    if (pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still runs
    gone.emplace_back(std::string(name), pid);
  }
  ::closedir(d);
  for (const auto& [name, pid] : gone) {
    const size_t slash = target.find_last_of('/');
    const std::string path =
        (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      RemoveTempDir(path);
    } else {
      ::unlink(path.c_str());
    }
    if (!Exists(path)) {
      base::Log("removed " + base::Quote(path) + ", left behind by a run (pid " +
                std::to_string(pid) + ") that no longer runs");
    }
  }
}

// The stream buffer of a TempFile: writes straight to the descriptor and
// keeps the first error.
bool TempFile::Buf::put(const char* s, size_t n) {
  while (n > 0) {
    if (error_ != 0) return false;
    if (*fd_ < 0) {
      error_ = EBADF;
      return false;
    }
    const ssize_t w = ::write(*fd_, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error_ = w < 0 ? errno : ENOSPC;
      return false;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int TempFile::Buf::sync() {
  const bool ok = put(buf_.data(), used_);
  used_ = 0;
  return ok ? 0 : -1;
}

TempFile::Buf::int_type TempFile::Buf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : c;
  if (used_ == buf_.size() && sync() != 0) return traits_type::eof();
  buf_[used_++] = traits_type::to_char_type(c);
  return c;
}

std::streamsize TempFile::Buf::xsputn(const char* s, std::streamsize n) {
  const size_t len = static_cast<size_t>(n);
  if (used_ + len <= buf_.size()) {
    std::memcpy(buf_.data() + used_, s, len);
    used_ += len;
    return n;
  }
  if (sync() != 0) return 0;
  if (len >= buf_.size()) return put(s, len) ? n : 0;
  std::memcpy(buf_.data(), s, len);
  used_ = len;
  return n;
}

TempFile::TempFile(std::string target) : target_(std::move(target)) {}

TempFile::~TempFile() {
  removeOnStop_.reset();
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Status TempFile::Create() {
  RemoveLeftovers(target_);
  // A stop meanwhile waits until the file is known to the clean-up.
  CommitScope noStopWhileCreating;
  for (int attempt = 0;; ++attempt) {
    std::string name = TempNameFor(target_);
    // The mode the umask leaves of rw-rw-rw-, as for any file created.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = std::move(name);
      removeOnStop_.emplace([temp = temp_] { ::unlink(temp.c_str()); });
      return base::Ok();
    }
    if (errno != EEXIST || attempt >= 16) {
      return base::IOError("open " + target_ + ": " + std::strerror(errno));
    }
  }
}

int TempFile::TakeFd() { return std::exchange(fd_, -1); }

std::ostream& TempFile::Stream() { return stream_; }

Status TempFile::Close() {
  stream_.flush();
  int err = buf_.error();
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && err == 0 && errno != EINTR) err = errno;
    fd_ = -1;
  }
  if (err != 0) return WriteError(target_, err);
  return base::Ok();
}

Status TempFile::Publish() {
  if (temp_.empty()) return base::InternalError("rename to " + target_ + ": nothing was created");
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    return base::IOError("rename " + temp_ + " to " + target_ + ": " + std::strerror(errno));
  }
  committed_ = true;
  removeOnStop_.reset();
  return base::Ok();
}

Status TempFile::Commit() {
  TOVRA_RETURN_IF_ERROR(Close());
  return Publish();
}

Error TempFile::Named(const Error& err) const { return ReplaceAll(err, temp_, target_); }

TempShapefile::TempShapefile(std::string target) : target_(std::move(target)) {}

TempShapefile::~TempShapefile() {
  removeOnStop_.reset();
  if (!done_) Discard();
}

void TempShapefile::Discard() {
  if (!dir_.empty()) RemoveTempDir(dir_);
}

Status TempShapefile::Create() {
  RemoveLeftovers(target_);
  // A stop meanwhile waits until the directory is known to the clean-up.
  CommitScope noStopWhileCreating;
  for (int attempt = 0;; ++attempt) {
    std::string dir = TempNameFor(target_);
    if (::mkdir(dir.c_str(), 0700) == 0) {
      dir_ = std::move(dir);
      path_ = dir_ + "/" + BaseOf(target_);
      removeOnStop_.emplace([dir = dir_] { RemoveTempDir(dir); });
      return base::Ok();
    }
    if (errno != EEXIST || attempt >= 16) {
      return base::IOError("open " + target_ + ": " + std::strerror(errno));
    }
  }
}

Status TempShapefile::Commit() {
  // The parts are moved one by one: a stop waits until all are in place
  // (and then lets the program end as a success), or the moving failed.
  CommitScope moving;
  const std::string from = Stem(path_), to = Stem(target_);
  if (dir_.empty() || !Exists(from + ".shp")) {
    return Error("rename to " + target_ + ": no file was written");
  }
  // The old result stops looking complete before its parts are replaced.
  ::unlink((to + ".shp").c_str());
  for (const char* ext : kCompanions) {
    const std::string src = from + ext, dst = to + ext;
    if (Exists(src)) {
      if (std::rename(src.c_str(), dst.c_str()) != 0) {
        return Error("rename to " + dst + ": " + std::strerror(errno));
      }
    } else if (Exists(dst)) {
      ::unlink(dst.c_str());
    }
  }
  done_ = true;
  Discard();
  removeOnStop_.reset();
  moving.Committed();
  return base::Ok();
}

Error TempShapefile::Named(const Error& err) const {
  return ReplaceAll(err, Stem(path_), Stem(target_));
}

Result<std::unique_ptr<OutputLock>> OutputLock::Acquire(const std::string& target,
                                                        const std::string& option) {
  const std::string path = target + ".lock";
  // A stop meanwhile waits until the lock file is known to the clean-up
  // (the scope ends after the lock is made), so it never stays behind.
  CommitScope noStopWhileLocking;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      return base::IOError("locking " + option + " " + target + ": open " + path + ": " +
                           std::strerror(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      char buf[32] = {};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      ::close(fd);
      if (err != EWOULDBLOCK) {
        return base::IOError("locking " + option + " " + target + ": " + std::strerror(err));
      }
      std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      return Error("another run (pid " + (pid.empty() ? std::string("unknown") : pid) +
                       ") is writing " + option + " " + target,
                   ErrorCode::kInvalidArgument);
    }
    // The file may have been removed by the run that held it just before:
    // then this lock guards nothing and is taken again on the new file.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
      return std::unique_ptr<OutputLock>(new OutputLock(path, fd));
    }
    ::close(fd);
  }
  return base::IOError("locking " + option + " " + target + ": the lock file " + path +
                       " keeps changing");
}

OutputLock::OutputLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  removeOnStop_.emplace([p = path_] { ::unlink(p.c_str()); });
}

OutputLock::~OutputLock() {
  removeOnStop_.reset();
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace tovra::tovrautil
