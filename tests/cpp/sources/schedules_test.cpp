#include "zerkol/sources/schedules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../heap_counter.h"

namespace zs = zerkol::sources;
using zerkol::topology::SwitchStateMask;

namespace {

constexpr double kPi = 3.141592653589793;
// 1024 Hz: period, half period and the dead time T/8 are exact binary
// fractions, so the edges of the pair rule can be hit exactly.
constexpr double kF = 1024.0;
constexpr double kT = 1.0 / kF;
constexpr double kD = kT / 8.0;

std::uint64_t bits_at(const zs::SwitchScheduleFn& fn, double t) { return fn(t).bits(); }

}  // namespace

// --- single PWM switch -------------------------------------------------------

struct PwmCase {
  double duty, phase, t;
  bool on;
};

class PwmSwitch : public ::testing::TestWithParam<PwmCase> {};

TEST_P(PwmSwitch, OnDuringTheFirstDutyFractionOfThePeriod) {
  const PwmCase c = GetParam();
  const auto fn = zs::make_pwm_switch_fn(1000.0, c.duty, 0, 1, c.phase);
  const SwitchStateMask m = fn(c.t);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.get(0), c.on) << "t=" << c.t;
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, PwmSwitch,
    ::testing::Values(PwmCase{0.25, 0.0, 0.0, true}, PwmCase{0.25, 0.0, 0.2e-3, true},
                      PwmCase{0.25, 0.0, 0.25e-3, false},  // the falling edge itself is OFF
                      PwmCase{0.25, 0.0, 0.9e-3, false}, PwmCase{0.25, 0.0, 1e-3, true},
                      // negative times wrap into the previous period
                      PwmCase{0.25, 0.0, -0.9e-3, true}, PwmCase{0.25, 0.0, -0.5e-3, false},
                      // a delay larger than t also wraps
                      PwmCase{0.25, 0.3e-3, 0.1e-3, false}, PwmCase{0.25, 0.3e-3, 0.35e-3, true},
                      PwmCase{1.0, 0.0, 0.999e-3, true}, PwmCase{1.5, 0.0, 0.7e-3, true},
                      PwmCase{0.0, 0.0, 0.0, false}, PwmCase{-0.2, 0.0, 0.5e-3, false}));

// --- complementary pair with dead time ---------------------------------------

struct PairCase {
  double dead_time, r;
  std::uint64_t bits;  // bit 0 = high side, bit 1 = low side
};

class DeadTimePair : public ::testing::TestWithParam<PairCase> {};

TEST_P(DeadTimePair, DeadIntervalsPrecedeBothEdges) {
  const PairCase c = GetParam();
  const auto fn = zs::make_dead_time_pwm_pair_fn(kF, 0.5, 0, 1, 2, c.dead_time);
  // The same position three periods later and two periods earlier.
  for (double t : {c.r, c.r + 3 * kT, c.r - 2 * kT}) EXPECT_EQ(bits_at(fn, t), c.bits) << "r=" << c.r << " t=" << t;
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, DeadTimePair,
    ::testing::Values(PairCase{kD, 0.0, 0b01}, PairCase{kD, kT / 2 - kD - kT / 1024, 0b01},
                      PairCase{kD, kT / 2 - kD, 0b00},           // high side off, dead
                      PairCase{kD, kT / 2 - kT / 1024, 0b00},    // still dead
                      PairCase{kD, kT / 2, 0b10},                // low side on at D*T exactly
                      PairCase{kD, kT - kD - kT / 1024, 0b10},   //
                      PairCase{kD, kT - kD, 0b00},               // dead before the next period
                      // negative dead time behaves as none
                      PairCase{-kD, kT / 2 - kT / 1024, 0b01}, PairCase{-kD, kT / 2, 0b10},
                      PairCase{-kD, kT - kT / 1024, 0b10},
                      // a dead time beyond half a period is clamped to T/2: duty 0.5 is all dead
                      PairCase{kT, 0.0, 0b00}, PairCase{kT, kT / 4, 0b00}, PairCase{kT, 3 * kT / 4, 0b00}));

TEST(Schedules, DeadTimePairDelayShiftsTheCarrier) {
  const auto fn = zs::make_dead_time_pwm_pair_fn(kF, 0.5, 3, 1, 4, kD, kT / 4);
  EXPECT_EQ(bits_at(fn, 0.0), 0b0010u);       // r = 3T/4: low side
  EXPECT_EQ(bits_at(fn, kT / 4), 0b1000u);    // r = 0: high side
  EXPECT_EQ(fn(0.0).size(), 4u);
}

