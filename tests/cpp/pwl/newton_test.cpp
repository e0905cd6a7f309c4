#include "zerkol/pwl/newton.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "../test_support.h"

namespace {

using zerkol::test_support::message_of;

using namespace zerkol;
using builder::CircuitBuilder;
using topology::SwitchStateMask;

// A circuit and its cached segment (static: no companions).
struct Fixture {
  CircuitBuilder b;
  std::unique_ptr<pwl::PwlStateSpaceCache> cache;
  explicit Fixture(const std::function<void(CircuitBuilder&)>& make) {
    make(b);
    cache = std::make_unique<pwl::PwlStateSpaceCache>(b.graph(), b.pool());
    cache->build(0.0);
  }
  const pwl::Segment& segment() const { return cache->segment_for(SwitchStateMask(0)); }
  Eigen::Index n() const { return static_cast<Eigen::Index>(segment().state_size); }
  StateVector solve(const NonlinearRefreshFn& refresh, const StateVector& x0, std::uint64_t max_it = 50,
                    bool line_search = false, bool lm = false) const {
    return pwl::solve_with_newton(segment(), refresh, b.graph(), b.pool(), x0, 1e-9, 1e-9,
                                  StateVector::Zero(n()), max_it, line_search, lm);
  }
};

// 2 V source on node a, 1 ohm to ground: x = (2, -2) exactly.
void divider(CircuitBuilder& b) { b.add_voltage_source("V", "a", "0", 2.0).add_resistor("R", "a", "0", 1.0); }

// Stamps nothing, counts calls and remembers the first point it saw.
struct CountingRefresh {
  int calls = 0;
  StateVector first;
  NonlinearRefreshFn fn() {
    return [this](const StateVector& x, sparse::SparseMatrix& J, StateVector& F, const topology::Graph&,
                  const pwl::DevicePool&) {
      if (calls++ == 0) first = x;
      J.setZero();
      F.setZero();
      return 0.0;
    };
  }
};

TEST(Newton, LinearCircuitTakesTwoIterations) {
  const Fixture fx(divider);
  CountingRefresh r;
  const StateVector x = fx.solve(r.fn(), StateVector::Constant(2, 9.0));
  EXPECT_EQ(r.calls, 2);  // residual measured before the step: one more pass
  EXPECT_EQ(x, (StateVector(2) << 2.0, -2.0).finished());
  // Starting on the solution converges in the first pass.
  CountingRefresh r2;
  EXPECT_EQ(fx.solve(r2.fn(), x), x);
  EXPECT_EQ(r2.calls, 1);
}

TEST(Newton, WrongLengthGuessIsReplacedByZeros) {
  const Fixture fx(divider);
  CountingRefresh r;
  fx.solve(r.fn(), StateVector::Constant(5, 1.0));
  EXPECT_EQ(r.first, StateVector::Zero(2));
}

TEST(Newton, ZeroIterationsAlwaysFails) {
  const Fixture fx(divider);
  CountingRefresh r;
  EXPECT_EQ(message_of<std::runtime_error>([&] { fx.solve(r.fn(), StateVector::Zero(2), 0); }),
            "solve_with_newton: failed to converge after 0 iterations (||dx||_inf = inf, ||residual||_inf = inf); "
            "try enable_newton_line_search or enable_newton_lm, a smaller dt, or a larger max_newton_iterations");
  EXPECT_EQ(r.calls, 0);
}

TEST(Newton, LineSearchFallsBackToTheFullStep) {
  const Fixture fx(divider);
  int calls = 0;
  // Every trial point looks worse than the start, so all 8 halvings fail.
  NonlinearRefreshFn worse_away_from_zero = [&calls](const StateVector& x, sparse::SparseMatrix& J, StateVector& F,
                                                     const topology::Graph&, const pwl::DevicePool&) {
    ++calls;
    J.setZero();
    F.setConstant(x.isZero() ? 0.0 : 1e6);
    return 0.0;
  };
  // One iteration from 0: the full step dx = (2, -2) is taken; r(0) = b_constant.
  EXPECT_EQ(message_of<std::runtime_error>([&] { fx.solve(worse_away_from_zero, StateVector::Zero(2), 1, true); }),
            "solve_with_newton: failed to converge after 1 iterations (||dx||_inf = 2, ||residual||_inf = 2); the "
            "largest residual is in the row of the current of V; "
            "try enable_newton_line_search or enable_newton_lm, a smaller dt, or a larger max_newton_iterations");
  EXPECT_EQ(calls, 1 + 8);
}

TEST(Newton, LevenbergMarquardtReturnsAConvergedStartUnchanged) {
  const Fixture fx(divider);
  CountingRefresh r;
  const StateVector start = (StateVector(2) << 2.0, -2.0).finished();
  EXPECT_EQ(fx.solve(r.fn(), start, 50, false, true), start);
  EXPECT_EQ(r.calls, 1);
}

TEST(Newton, EmptySystemIsStructurallySingular) {
  builder::CircuitBuilder b;
  pwl::Segment empty{sparse::SparseMatrix(0, 0), StateVector(0), nullptr, 0};
  CountingRefresh r;
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              pwl::solve_with_newton(empty, r.fn(), b.graph(), b.pool(), StateVector(0), 1e-9, 1e-9, StateVector(0),
                                     5, false, false);
            }),
            "solve_with_newton: combined matrix is structurally singular at iter 0; "
            "try enable_newton_line_search or enable_newton_lm, a smaller dt, or a larger max_newton_iterations");
}

