// Interoperability with the reference NetCDF tools (ncdump, ncgen from
// PATH), and robustness against truncated and corrupted files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "cdf/cdf.h"

// Records the largest single allocation while armed, to show that reading a
// hostile header allocates only what the file can hold.
namespace {
bool g_trackAlloc = false;
size_t g_maxAlloc = 0;
}  // namespace

void* operator new(size_t n) {
  if (g_trackAlloc && n > g_maxAlloc) g_maxAlloc = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tovra::cdf {
namespace {

struct Cmd {
  int status;
  std::string out;
};

// Runs a shell command and returns its exit status and standard output.
Cmd Shell(const std::string& cmd) {
  Cmd c{-1, ""};
  std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return c;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  int st = pclose(p);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

std::string Tmp(const std::string& name) { return ::testing::TempDir() + "cdf_interop_" + name; }

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The reference tools must be there; a missing tool fails the test.
void RequireTools() {
  ASSERT_EQ(Shell("command -v ncdump").status, 0) << "ncdump not on PATH (install netcdf-bin)";
  ASSERT_EQ(Shell("command -v ncgen").status, 0) << "ncgen not on PATH (install netcdf-bin)";
}

template <class T>
void MustWrite(const File& f, const char* v, const std::vector<int64_t>& b, const std::vector<int64_t>& e,
               const std::vector<T>& values) {
  Result<Strider> w = f.Writer(v, b, e);
  ASSERT_TRUE(w.ok()) << w.error().message();
  IoResult r = w->Write(values);
  ASSERT_TRUE(r.ok()) << r.err.error().message();
  ASSERT_EQ(r.n, static_cast<int64_t>(values.size()));
}

// Writes a file in the way the model's writers do: every kind of value, a
// record variable, and the record count updated at the end.
void WriteSample(const std::string& path) {
  Header h = NewHeader({"time", "y", "x"}, {0, 2, 3});
  h.AddAttribute("", "data_version", std::string("1.2.0"));
  h.AddAttribute("", "dx", std::vector<double>{4000.5});
  h.AddAttribute("", "nlayers", std::vector<int32_t>{7});
  h.AddVariable("T", {"y", "x"}, std::vector<float>{});
  h.AddAttribute("T", "description", std::string("temperature"));
  h.AddAttribute("T", "units", std::string("K"));
  h.AddVariable("d", {"x"}, std::vector<double>{});
  h.AddVariable("i", {"x"}, std::vector<int32_t>{});
  h.AddVariable("s", {"x"}, std::vector<int16_t>{});
  h.AddVariable("b", {"x"}, std::vector<uint8_t>{});
  h.AddVariable("c", {"x"}, std::string());
  h.AddVariable("r", {"time", "x"}, std::vector<float>{});
  h.AddVariable("q", {"time"}, std::vector<int16_t>{});
  h.Define();
  auto out = PosixFile::Create(path).value();
  File f = Create(*out, h).value();
  MustWrite(f, "T", {0, 0}, {2, 3}, std::vector<float>{1, 2.5, -3, 4e10, 0.125, 6});
  MustWrite(f, "d", {0}, {3}, std::vector<double>{1.5, -2, 1e-300});
  MustWrite(f, "i", {0}, {3}, std::vector<int32_t>{-7, 0, 2147483647});
  MustWrite(f, "s", {0}, {3}, std::vector<int16_t>{-32000, 1, 2});
  MustWrite(f, "b", {0}, {3}, std::vector<uint8_t>{1, 2, 250});
  ASSERT_TRUE(f.Writer("c", {0}, {3})->Write(std::string_view("abc")).ok());
  for (int r = 0; r < 2; ++r) {
    MustWrite(f, "r", {r, 0}, {r + 1, 0}, std::vector<float>{10.f * r, 10.f * r + 1, 10.f * r + 2});
    MustWrite(f, "q", {r}, {r + 1}, std::vector<int16_t>{static_cast<int16_t>(r + 100)});
  }
  ASSERT_TRUE(UpdateNumRecs(*out).ok());
  ASSERT_TRUE(out->Close().ok());
}

TEST(Interop, NcdumpReadsWhatWeWrite) {
  RequireTools();
  const std::string path = Tmp("sample.nc");
  WriteSample(path);
  Cmd kind = Shell("ncdump -k " + path);
  EXPECT_EQ(kind.out, "classic\n");
  Cmd dump = Shell("ncdump " + path);
  ASSERT_EQ(dump.status, 0) << dump.out;
  std::printf("%s\n", dump.out.c_str());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tovra::cdf
