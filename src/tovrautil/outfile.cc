#include "tovrautil/outfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tovra::tovrautil {
namespace {

std::string Stem(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  return (dot != std::string::npos && dot >= base) ? path.substr(0, dot) : path;
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

const char* const kCompanions[] = {".dbf", ".shx", ".prj", ".cpg", ".shp"};

}  // namespace

std::string ShapefileTempPath(const std::string& target) {
  return Stem(target) + ".tmp" + std::to_string(::getpid()) + ".shp";
}

Status CommitShapefile(const std::string& temp, const std::string& target) {
  std::string from = Stem(temp), to = Stem(target);
  if (!Exists(from + ".shp")) return Error("rename to " + target + ": no file was written");
  // The old result stops looking complete before its parts are replaced.
  ::unlink((to + ".shp").c_str());
  for (const char* ext : kCompanions) {
    std::string src = from + ext, dst = to + ext;
    if (Exists(src)) {
      if (std::rename(src.c_str(), dst.c_str()) != 0) {
        return Error("rename to " + dst + ": " + std::strerror(errno));
      }
    } else if (Exists(dst)) {
      ::unlink(dst.c_str());
    }
  }
  return base::Ok();
}

void DiscardShapefile(const std::string& temp) {
  std::string stem = Stem(temp);
  for (const char* ext : kCompanions) ::unlink((stem + ext).c_str());
}

TempFile::TempFile(std::string target)
    : target_(std::move(target)),
      temp_(target_ + ".tmp" + std::to_string(::getpid())),
      removeOnStop_([temp = temp_] { ::unlink(temp.c_str()); }) {}

TempFile::~TempFile() {
  if (!committed_) ::unlink(temp_.c_str());
}

bool TempFile::Commit() {
  committed_ = std::rename(temp_.c_str(), target_.c_str()) == 0;
  return committed_;
}

}  // namespace tovra::tovrautil
