/*
 * Checks the motor blocks added to a BlockChain: a DC motor and a three-phase motor with
 * sinusoidal or trapezoidal back-EMF. At each observer step a block reads winding currents from
 * the state vector, steps speed and angle by forward Euler, publishes them as named channels and
 * writes back-EMF terms into b_extra rows. The tests trace the speed recurrence, the load-torque
 * callback, torque at standstill, back-EMF shapes, reset and a step without a state vector.
 */
#include "zerkol/motors/motor_blocks.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zb = zerkol::blockchain;
namespace zm = zerkol::motors;
using zerkol::StateVector;

namespace {

constexpr double kPi = 3.141592653589793;

zm::Mechanical mech(double J, double B, double T_load) {
  zm::Mechanical m;
  m.J = J;
  m.B = B;
  m.T_load = T_load;
  return m;
}

}  // namespace

TEST(MotorBlocks, DcMotorCoastsDownUnderLoadTorque) {
  // No armature current, B = 0, T_load = 2, J = 0.5: omega falls by 2*dt/J
  // per step; the angle advances with the new speed; the back-EMF row
  // follows -Ke*omega. An armature index outside the state reads 0 A.
  for (int armature_idx : {2, 99, -1}) {
    zb::BlockChain ch;
    zm::add_dc_motor_to_chain(ch, mech(0.5, 0.0, 2.0), 1.0, 1e-3, 0.1, 0.1, armature_idx, 1, "w", "th");
    const auto observer = ch.make_step_observer(1e-3);
    for (int n = 1; n <= 5; ++n) observer(n * 1e-3, StateVector::Zero(4));
    // Five steps of -2*1e-3/0.5 = -4e-3 rad/s give -0.02.
    EXPECT_NEAR(ch.get_channel("w"), -0.02, 1e-15);
    // The angle adds each new speed times dt: -4e-3*(1+2+3+4+5)*1e-3 = -6e-5 rad.
    EXPECT_NEAR(ch.get_channel("th"), -4e-3 * 1e-3 * 15, 1e-18);
    // Row 1 holds -Ke*omega = -0.1*(-0.02) = 0.002.
    EXPECT_NEAR(ch.b_extra.at(1), 0.1 * 0.02, 1e-16);
    // make_b_extra_fn(4) builds a function of time returning a four-entry vector with the same
    // 0.002 in row 1.
    EXPECT_NEAR(ch.make_b_extra_fn(4)(0.0)[1], 0.002, 1e-16);
  }
}

TEST(MotorBlocks, DcMotorSpeedFollowsTheFrictionRecurrence) {
  // Constant current 5 A, Kt 0.2: T_e = 1 N m against B = 0.5, J = 0.1.
  // Forward Euler on the speed: omega_n = (T_e/B) * (1 - (1 - B*dt/J)^n).
  zb::BlockChain ch;
  zm::add_dc_motor_to_chain(ch, mech(0.1, 0.5, 0.0), 1.0, 1e-3, 0.2, 0.2, 0, 1, "w", "th");
  // Recording keeps a per-step history of w for get_channel_history.
  ch.record_channel("w");
  const double dt = 1e-3;
  StateVector x = StateVector::Zero(2);
  x[0] = 5.0;
  const auto observer = ch.make_step_observer(dt);
  for (int n = 1; n <= 400; ++n) observer(n * dt, x);
  const auto w = ch.get_channel_history("w");
  // T_e/B = 1/0.5 = 2 and each step keeps 1 - 0.5*1e-3/0.1 = 0.995 of the gap, so the first step
  // gives 0.01 rad/s.
  for (int n : {1, 10, 400}) EXPECT_NEAR(w[n - 1], 2.0 * (1.0 - std::pow(1.0 - 0.5 * dt / 0.1, n)), 1e-12);
  // Reset stops the motor.
  ch.reset();
  observer(dt, StateVector::Zero(2));
  EXPECT_EQ(ch.get_channel("w"), 0.0);
  EXPECT_EQ(ch.get_channel("th"), 0.0);
}

TEST(MotorBlocks, LoadTorqueFunctionReplacesTheConstant) {
  zm::Mechanical m = mech(1.0, 0.0, 100.0);
  m.omega = 2.0;
  double seen_t = -1, seen_w = -1;
  m.load_torque = [&](double t, double w) {
    seen_t = t, seen_w = w;
    return 0.5;
  };
  zb::BlockChain ch;
  zm::add_dc_motor_to_chain(ch, m, 1.0, 1e-3, 0.0, 0.0, 0, 0, "w", "th");
  // The callback sees t = 0.7 and the speed before the step; its 0.5 N m replaces T_load, giving 2
  // - 0.5*0.1/1 = 1.95 rad/s and an angle of 0.1*1.95.
  ch.make_step_observer(0.1)(0.7, StateVector::Zero(1));
  EXPECT_EQ(seen_t, 0.7);
  EXPECT_EQ(seen_w, 2.0);
  EXPECT_DOUBLE_EQ(ch.get_channel("w"), 2.0 - 0.05);
  EXPECT_DOUBLE_EQ(ch.get_channel("th"), 0.1 * 1.95);
}

struct StandstillCase {
  zm::ThreePhaseBemfShape shape;
  // Sinusoidal: sin(2pi/3)*1 + (-sin(2pi/3))*(-1) = sqrt(3); trapezoidal: 1*1 + (-1)*(-1) = 2.
  double factor_sum;  // sum f_k * i_k at theta = 0 with i = (0, 1, -1)
};

class ThreePhaseStandstill : public ::testing::TestWithParam<StandstillCase> {};

