#include "zerkol/blockchain/blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace zb = zerkol::blockchain;

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

struct MathCase {
  const char* op;
  double a, b, y;
};

class MathBlockOps : public ::testing::TestWithParam<MathCase> {};

TEST_P(MathBlockOps, AppliesTheNamedOperation) {
  const MathCase c = GetParam();
  const zb::MathBlock block{zb::MathBlock::parse_op(c.op)};
  EXPECT_DOUBLE_EQ(block.update(c.a, c.b), c.y);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, MathBlockOps,
    ::testing::Values(MathCase{"add", 3, 4, 7}, MathCase{"sub", 3, 4, -1}, MathCase{"mul", 3, 4, 12},
                      MathCase{"div", 3, 4, 0.75}, MathCase{"div", 3, 0, 0}, MathCase{"div", 3, -0.0, 0},
                      MathCase{"abs", -3, 9, 3}, MathCase{"neg", 3, 9, -3}, MathCase{"sqrt", 9, 5, 3},
                      MathCase{"sqrt", -4, 0, 0}, MathCase{"pow2", -3, 9, 9}));

TEST(Blocks, MathBlockEdgeValues) {
  EXPECT_TRUE(std::isnan(zb::MathBlock{zb::MathBlock::Op::div}.update(1.0, std::nan(""))));
  EXPECT_EQ(zb::MathBlock{zb::MathBlock::Op::sqrt}.update(std::nan(""), 0.0), 0.0);
  try {
    zb::MathBlock::parse_op("log");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown MathBlock op: log (valid ops: add, sub, mul, div, abs, neg, sqrt, pow2)");
  }
}

TEST(Blocks, LimiterClampsWithTheUpperBoundWinning) {
  EXPECT_EQ((zb::Limiter{-1, 2}.update(5)), 2);
  EXPECT_EQ((zb::Limiter{-1, 2}.update(-5)), -1);
  EXPECT_EQ((zb::Limiter{-1, 2}.update(0.5)), 0.5);
  EXPECT_EQ((zb::Limiter{3, 1}.update(0)), 1);  // lo > hi: hi
  EXPECT_EQ(zb::Limiter{}.update(1e300), 1e300);
}

TEST(Blocks, PiTrapezoidalIntegral) {
  zb::PIController pi;
  pi.Kp = 2.0;
  pi.Ki = 10.0;
  // integral_n = integral_{n-1} + dt*Ki/2 * (e_{n-1} + e_n), from e_0 = 0.
  EXPECT_DOUBLE_EQ(pi.update(1.0, 0.0, 0.1), 2.0 + 0.5);
  EXPECT_DOUBLE_EQ(pi.update(3.0, 0.0, 0.1), 6.0 + 2.5);
  EXPECT_DOUBLE_EQ(pi.prev_error, 3.0);
  pi.reset();
  EXPECT_EQ(pi.integral, 0.0);
  EXPECT_EQ(pi.prev_error, 0.0);
}

TEST(Blocks, PiWithoutIntegralGainIsAClampedProportional) {
  zb::PIController pi;
  pi.Kp = 3.0;
  pi.output_min = -1.0;
  pi.output_max = 2.0;
  EXPECT_EQ(pi.update(0.5, 0.0, 1e-3), 1.5);
  EXPECT_EQ(pi.update(5.0, 0.0, 1e-3), 2.0);
  EXPECT_EQ(pi.update(-5.0, 0.0, 1e-3), -1.0);
  EXPECT_EQ(pi.integral, 0.0);
}

TEST(Blocks, PiFreezesItsIntegralOnlyWhileTheErrorPushesFurtherOut) {
  zb::PIController pi;
  pi.Ki = 1.0;
  pi.output_max = 1.0;
  EXPECT_EQ(pi.update(2.0, 0.0, 1.0), 1.0);  // integral 1: exactly at the limit
  EXPECT_EQ(pi.integral, 1.0);
  EXPECT_EQ(pi.update(2.0, 0.0, 1.0), 1.0);  // candidate 3 > max with e > 0: frozen
  EXPECT_EQ(pi.integral, 1.0);
  EXPECT_EQ(pi.update(-1.0, 0.0, 1.0), 1.0);  // e < 0 integrates again: 1 + (2 - 1)/2
  EXPECT_EQ(pi.integral, 1.5);
  EXPECT_EQ(pi.update(-1.0, 0.0, 1.0), 0.5);
}

