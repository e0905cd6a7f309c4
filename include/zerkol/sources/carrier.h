#pragma once
// The carrier arithmetic the PWM schedules and the chain's PWM generator
// share: the remainder that places a time inside a carrier period, as
// std::fmod computes it but without the library's bit-by-bit long division
// (evaluated at every step; glibc's fmod takes longer than the rest of a
// buck's schedule), the clamped dead time, and the rule of a complementary
// pair within one period.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zerkol::sources {

// std::fmod(a, p) for p > 0, bit for bit (its sign included).
//
// fmod returns the exact a - k*p, k = trunc(a/p), which is always a double.
// With |a| = m and k below 2^26, split p = p_hi + p_lo into halves of 26
// significant bits (Veltkamp): k*p_hi and k*p_lo are then exact products, and
// m - k*p_hi is exact too (k*p_hi is a multiple of ulp(m) and the difference
// is smaller than 2*m); (m - k*p_hi) - k*p_lo is the rounding of a value that
// is a double, so it is that value. The quotient m/p may round k to a
// neighbour; the same arithmetic is exact for it as well, so the remainder
// falls outside [0, p) and the library decides. Larger quotients, extreme
// periods, infinities and NaN go to the library as well.
inline double carrier_remainder(double a, double p) {
  constexpr double kLargestQuotient = 67108864.0;  // 2^26
  constexpr double kSplitter = 134217729.0;        // 2^27 + 1
  const double m = std::abs(a);
  const double q = m / p;
  if (!(q < kLargestQuotient) || !(p > 0x1p-900 && p < 0x1p900)) return std::fmod(a, p);
  const double k = static_cast<double>(static_cast<std::int64_t>(q));
  const double c = kSplitter * p;
  const double p_hi = c - (c - p);
  const double p_lo = p - p_hi;
  const double r = (m - k * p_hi) - k * p_lo;
  if (!(r >= 0.0 && r < p)) return std::fmod(a, p);
  return std::copysign(r, a);
}

// Position of t inside a carrier of period P delayed by `delay` seconds, in
// [0, P). The C remainder keeps the dividend's sign, so negative positions
// wrap into the previous period. NaN when t or the delay is not finite; the
// comparisons of the pair rule are then all false and every switch stays OFF.
inline double carrier_position(double t, double delay, double period) {
  double r = carrier_remainder(t - delay, period);
  if (r < 0.0) r += period;
  return r;
}

// Dead time never exceeds half a period; negative or NaN means none.
inline double effective_dead_time(double period, double dead_time) {
  if (!(dead_time > 0.0)) return 0.0;
  const double d = std::min(period / 2.0, dead_time);
  return d > 0.0 ? d : 0.0;
}

enum class PairConduction : std::uint8_t { Neither, HighSide, LowSide };

// Complementary pair within one carrier period. Both dead intervals precede
// the nominal edges: [hs_end, ls_start) after the high side turns off and
// [ls_end, P) before the next period, so the two devices never conduct
// together. Upper bounds strict, ls_start inclusive.
inline PairConduction pair_conduction(double r, double hs_end, double ls_start, double ls_end) {
  if (r < hs_end) return PairConduction::HighSide;
  if (ls_start <= r && r < ls_end) return PairConduction::LowSide;
  return PairConduction::Neither;
}

}  // namespace zerkol::sources