// --- sine PWM ----------------------------------------------------------------

// Fraction of a carrier period in which `bit` is ON, sampled finely.
double on_fraction(const zs::SwitchScheduleFn& fn, double t0, double period, unsigned bit) {
  const int n = 4000;
  int on = 0;
  for (int k = 0; k < n; ++k) on += fn(t0 + (k + 0.5) * period / n).get(bit) ? 1 : 0;
  return static_cast<double>(on) / n;
}

TEST(Schedules, SpwmHighSideAverageFollowsTheSineReference) {
  // 20 kHz carrier, 50 Hz reference: within one carrier period the reference
  // is nearly constant, so the on-fraction is the local duty.
  const double fc = 20000.0, fm = 50.0, M = 0.8, Tc = 1.0 / fc;
  const auto fn = zs::make_spwm_pair_fn(fc, fm, M, 0, 1, 2, 0.0);
  for (double t0 : {0.0, 2e-3, 5e-3, 11e-3, 15e-3}) {
    const double duty = 0.5 + 0.5 * M * std::sin(2 * kPi * fm * (t0 + Tc / 2));
    EXPECT_NEAR(on_fraction(fn, t0, Tc, 0), duty, 0.01) << "t0=" << t0;
    EXPECT_NEAR(on_fraction(fn, t0, Tc, 1), 1.0 - duty, 0.01) << "t0=" << t0;
  }
}

TEST(Schedules, SpwmWithZeroIndexIsTheHalfDutyPair) {
  const auto spwm = zs::make_spwm_pair_fn(kF, 7.0, 0.0, 0, 1, 2, kD);
  const auto pair = zs::make_dead_time_pwm_pair_fn(kF, 0.5, 0, 1, 2, kD);
  for (int k = -50; k < 200; ++k) {
    const double t = k * kT / 37.0;
    EXPECT_EQ(bits_at(spwm, t), bits_at(pair, t)) << "t=" << t;
  }
}

TEST(Schedules, SpwmOvermodulationSaturatesButKeepsTheDeadTime) {
  // M = 2 with the reference at its positive peak: duty 1, so the high side
  // is ON up to the dead interval before the next period and the low side
  // never conducts; at the negative peak the mirror image.
  const double fm = 1.0;  // the reference is flat over a carrier period near its peaks
  const auto fn = zs::make_spwm_pair_fn(kF, fm, 2.0, 0, 1, 2, kD);
  const double peak = 0.25;  // sin = +1
  const double trough = 0.75;  // sin = -1
  const double t_peak = std::floor(peak / kT) * kT;
  const double t_trough = std::floor(trough / kT) * kT;
  EXPECT_EQ(bits_at(fn, t_peak + kT / 2), 0b01u);
  EXPECT_EQ(bits_at(fn, t_peak + kT - kD - kT / 1024), 0b01u);
  EXPECT_EQ(bits_at(fn, t_peak + kT - kD + kT / 1024), 0b00u);
  EXPECT_EQ(bits_at(fn, t_trough + kT / 1024), 0b10u);  // duty 0: low side from the start
  EXPECT_EQ(bits_at(fn, t_trough + kT - kD + kT / 1024), 0b00u);
}

// --- triangle carrier -----------------------------------------------------------

// The reference frequency 0 with modulation_phase pi/2 holds m = M exactly
// (sin(pi/2) rounds to 1), so the duty is 0.5 + 0.5*M in every period: the
// high side's pulse [on, off) is centred at T/2 with on/off = T/2 -/+ D*T/2,
// and each dead interval d precedes its nominal edge.
struct TriangleCase {
  double M, dead_time, r;
  std::uint64_t bits;  // bit 0 = high side, bit 1 = low side
};

class TrianglePair : public ::testing::TestWithParam<TriangleCase> {};

TEST_P(TrianglePair, HighSidePulseCentredInThePeriod) {
  const TriangleCase c = GetParam();
  const auto fn = zs::make_spwm_pair_fn(kF, 0.0, c.M, 0, 1, 2, c.dead_time, 0.0, kPi / 2, zs::CarrierShape::Triangle);
  for (double t : {c.r, c.r + 3 * kT, c.r - 2 * kT}) EXPECT_EQ(bits_at(fn, t), c.bits) << "r=" << c.r << " t=" << t;
}