TEST(Blocks, PidDerivativeOnMeasurement) {
  zb::PIDController pid;
  pid.Kd = 1.0;
  EXPECT_EQ(pid.update(0.0, 5.0, 0.1), 0.0);  // first call: no derivative term
  EXPECT_DOUBLE_EQ(pid.update(0.0, 6.0, 0.1), -10.0);                     // raw (6 - 5) / 0.1
  EXPECT_DOUBLE_EQ(pid.update(0.0, 6.0, 0.0), 0.0);                       // dt <= 0: no derivative
  pid.reset();
  pid.tau_d = 0.1;
  EXPECT_EQ(pid.update(0.0, 100.0, 0.1), 0.0);  // a jump at the first call after reset
  // filtered = 0 + dt/(tau_d + dt) * (raw - 0) = 0.5 * 10; then 5 + 0.5 * (10 - 5).
  EXPECT_DOUBLE_EQ(pid.update(0.0, 101.0, 0.1), -5.0);
  EXPECT_DOUBLE_EQ(pid.update(0.0, 102.0, 0.1), -7.5);
}

TEST(Blocks, PidForwardEulerIntegralWithAntiWindup) {
  zb::PIDController pid;
  pid.Kp = 0.5;
  pid.Ki = 4.0;
  EXPECT_DOUBLE_EQ(pid.update(1.0, 0.0, 0.25), 0.5 + 1.0);
  EXPECT_DOUBLE_EQ(pid.update(1.0, 0.0, 0.25), 0.5 + 2.0);
  pid.reset();
  pid.Kp = 0.0;
  pid.Ki = 1.0;
  pid.output_max = 1.0;
  EXPECT_EQ(pid.update(2.0, 0.0, 1.0), 1.0);  // u = 2 saturates with e > 0: integral stays 0
  EXPECT_EQ(pid.update(2.0, 0.0, 1.0), 1.0);
  EXPECT_EQ(pid.update(-1.0, 0.0, 1.0), -1.0);  // from integral 0, not 4
  // Saturated high by the derivative term while e < 0: the error pulls the
  // output back, so the integral follows.
  pid.reset();
  pid.Ki = 0.0;
  pid.Kd = 1.0;
  EXPECT_EQ(pid.update(0.0, 100.0, 1.0), 0.0);
  pid.Ki = 1.0;
  // e = -1, derivative -99: u = -1 + 99 = 98 clamps at 1, yet (u - y)*e < 0.
  EXPECT_EQ(pid.update(0.0, 1.0, 1.0), 1.0);
  pid.Kd = 0.0;
  EXPECT_DOUBLE_EQ(pid.update(0.0, 0.0, 1.0), -1.0);  // the integral -1 was taken
}

TEST(Blocks, LowPassMatchesTheBackwardEulerClosedForm) {
  zb::FirstOrderLowPass lpf;
  lpf.tau = 1e-3;
  const double dt = 1e-4;
  double y = 0.0;
  for (int n = 1; n <= 10; ++n) y = lpf.update(1.0, dt);
  EXPECT_NEAR(y, 1.0 - std::pow(1e-3 / (1e-3 + dt), 10), 1e-15);
  EXPECT_EQ(lpf.update(7.0, 0.0), 7.0);  // dt = 0 passes through and stores
  EXPECT_EQ(lpf.y, 7.0);
  lpf.tau = 0.0;
  EXPECT_EQ(lpf.update(-2.0, dt), -2.0);
  lpf.reset();
  EXPECT_EQ(lpf.y, 0.0);
}

TEST(Blocks, IntegratorStateStaysInsideItsLimits) {
  zb::Integrator integ{2.0, -1.0, 1.0};
  EXPECT_DOUBLE_EQ(integ.update(0.1, 1.0), 0.2);
  EXPECT_EQ(integ.update(10.0, 1.0), 1.0);
  EXPECT_EQ(integ.y, 1.0);
  EXPECT_DOUBLE_EQ(integ.update(-0.1, 1.0), 0.8);  // leaves the limit at once
}