TEST_P(ThreePhaseStandstill, TorqueWithoutDividingByZeroSpeed) {
  // theta_e = 0: s = (0, sin(2pi/3), -sin(2pi/3)); BLDC saturates to (0, 1, -1).
  const auto c = GetParam();
  zb::BlockChain ch;
  zm::add_three_phase_motor_to_chain(ch, mech(2.0, 0.0, 0.0), 0.1, 1e-3, 0.1, 2, c.shape, {0, 1, 2}, {3, 4, 5}, "w",
                                     "th");
  StateVector x = StateVector::Zero(6);
  x[1] = 1.0;
  x[2] = -1.0;
  const double dt = 1e-3, K = 0.1 * 2;
  ch.make_step_observer(dt)(dt, x);
  // Speed after one step is K*factor_sum*dt/J with K = psi*p = 0.2 and J = 2.
  EXPECT_NEAR(ch.get_channel("w"), K * c.factor_sum * dt / 2.0, 1e-15);
  // The back-EMF uses the speed before the step, which is zero here.
  for (int row : {3, 4, 5}) EXPECT_EQ(ch.b_extra.at(row), 0.0);  // no speed, no back-EMF yet
}

INSTANTIATE_TEST_SUITE_P(MotorBlocks, ThreePhaseStandstill,
                         ::testing::Values(StandstillCase{zm::ThreePhaseBemfShape::Sinusoidal, std::sqrt(3.0)},
                                           StandstillCase{zm::ThreePhaseBemfShape::Trapezoidal, 2.0}));

TEST(MotorBlocks, PmsmBackEmfIsABalancedSineFromTheSpeedBeforeTheStep) {
  const double psi = 0.05, omega = 100.0, theta0 = 0.3;
  const int p = 4;
  // J = 1e30 keeps the speed at omega through the step.
  zm::Mechanical m = mech(1e30, 0.0, 0.0);  // speed held
  m.omega = omega;
  m.theta = theta0;
  zb::BlockChain ch;
  zm::add_three_phase_motor_to_chain(ch, m, 0.1, 1e-3, psi, p, zm::ThreePhaseBemfShape::Sinusoidal, {0, 1, 2},
                                     {5, 6, 7}, "w", "th");
  ch.make_step_observer(1e-4)(0.0, StateVector::Zero(8));
  // e_k = -p*psi*omega*sin(p*theta - k*2pi/3); the row carries -e_k.
  for (int k = 0; k < 3; ++k) {
    // The row uses theta and omega from before the step, so theta0 appears, not the advanced
    // angle.
    EXPECT_NEAR(ch.b_extra.at(5 + k), p * psi * omega * std::sin(p * theta0 - k * 2 * kPi / 3), 1e-12);
  }
  // Three phases 2pi/3 apart sum to zero.
  EXPECT_NEAR(ch.b_extra.at(5) + ch.b_extra.at(6) + ch.b_extra.at(7), 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(ch.get_channel("th"), theta0 + omega * 1e-4);
}

TEST(MotorBlocks, BldcBackEmfIsFlatOverTwoThirdsOfThePeriod) {
  // Peak back-EMF psi*p*omega = 0.1*1*10 = 1 V.
  const double E = 0.1 * 1 * 10.0;
  int flat = 0;
  const int samples = 3000;
  for (int n = 0; n < samples; ++n) {
    zm::Mechanical m = mech(1e30, 0.0, 0.0);
    m.omega = 10.0;
    // Midpoint angles spread evenly over one electrical period, since p = 1.
    m.theta = 2 * kPi * (n + 0.5) / samples;
    zb::BlockChain ch;
    zm::add_three_phase_motor_to_chain(ch, m, 0.1, 1e-3, 0.1, 1, zm::ThreePhaseBemfShape::Trapezoidal, {0, 1, 2},
                                       {0, 1, 2}, "w", "th");
    ch.make_step_observer(1e-9)(0.0, StateVector::Zero(3));
    // Current indices and back-EMF rows are both 0..2; with a zero state no torque acts and row 0
    // is -e_a.
    const double e_a = -ch.b_extra.at(0);
    EXPECT_LE(std::abs(e_a), E + 1e-15);
    if (std::abs(std::abs(e_a) - E) < 1e-12) ++flat;
  }
  // A slack of two samples allows for samples at the flat-to-ramp boundaries.
  EXPECT_NEAR(static_cast<double>(flat) / samples, 2.0 / 3.0, 2.0 / samples);
}

TEST(MotorBlocks, ThreePhaseMotorIdlesWithoutAStateVector) {
  zm::Mechanical m = mech(1.0, 0.0, 5.0);
  m.omega = 3.0;
  zb::BlockChain ch;
  zm::add_three_phase_motor_to_chain(ch, m, 0.1, 1e-3, 0.1, 2, zm::ThreePhaseBemfShape::Sinusoidal, {0, 1, 2},
                                     {3, 4, 5}, "w", "th");
  ch.ctx.dt = 1e-3;
  // The first step is called directly with only ctx.dt set and no state vector; it must write
  // neither channels nor b_extra.
  ch.steps.front()(ch.ctx);
  EXPECT_TRUE(ch.ctx.channels.empty());
  EXPECT_TRUE(ch.b_extra.empty());
  ch.make_step_observer(1e-3)(0.0, StateVector::Zero(6));
  // One observer step then applies T_load = 5 N m to J = 1 for 1e-3 s.
  EXPECT_DOUBLE_EQ(ch.get_channel("w"), 3.0 - 5.0 * 1e-3);  // the speed was untouched until now
}