constexpr double kE = kT / 1024;  // a small step off an edge
INSTANTIATE_TEST_SUITE_P(
    Schedules, TrianglePair,
    ::testing::Values(
        // D = 0.5: low side [3T/4, T) and [0, T/8), dead [T/8, T/4), high
        // side [T/4, 5T/8), dead [5T/8, 3T/4)
        TriangleCase{0.0, kD, 0.0, 0b10}, TriangleCase{0.0, kD, kT / 8 - kE, 0b10},
        TriangleCase{0.0, kD, kT / 8, 0b00}, TriangleCase{0.0, kD, kT / 4 - kE, 0b00},
        TriangleCase{0.0, kD, kT / 4, 0b01}, TriangleCase{0.0, kD, 5 * kT / 8 - kE, 0b01},
        TriangleCase{0.0, kD, 5 * kT / 8, 0b00}, TriangleCase{0.0, kD, 3 * kT / 4, 0b10},
        TriangleCase{0.0, kD, kT - kE, 0b10},
        // no dead time: the two nominal edges only
        TriangleCase{0.0, 0.0, kT / 4 - kE, 0b10}, TriangleCase{0.0, 0.0, kT / 4, 0b01},
        TriangleCase{0.0, 0.0, 3 * kT / 4 - kE, 0b01}, TriangleCase{0.0, 0.0, 3 * kT / 4, 0b10},
        // D = 13/16: on = 3T/32 is shorter than d = 4T/32, so the low side's
        // pulse [29T/32, 31T/32) ends before the period does
        TriangleCase{0.625, kD, 0.0, 0b00}, TriangleCase{0.625, kD, 3 * kT / 32 - kE, 0b00},
        TriangleCase{0.625, kD, 3 * kT / 32, 0b01}, TriangleCase{0.625, kD, 25 * kT / 32 - kE, 0b01},
        TriangleCase{0.625, kD, 25 * kT / 32, 0b00}, TriangleCase{0.625, kD, 29 * kT / 32, 0b10},
        TriangleCase{0.625, kD, 31 * kT / 32 - kE, 0b10}, TriangleCase{0.625, kD, 31 * kT / 32, 0b00},
        // saturated duties: 1 keeps the high side on but for the dead interval
        // before the next period; 0 keeps the low side on but for [3T/8, T/2)
        TriangleCase{1.0, kD, 0.0, 0b01}, TriangleCase{1.0, kD, 7 * kT / 8 - kE, 0b01},
        TriangleCase{1.0, kD, 7 * kT / 8, 0b00}, TriangleCase{-1.0, kD, 3 * kT / 8 - kE, 0b10},
        TriangleCase{-1.0, kD, 3 * kT / 8, 0b00}, TriangleCase{-1.0, kD, kT / 2, 0b10}));

TEST(Schedules, TriangleKeepsTheDutyAndTheDeadTimeOfTheSawtooth) {
  // Each device conducts as long on both carriers (D*T - d and (1 - D)*T - d
  // per period), only placed differently; both shapes reach every leg.
  const zs::ThreePhaseLegIndices legs{0, 1, 2, 3, 4, 5};
  const double fc = 20000.0, Tc = 1.0 / fc, d = Tc / 50;
  for (const double t0 : {0.0, 2e-3, 5e-3, 11e-3}) {
    const auto saw = zs::make_three_phase_spwm_fn(fc, 50.0, 0.8, legs, 6, d, 0.3, 0.1 * Tc);
    const auto tri = zs::make_three_phase_spwm_fn(fc, 50.0, 0.8, legs, 6, d, 0.3, 0.1 * Tc,
                                                  zs::CarrierShape::Triangle);
    for (unsigned bit = 0; bit < 6; ++bit) {
      EXPECT_NEAR(on_fraction(tri, t0, Tc, bit), on_fraction(saw, t0, Tc, bit), 0.01) << bit << " t0=" << t0;
    }
  }
  const auto npc_saw = zs::make_npc_leg_spwm_fn(kF, 1.0, 0.5, 0, 1, 2, 3, 4, kD, 0.0, kPi / 2);
  const auto npc_tri =
      zs::make_npc_leg_spwm_fn(kF, 1.0, 0.5, 0, 1, 2, 3, 4, kD, 0.0, kPi / 2, zs::CarrierShape::Triangle);
  for (unsigned bit = 0; bit < 4; ++bit) {
    EXPECT_NEAR(on_fraction(npc_tri, 0.0, kT, bit), on_fraction(npc_saw, 0.0, kT, bit), 1e-3) << bit;
  }
  // s1's pulse sits in the middle of the period on the triangle, at its start on the sawtooth.
  EXPECT_TRUE(npc_tri(kT / 2).get(0));
  EXPECT_FALSE(npc_tri(kT / 32).get(0));
  EXPECT_TRUE(npc_saw(kT / 32).get(0));
}