TEST(Blocks, DifferentiatorFirstCallAndFilter) {
  zb::Differentiator d;
  EXPECT_EQ(d.update(5.0, 0.1), 0.0);
  EXPECT_DOUBLE_EQ(d.update(6.0, 0.1), 10.0);
  EXPECT_EQ(d.update(9.0, 0.0), 0.0);  // dt <= 0: stores only
  EXPECT_DOUBLE_EQ(d.update(9.5, 0.5), 1.0);
  zb::Differentiator f{0.25};
  f.update(0.0, 1.0);
  EXPECT_DOUBLE_EQ(f.update(4.0, 1.0), 1.0);        // 0 + 0.25 * (4 - 0)
  EXPECT_DOUBLE_EQ(f.update(8.0, 1.0), 1.75);       // 1 + 0.25 * (4 - 1)
  f.reset();
  EXPECT_EQ(f.update(100.0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(f.update(104.0, 1.0), 1.0);  // the filter restarted from 0
}

TEST(Blocks, MovingAverage) {
  zb::MovingAverageFilter avg;
  avg.window = 3;
  for (auto [x, y] : {std::pair{1.0, 1.0}, {2.0, 1.5}, {3.0, 2.0}, {4.0, 3.0}, {-9.0, -2.0 / 3.0}}) {
    EXPECT_DOUBLE_EQ(avg.update(x), y);
  }
  avg.reset();
  EXPECT_EQ(avg.update(5.0), 5.0);
  zb::MovingAverageFilter empty;
  empty.window = 0;
  EXPECT_TRUE(std::isnan(empty.update(1.0)));
  EXPECT_TRUE(std::isnan(empty.update(2.0)));
}

TEST(Blocks, PwmGeneratorSawtoothComparator) {
  const zb::PwmGenerator pwm{1000.0, 0.0};
  EXPECT_EQ(pwm.update(0.25, 0.0), 1.0);
  EXPECT_EQ(pwm.update(0.25, 0.2e-3), 1.0);
  EXPECT_EQ(pwm.update(0.25, 0.3e-3), 0.0);
  EXPECT_EQ(pwm.update(0.25, 0.9e-3), 0.0);
  EXPECT_EQ(pwm.update(0.25, 1.1e-3), 1.0);
  const zb::PwmGenerator shifted{1000.0, 0.5};  // half a period ahead
  EXPECT_EQ(shifted.update(0.25, 0.0), 0.0);
  EXPECT_EQ(shifted.update(0.25, 0.6e-3), 1.0);
  EXPECT_EQ(pwm.update(0.25, std::nan("")), 0.0);
  EXPECT_EQ(zb::PwmGenerator{}.update(0.5, 0.0), 1.0);
}

// 1024 Hz: period and dead time T/8 are binary fractions, so edges are hit exactly.
TEST(Blocks, ComplementaryPwmGeneratorKeepsTheDeadTimeBeforeEachEdge) {
  const double T = 1.0 / 1024.0, d = T / 8, e = T / 1024;
  const zb::ComplementaryPwmGenerator pair{1024.0, 0.25, d};  // carrier a quarter period ahead
  const struct {
    double r;                // position in the period
    std::array<double, 2> y; // (high, low) at duty 0.5
  } cases[] = {{0.0, {1, 0}}, {T / 2 - d - e, {1, 0}}, {T / 2 - d, {0, 0}}, {T / 2 - e, {0, 0}},
               {T / 2, {0, 1}}, {T - d - e, {0, 1}}, {T - d, {0, 0}}, {T - e, {0, 0}}};
  for (const auto& c : cases) {
    for (const double periods : {0.0, 3.0, -2.0}) {  // negative times wrap into the previous period
      const double t = c.r - T / 4 + periods * T;
      EXPECT_EQ(pair.update(0.5, t), c.y) << "r=" << c.r << " t=" << t;
    }
  }
  // No dead time: the plain comparator's high side, with its complement.
  const zb::ComplementaryPwmGenerator plain{1000.0, 0.0, 0.0};
  for (const double t : {0.0, 0.2e-3, 0.3e-3, 0.9e-3, 1.1e-3}) {
    const double high = zb::PwmGenerator{1000.0, 0.0}.update(0.25, t);
    EXPECT_EQ(plain.update(0.25, t), (std::array<double, 2>{high, 1.0 - high})) << t;
  }
  // A dead time beyond half a period is clamped to it: at duty 0.5 both stay off.
  EXPECT_EQ((zb::ComplementaryPwmGenerator{1024.0, 0.0, T}.update(0.5, T / 4)), (std::array<double, 2>{0, 0}));
  EXPECT_EQ(pair.update(0.5, std::nan("")), (std::array<double, 2>{0, 0}));
  EXPECT_EQ((zb::DeadTimePwmGenerator{pair}.update(0.5, T / 2 - d - e - T / 4)), 1.0);
}

TEST(Blocks, SpaceVectorModulatorReproducesLineVoltages) {
  const zb::SpaceVectorModulator svm{400.0};
  for (auto [va, vb] : {std::pair{0.0, 0.0}, {100.0, 0.0}, {-120.0, 150.0}, {0.0, -200.0}}) {
    const auto d = svm.update(va, vb);
    const double v_a = va, v_b = -0.5 * va + std::sqrt(3.0) / 2 * vb, v_c = -0.5 * va - std::sqrt(3.0) / 2 * vb;
    EXPECT_NEAR((d[0] - d[1]) * 400.0, v_a - v_b, 1e-9);
    EXPECT_NEAR((d[1] - d[2]) * 400.0, v_b - v_c, 1e-9);
    EXPECT_NEAR(std::max({d[0], d[1], d[2]}) + std::min({d[0], d[1], d[2]}), 1.0, 1e-12);  // centred
  }
  EXPECT_EQ(svm.update(0.0, 0.0), (std::array<double, 3>{0.5, 0.5, 0.5}));
  EXPECT_EQ(svm.update(1e6, 0.0), (std::array<double, 3>{1.0, 0.0, 0.0}));
  for (double v_dc : {0.0, -5.0}) EXPECT_EQ((zb::SpaceVectorModulator{v_dc}.update(3.0, 4.0)), (std::array<double, 3>{0.5, 0.5, 0.5}));
}

TEST(Blocks, ClarkeAndParkTransforms) {
  const auto abz = zb::ClarkeTransform{}.update(1.0, -0.5, -0.5);
  EXPECT_NEAR(abz[0], 1.0, 1e-15);
  EXPECT_NEAR(abz[1], 0.0, 1e-15);
  EXPECT_NEAR(abz[2], 0.0, 1e-15);
  const auto abc = zb::InverseClarkeTransform{}.update(1.0, 0.0, 0.0);
  EXPECT_EQ(abc, (std::array<double, 3>{1.0, -0.5, -0.5}));
  // Round trip of an unbalanced set, zero sequence included.
  const auto fwd = zb::ClarkeTransform{}.update(0.3, -1.7, 2.2);
  const auto back = zb::InverseClarkeTransform{}.update(fwd[0], fwd[1], fwd[2]);
  EXPECT_NEAR(back[0], 0.3, 1e-14);
  EXPECT_NEAR(back[1], -1.7, 1e-14);
  EXPECT_NEAR(back[2], 2.2, 1e-14);
  // A vector rotating with the frame is constant in dq.
  for (double th : {0.0, 0.7, 2.5, -3.0}) {
    const auto dq = zb::ParkTransform{}.update(2.0 * std::cos(th + 0.4), 2.0 * std::sin(th + 0.4), th);
    EXPECT_NEAR(dq[0], 2.0 * std::cos(0.4), 1e-14);
    EXPECT_NEAR(dq[1], 2.0 * std::sin(0.4), 1e-14);
    const auto ab = zb::InverseParkTransform{}.update(dq[0], dq[1], th);
    EXPECT_NEAR(ab[0], 2.0 * std::cos(th + 0.4), 1e-14);
    EXPECT_NEAR(ab[1], 2.0 * std::sin(th + 0.4), 1e-14);
  }
}

TEST(Blocks, PllLocksOnFiftyHertz) {
  zb::PLL pll;  // 50 Hz nominal, Kp 50, Ki 500
  const double dt = 1e-4, w = 2 * kPi * 50.0;
  double prev_theta = 0.0;
  int wraps = 0;
  std::array<double, 3> out{};
  for (int n = 1; n <= 20000; ++n) {
    const double t = n * dt;
    out = pll.update(std::cos(w * t + 0.3), std::sin(w * t + 0.3), dt);
    if (t > 1.0 && out[0] < prev_theta - kPi) ++wraps;
    EXPECT_LE(std::abs(out[0]), kPi);
    prev_theta = out[0];
  }
  EXPECT_NEAR(out[1], w, 1e-6);
  EXPECT_NEAR(out[2], 50.0, 1e-7);
  // Locked: the detector sees zero error, and the returned angle is already
  // advanced by one step (omega * dt) past the sample it was measured on.
  EXPECT_NEAR(std::sin(out[0] - (w * (2.0 + dt) + 0.3)), 0.0, 1e-6);
  EXPECT_EQ(wraps, 50);  // +pi -> -pi once per period over the last second
}

TEST(Blocks, PllResetAndFirstUpdate) {
  zb::PLL pll;
  pll.update(0.0, 1.0, 1e-3);
  pll.reset();
  EXPECT_EQ(pll.omega, 0.0);
  EXPECT_EQ(pll.theta, 0.0);
  EXPECT_EQ(pll.integral, 0.0);
  // err = v_beta * cos 0 - v_alpha * sin 0 = 0.2; integral = 500 * 0.2 * dt.
  const auto out = pll.update(1.0, 0.2, 1e-3);
  const double omega = 2 * kPi * 50.0 + 50.0 * 0.2 + 500.0 * 0.2 * 1e-3;
  EXPECT_DOUBLE_EQ(out[1], omega);
  EXPECT_DOUBLE_EQ(out[0], 1e-3 * omega);
}

TEST(Blocks, PllAngleStaysWrappedForAnyStep) {
  zb::PLL pll;
  const auto big = pll.update(0.0, 0.0, 1e12);  // angle 3e14 rad: reduced, not looped
  EXPECT_LE(std::abs(big[0]), kPi);
  pll.reset();
  const auto inf = pll.update(0.0, 0.0, kInf);  // must return
  EXPECT_TRUE(std::isnan(inf[0]));
}

TEST(Blocks, DefaultParameters) {
  EXPECT_EQ(zb::Gain{}.k, 1.0);
  EXPECT_EQ(zb::FirstOrderLowPass{}.tau, 1.0);
  const zb::PIController pi;
  EXPECT_EQ(pi.Kp, 0.0);
  EXPECT_EQ(pi.output_min, -kInf);
  EXPECT_EQ(pi.output_max, kInf);
  const zb::PwmGenerator pwm;
  EXPECT_EQ(pwm.frequency, 100000.0);
  EXPECT_EQ(zb::Integrator{}.gain, 1.0);
  EXPECT_EQ(zb::SpaceVectorModulator{}.v_dc, 1.0);
  const zb::PLL pll;
  EXPECT_EQ(pll.f_nominal, 50.0);
  EXPECT_EQ(pll.Kp, 50.0);
  EXPECT_EQ(pll.Ki, 500.0);
}

TEST(Blocks, MovingAverageOverALongRun) {
  // Many times the window, through ring growth and wrap-around: the mean of
  // the last 37 samples of 0, 1, 2, ... is n - 18.
  zb::MovingAverageFilter avg;
  avg.window = 37;
  double y = 0.0;
  for (int n = 0; n < 1000; ++n) {
    y = avg.update(n);
    if (n >= 36) {
      ASSERT_DOUBLE_EQ(y, n - 18.0) << n;
    }
  }
  EXPECT_EQ(avg.count, 37u);
}
