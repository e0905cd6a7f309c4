/*
 * Checks the number formatting helpers. fmt gives the shortest text that reads back to the same
 * value, and fmt_fixed gives printf %f output. format_csv_rows appends a row-major table as
 * comma-separated lines whose values must match printf %.*g one by one.
 */
#include "zerkol/util/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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
  // The largest finite double has 309 digits before the decimal point, so its negated %f form is
  // 317 characters long.
  EXPECT_EQ(fmt_fixed(-std::numeric_limits<double>::max()).size(), 309u + 1 + 7);  // sign, digits, ".000000"
}

// The CSV rows against printf itself, value by value: random magnitudes
// over the whole range, the borders where %g switches notation, rounding
// carries (9.9999999995), signed zeros, subnormals, infinities and NaN.
TEST(Format, CsvRowsPrintAsPrintfG) {
  std::vector<double> values = {0.0, -0.0, 1.0, -2.5, 9.9999999995, 99999.99995, 1e-4, 9.99999999e-5, 1e-5,
                                123456789.0, 1234567890.0, 1e16, 5e-324, -2.2250738585072014e-308,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), std::nan("")};
  // A fixed seed makes every run format the same random values.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-300, 300);
  while (values.size() % 3 != 0 || values.size() < 3000) values.push_back(std::ldexp(mantissa(rng), exponent(rng)));
  // 1 and 17 are the smallest and largest precisions accepted; 0 and 18 throw at the end of this
  // test.
  for (const int precision : {1, 6, 9, 17}) {
    std::string out;
    format_csv_rows(values.data(), values.size() / 3, 3, precision, out);
    std::string expected;
    char buf[64];
    for (std::size_t i = 0; i < values.size(); ++i) {
      expected.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%.*g", precision, values[i])));
      // i % 3 == 2 marks the third value of each row: it ends the line with a newline, and the
      // other two values end with a comma.
      expected.push_back(i % 3 == 2 ? '\n' : ',');
    }
    EXPECT_EQ(out, expected) << "precision " << precision;
  }
  std::string appended = "t,x\n";
  // With zero rows nothing is added, so a header already in the output string is kept as it was.
  format_csv_rows(values.data(), 0, 2, 9, appended);
  EXPECT_EQ(appended, "t,x\n");
  EXPECT_THROW(format_csv_rows(values.data(), 1, 1, 0, appended), std::invalid_argument);
  EXPECT_THROW(format_csv_rows(values.data(), 1, 1, 18, appended), std::invalid_argument);
}

}  // namespace
}  // namespace zerkol::util
