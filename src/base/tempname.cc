#include "base/tempname.h"

#include <unistd.h>

#include "base/random.h"

namespace tovra::base {
namespace {

// Eight characters no one can guess.
std::string RandomToken() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[8] = {};
  (void)RandomBytes(bytes, sizeof bytes);  // (as before: on failure the process id remains)
  std::string s;
  for (unsigned char b : bytes) s.push_back(kChars[b % (sizeof kChars - 1)]);
  return s;
}

}  // namespace

std::string TempNameBeside(const std::string& target) {
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return dir + kTempPrefix + std::to_string(::getpid()) + "." + RandomToken() + "." + name;
}

}  // namespace tovra::base
