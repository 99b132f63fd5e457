/*
 * Sets up the process for fuzzing and turns input bytes into what readers take: views cut at a
 * separator, files at a path, or a descriptor. Trouble in the environment aborts at once and is
 * not returned to the caller. The views Split returns point into the caller's bytes and must not
 * outlive them. The scratch directory is made on the first request and the same one is handed out
 * until exit.
 */
#include "common.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fatal.h"
#include "base/log.h"

namespace tovra::fuzz {

void Init() {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull == nullptr) std::abort();
  base::SetLogOutputs({devnull});
  base::SetFatalHandler([](const std::string& message) {
    std::fprintf(stderr, "Fatal reached: %s\n", message.c_str());
    std::abort();
  });
}

std::vector<std::string_view> Split(std::string_view input, size_t n) {
  std::vector<std::string_view> parts;
  // Stops one short of n so the tail keeps later separators: with n = 2 only the first one cuts.
  while (parts.size() + 1 < n) {
    size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(input);
  // Adds empty views when separators ran out early.
  parts.resize(n);
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += parts[i];
  }
  return out;
}

namespace {
std::string MakeScratchDir() {
  std::string base = "/dev/shm";
  if (::access(base.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
  }
  std::string templ = base + "/tovra-fuzz-XXXXXX";
  // mkdtemp rewrites the X's in place, so templ afterwards holds the real name.
  if (::mkdtemp(templ.data()) == nullptr) {
    std::fprintf(stderr, "fuzz: cannot make a scratch directory in %s: %s\n", base.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  return templ;
}
}  // namespace

const std::string& ScratchDir() {
  // Never destroyed: the exit handler that removes it runs after static
  // destructors.
  static const std::string* dir = [] {
    auto* d = new std::string(MakeScratchDir());
    std::atexit([] {
      // The error_code overload keeps a failed removal from throwing out of an exit handler.
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return d;
  }();
  return *dir;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is checked too, as buffered bytes may fail to reach the disk only then.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    std::abort();
  }
}

MemFd::MemFd(std::string_view bytes) : fd_(::memfd_create("tovra-fuzz", MFD_CLOEXEC)) {
  if (fd_ < 0) {
    std::fprintf(stderr, "fuzz: memfd_create: %s\n", std::strerror(errno));
    std::abort();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fuzz: write to memfd: %s\n", std::strerror(errno));
      std::abort();
    }
    // A write may take fewer bytes than asked, so the loop resumes from here.
    done += static_cast<size_t>(n);
  }
  ::lseek(fd_, 0, SEEK_SET);
}

}  // namespace tovra::fuzz
