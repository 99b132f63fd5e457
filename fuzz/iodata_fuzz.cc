// The remote-call records of SR builds: a reply body split into its record
// or error, and the work record decoded; a decoded record must encode to
// bytes that decode again to the same encoding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"
#include "core/sr/iodata.h"
#include "sr/protocol.h"

namespace {

void RoundTrip(std::string_view bytes) {
  auto d = tovra::DecodeIOData(bytes);
  if (!d.ok()) return;
  const std::string once = tovra::EncodeIOData(*d);
  auto again = tovra::DecodeIOData(once);
  if (!again.ok() || tovra::EncodeIOData(*again) != once) {
    std::fprintf(stderr, "iodata_fuzz: a decoded record does not survive its own encoding\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tovra::fuzz::AsText(data, size);
  RoundTrip(input);
  auto reply = tovra::sr::ParseReply(input);
  if (reply.ok()) RoundTrip(*reply);
  return 0;
}
