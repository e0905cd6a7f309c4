#include "zerkol/sources/carrier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using zerkol::sources::carrier_remainder;

std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The remainder is the library's fmod bit for bit (sign of a zero included)
// over carrier periods of the usual converters and awkward ones, at random
// times up to millions of periods, on and beside the period boundaries, at
// quotients where the division rounds to the next whole number, and where the
// library takes over (huge quotients, infinities, NaN, extreme periods).
TEST(CarrierRemainder, IsFmodBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> periods{1e-5,     1.0 / 3e3, 2.5e-7, 1.0,     0.1,         1e-4 / 3.0, 1.0 / 7e4,
                                    6.25e-6,  1e-9,      1e6,    1e-310,  0x1p950,     3.0};
  std::mt19937_64 random(20261215);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::size_t checked = 0;
  const auto expect_fmod = [&checked](double a, double p) {
    const double want = std::fmod(a, p);
    const double got = carrier_remainder(a, p);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << a << " mod " << p;
    } else {
      EXPECT_EQ(bits_of(got), bits_of(want)) << std::hexfloat << a << " mod " << p << ": " << got << " vs " << want;
    }
    ++checked;
  };
  for (const double p : periods) {
    for (const double a : {0.0, -0.0, p, -p, 2.0 * p, 0.5 * p, inf, -inf, nan, 1e300, -1e300}) expect_fmod(a, p);
    for (int n = 0; n < 20000; ++n) {
      // Quotients spread over 0 .. 2^27 periods, both signs.
      const double scale = std::exp2(27.0 * unit(random));
      const double a = (unit(random) < 0.5 ? -1.0 : 1.0) * scale * unit(random) * p;
      expect_fmod(a, p);
    }
    for (std::int64_t k = 1; k < (std::int64_t{1} << 40); k = k * 3 + 1) {
      const double a = static_cast<double>(k) * p;
      for (const double near : {a, std::nextafter(a, 0.0), std::nextafter(a, inf), std::nextafter(std::nextafter(a, 0.0), 0.0)}) {
        expect_fmod(near, p);
        expect_fmod(-near, p);
      }
    }
    // A grid of step times, as the engines form them: i*dt + t_start.
    const double dt = p / 200.0;
    for (std::int64_t i = 0; i < 20000; ++i) expect_fmod(static_cast<double>(i) * dt + 1e-7, p);
  }
  EXPECT_GT(checked, 500000u);
}

}  // namespace