TEST(Schedules, CarrierShapesByName) {
  EXPECT_EQ(zs::carrier_shape("sawtooth", "f"), zs::CarrierShape::Sawtooth);
  EXPECT_EQ(zs::carrier_shape("triangle", "f"), zs::CarrierShape::Triangle);
  try {
    zs::carrier_shape("sine", "make_spwm_pair_fn");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "make_spwm_pair_fn: carrier must be \"sawtooth\" or \"triangle\", not \"sine\"");
  }
}

// --- three-phase sine PWM ------------------------------------------------------

TEST(Schedules, ThreePhaseSpwmDrivesEachLegFromItsOwnReference) {
  const zs::ThreePhaseLegIndices legs{0, 1, 2, 3, 4, 5};
  const double fc = 10000.0, Tc = 1.0 / fc;
  // modulation_phase pi/2 at t ~ 0: m_A = +0.8, m_B = m_C = -0.4, so the duties
  // are 0.9, 0.3, 0.3; reference frequency 1 Hz is flat within a carrier period.
  const auto fn = zs::make_three_phase_spwm_fn(fc, 1.0, 0.8, legs, 6, 0.0, kPi / 2, 0.0);
  EXPECT_EQ(fn(0.2 * Tc).bits(), 0b010101u);  // every high side during r < 0.3 Tc
  EXPECT_EQ(fn(0.5 * Tc).bits(), 0b101001u);  // A high, B and C low
  EXPECT_EQ(fn(0.95 * Tc).bits(), 0b101010u);  // every low side
  // The last argument is the carrier delay: r = 0.5 Tc - 0.3 Tc = 0.2 Tc.
  const auto delayed = zs::make_three_phase_spwm_fn(fc, 1.0, 0.8, legs, 6, 0.0, kPi / 2, 0.3 * Tc);
  EXPECT_EQ(delayed(0.5 * Tc).bits(), 0b010101u);
}

TEST(Schedules, ThreePhaseSpwmNeverFiresBothDevicesOfALeg) {
  const zs::ThreePhaseLegIndices legs{5, 0, 1, 4, 2, 3};
  const auto fn = zs::make_three_phase_spwm_fn(kF, 50.0, 1.3, legs, 6, kD);
  for (int k = 0; k < 5000; ++k) {
    const SwitchStateMask m = fn(k * 3.7e-6);
    EXPECT_FALSE(m.get(5) && m.get(0));
    EXPECT_FALSE(m.get(1) && m.get(4));
    EXPECT_FALSE(m.get(2) && m.get(3));
  }
}

// --- phase-shifted full bridge -------------------------------------------------

TEST(Schedules, PhaseShiftBridgeLegsAtZeroAndPi) {
  // Indices: A hs 0, A ls 1, B hs 2, B ls 3.
  const auto sync = zs::make_phase_shift_full_bridge_fn(kF, 0.0, 0, 1, 2, 3, 4, kD);
  const auto anti = zs::make_phase_shift_full_bridge_fn(kF, kPi, 0, 1, 2, 3, 4, kD);
  EXPECT_EQ(bits_at(sync, kT / 4), 0b0101u);      // both high sides
  EXPECT_EQ(bits_at(sync, 3 * kT / 4), 0b1010u);  // both low sides
  EXPECT_EQ(bits_at(anti, kT / 4), 0b1001u);      // A high, B low
  EXPECT_EQ(bits_at(anti, 3 * kT / 4), 0b0110u);  // A low, B high
}

struct ShiftPair {
  double shift, equivalent;
};

class PhaseShiftWrap : public ::testing::TestWithParam<ShiftPair> {};

TEST_P(PhaseShiftWrap, ShiftIsTakenModuloTwoPi) {
  const ShiftPair c = GetParam();
  const auto a = zs::make_phase_shift_full_bridge_fn(kF, c.shift, 0, 1, 2, 3, 4, kD);
  const auto b = zs::make_phase_shift_full_bridge_fn(kF, c.equivalent, 0, 1, 2, 3, 4, kD);
  bool legs_differ = false;
  for (int k = 0; k < 256; ++k) {
    const double t = (k + 0.37) * kT / 64;
    EXPECT_EQ(bits_at(a, t), bits_at(b, t)) << "t=" << t;
    const SwitchStateMask m = a(t);
    legs_differ = legs_differ || m.get(0) != m.get(2);
  }
  EXPECT_EQ(legs_differ, c.equivalent != 0.0);
}

INSTANTIATE_TEST_SUITE_P(Schedules, PhaseShiftWrap,
                         ::testing::Values(ShiftPair{2 * kPi, 0.0}, ShiftPair{-kPi / 2, 3 * kPi / 2},
                                           ShiftPair{5 * kPi / 2, kPi / 2}));

