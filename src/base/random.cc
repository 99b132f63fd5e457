#include "base/random.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#ifdef __linux__
#include <sys/random.h>
#endif

namespace tovra::base {

Status RandomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
#ifdef __linux__
    const ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0)
      return Error(std::string("no random numbers from the system: ") + std::strerror(errno));
    got += static_cast<size_t>(r);
#else
    // getentropy gives at most 256 bytes a call.
    const size_t want = std::min<size_t>(n - got, 256);
    if (::getentropy(buf + got, want) != 0) {
      return Error(std::string("no random numbers from the system: ") + std::strerror(errno));
    }
    got += want;
#endif
  }
  return Ok();
}

}  // namespace tovra::base
