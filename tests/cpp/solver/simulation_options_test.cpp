/*
 * Tests how SimulationOptions checks its time window and counts its points, how
 * require_resolved_steps refuses steps too fine for the start time, and what
 * SimulationResult::num_steps reports. A default object has an all-zero window and is invalid. The
 * three-argument constructor sets the window and leaves the solver settings at the defaults
 * asserted here. A parameterized suite runs each window case through valid() and
 * expected_step_count(); a count of zero marks every invalid case.
 */
#include "zerkol/solver/simulation_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using zerkol::solver::SimulationOptions;
using zerkol::solver::SimulationResult;

// With record_every at 1 every step is recorded, so the recorded count must equal the expected
// step count.
TEST(SimulationOptions, DefaultsAndWindowConstructor) {
  const SimulationOptions d;
  EXPECT_EQ(d.t_start, 0.0);
  EXPECT_EQ(d.t_end, 0.0);
  EXPECT_EQ(d.dt, 0.0);
  EXPECT_FALSE(d.valid());
  EXPECT_EQ(d.expected_step_count(), 0u);

  const SimulationOptions o(0.0, 1e-3, 1e-6);
  EXPECT_EQ(o.t_end, 1e-3);
  EXPECT_EQ(o.dt, 1e-6);
  EXPECT_EQ(o.max_event_iterations, 16u);
  EXPECT_EQ(o.max_newton_iterations, 50u);
  EXPECT_EQ(o.tol_newton_dx, 1e-9);
  EXPECT_EQ(o.tol_newton_res, 1e-9);
  EXPECT_FALSE(o.enable_newton_line_search);
  EXPECT_FALSE(o.enable_newton_lm);
  EXPECT_FALSE(o.enable_substep_state_correction);
  EXPECT_EQ(o.record_every, 1u);
  EXPECT_FALSE(o.enable_switch_edge_timing);
  EXPECT_EQ(o.recorded_point_count(), o.expected_step_count());
}

// window_valid() looks only at the times, while valid() also needs record_every above zero; both
// counts fall to zero with it.
TEST(SimulationOptions, RecordEveryZeroMakesAValidWindowInvalid) {
  SimulationOptions o(0.0, 1e-3, 1e-6);
  o.record_every = 0;
  EXPECT_TRUE(o.window_valid());
  EXPECT_FALSE(o.valid());
  EXPECT_EQ(o.expected_step_count(), 0u);
  EXPECT_EQ(o.recorded_point_count(), 0u);
}

struct WindowCase {
  std::string name;
  double t_start, t_end, dt;
  std::size_t expected;  // 0 exactly when the window is invalid
};
// Makes gtest print only the case name in failure output instead of the struct's bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class SimulationWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SimulationWindow, ValidityAndPointCount) {
  const WindowCase& c = GetParam();
  const SimulationOptions o(c.t_start, c.t_end, c.dt);
  // Validity is read back from the expected count, so each case ties a positive count to a valid
  // window.
  EXPECT_EQ(o.valid(), c.expected > 0);
  EXPECT_EQ(o.expected_step_count(), c.expected);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The lambda turns each case name into its test name, so names must be unique identifiers. For
