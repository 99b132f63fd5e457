#include "unit/badunit/badunit.h"

#include <gtest/gtest.h>

#include "unit/unit.h"

namespace tovra::badunit {
namespace {

TEST(Badunit, StartUpRunsTheUnitsStartUpOnce) {
  Init();
  Init();
  EXPECT_EQ(unit::Second().String(), "s");
  EXPECT_EQ(unit::New(86400, unit::Second()).Format('v'), "86400 s");
}

}  // namespace
}  // namespace tovra::badunit
