/*
 * Tests the smooth device laws (diode, level-1 MOSFET, IGBT, saturable inductor) and the combined
 * refresh that stamps them into a Jacobian and residual. Each analytic derivative is checked
 * against finite differences from `central_difference`, compared through `expect_close`. Worked
 * values check the limits of each blend. The refresh tests pass a builder's graph and pool to the
 * functor and compare its Jacobian with differences of its own stamped currents.
 */
#include "zerkol/pwl/nonlinear_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>

#include "zerkol/builder/circuit_builder.h"

namespace {

using namespace zerkol;
using models::IdealDiode;

// Central difference, step scaled to the operating point.
double central_difference(const std::function<double(double)>& f, double x) {
  // The step grows with |x| so that x ± h stays resolvable in double precision: x = 0.3 gives h =
  // 1e-6 and x = 2.0 gives h = 2e-6.
  const double h = 1e-6 * std::max(1.0, std::abs(x));
  return (f(x + h) - f(x - h)) / (2.0 * h);
}

void expect_close(double exact, double approx, const char* what) {
  // The tolerance is 1e-5 absolute while |exact| <= 1 and 1e-5 relative above that, so large
  // slopes such as the conducting 1/R_d are not held to an absolute bound.
  EXPECT_NEAR(exact, approx, 1e-5 * std::max(1.0, std::abs(exact))) << what;
}

// ---------------------------------------------------------------- diode

TEST(NonlinearDiode, WorkedValuesWithDefaultParameters) {
  const IdealDiode::Params p;
  // At v = V_F0 the blend is exactly half and the conducting law gives 0.
  EXPECT_DOUBLE_EQ(models::nonlinear_diode_eval(p, 0.7).i, 0.5 * 1e-9 * 0.7);
  // Reverse-biased, only the leak remains: -5 V times 1e-9 gives -5e-9 A.
  EXPECT_NEAR(models::nonlinear_diode_eval(p, -5.0).i, -5e-9, 1e-15);
  // One volt above the 0.7 V knee through the default R_d of 0.01 gives 100 A.
  EXPECT_NEAR(models::nonlinear_diode_eval(p, 1.7).i, 100.0, 1e-6);
}

class DiodeDerivative : public ::testing::TestWithParam<double> {};

TEST_P(DiodeDerivative, MatchesFiniteDifference) {
  const IdealDiode::Params p{0.6, 0.05, 1e-6, 12.0};
  const double v = GetParam();
  const auto law = [&](double u) { return models::nonlinear_diode_eval(p, u).i; };
  const auto exact = models::nonlinear_diode_eval(p, v).di_dv;
  // Exact equality works because 0.6 appears both in the parameters and in the instantiated values
  // as the same double literal.
  if (v == p.V_F0) {
    // The law has a kink at V_F0; the Jacobian is the right-hand derivative.
    const double h = 1e-7;
    // A forward difference is used, because a central one would straddle the kink and average the
    // two slopes.
    expect_close(exact, (law(v + h) - law(v)) / h, "right-hand di/dv at V_F0");
    const double left = (law(v) - law(v - h)) / h;
    // With R_d = 0.05, the right-hand slope must exceed the left-hand one by more than 8 S.
    EXPECT_GT(exact - left, 0.4 / p.R_d) << "the conducting slope s/R_d starts at V_F0";
    return;
  }
  expect_close(exact, central_difference(law, v), "di/dv");
}

INSTANTIATE_TEST_SUITE_P(AcrossTheKnee, DiodeDerivative,
                         ::testing::Values(-3.0, 0.0, 0.3, 0.4, 0.55, 0.599, 0.6, 0.601, 0.75, 2.0));

// A diode absorbs power: i * v >= 0 over a fine grid through the knee, for
// the default parameters and a soft, leaky one. The conducting law alone
// would give i < 0 for 0 < v < V_F0.
TEST(NonlinearDiode, NeverDeliversPower) {
  // Three parameter sets: the defaults, a softer knee with a larger leak, and a low knee with a
  // zero third field and a large fourth.
  for (const IdealDiode::Params& p : {IdealDiode::Params{}, IdealDiode::Params{0.6, 0.05, 1e-3, 5.0},
                                      IdealDiode::Params{0.3, 1.0, 0.0, 100.0}}) {
    for (int k = -20000; k <= 40000; ++k) {
      // An integer counter gives exact grid points without accumulated rounding: 60001 samples
      // from k = -20000 to 40000.
      const double v = 1e-4 * k;  // -2 V ... 4 V in 0.1 mV steps
      const double i = models::nonlinear_diode_eval(p, v).i;
      // ASSERT stops at the first failing voltage instead of reporting thousands.
      ASSERT_GE(i * v, 0.0) << "v = " << v << ", V_F0 = " << p.V_F0;
    }
  }
}

// ---------------------------------------------------- three-terminal devices

struct TerminalPoint {
  double v_from, v_to, v_gate;
  friend std::ostream& operator<<(std::ostream& os, const TerminalPoint& p) {
    return os << "(" << p.v_from << ", " << p.v_to << ", " << p.v_gate << ")";
  }
};

// Each partial is checked by varying one terminal voltage while the other two are held at the
// point's values.
void expect_partials_match(const std::function<models::ThreeTerminalEval(double, double, double)>& eval,
                           const TerminalPoint& pt) {
  const auto e = eval(pt.v_from, pt.v_to, pt.v_gate);
  expect_close(e.di_dv_from,
               central_difference([&](double u) { return eval(u, pt.v_to, pt.v_gate).i; }, pt.v_from),
               "d/dv_from");
  expect_close(e.di_dv_to,
               central_difference([&](double u) { return eval(pt.v_from, u, pt.v_gate).i; }, pt.v_to),
               "d/dv_to");
  expect_close(e.di_dv_gate,
               central_difference([&](double u) { return eval(pt.v_from, pt.v_to, u).i; }, pt.v_gate),
               "d/dv_gate");
}

class MosfetPartials : public ::testing::TestWithParam<TerminalPoint> {};

TEST_P(MosfetPartials, MatchFiniteDifferences) {
  // With V_T = 1.5, the point (2.5, 0, 4.0) has v_ov = 2.5 = v_DS and lies on the
  // triode/saturation boundary. The point (5.0, 0, 0.5) has its gate below threshold.
  const pwl::MosfetLevel1Params p{2.0, 1.5, 0.05, 4.0};
  expect_partials_match([&](double d, double s, double g) { return models::mosfet_level1_eval(p, d, s, g); },
                        GetParam());
}

// Cut-off, triode, the triode/saturation boundary, saturation, reverse v_DS,
// a lifted source.
INSTANTIATE_TEST_SUITE_P(Regions, MosfetPartials,
                         ::testing::Values(TerminalPoint{5.0, 0.0, 0.5}, TerminalPoint{0.3, 0.0, 4.0},
                                           TerminalPoint{2.5, 0.0, 4.0}, TerminalPoint{10.0, 0.0, 4.0},
                                           TerminalPoint{-0.5, 0.0, 3.0}, TerminalPoint{6.0, 1.0, 3.2}));

class IgbtPartials : public ::testing::TestWithParam<TerminalPoint> {};

TEST_P(IgbtPartials, MatchFiniteDifferences) {
  const pwl::IgbtLevel1Params p{1.5, 0.05, 5.0, 3.0};
  expect_partials_match([&](double c, double e, double g) { return models::igbt_level1_eval(p, c, e, g); },
                        GetParam());
}

INSTANTIATE_TEST_SUITE_P(Regions, IgbtPartials,
                         ::testing::Values(TerminalPoint{3.0, 0.0, 15.0}, TerminalPoint{1.0, 0.0, 15.0},
                                           TerminalPoint{3.0, 0.0, 5.2}, TerminalPoint{40.0, 2.0, 0.0}));

TEST(MosfetLevel1, LimitsOfTheBlend) {
  const pwl::MosfetLevel1Params p{0.5, 2.0, 0.02, 15.0};
  // Far below threshold: off whatever v_DS.
  for (const double vds : {0.1, 5.0, 50.0}) {
    // The gate sits 2 V below V_T = 2.0, so the current must vanish even at 50 V across the
    // channel.
    EXPECT_NEAR(models::mosfet_level1_eval(p, vds, 0.0, 0.0).i, 0.0, 1e-9) << vds;
  }
  // Deep saturation: K v_ov^2 (1 + lambda v_DS), no factor 1/2.
  const double v_ov = 3.0, vds = 20.0;
  // With K = 0.5, v_ov = 3 and lambda v_DS = 0.4, the expected current is 0.5 · 9 · 1.4 = 6.3 A.
  EXPECT_NEAR(models::mosfet_level1_eval(p, vds, 0.0, p.V_T + v_ov).i, p.K * v_ov * v_ov * (1 + p.lambda_ * vds),
              1e-9);
  // Deep triode: K (2 v_ov v_DS - v_DS^2)(1 + lambda v_DS).
  const double small = 0.1;
  // The expected current is 0.5 · (0.6 − 0.01) · 1.002 ≈ 0.2956 A.
  EXPECT_NEAR(models::mosfet_level1_eval(p, small, 0.0, p.V_T + v_ov).i,
              p.K * (2 * v_ov * small - small * small) * (1 + p.lambda_ * small), 1e-9);
}

TEST(IgbtLevel1, LinearAroundSaturationVoltageWhenGated) {
  const pwl::IgbtLevel1Params p{1.5, 0.05, 5.0, 10.0};
  EXPECT_NEAR(models::igbt_level1_eval(p, 1.5, 0.0, 15.0).i, 0.0, 1e-12);
  EXPECT_LT(models::igbt_level1_eval(p, 1.0, 0.0, 15.0).i, 0.0);
  // Gated on, the current is linear in v_CE past the 1.5 V offset: (2.5 − 1.5) / 0.05 = 20 A.
  EXPECT_NEAR(models::igbt_level1_eval(p, 2.5, 0.0, 15.0).i, 1.0 / 0.05, 1e-9);
}

// ------------------------------------------------------- saturable inductor

TEST(SaturableInductance, ZeroAndSaturationCurrent) {
  const double L0 = 1e-3, Isat = 4.0, Lr = 1e-4;
  EXPECT_DOUBLE_EQ(models::saturable_inductance(L0, Isat, Lr, 0.0).L, L0);
  // At ±Isat the inductance is halfway between L0 and Lr: (1e-3 + 1e-4) / 2 = 5.5e-4 H, the same
  // for either sign of current.
  EXPECT_DOUBLE_EQ(models::saturable_inductance(L0, Isat, Lr, Isat).L, (L0 + Lr) / 2);
  EXPECT_DOUBLE_EQ(models::saturable_inductance(L0, Isat, Lr, -Isat).L, (L0 + Lr) / 2);
  for (const double i : {-7.0, -1.0, 0.0, 2.5, 9.0}) {
    const double fd = central_difference([&](double u) { return models::saturable_inductance(L0, Isat, Lr, u).L; }, i);
    // An absolute 1e-10 is used because dL_di is of order L0 / Isat, about 2.5e-4.
    EXPECT_NEAR(models::saturable_inductance(L0, Isat, Lr, i).dL_di, fd, 1e-10) << i;
  }
}

TEST(SaturableInductance, BranchResidualIsTrapezoidalRule) {
  const double L0 = 2e-3, Isat = 1.0, Lr = 0.0, h = 1e-5;
  const double v = 3.0, v_prev = 1.0, i_prev = 0.4, i = 0.7;
  const auto e = models::saturable_branch_eval(L0, Isat, Lr, v, i, i_prev, v_prev, h);
  // With Lr = 0 and Isat = 1, the expected L is L0 / (1 + i²), about 1.342e-3 H at i = 0.7. This
  // makes r ≈ 4 − 2e5 · 1.342e-3 · 0.3 ≈ −76.5.
  const double L = L0 / (1 + i * i);
  EXPECT_NEAR(e.r, v + v_prev - (2 / h) * L * (i - i_prev), 1e-9);
  const double fd = central_difference(
      [&](double u) { return models::saturable_branch_eval(L0, Isat, Lr, v, u, i_prev, v_prev, h).r; }, i);
  EXPECT_NEAR(e.dr_di, fd, 1e-5 * std::abs(fd));
}

// ---------------------------------------------------------- combined refresh

struct RefreshOutput {
  sparse::SparseMatrix J;
  StateVector F;
  double largest;
};

RefreshOutput call_refresh(const NonlinearRefreshFn& refresh, const builder::CircuitBuilder& b, const StateVector& x) {
  const auto n = x.size();
  // J and F are fresh zeros on every call, so each finite-difference evaluation sees only its own
  // stamps.
  RefreshOutput out{sparse::SparseMatrix(n, n), StateVector::Zero(n), 0.0};
  out.largest = refresh(x, out.J, out.F, b.graph(), b.pool());
  return out;
}

TEST(CombinedRefresh, CircuitWithoutNonlinearDevicesStampsNothing) {
  builder::CircuitBuilder b;
  // The saturable inductor is not among the devices this refresh stamps, so nothing nonlinear
  // reaches it here.
  b.add_voltage_source("V", "a", "0", 1.0).add_resistor("R", "a", "0", 1.0).add_saturable_inductor("Ls", "a", "0", 1e-3, 1.0);
  const auto n = static_cast<Eigen::Index>(b.pool().state_size(b.graph()));
  sparse::SparseMatrix J(n, n);
  // Prefilled J and F check that the refresh clears earlier contents but keeps the n×n and n
  // sizes.
  J.insert(0, 0) = 7.0;  // left over from an earlier call
  StateVector F = StateVector::Constant(n, 3.0);
  const double largest = pwl::make_combined_diode_mosfet_refresh()(StateVector::Ones(n), J, F, b.graph(), b.pool());
  EXPECT_EQ(largest, 0.0);
  EXPECT_EQ(J.nonZeros(), 0);
  EXPECT_EQ(J.rows(), n);
  EXPECT_EQ(J.cols(), n);
  EXPECT_TRUE(F.isZero());
  EXPECT_EQ(F.size(), n);
}

// Diode, MOSFET with its gate on a node and one with its gate grounded, IGBT.
builder::CircuitBuilder mixed_nonlinear_circuit() {
  builder::CircuitBuilder b;
  b.add_nonlinear_diode("D", "a", "b", IdealDiode::Params{})
      .add_mosfet_level1("M1", "b", "c", "g", 1.2, 1.0, 0.03, 6.0)
      .add_mosfet_level1("M2", "c", "0", "0", 1.0, -2.0)  // depletion type, gate grounded
      .add_igbt_level1("Q", "a", "c", "g", 1.5, 0.05, 5.0, 3.0)
      .add_resistor("R", "a", "0", 10.0);
  return b;
}

TEST(CombinedRefresh, JacobianIsTheDerivativeOfTheStampedCurrents) {
  const auto b = mixed_nonlinear_circuit();
  const auto refresh = pwl::make_combined_diode_mosfet_refresh();
  StateVector x(4);
  // Without voltage sources or inductors the state holds only the four node voltages, in the order
  // a, b, c, g. At these values the diode is near its knee and both MOSFETs and the IGBT carry
  // current.
  x << 1.1, 0.35, 0.1, 6.0;  // a, b, c, g
  const auto out = call_refresh(refresh, b, x);
  const Eigen::MatrixXd J = Eigen::MatrixXd(out.J);
  for (Eigen::Index col = 0; col < x.size(); ++col) {
    const double h = 1e-7;
    StateVector xp = x, xm = x;
    xp[col] += h;
    xm[col] -= h;
    // The Jacobian column is compared with a central difference of the whole residual F, taken at
    // a step of 1e-7 in that one unknown.
    const StateVector fd = (call_refresh(refresh, b, xp).F - call_refresh(refresh, b, xm).F) / (2 * h);
    for (Eigen::Index row = 0; row < x.size(); ++row) {
      EXPECT_NEAR(J(row, col), fd[row], 1e-5 * std::max(1.0, std::abs(fd[row]))) << row << "," << col;
    }
  }
  // KCL: every device current leaves one node and enters another; the
  // grounded M2 source is the only path out of the node set.
  const double i_m2 = models::mosfet_level1_eval(pwl::MosfetLevel1Params{1.0, -2.0, 0.02, 15.0}, x[2], 0.0, 0.0).i;
  EXPECT_NEAR(out.F.sum(), i_m2, 1e-9);
  // The gate row never receives an entry.
  EXPECT_EQ(J.row(3).cwiseAbs().sum(), 0.0);
}

TEST(CombinedRefresh, ReturnsTheLargestDeviceCurrent) {
  const auto b = mixed_nonlinear_circuit();
  StateVector x(4);
  // Here M1 and the IGBT have gate 0, and M2 has zero v_DS. The diode is left as the only large
  // current, (1.8 − 0.7) / 0.01 = 110 A. The resistor is not a device the refresh reports.
  x << 1.8, 0.0, 0.0, 0.0;  // diode forward by 1.8 V: 110 A, everything else nearly off
  const auto out = call_refresh(pwl::make_combined_diode_mosfet_refresh(), b, x);
  EXPECT_NEAR(out.largest, (1.8 - 0.7) / 0.01, 1e-6);
}

}  // namespace