// example, HundredSteps gives 1e-3 / 1e-5 = 100 intervals plus the start point, 101; NonZeroStart
// gives (2 - 1) / 0.25 = 4 plus 1, 5.
INSTANTIATE_TEST_SUITE_P(
    Windows, SimulationWindow,
    ::testing::Values(WindowCase{"HundredSteps", 0.0, 1e-3, 1e-5, 101},
                      // 1/0.3 = 3.33: points 0, 0.3, 0.6, 0.9, none at t_end.
                      WindowCase{"EndBetweenSteps", 0.0, 1.0, 0.3, 4},
                      // 0.3/0.1 = 2.9999999999999996: the guard keeps the end point.
                      WindowCase{"EndOnStepUpToRounding", 0.0, 0.3, 0.1, 4},
                      WindowCase{"ShorterThanOneStep", 0.0, 1e-9, 2e-9, 1},
                      WindowCase{"NonZeroStart", 1.0, 2.0, 0.25, 5},
                      WindowCase{"ZeroStep", 0.0, 1.0, 0.0, 0}, WindowCase{"NegativeStep", 0.0, 1.0, -0.1, 0},
                      WindowCase{"EmptyWindow", 1.0, 1.0, 0.1, 0}, WindowCase{"ReversedWindow", 2.0, 1.0, 0.1, 0},
                      WindowCase{"NanStart", kNan, 1.0, 0.1, 0}, WindowCase{"NanEnd", 0.0, kNan, 0.1, 0},
                      WindowCase{"NanStep", 0.0, 1.0, kNan, 0}, WindowCase{"InfiniteStart", -kInf, 1.0, 0.1, 0},
                      WindowCase{"InfiniteEnd", 0.0, kInf, 0.1, 0}, WindowCase{"InfiniteStep", 0.0, 1.0, kInf, 0},
                      // Counts beyond 2^63 still convert exactly, up to 2^64.
                      WindowCase{"CountAboveTwoToThe63", 0.0, 1e19, 1.0, std::size_t{10000000000000000001u}},
                      // More points than a size_t counts: saturates instead of overflowing.
                      WindowCase{"HugeWindowSaturates", 0.0, 1e300, 1e-300, std::numeric_limits<std::size_t>::max()}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// Far from t = 0 the doubles' spacing reaches the step: the grid's times
// repeat (t_start + dt == t_start at 1e9 s with a 10 ns step) or jump.
TEST(SimulationOptions, StepsMustBeResolvedAtTheStartOfTheWindow) {
  using zerkol::solver::require_resolved_steps;
  // Each dt stays well above the double spacing at its t_start; at 1e9 that spacing is about
  // 1.2e-7, so a 1 s step passes.
  for (const auto& [t_start, dt] : {std::pair{0.0, 1e-9}, std::pair{1.0, 1e-8}, std::pair{1e3, 1e-7},
                                    std::pair{-1e3, 1e-7}, std::pair{1e9, 1.0}}) {
    EXPECT_NO_THROW(require_resolved_steps("run", SimulationOptions(t_start, t_start + 1.0, dt))) << t_start;
  }
  // Returns the exception's text, or "no error" when nothing throws, so a missing throw fails the
  // comparisons below.
  const auto message = [](double t_start, double dt) {
    try {
      require_resolved_steps("run", SimulationOptions(t_start, t_start + 1.0, dt));
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Near 1e9 the double spacing exceeds 1e-8, so t_start + dt rounds back to t_start and the time
  // advances by 0.
  EXPECT_EQ(message(1e9, 1e-8),
            "run: t_start = 1e+09 s is too large for dt = 1e-08 s: t_start + dt advances the time by 0 s, so "
            "the grid's times cannot be told apart; start the window nearer t = 0 (shift the schedules and "
            "sources by their phase instead)");
  // Here the sum rounds to the next double, one spacing of 2^-23 above t_start, which differs from
  // dt and is refused as well.
  EXPECT_NE(message(1e9, 1e-7).find("advances the time by 1.1920928955078125e-07 s"), std::string::npos);
  // A negative start far from zero is refused with the same wording.
  EXPECT_NE(message(-1e5, 1e-7).find("run: t_start = -1e+05 s is too large"), std::string::npos);
}

// num_steps follows the length of times, starting at 0 for an empty result.
TEST(SimulationResult, NumStepsIsTheLengthOfTimes) {
  SimulationResult r;
  EXPECT_EQ(r.num_steps(), 0u);
  r.times = {0.0, 0.5, 1.0};
  EXPECT_EQ(r.num_steps(), 3u);
}

}  // namespace
