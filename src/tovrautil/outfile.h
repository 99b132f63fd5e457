#pragma once
// Output files that never look complete unless they are, and that no one
// else can redirect: every output is written under an unpredictable name
// beside its target, created anew (never an existing file, never through a
// symbolic link), and renamed over the target at the end. A link at the
// target itself is replaced by the rename, never followed.
//
// Temporary names begin with kTempPrefix and carry the writing process's id
// ("tovra-tmp.<pid>.<random>.<target's name>"), so that the next run into
// the same target can remove what a killed run left behind.

#include <fcntl.h>

#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tempname.h"
#include "tovrautil/interrupt.h"

namespace tovra::tovrautil {

using base::kTempPrefix;

// The error of writing an output: "writing <path>: <reason>".
Error WriteError(const std::string& path, int err);

// A path as a log line shows it: as it is, or quoted with escapes when it
// holds a character that would break the line (a line feed, say).
std::string LogPath(const std::string& path);

// Removes the temporary files and directories beside target that runs into
// target left behind when they were killed (their process no longer runs),
// logging each one removed.
void RemoveLeftovers(const std::string& target);

// One file written under a temporary name beside its target. Nothing exists
// until Create; the temporary file is removed when this goes out of scope or
// the program is stopped, unless it was renamed over the target.
class TempFile {
 public:
  explicit TempFile(std::string target);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Removes leftovers of killed runs into the target, then creates the file
  // (exclusively, not through a link, with the mode the umask allows).
  Status Create();

  const std::string& path() const { return temp_; }
  const std::string& target() const { return target_; }
  // The open file; -1 before Create, after Close or once taken.
  int fd() const { return fd_; }
  // Hands the open file to the caller, who closes it.
  int TakeFd();

  // A buffered stream over the file. Its first write error is kept and
  // reported by Close and Commit.
  std::ostream& Stream();

  // Flushes the stream and closes the file; an error names the target and
  // the reason ("writing /data/g.gob: No space left on device").
  Status Close();
  // Closes the file and renames it over the target.
  Status Commit();
  // Renames the file over the target now, keeping it open: from here on it
  // is the target's file (a log that is written as the run goes on).
  Status Publish();

  // err with the temporary name replaced by the target's.
  Error Named(const Error& err) const;

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(int* fd) : fd_(fd) {}
    int error() const { return error_; }
    int sync() override;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    bool put(const char* s, size_t n);
    int* fd_;
    int error_ = 0;
    std::vector<char> buf_ = std::vector<char>(1 << 16);
    size_t used_ = 0;
  };

  std::string target_, temp_;
  int fd_ = -1;
  bool committed_ = false;
  Buf buf_{&fd_};
  std::ostream stream_{&buf_};
  std::optional<CleanupAction> removeOnStop_;
};

// A shapefile written in a private temporary directory beside its target
// (created for this run alone, so no one else can place or redirect any of
// its files) and moved over the target's files at the end.
class TempShapefile {
 public:
  explicit TempShapefile(std::string target);
  ~TempShapefile();
  TempShapefile(const TempShapefile&) = delete;
  TempShapefile& operator=(const TempShapefile&) = delete;

  // Removes leftovers of killed runs into the target, then makes the
  // directory.
  Status Create();
  // The .shp path to write (inside the directory); its companions share its
  // stem.
  const std::string& path() const { return path_; }
  // Renames the companion files (.dbf .shx .prj .cpg, then .shp) over the
  // target's; target companions that the new file lacks are removed, so no
  // file of an older result stays beside it. The directory is removed.
  Status Commit();
  // err with the temporary stem replaced by the target's.
  Error Named(const Error& err) const;

 private:
  void Discard();
  std::string target_, dir_, path_;
  bool done_ = false;
  std::optional<CleanupAction> removeOnStop_;
};

// An advisory lock on an output target for the whole run: a second run into
// the same target stops at once. The lock file ("<target>.lock") is removed
// when the lock is released.
class OutputLock {
 public:
  // option names the target in the error: "another run (pid N) is writing
  // <option> <target>".
  static Result<std::unique_ptr<OutputLock>> Acquire(const std::string& target,
                                                     const std::string& option);
  ~OutputLock();
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

 private:
  OutputLock(std::string path, int fd);
  std::string path_;
  int fd_;
  // A program stopped at once leaves no lock file either.
  std::optional<CleanupAction> removeOnStop_;
};

}  // namespace tovra::tovrautil
