#pragma once
// Files in tests: a scratch directory that goes away with everything in it,
// a fixture that gives each test one, and reading a whole file. Test-only.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tovra::testing {

// The whole content of the file at path; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory under /tmp, removed with its content when the object
// goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/tovra_test_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "no scratch directory: " << tmpl;
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A test with a scratch directory of its own: dir() and Path(name).
class ScratchDirTest : public ::testing::Test {
 protected:
  const std::string& dir() const { return scratch_.path(); }
  std::string Path(const std::string& name) const { return scratch_ / name; }

 private:
  ScratchDir scratch_;
};

}  // namespace tovra::testing
