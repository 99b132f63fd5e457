#pragma once
// Helpers of the shapefile tests: a temporary directory per test, running
// the reference tools (GDAL's ogrinfo/ogr2ogr, shapelib's dbfdump), and
// raw file edits.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tovra::shp::testing {

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command and returns its exit status and standard output
// (standard error goes to the test log).
inline Output Shell(const std::string& cmd) {
  Output out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The reference tools must be installed (scripts/setup.sh); a missing one
// fails the test rather than skipping it.
inline void RequireTool(const std::string& tool) {
  ASSERT_EQ(Shell("command -v " + tool + " >/dev/null 2>&1").status, 0)
      << tool << " is not on PATH; run scripts/setup.sh";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovra_shp_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

}  // namespace tovra::shp::testing

namespace tovra::shp::testing {
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
}  // namespace tovra::shp::testing