TEST(Newton, ArgumentErrors) {
  const Fixture fx(divider);
  EXPECT_THROW(fx.solve(NonlinearRefreshFn{}, StateVector::Zero(2)), std::bad_function_call);
  CountingRefresh r;
  EXPECT_THROW(pwl::solve_with_newton(fx.segment(), r.fn(), fx.b.graph(), fx.b.pool(), StateVector::Zero(2), 1e-9,
                                      1e-9, StateVector::Zero(3), 5, false, false),
               std::invalid_argument);
}

// A segment assembled before the circuit grew: the refresh would read and
// stamp the new node past the ends of x, J and F.
// A failure says where the residual is largest and which smooth device sits
// there; an engine adds the step's time after the fixed summary.
TEST(Newton, FailureNamesTheNodeAndTheDevice) {
  const Fixture fx([](CircuitBuilder& b) {
    b.add_voltage_source("V", "in", "0", 1.0).add_resistor("R", "in", "a", 1.0);
    b.add_nonlinear_diode("D1", "a", "0", models::IdealDiode::Params{});
  });
  // Two iterations from 0: the first solves the linear rows exactly, so only
  // the diode's node carries a residual when the second gives up.
  const std::string msg = message_of<pwl::NewtonFailure>(
      [&] { fx.solve(pwl::make_combined_diode_mosfet_refresh(), StateVector::Zero(fx.n()), 2); });
  EXPECT_EQ(msg.rfind("solve_with_newton: failed to converge after 2 iterations (||dx||_inf = ", 0), 0u) << msg;
  const std::string tail = "); the largest residual is at node 'a', where D1 connects; try enable_newton_line_search "
                           "or enable_newton_lm, a smaller dt, or a larger max_newton_iterations";
  ASSERT_GT(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);

  const pwl::NewtonFailure placed = pwl::NewtonFailure("solve_with_newton: summary", "the largest residual is x").at_time(2.5e-6);
  EXPECT_STREQ(placed.what(),
               "solve_with_newton: summary; at t=0.000003, the largest residual is x; try enable_newton_line_search "
               "or enable_newton_lm, a smaller dt, or a larger max_newton_iterations");
}

TEST(Newton, SegmentOfASmallerCircuitIsRejected) {
  Fixture fx(divider);
  fx.b.add_nonlinear_diode("D", "a", "new", models::IdealDiode::Params{}).add_resistor("Rn", "new", "0", 1.0);
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              fx.solve(pwl::make_combined_diode_mosfet_refresh(), StateVector::Zero(2));
            }),
            "solve_with_newton: the segment's state size is 2 but the circuit's state size is 3");
}

