#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tovra::base {
namespace {

TEST(RandomBytes, FillsLongAndShortBuffersAnewEachTime) {
  // More than one call of the system's (getentropy gives 256 at most).
  std::vector<unsigned char> a(1000), b(1000);
  ASSERT_TRUE(RandomBytes(a.data(), a.size()).ok());
  ASSERT_TRUE(RandomBytes(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  // Every part of the buffer is filled: no 64 zero bytes in a row.
  const std::vector<unsigned char> zeros(64, 0);
  EXPECT_EQ(std::search(a.begin(), a.end(), zeros.begin(), zeros.end()), a.end());
  EXPECT_TRUE(RandomBytes(nullptr, 0).ok());
}

}  // namespace
}  // namespace tovra::base
