#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/input.h"
#include "geom/encoding/shp/internal.h"

namespace tovra::shp::internal {
namespace {

thread_local Io* tCurrent = nullptr;

// What shapelib's SAFile points to: a file with a buffer of its own.
// shapelib seeks before nearly every read and write, and the C library's
// streams empty their buffers and ask the system at every seek, even to
// where they already are; so the buffer here holds one window of the file,
// seeks only move the position, and the window is read or written when a
// transfer falls outside it (and at flush and close).
struct File {
  int fd = -1;
  Io* io = nullptr;
  std::string name;
  int64_t pos = 0;     // where the next transfer starts
  int64_t size = 0;    // the file's size, the window's unwritten end included
  int64_t winOff = 0;  // file offset of win[0]
  std::string win;     // bytes winOff .. winOff + win.size() of the file
  bool dirty = false;  // the window holds bytes not yet written
};

// The largest window; larger transfers go straight to the file.
constexpr size_t kWindow = size_t{64} * 1024;

File* F(SAFile f) { return reinterpret_cast<File*>(f); }

void noteIo(File* f, const char* what, int err) {
  if (f->io != nullptr && f->io->ioError.empty()) {
    f->io->ioError = std::string(what) + " " + f->name + ": " + std::strerror(err);
  }
}

// Writes n bytes at off; false (and the failure noted) when it cannot.
bool writeAt(File* f, const char* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(f->fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      noteIo(f, "write", w < 0 ? errno : EIO);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return true;
}

// Reads up to n bytes at off; the count read, -1 after a failure (noted).
int64_t readAt(File* f, char* p, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(f->fd, p + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      noteIo(f, "read", errno);
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

bool flushWindow(File* f) {
  if (!f->dirty) return true;
  f->dirty = false;
  return writeAt(f, f->win.data(), f->win.size(), f->winOff);
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

SAFile hookOpen(const char* name, const char* access) {
  const std::string a(access);
  int flags;
  if (a.find('w') != std::string::npos) {
    flags = (a.find('+') != std::string::npos ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
  } else if (a.find('a') != std::string::npos) {
    flags = (a.find('+') != std::string::npos ? O_RDWR : O_WRONLY) | O_CREAT;
  } else {
    flags = a.find('+') != std::string::npos ? O_RDWR : O_RDONLY;
  }
  std::string path = name;
  // Opened without blocking (a FIFO would wait for a writer for ever).
  constexpr int kAlways = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(name, flags | kAlways, 0666);
  // A file to read may carry its name in other letter case (poly.SHX).
  if (fd < 0 && errno == ENOENT && flags == O_RDONLY) {
    std::string other = FindIgnoringCase(path);
    if (!other.empty() && other != path) {
      fd = ::open(other.c_str(), flags | kAlways, 0666);
      if (fd >= 0) {
        path = other;
      } else {
        errno = ENOENT;  // report the name that was asked for
      }
    }
  }
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    fd = -1;
    errno = err;
  }
  if (fd < 0) {
    if (tCurrent != nullptr && tCurrent->openError.empty())
      tCurrent->openError = std::string("open ") + name + ": " + std::strerror(errno);
    return nullptr;
  }
  // An input must be a regular file (a FIFO or device would block or never
  // end); an output may be anything the caller chose.
  if (flags == O_RDONLY && !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (tCurrent != nullptr && tCurrent->openError.empty())
      tCurrent->openError = base::NotRegularFileError(path, st.st_mode).message();
    return nullptr;
  }
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  File* f = new File;
  f->fd = fd;
  f->io = tCurrent;
  f->name = path;
  f->size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  if (a.find('a') != std::string::npos) f->pos = f->size;
  return reinterpret_cast<SAFile>(f);
}

SAOffset hookRead(void* p, SAOffset size, SAOffset n, SAFile file) {
  File* f = F(file);
  if (size == 0 || n == 0) return 0;
  const size_t bytes = static_cast<size_t>(size * n);
  char* out = static_cast<char*>(p);
  const int64_t end = f->winOff + static_cast<int64_t>(f->win.size());
  size_t got = 0;
  if (f->pos >= f->winOff && f->pos + static_cast<int64_t>(bytes) <= end) {
    std::memcpy(out, f->win.data() + (f->pos - f->winOff), bytes);
    got = bytes;
  } else {
    if (!flushWindow(f)) return 0;
    if (bytes >= kWindow) {
      int64_t r = readAt(f, out, bytes, f->pos);
      got = r < 0 ? 0 : static_cast<size_t>(r);
    } else {
      // A new window from here on.
      f->win.resize(kWindow);
      int64_t r = readAt(f, f->win.data(), kWindow, f->pos);
      f->win.resize(r < 0 ? 0 : static_cast<size_t>(r));
      f->winOff = f->pos;
      got = std::min(bytes, f->win.size());
      std::memcpy(out, f->win.data(), got);
    }
  }
  f->pos += static_cast<int64_t>(got);
  return static_cast<SAOffset>(got / size);
}

SAOffset hookWrite(void* p, SAOffset size, SAOffset n, SAFile file) {
  File* f = F(file);
  if (size == 0 || n == 0) return 0;
  const size_t bytes = static_cast<size_t>(size * n);
  const char* in = static_cast<const char*>(p);
  const int64_t end = f->winOff + static_cast<int64_t>(f->win.size());
  if (f->pos >= f->winOff && f->pos <= end &&
      static_cast<size_t>(f->pos - f->winOff) + bytes <= kWindow) {
    // Inside the window or right after it.
    const size_t at = static_cast<size_t>(f->pos - f->winOff);
    if (at + bytes > f->win.size()) f->win.resize(at + bytes);
    std::memcpy(f->win.data() + at, in, bytes);
    f->dirty = true;
  } else {
    if (!flushWindow(f)) return 0;
    if (bytes >= kWindow) {
      if (!writeAt(f, in, bytes, f->pos)) return 0;
      f->win.clear();
      f->winOff = f->pos + static_cast<int64_t>(bytes);
    } else {
      f->win.assign(in, bytes);
      f->winOff = f->pos;
      f->dirty = true;
    }
  }
  f->pos += static_cast<int64_t>(bytes);
  f->size = std::max(f->size, f->pos);
  return n;
}

SAOffset hookSeek(SAFile file, SAOffset offset, int whence) {
  File* f = F(file);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->size;
  int64_t to = base + static_cast<int64_t>(offset);
  if (to < 0 || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)) {
    errno = EINVAL;
    return static_cast<SAOffset>(-1);
  }
  f->pos = to;
  return 0;
}

SAOffset hookTell(SAFile file) { return static_cast<SAOffset>(F(file)->pos); }

int hookFlush(SAFile file) { return flushWindow(F(file)) ? 0 : EOF; }

int hookClose(SAFile file) {
  File* f = F(file);
  bool ok = flushWindow(f);
  if (::close(f->fd) != 0) {
    noteIo(f, "close", errno);
    ok = false;
  }
  delete f;
  return ok ? 0 : EOF;
}

int hookRemove(const char* name) { return std::remove(name); }

void hookError(const char* message) {
  if (tCurrent != nullptr) tCurrent->lastMessage = message;
}

double hookAtof(const char* s) { return std::strtod(s, nullptr); }

SAHooks makeHooks() {
  SAHooks h{};
  h.FOpen = hookOpen;
  h.FRead = hookRead;
  h.FWrite = hookWrite;
  h.FSeek = hookSeek;
  h.FTell = hookTell;
  h.FFlush = hookFlush;
  h.FClose = hookClose;
  h.Remove = hookRemove;
  h.Error = hookError;
  h.Atof = hookAtof;
  return h;
}

}  // namespace

std::string FindIgnoringCase(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(name);
  if (fs::exists(p, ec)) return name;
  const std::string want = p.filename().string();
  if (want.empty()) return "";
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::string best;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string got = it->path().filename().string();
    if (sameIgnoringCase(got, want) && (best.empty() || got < best)) best = got;
  }
  if (best.empty()) return "";
  return p.has_parent_path() ? (p.parent_path() / best).string() : best;
}

SAHooks* Hooks() {
  static SAHooks hooks = makeHooks();
  return &hooks;
}

Scope::Scope(Io* io) : previous_(tCurrent) { tCurrent = io; }
Scope::~Scope() { tCurrent = previous_; }

void Io::CloseAll() {
  Scope scope(this);
  if (shp != nullptr) SHPClose(shp);
  if (dbf != nullptr) DBFClose(dbf);
  shp = nullptr;
  dbf = nullptr;
}

Io::~Io() { CloseAll(); }

}  // namespace tovra::shp::internal