// --- OR composition ------------------------------------------------------------

TEST(Schedules, CombinedOrsSubSchedulesAndSkipsEmptyOnes) {
  const auto hs = zs::make_pwm_switch_fn(1000.0, 0.5, 0, 3, 0.0);
  const auto sr = zs::make_pwm_switch_fn(1000.0, 0.5, 2, 3, 0.5e-3);
  const auto fn = zs::make_combined_switch_fn(3, {hs, zs::SwitchScheduleFn{}, sr});
  EXPECT_EQ(fn(0.1e-3).bits(), 0b001u);
  EXPECT_EQ(fn(0.6e-3).bits(), 0b100u);
  EXPECT_EQ(fn(0.6e-3).size(), 3u);
  const auto overlap = zs::make_combined_switch_fn(3, {hs, hs});
  EXPECT_EQ(overlap(0.1e-3).bits(), 0b001u);
  EXPECT_EQ(zs::make_combined_switch_fn(5, {}) (0.0), SwitchStateMask(5));
}

// Built-in schedules are marked as depending on the time alone, so an engine
// may evaluate them once per step; a combination is marked only when every
// part is.
TEST(Schedules, BuiltInsAreMarkedTimeOnly) {
  const zs::ThreePhaseLegIndices legs{0, 1, 2, 3, 4, 5};
  const std::vector<zs::SwitchScheduleFn> built_in = {
      zs::make_pwm_switch_fn(1000.0, 0.5, 0, 2),
      zs::make_pwm_switch_fn(0.0, 0.5, 0, 2),  // all off
      zs::make_dead_time_pwm_pair_fn(1000.0, 0.5, 0, 1, 2, 1e-6),
      zs::make_spwm_pair_fn(1e4, 50.0, 0.8, 0, 1, 2, 1e-6),
      zs::make_three_phase_spwm_fn(1e4, 50.0, 0.8, legs, 6, 1e-6),
      zs::make_phase_shift_full_bridge_fn(1e4, 0.5, 0, 1, 2, 3, 4, 1e-6),
      zs::make_npc_leg_spwm_fn(1e4, 50.0, 0.8, 0, 1, 2, 3, 4, 1e-6),
      zs::make_combined_switch_fn(3, {zs::make_pwm_switch_fn(1000.0, 0.5, 0, 3), zs::SwitchScheduleFn{}}),
  };
  for (std::size_t k = 0; k < built_in.size(); ++k) {
    const zs::SwitchScheduleFn* inner = zerkol::time_only_schedule(built_in[k]);
    ASSERT_NE(inner, nullptr) << k;
    EXPECT_EQ((*inner)(0.3e-3), built_in[k](0.3e-3)) << k;
  }
  const zs::SwitchScheduleFn plain = [](double) { return SwitchStateMask(3); };
  EXPECT_EQ(zerkol::time_only_schedule(plain), nullptr);
  EXPECT_EQ(zerkol::time_only_schedule(zs::make_combined_switch_fn(3, {built_in[0], plain})), nullptr);
}

TEST(Schedules, CombinedDropsSubMaskBitsAboveItsSize) {
  const auto wide = zs::make_pwm_switch_fn(1000.0, 0.5, 6, 8, 0.0);
  const auto low = zs::make_pwm_switch_fn(1000.0, 0.5, 1, 8, 0.0);
  const auto fn = zs::make_combined_switch_fn(4, {wide, low});
  EXPECT_EQ(fn(0.0), [] {
    SwitchStateMask m(4);
    m.set(1, true);
    return m;
  }());
  // A combination wider than its parts keeps their bits.
  EXPECT_EQ(zs::make_combined_switch_fn(64, {wide})(0.0).bits(), 0b1000000u);
}

TEST(Schedules, CombinedPropagatesSubScheduleErrors) {
  const auto bad = zs::make_pwm_switch_fn(1000.0, 0.5, 0, 65, 0.0);
  const auto fn = zs::make_combined_switch_fn(2, {bad});
  EXPECT_THROW(fn(0.0), std::invalid_argument);
}

// --- frequency <= 0, mask width, out-of-range indices ---------------------------