// 5 V -> 10 ohm -> smooth diode: every mode lands on KCL with the diode law.
// Just below V_F0 the blended law dips negative (negative slope), where the
// damped LM steps creep; LM starts above the knee, near the solution, as it
// does inside a transient run (the previous step).
struct NewtonMode {
  bool line_search;
  bool lm;
  bool warm_start;
};

class NewtonModes : public ::testing::TestWithParam<NewtonMode> {};

TEST_P(NewtonModes, DiodeCircuitConvergesToItsOperatingPoint) {
  const auto mode = GetParam();
  const models::IdealDiode::Params p{0.7, 0.02, 1e-9, 25.0};
  const Fixture fx([&](CircuitBuilder& b) {
    b.add_voltage_source("V", "in", "0", 5.0).add_resistor("R", "in", "a", 10.0).add_nonlinear_diode("D", "a", "0", p);
  });
  const StateVector x0 = mode.warm_start ? (StateVector(3) << 5.0, 0.75, -0.425).finished() : StateVector::Zero(3);
  const StateVector x =
      fx.solve(pwl::make_combined_diode_mosfet_refresh(), x0, 100, mode.line_search, mode.lm);
  EXPECT_NEAR((x[0] - x[1]) / 10.0, models::nonlinear_diode_eval(p, x[1]).i, 1e-9);
  EXPECT_NEAR(x[0], 5.0, 1e-12);
  EXPECT_GT(x[1], 0.7);
  EXPECT_LT(x[1], 0.75);
}

INSTANTIATE_TEST_SUITE_P(PlainLineSearchLm, NewtonModes,
                         ::testing::Values(NewtonMode{false, false, false}, NewtonMode{true, false, false},
                                           NewtonMode{false, true, true}));

// The options record and the spelled-out form run the same iteration.
TEST(Newton, OptionsRecordEqualsTheSpelledOutArguments) {
  const models::IdealDiode::Params p{0.7, 0.02, 1e-9, 25.0};
  const Fixture fx([&](CircuitBuilder& b) {
    b.add_voltage_source("V", "in", "0", 5.0).add_resistor("R", "in", "a", 10.0).add_nonlinear_diode("D", "a", "0", p);
  });
  const StateVector x0 = (StateVector(3) << 5.0, 0.75, -0.425).finished();
  const StateVector b = StateVector::Zero(3);
  for (const bool lm : {false, true}) {
    pwl::NewtonOptions options;
    options.tol_dx = 1e-10;
    options.max_iterations = 40;
    options.levenberg_marquardt = lm;
    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    EXPECT_EQ(pwl::solve_with_newton(fx.segment(), refresh, fx.b.graph(), fx.b.pool(), x0, b, options),
              pwl::solve_with_newton(fx.segment(), refresh, fx.b.graph(), fx.b.pool(), x0, 1e-10, 1e-9, b, 40, false,
                                     lm));
  }
}

// One test for both modes: residual at the iteration's start below tol_res and
// the step taken below tol_dx, both strict; an empty step always passes.
struct ConvergenceCase {
  double residual;
  double step;
  double tol_dx;
  bool converged;
};

class NewtonConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(NewtonConvergence, Test) {
  const auto c = GetParam();
  pwl::NewtonOptions options;
  options.tol_res = 1e-9;
  options.tol_dx = c.tol_dx;
  EXPECT_EQ(pwl::newton_converged(c.residual, c.step, options), c.converged);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, NewtonConvergence,
    ::testing::Values(ConvergenceCase{1e-10, 1e-10, 1e-9, true}, ConvergenceCase{1e-9, 1e-10, 1e-9, false},
                      ConvergenceCase{1e-10, 1e-9, 1e-9, false}, ConvergenceCase{1e-10, 0.0, 1e-9, true},
                      ConvergenceCase{1e-10, 0.0, 0.0, true}, ConvergenceCase{1e-10, 1e-300, 0.0, false},
                      ConvergenceCase{kNan, 0.0, 1e-9, false}, ConvergenceCase{1e-10, kNan, 1e-9, false}));

}  // namespace
