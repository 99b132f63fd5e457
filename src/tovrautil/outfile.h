#pragma once
// Output files that never look complete unless they are: written under a
// temporary name beside the target and renamed over it at the end.

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace tovra::tovrautil {

// A text file (the run's log) written under a temporary name beside its
// target.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();  // discards the temporary file if neither Commit ran

  // Creates the temporary file beside target; the error names the target.
  Status Create(const std::string& target);
  std::FILE* file() const { return f_; }
  const std::string& temp_path() const { return temp_; }
  // Closes the file (reporting write failures) and renames it to the target.
  Status Commit();

 private:
  std::string target_, temp_;
  std::FILE* f_ = nullptr;
};

// For a shapefile target "dir/name.shp": the path to write instead, beside
// it ("dir/name.tmp<pid>.shp"), whose companion files share its stem.
std::string ShapefileTempPath(const std::string& target);

// Renames the companion files (.dbf .shx .prj .cpg, then .shp) of the
// temporary shapefile over the target's; target companions that the new
// file lacks are removed, so no file of an older result stays beside it.
Status CommitShapefile(const std::string& temp, const std::string& target);

// Removes whatever files of the temporary shapefile exist.
void DiscardShapefile(const std::string& temp);

}  // namespace tovra::tovrautil