std::vector<zs::SwitchScheduleFn> every_generator(double f, std::uint64_t n, std::uint64_t idx) {
  const zs::ThreePhaseLegIndices legs{idx, idx, idx, idx, idx, idx};
  return {zs::make_pwm_switch_fn(f, 0.5, idx, n),
          zs::make_dead_time_pwm_pair_fn(f, 0.5, idx, idx, n, 0.0),
          zs::make_spwm_pair_fn(f, 50.0, 0.5, idx, idx, n, 0.0),
          zs::make_three_phase_spwm_fn(f, 50.0, 0.5, legs, n, 0.0),
          zs::make_phase_shift_full_bridge_fn(f, 1.0, idx, idx, idx, idx, n, 0.0),
          zs::make_combined_switch_fn(n, {zs::make_pwm_switch_fn(f, 0.5, idx, n)})};
}

TEST(Schedules, NonPositiveFrequencyKeepsEverySwitchOff) {
  for (double f : {0.0, -1000.0, std::nan("")}) {
    for (const auto& fn : every_generator(f, 6, 0)) {
      for (double t : {0.0, 1e-6, 0.3, -2.0}) {
        EXPECT_EQ(fn(t), SwitchStateMask(6)) << "f=" << f << " t=" << t;
      }
    }
  }
}

TEST(Schedules, NonFiniteTimeKeepsEverySwitchOff) {
  for (const auto& fn : every_generator(1000.0, 6, 0)) {
    EXPECT_EQ(fn(std::nan("")).bits(), 0u);
    EXPECT_EQ(fn(INFINITY).bits(), 0u);
  }
}

TEST(Schedules, MoreThanSixtyFourSwitchesFailsAtEveryCallNotAtConstruction) {
  const std::string msg =
      "SwitchStateMask supports at most 64 switches; got 65. Larger circuits need the (future) dynamic-bitset "
      "path.";
  for (double f : {1000.0, 0.0}) {
    for (const auto& fn : every_generator(f, 65, 0)) {
      for (int call = 0; call < 2; ++call) {
        try {
          fn(0.0);
          ADD_FAILURE() << "no error for f=" << f;
        } catch (const std::invalid_argument& e) {
          EXPECT_EQ(e.what(), msg);
        }
      }
    }
  }
}

TEST(Schedules, IndicesOutsideTheMaskAreDropped) {
  // At t = 0 every generator turns its high side (here: every device) ON. An
  // index >= 64 must not shift out of the 64-bit word, and one >= num_switches
  // must not set a bit the mask does not print.
  for (std::uint64_t idx : {64ull, 65ull, 127ull, 1ull << 40}) {
    for (const auto& fn : every_generator(1000.0, 64, idx)) EXPECT_EQ(fn(1e-9).bits(), 0u) << "idx=" << idx;
  }
  for (const auto& fn : every_generator(1000.0, 3, 5)) EXPECT_EQ(fn(1e-9), SwitchStateMask(3));
  for (const auto& fn : every_generator(1000.0, 64, 63)) EXPECT_EQ(fn(1e-9).bits(), 1ull << 63);
}

TEST(Schedules, EvaluationAllocatesNothing) {
  auto fns = every_generator(20e3, 6, 1);
  fns.push_back(zs::make_combined_switch_fn(6, every_generator(20e3, 6, 2)));
  fns.push_back(zs::make_pwm_switch_fn(0.0, 0.5, 0, 6));  // the all-OFF variant
  std::uint64_t sink = 0;
  const long allocations = zerkol::test_support::count_allocations([&] {
    for (int k = 0; k < 1000; ++k) {
      for (const auto& fn : fns) sink += fn(k * 1.3e-6).bits();
    }
  });
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(sink, 0u);
}

// --- three-level NPC leg, level-shifted sine PWM -------------------------------

// Reference frequency 1 Hz with modulation_phase pi/2: m = M is flat over the
// first carrier periods, so each device's on-fraction there is its duty.
struct NpcCase {
  double M;
  double s1, s2, s3, s4;  // expected on-fractions with dead time T/8
};

class NpcLeg : public ::testing::TestWithParam<NpcCase> {};

