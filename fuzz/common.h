#pragma once
// Shared by the fuzz harnesses: the log sent nowhere and Fatal turned into a
// crash (a bad input must never reach it), inputs of several files split at
// a separator, and scratch files for readers that take a path or a
// descriptor.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::fuzz {

// Sends the log to /dev/null and makes Fatal print its message and abort,
// which the fuzzer reports as a crash with the stack. Call from
// LLVMFuzzerInitialize.
void Init();

// The separator between the files of a multi-file input: a line that no
// file of these formats needs.
inline constexpr std::string_view kSeparator = "\n=====tovra-fuzz-part=====\n";

// The input as a view.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The parts of an input separated by kSeparator: always n parts, the last
// taking whatever follows the (n-1)th separator, missing ones empty.
std::vector<std::string_view> Split(std::string_view input, size_t n);
// The parts joined by kSeparator (for seeds).
std::string Join(const std::vector<std::string>& parts);

// A directory of this process for scratch files (in /dev/shm when it can be
// written, else in TMPDIR or /tmp), removed at exit.
const std::string& ScratchDir();
// Writes bytes to the file at path (replacing it); aborts on failure, which
// is the harness's fault, not the input's.
void WriteFile(const std::string& path, std::string_view bytes);

// An anonymous file in memory holding bytes, for readers that take a
// descriptor.
class MemFd {
 public:
  explicit MemFd(std::string_view bytes);
  ~MemFd() { ::close(fd_); }
  MemFd(const MemFd&) = delete;
  MemFd& operator=(const MemFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tovra::fuzz
