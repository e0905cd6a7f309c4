#include "zerkol/pwl/companion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace {

using namespace zerkol;

// The matrix side (conductance, diagonal) and the history side of a rule must
// describe one law: the companion current G*v - I_eq at the new point is the
// rule's capacitor current, and an inductor row v + D*i + H = 0 holds exactly
// when v follows the rule's inductor law.
template <typename Rule>
void expect_consistent_companions(double law_capacitor(double C, double h, double v, double v_prev, double i_prev),
                                  double law_inductor_voltage(double L, double h, double i, double i_prev,
                                                              double v_prev)) {
  const double C = 2e-6, L = 3e-3, h = 1e-6;
  const double v_prev = 1.25, i_prev = -0.5, v = 2.0, i = 0.75;
  const double G = Rule::capacitor_conductance(C, h);
  EXPECT_NEAR(G * v - Rule::capacitor_history(C, h, v_prev, i_prev), law_capacitor(C, h, v, v_prev, i_prev), 1e-9);
  EXPECT_NEAR(Rule::capacitor_current(C, h, v, v_prev, i_prev), law_capacitor(C, h, v, v_prev, i_prev), 1e-9);
  const double v_law = law_inductor_voltage(L, h, i, i_prev, v_prev);
  EXPECT_NEAR(v_law + Rule::inductor_diagonal(L, h) * i + Rule::inductor_history(L, h, v_prev, i_prev), 0.0, 1e-9);
  // A mutual inductance enters like a self inductance of the other winding.
  EXPECT_NEAR(Rule::mutual_conductance(L, h), -Rule::inductor_diagonal(L, h), 1e-9);
}

TEST(Companion, TrapezoidalStampsAndHistoryDescribeOneLaw) {
  expect_consistent_companions<pwl::Trapezoidal>(
      // (i + i_prev)/2 = C (v - v_prev)/h
      [](double C, double h, double v, double v_prev, double i_prev) { return 2 * C / h * (v - v_prev) - i_prev; },
      // (v + v_prev)/2 = L (i - i_prev)/h
      [](double L, double h, double i, double i_prev, double v_prev) { return 2 * L / h * (i - i_prev) - v_prev; });
}

TEST(Companion, BackwardEulerStampsAndHistoryDescribeOneLaw) {
  expect_consistent_companions<pwl::BackwardEuler>(
      [](double C, double h, double v, double v_prev, double) { return C / h * (v - v_prev); },
      [](double L, double h, double i, double i_prev, double) { return L / h * (i - i_prev); });
}

class MutualInductance : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(MutualInductance, CouplingIsClampedToThePhysicalRange) {
  const auto [k, k_used] = GetParam();
  EXPECT_EQ(pwl::mutual_inductance(1e-3, 4e-3, k), k_used * std::sqrt(1e-3 * 4e-3));
}

INSTANTIATE_TEST_SUITE_P(Coefficients, MutualInductance,
                         ::testing::Values(std::pair{0.5, 0.5}, std::pair{1.5, 1.0}, std::pair{-0.2, 0.0},
                                           std::pair{1.0, 1.0}, std::pair{0.0, 0.0}));

TEST(Companion, NanCouplingStaysNan) {
  EXPECT_TRUE(std::isnan(pwl::mutual_inductance(1e-3, 1e-3, std::numeric_limits<double>::quiet_NaN())));
}

TEST(Companion, NodeVoltageReadsGroundAsZero) {
  const StateVector x = (StateVector(2) << 3.0, -1.5).finished();
  EXPECT_EQ(pwl::node_voltage(x, -1), 0.0);
  EXPECT_EQ(pwl::node_voltage(x, 1), -1.5);
  EXPECT_EQ(pwl::branch_voltage(x, 0, 1), 4.5);
  EXPECT_EQ(pwl::branch_voltage(x, -1, 0), -3.0);
}

// r = v - (1/h) L(i) (i - i_prev); dr/di against a central difference, and
// the residual vanishes on the law.
TEST(Companion, BackwardEulerSaturableResidualAndDerivative) {
  const double L0 = 1e-3, Isat = 0.5, Lr = 1e-4, h = 1e-6, i_prev = 0.3;
  for (const double i : {0.0, 0.4, 0.5, 1.7, -2.0}) {
    const double L = models::saturable_inductance(L0, Isat, Lr, i).L;
    const double v = L * (i - i_prev) / h;
    const auto e = pwl::BackwardEuler::saturable(L0, Isat, Lr, v, i, i_prev, 99.0, h);  // v_prev unused
    EXPECT_NEAR(e.r, 0.0, 1e-9 * std::max(1.0, std::abs(v))) << i;
    const double di = 1e-7;
    const double fd = (pwl::BackwardEuler::saturable(L0, Isat, Lr, v, i + di, i_prev, 0.0, h).r -
                       pwl::BackwardEuler::saturable(L0, Isat, Lr, v, i - di, i_prev, 0.0, h).r) /
                      (2 * di);
    EXPECT_NEAR(e.dr_di, fd, 1e-5 * std::abs(fd)) << i;
  }
}

}  // namespace