TEST_P(NpcLeg, EachPairFollowsItsOwnCarrier) {
  const NpcCase c = GetParam();
  // Indices 3, 0, 2, 1 for s1..s4: the bits follow the arguments, not the order.
  const auto fn = zs::make_npc_leg_spwm_fn(kF, 1.0, c.M, 3, 0, 2, 1, 4, kD, 0.0, kPi / 2);
  EXPECT_NEAR(on_fraction(fn, 0.0, kT, 3), c.s1, 1e-3);
  EXPECT_NEAR(on_fraction(fn, 0.0, kT, 0), c.s2, 1e-3);
  EXPECT_NEAR(on_fraction(fn, 0.0, kT, 2), c.s3, 1e-3);
  EXPECT_NEAR(on_fraction(fn, 0.0, kT, 1), c.s4, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, NpcLeg,
    // Upper pair duty max(m, 0), lower pair 1 + min(m, 0); a saturated pair
    // keeps one device on all period, the other loses T/8 to the dead time.
    ::testing::Values(NpcCase{0.5, 0.5 - 0.125, 1.0, 0.5 - 0.125, 0.0},
                      NpcCase{-0.25, 0.0, 0.75 - 0.125, 1.0, 0.25 - 0.125},
                      NpcCase{0.0, 0.0, 1.0, 1.0, 0.0},  // clamped to the neutral point
                      NpcCase{1.5, 1.0, 1.0, 0.0, 0.0}, NpcCase{-1.5, 0.0, 0.0, 1.0, 1.0}));

TEST(Schedules, NpcLegNeverShortsAHalfOfTheLink) {
  // s1 with s3, or s2 with s4, would short half of the DC link.
  const auto fn = zs::make_npc_leg_spwm_fn(kF, 50.0, 0.9, 0, 1, 2, 3, 4, kD);
  int zero_level = 0;
  for (int k = 0; k < 20000; ++k) {
    const SwitchStateMask m = fn(k * 1.3e-6);
    EXPECT_FALSE(m.get(0) && m.get(2)) << k;
    EXPECT_FALSE(m.get(1) && m.get(3)) << k;
    zero_level += m.get(1) && m.get(2) ? 1 : 0;
  }
  EXPECT_GT(zero_level, 0);  // the neutral-point level is used
}

TEST(Schedules, NpcLegWithoutCarrierOrTimeKeepsEverySwitchOff) {
  EXPECT_EQ(zs::make_npc_leg_spwm_fn(0.0, 50.0, 0.8, 0, 1, 2, 3, 4, 0.0)(1e-3), SwitchStateMask(4));
  EXPECT_EQ(zs::make_npc_leg_spwm_fn(kF, 50.0, 0.8, 0, 1, 2, 3, 4, 0.0)(std::nan("")), SwitchStateMask(4));
}

// --- switching instants --------------------------------------------------------

namespace {

// Every change of the mask between two neighbouring samples has a reported
// instant between them, and the mask holds between reported instants.
void expect_edges_cover_every_change(const zs::SwitchScheduleFn& fn, double t0, double t1, int samples) {
  const zerkol::NextEdgeFn* next = zerkol::schedule_next_edge(fn);
  ASSERT_NE(next, nullptr);
  std::vector<double> edges;
  for (double e = (*next)(t0); e <= t1; e = (*next)(e)) {
    ASSERT_TRUE(edges.empty() || e > edges.back());
    edges.push_back(e);
  }
  const double h = (t1 - t0) / samples;
  const double slack = 1e-6 * h;  // the rounding of an instant computed two ways
  int changes = 0;
  for (int k = 0; k < samples; ++k) {
    const double a = t0 + k * h;
    const double b = t0 + (k + 1) * h;
    if (fn(a) == fn(b)) continue;
    ++changes;
    const bool reported = std::any_of(edges.begin(), edges.end(),
                                      [&](double e) { return e > a - slack && e <= b + slack; });
    ASSERT_TRUE(reported) << "mask changes in (" << a << ", " << b << "]";
  }
  EXPECT_GT(changes, 0);
  for (std::size_t j = 0; j + 1 < edges.size(); ++j) {
    const double gap = edges[j + 1] - edges[j];
    if (gap <= slack) continue;  // one instant computed two ways
    ASSERT_EQ(fn(edges[j] + 0.25 * gap), fn(edges[j] + 0.75 * gap)) << "between " << edges[j] << " and "
                                                                    << edges[j + 1];
  }
}

}  // namespace

TEST(Schedules, GeneratorsReportEveryEdge) {
  zs::ThreePhaseLegIndices legs{0, 1, 2, 3, 4, 5};
  const struct {
    const char* name;
    zs::SwitchScheduleFn fn;
  } cases[] = {
      {"pwm", zs::make_pwm_switch_fn(kF, 0.3137, 0, 1, 0.1 * kT)},
      {"narrow pwm", zs::make_pwm_switch_fn(kF, 0.002, 0, 1)},
      {"dead-time pair", zs::make_dead_time_pwm_pair_fn(kF, 0.4, 0, 1, 2, kD, -0.3 * kT)},
      {"spwm pair", zs::make_spwm_pair_fn(20 * kF, kF, 0.8, 0, 1, 2, 0.01 * kT, 0.2 * kT, 0.4)},
      {"three-phase", zs::make_three_phase_spwm_fn(20 * kF, kF, 0.9, legs, 6, 0.0)},
      {"three-phase over-modulated", zs::make_three_phase_spwm_fn(20 * kF, kF, 1.3, legs, 6, 0.01 * kT, 1.0)},
      {"phase-shift bridge", zs::make_phase_shift_full_bridge_fn(kF, 1.1, 0, 1, 2, 3, 4, kD, 0.05 * kT)},
      // Both pairs modulate, and each enters and leaves saturation as m
      // passes -1, 0 and 1; with and without dead time, delayed carrier.
      {"npc leg", zs::make_npc_leg_spwm_fn(20 * kF, kF, 0.9, 0, 1, 2, 3, 4, 0.02 * kT, 0.1 * kT, 0.3)},
      {"npc leg over-modulated", zs::make_npc_leg_spwm_fn(20 * kF, kF, 1.3, 3, 2, 1, 0, 4, 0.0, 0.0, -2.0)},
      {"npc leg reversed reference", zs::make_npc_leg_spwm_fn(20 * kF, -kF, 0.7, 0, 1, 2, 3, 4, 0.01 * kT)},
      // The triangle: edges before and after each pulse's centre, the low
      // side's end carried into the next period where on < d.
      {"spwm pair triangle",
       zs::make_spwm_pair_fn(20 * kF, kF, 0.8, 0, 1, 2, 0.01 * kT, 0.2 * kT, 0.4, zs::CarrierShape::Triangle)},
      {"spwm pair triangle, wide dead time",
       zs::make_spwm_pair_fn(20 * kF, kF, 0.95, 0, 1, 2, 0.02 * kT, 0.0, 0.0, zs::CarrierShape::Triangle)},
      {"three-phase triangle",
       zs::make_three_phase_spwm_fn(20 * kF, kF, 0.9, legs, 6, 0.0, 0.0, 0.0, zs::CarrierShape::Triangle)},
      {"three-phase triangle over-modulated",
       zs::make_three_phase_spwm_fn(20 * kF, kF, 1.3, legs, 6, 0.01 * kT, 1.0, 0.3 * kT, zs::CarrierShape::Triangle)},
      {"npc leg triangle", zs::make_npc_leg_spwm_fn(20 * kF, kF, 0.9, 0, 1, 2, 3, 4, 0.02 * kT, 0.1 * kT, 0.3,
                                                    zs::CarrierShape::Triangle)},
      {"npc leg triangle over-modulated",
       zs::make_npc_leg_spwm_fn(20 * kF, -kF, 1.3, 3, 2, 1, 0, 4, 0.0, 0.0, -2.0, zs::CarrierShape::Triangle)},
      {"combined", zs::make_combined_switch_fn(
                       4, {zs::make_pwm_switch_fn(kF, 0.25, 0, 4), {},
                           zs::make_dead_time_pwm_pair_fn(3 * kF, 0.6, 2, 3, 4, 0.01 * kT, 0.1 * kT)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_edges_cover_every_change(c.fn, 0.3 * kT, 2.3 * kT, 100000);
  }
}

TEST(Schedules, SchedulesWithoutEdgesOrWithoutClosedFormSaySo) {
  const zs::SwitchScheduleFn always_on = zs::make_pwm_switch_fn(kF, 1.0, 0, 1);
  ASSERT_NE(zerkol::schedule_next_edge(always_on), nullptr);
  EXPECT_EQ((*zerkol::schedule_next_edge(always_on))(0.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*zerkol::schedule_next_edge(zs::make_pwm_switch_fn(0.0, 0.5, 0, 1)))(0.0),
            std::numeric_limits<double>::infinity());
  // A reference as fast as the carrier and a union with an opaque part
  // leave the engine to bisect.
  EXPECT_EQ(zerkol::schedule_next_edge(zs::make_spwm_pair_fn(kF, kF, 0.9, 0, 1, 2, 0.0)), nullptr);
  EXPECT_EQ(zerkol::schedule_next_edge(zs::make_npc_leg_spwm_fn(kF, kF, 0.9, 0, 1, 2, 3, 4, kD)), nullptr);
  ASSERT_NE(zerkol::schedule_next_edge(zs::make_npc_leg_spwm_fn(kF, kF / 20, 0.9, 0, 1, 2, 3, 4, kD)), nullptr);
  const zs::SwitchScheduleFn opaque = [](double) { return SwitchStateMask(2); };
  EXPECT_EQ(zerkol::schedule_next_edge(zs::make_combined_switch_fn(2, {zs::make_pwm_switch_fn(kF, 0.5, 0, 2), opaque})),
            nullptr);
}
