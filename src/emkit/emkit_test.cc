#include "emkit/emkit.h"

#include <gtest/gtest.h>

namespace tovra::emkit {
namespace {

TEST(Emkit, ConstantsAndCopy) {
  EXPECT_EQ(SecondsPerDay, 24 * 60 * 60);
  EXPECT_EQ(SecondsPerYear, 365 * SecondsPerDay);
  GridCell c;
  c.polygon = geom::Polygon{{geom::Path{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}}}};
  c.Row = 3;
  c.Col = 4;
  c.Weight = 0.5;
  c.TimeZone = "UTC";
  GridCell d = Copy(c);
  EXPECT_EQ(d.polygon, c.polygon);
  EXPECT_EQ(d.Row, 3);
  EXPECT_EQ(d.Col, 4);
  EXPECT_EQ(d.Weight, 0);
  EXPECT_EQ(d.TimeZone, "");
}

}  // namespace
}  // namespace tovra::emkit
