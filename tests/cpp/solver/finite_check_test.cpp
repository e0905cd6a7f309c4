/*
 * Checks how a non-finite solver state is reported and when runs stop on one.
 * `require_finite_state` and `require_finite_initial_state` are called directly to pin down the
 * exact messages: the worst entry, the time, and a component value to blame when one is unusable.
 * The trapezoidal engine (through a built `PwlStateSpaceCache`) and the BDF1 engine are then run
 * on small circuits, with a `b_extra_fn` that injects NaN on a chosen call. This shows that a run
 * stops at the first bad recorded point rather than returning NaN.
 */
#include "zerkol/solver/finite_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "../test_support.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/bdf1.h"
#include "zerkol/solver/transient.h"

namespace {

using namespace zerkol;
using builder::CircuitBuilder;
using test_support::message_of;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected messages show this circuit's state has three entries in the order node 'in', node
// 'out', then the current of V1.
CircuitBuilder rc() {
  CircuitBuilder b;
  b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1e3);
  b.add_capacitor("C1", "out", "gnd", 1e-6);
  return b;
}

TEST(RequireFiniteState, FiniteStatesPass) {
  const CircuitBuilder b = rc();
  // A zero vector sized to the three entries of `rc()` is finite, so nothing is thrown.
  EXPECT_NO_THROW(solver::require_finite_state("run_x", 0.5, StateVector::Zero(3), b.graph(), b.pool(), 1e-6));
}

TEST(RequireFiniteState, NamesTheLargestOffenderAndTheTime) {
  const CircuitBuilder b = rc();
  StateVector x(3);
  // When both inf and NaN are present, the infinite entry is named, and the count "2 of 3" still
  // includes the NaN.
  x << 1.0, kNan, -kInf;  // the infinite entry outranks the NaN
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { solver::require_finite_state("run_x", 1e-5, x, b.graph(), b.pool(), 1e-6); }),
            "run_x: the solution is not finite at t=0.000010: the current of V1 = -inf (2 of 3 entries are not "
            "finite); check the values returned by b_extra_fn and the step observer's injections, the initial "
            "state, and component values that are zero or huge (a resistance, inductance or capacitance of 0)");
}

TEST(RequireFiniteState, BlamesAnUnusableValueWhenThereIsOne) {
  CircuitBuilder b = rc();
  // V2 adds node 'a' and its own current, so the state grows to five entries. Its NaN amplitude
  // becomes the blamed value in place of the generic advice.
  b.add_sine_voltage_source("V2", "a", "gnd", 0.0, kNan, 50.0);
  StateVector x = StateVector::Zero(5);
  // With one bad entry the message carries no "n of m" count.
  x[1] = kNan;
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { solver::require_finite_state("run_x", 0.0, x, b.graph(), b.pool(), 1e-6); }),
            "run_x: the solution is not finite at t=0.000000: node 'out' = nan; V2: v_amplitude = nan is not a "
            "number");
}

TEST(RequireFiniteState, InitialState) {
  const CircuitBuilder b = rc();
  StateVector x = StateVector::Zero(3);
  x[1] = kNan;
  // A bad initial state is an `invalid_argument` with no time in it, unlike a bad computed state,
  // which is a `runtime_error`.
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { solver::require_finite_initial_state("run_x", x, b.graph(), b.pool()); }),
            "run_x: initial_state has a non-finite entry: node 'out' = nan; give a finite value for every entry");
}

// The engines stop at the first point that is not finite instead of
// returning a run full of NaN.
TEST(NonFiniteRuns, TrapezoidalStopsAtTheFirstBadStep) {
  const CircuitBuilder b = rc();
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(1e-6);
  const solver::SimulationOptions opts(0.0, 1e-4, 1e-6);
  const auto off = [](double) { return topology::SwitchStateMask(0); };
  int calls = 0;
  const BExtraFn poisoned = [&calls](double) {
    StateVector v = StateVector::Zero(3);
    // With dt = 1e-6 the third step ends at t = 3e-6, which is the time the message reports.
    if (++calls == 3) v[1] = kNan;  // the third step's injection
    return v;
  };
  const std::string msg = message_of<std::runtime_error>(
      [&] { solver::run_transient(cache, b.graph(), b.pool(), opts, off, poisoned, false, {}, {}, nullptr, {}); });
  EXPECT_EQ(msg.rfind("run_transient: the solution is not finite at t=0.000003: ", 0), 0u) << msg;

  StateVector bad = StateVector::Zero(3);
  // The non-finite initial state is refused before any step is taken.
  bad[0] = kInf;
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { solver::run_transient(cache, b.graph(), b.pool(), opts, off, {}, false, {}, {}, &bad, {}); }),
            "run_transient: initial_state has a non-finite entry: node 'in' = inf; give a finite value for every "
            "entry");
}

