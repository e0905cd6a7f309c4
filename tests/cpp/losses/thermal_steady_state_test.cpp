/*
 * Checks thermal_steady_state, which searches for junction temperatures T on a ThermalNetwork with
 * T = ambient + R*P(T), where P is the caller's loss function of those temperatures. With losses
 * linear in temperature the answer is compared with a direct linear solve, along with the
 * iteration count and the per-iteration change record. A second test checks error reporting for
 * runaway, wrong power counts, NaN powers and wrong start-temperature counts.
 */
#include "zerkol/losses/thermal_steady_state.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "../test_support.h"

namespace zl = zerkol::losses;
namespace zt = zerkol::thermal;
using zerkol::test_support::message_of;

TEST(ThermalSteadyState, FindsWhereLossesAndTheNetworksSteadyStateAgree) {
  // Two junctions on a shared heat sink; each loses P_j = a_j + b_j*(T_j - 25).
  const zt::ThermalNetwork net({{{"Q", zt::FosterChain{{0.2, 0.3}, {1e-3, 1e-2}}, 0},
                                 {"D", zt::CauerChain{{0.4, 0.4}, {0.01, 0.1}}, 0}},
                                {{"hs", zt::FosterChain{{0.1, 0.15}, {1.0, 10.0}}}}});
  const double a[] = {80.0, 30.0}, b[] = {0.4, 0.1}, ambient = 45.0;
  const auto losses = [&](const std::vector<double>& T) {
    return std::vector<double>{a[0] + b[0] * (T[0] - 25.0), a[1] + b[1] * (T[1] - 25.0)};
  };
  // The second option field caps the iterations, as the runaway message for 8 shows.
  const auto found = zl::thermal_steady_state(net, ambient, losses, {1e-9, 30});
  // T = ambient + R*P(T) with R = [[0.75, 0.25], [0.25, 1.05]]: a linear system.
  Eigen::Matrix2d R;
  R << 0.75, 0.25, 0.25, 1.05;
  const Eigen::Vector2d A(a[0] - 25.0 * b[0], a[1] - 25.0 * b[1]);
  const Eigen::Matrix2d Bd = Eigen::Vector2d(b[0], b[1]).asDiagonal();
  // With P = A + diag(b)*T and A = a - 25b, T = ambient + R*P rearranges to (I - R*diag(b))*T =
  // ambient + R*A.
  const Eigen::Vector2d T = (Eigen::Matrix2d::Identity() - R * Bd).lu().solve(Eigen::Vector2d::Constant(ambient) + R * A);
  EXPECT_NEAR(found.junction_temperature_C[0], T[0], 1e-8);
  EXPECT_NEAR(found.junction_temperature_C[1], T[1], 1e-8);
  EXPECT_NEAR(found.junction_power_W[0], a[0] + b[0] * (T[0] - 25.0), 1e-6);
  // A linear map in two unknowns: the mixing lands after a few evaluations
  // (the plain iteration, contracting by 0.31 a step, would take 20).
  EXPECT_LE(found.iterations, 5u);
  // One change is recorded per iteration.
  EXPECT_EQ(found.change_K.size(), found.iterations);
}

TEST(ThermalSteadyState, RunawayAndBadPowersAreReported) {
  const zt::ThermalNetwork net({{{"Q", zt::FosterChain{{1.0}, {1.0}}, -1}}, {}});
  // d(R*P)/dT = 1.5: every iteration moves further.
  const auto runaway = [](const std::vector<double>& T) { return std::vector<double>{1.5 * T[0] * T[0] / 100.0}; };
  EXPECT_EQ(message_of<std::runtime_error>([&] { zl::thermal_steady_state(net, 25.0, runaway, {1e-3, 8}); })
                .rfind("thermal_steady_state: the junction temperatures did not settle within 8 iterations", 0),
            0u);
  const auto two = [](const std::vector<double>&) { return std::vector<double>{1.0, 2.0}; };
  EXPECT_EQ(message_of<std::runtime_error>([&] { zl::thermal_steady_state(net, 25.0, two); }),
            "thermal_steady_state: the average power has 2 values for 1 junctions");
  const auto nan = [](const std::vector<double>&) { return std::vector<double>{NAN}; };
  EXPECT_EQ(message_of<std::runtime_error>([&] { zl::thermal_steady_state(net, 25.0, nan); }),
            "thermal_steady_state: an average junction power is nan; the electrical steady state gave no finite "
            "losses");
  // The fifth argument supplies start temperatures, which must number one per junction.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { zl::thermal_steady_state(net, 25.0, two, {}, {1.0, 2.0}); }),
            "thermal_steady_state: 2 start temperatures for 1 junctions; give one per junction");
}
