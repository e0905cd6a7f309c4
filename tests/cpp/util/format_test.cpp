#include "zerkol/util/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zerkol::util {
namespace {

TEST(Format, ShortestRoundTripForm) {
  EXPECT_EQ(fmt(1e-6), "1e-06");
  EXPECT_EQ(fmt(0.1), "0.1");
  EXPECT_EQ(fmt(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(fmt(1000.0), "1000");
  EXPECT_EQ(fmt(-2.5), "-2.5");
  EXPECT_EQ(fmt(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(fmt(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(fmt(std::nan("")), "nan");
  EXPECT_EQ(fmt(42), "42");
  EXPECT_EQ(fmt(std::size_t{65}), "65");
}

TEST(Format, PrintfFixed) {
  EXPECT_EQ(fmt_fixed(1e-5), "0.000010");
  EXPECT_EQ(fmt_fixed(0.0), "0.000000");
  EXPECT_EQ(fmt_fixed(123.4567891), "123.456789");
  EXPECT_EQ(fmt_fixed(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(fmt_fixed(-std::numeric_limits<double>::max()).size(), 309u + 1 + 7);  // sign, digits, ".000000"
}

}  // namespace
}  // namespace zerkol::util
