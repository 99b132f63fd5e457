#pragma once
// Output files that never look complete unless they are: written under a
// temporary name beside the target and renamed over it at the end.

#include <string>

#include "base/error.h"
#include "tovrautil/interrupt.h"

namespace tovra::tovrautil {

// For a shapefile target "dir/name.shp": the path to write instead, beside
// it ("dir/name.tmp<pid>.shp"), whose companion files share its stem.
std::string ShapefileTempPath(const std::string& target);

// Renames the companion files (.dbf .shx .prj .cpg, then .shp) of the
// temporary shapefile over the target's; target companions that the new
// file lacks are removed, so no file of an older result stays beside it.
Status CommitShapefile(const std::string& temp, const std::string& target);

// Removes whatever files of the temporary shapefile exist.
void DiscardShapefile(const std::string& temp);

// One file written under a temporary name beside its target
// ("<target>.tmp<pid>"). The temporary file is removed when this goes out of
// scope or the program is stopped, unless Commit renamed it over the target.
class TempFile {
 public:
  explicit TempFile(std::string target);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // The path to write.
  const std::string& path() const { return temp_; }
  // Renames the temporary file over the target; false, with errno set, when
  // that fails (the temporary file is then removed at the end of scope).
  [[nodiscard]] bool Commit();

 private:
  std::string target_, temp_;
  bool committed_ = false;
  CleanupAction removeOnStop_;
};

}  // namespace tovra::tovrautil