TEST(NonFiniteRuns, Bdf1NamesTheWaveformValue) {
  CircuitBuilder b;
  // The NaN amplitude makes node 'in' and the source current both NaN at the first step, t = 1e-6.
  b.add_sine_voltage_source("V1", "in", "gnd", 0.0, kNan, 50.0).add_resistor("R1", "in", "gnd", 1.0);
  const solver::SimulationOptions opts(0.0, 1e-4, 1e-6);
  const auto off = [](double) { return topology::SwitchStateMask(0); };
  EXPECT_EQ(message_of<std::runtime_error>([&] { solver::run_transient_bdf1(b, opts, off, {}, false, {}, {}); }),
            "run_transient_bdf1: the solution is not finite at t=0.000001: node 'in' = nan (2 of 2 entries are "
            "not finite); V1: v_amplitude = nan is not a number");
}

// A decimated run checks the points it records: a NaN that enters the
// capacitor's history between two recorded points is reported at the next
// one, with the last recorded time at which the state was finite. (A step
// after the bad injection the NaN has reached every entry.)
TEST(NonFiniteRuns, DecimatedRunReportsTheNextRecordedPoint) {
  const CircuitBuilder b = rc();
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(1e-6);
  solver::SimulationOptions opts(0.0, 1e-4, 1e-6);
  // Only every tenth point is recorded, and only recorded points are checked.
  opts.record_every = 10;
  const auto off = [](double) { return topology::SwitchStateMask(0); };
  for (const int bad_step : {3, 10, 23}) {
    int calls = 0;
    const BExtraFn poisoned = [&calls, bad_step](double) {
      StateVector v = StateVector::Zero(3);
      if (++calls == bad_step) v[1] = kNan;  // node 'out', across the capacitor
      return v;
    };
    const std::string msg = message_of<std::runtime_error>(
        [&] { solver::run_transient(cache, b.graph(), b.pool(), opts, off, poisoned, false, {}, {}, nullptr, {}); });
    // Step k ends at t = k us; the recorded points are the multiples of 10.
    const int reported = (bad_step + 9) / 10 * 10;
    // For example, `bad_step` 23 is reported at 30 and was last finite at 20, while `bad_step` 10
    // is reported at 10 with finite_at 0.
    const int finite_at = reported - 10;
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "run_transient: the solution is not finite at t=0.0000%02d (only recorded points are checked; it "
                  "was finite at t=0.0000%02d): ",
                  reported, finite_at);
    EXPECT_EQ(msg.rfind(expected, 0), 0u) << bad_step << ": " << msg;
  }

  // A run stopped early keeps its last computed point, checked too.
  int calls = 0;
  const BExtraFn poisoned = [&calls](double) {
    StateVector v = StateVector::Zero(3);
    if (++calls == 14) v[1] = kNan;
    return v;
  };
  int asked = 0;
  // This returns false on the sixteenth ask, so 15 steps run. The NaN from step 14 is caught at
  // the last computed point, t = 15e-6, even though it is not a multiple of ten.
  const ShouldContinueFn stop_after_15 = [&asked] { return ++asked <= 15; };
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              solver::run_transient(cache, b.graph(), b.pool(), opts, off, poisoned, false, {}, {}, nullptr,
                                    stop_after_15);
            }).rfind("run_transient: the solution is not finite at t=0.000015 (only recorded points are checked; it "
                     "was finite at t=0.000010): ", 0),
            0u);
}

}  // namespace
