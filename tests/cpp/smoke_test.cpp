/*
 * Checks that fmt prints shortest round-trip text and fmt_fixed prints six decimals.
 */
#include <gtest/gtest.h>

#include "zerkol/util/format.h"

TEST(Format, ShortestRoundTrip) {
  EXPECT_EQ(zerkol::util::fmt(1e-6), "1e-06");
  EXPECT_EQ(zerkol::util::fmt(0.1), "0.1");
  EXPECT_EQ(zerkol::util::fmt_fixed(1e-5), "0.000010");
}
