#include "zerkol/solver/bdf1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/transient.h"
#include "../test_support.h"

namespace zerkol::solver {
namespace {

using zerkol::test_support::message_of;

using builder::CircuitBuilder;
using topology::SwitchStateMask;

SwitchScheduleFn no_switches() {
  return [](double) { return SwitchStateMask(0); };
}

// ---- integration rule against its exact recurrence ----

struct RecurrenceCase {
  const char* name;
  std::function<CircuitBuilder()> circuit;
  int watched_row;
  // Exact backward-Euler update of the watched quantity over one step dt.
  std::function<double(double prev, double dt)> next;
};

constexpr double kV = 2.0, kR = 100.0, kC = 1e-6, kL = 1e-3;

const RecurrenceCase kRecurrences[] = {
    // v_k = (v_{k-1} + (dt/RC) V) / (1 + dt/RC), the capacitor voltage.
    {"RcStep",
     [] {
       CircuitBuilder b;
       b.add_voltage_source("V", "in", "gnd", kV).add_resistor("R", "in", "out", kR).add_capacitor("C", "out", "gnd", kC);
       return b;
     },
     1, [](double v, double dt) { return (v + dt / (kR * kC) * kV) / (1.0 + dt / (kR * kC)); }},
    // V = R i_k + (L/dt)(i_k - i_{k-1}), the inductor current.
    {"RlStep",
     [] {
       CircuitBuilder b;
       b.add_voltage_source("V", "in", "gnd", kV).add_resistor("R", "in", "mid", kR).add_inductor("L", "mid", "gnd", kL);
       return b;
     },
     2 + 1, [](double i, double dt) { return (i * kL / dt + kV) / (kR + kL / dt); }},
};

class Bdf1Recurrence : public ::testing::TestWithParam<RecurrenceCase> {};

TEST_P(Bdf1Recurrence, FollowsTheBackwardEulerRecurrenceExactly) {
  const auto& c = GetParam();
  const CircuitBuilder b = c.circuit();
  const double dt = 2e-5;  // dt/tau = 0.2 for both circuits
  const auto res = run_transient_bdf1(b, SimulationOptions(0.0, 2e-3, dt), no_switches());
  ASSERT_EQ(res.num_steps(), 101u);
  double expected = 0.0;
  double previous = 0.0;
  for (std::size_t k = 0; k < res.num_steps(); ++k) {
    EXPECT_EQ(res.times[k], static_cast<double>(k) * dt);
    const double got = res.states[k][c.watched_row];
    EXPECT_NEAR(got, expected, 1e-12 * std::abs(expected) + 1e-15) << "step " << k;
    EXPECT_GE(got, previous - 1e-15) << "monotone, no overshoot, step " << k;
    previous = got;
    expected = c.next(expected, dt);
  }
  EXPECT_TRUE(std::all_of(res.event_iteration_count.begin(), res.event_iteration_count.end(),
                          [](auto n) { return n == 0; }));
  EXPECT_TRUE(res.commutation_events.empty());
}

// From the DC point both circuits are at rest: every point equals the first,
// which holds only if the history starts from the DC state.
TEST_P(Bdf1Recurrence, StartsAtRestFromTheDcPoint) {
  const CircuitBuilder b = GetParam().circuit();
  const auto res = run_transient_bdf1(b, SimulationOptions(0.0, 1e-4, 1e-5), no_switches(), {}, true);
  ASSERT_EQ(res.num_steps(), 11u);
  EXPECT_GT(std::abs(res.states[0][GetParam().watched_row]), 1e-3);
  for (const auto& x : res.states) EXPECT_LT((x - res.states[0]).cwiseAbs().maxCoeff(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Circuits, Bdf1Recurrence, ::testing::ValuesIn(kRecurrences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bdf1, TimeVaryingSourcesAreEvaluatedAtTheStepTime) {
  CircuitBuilder b;
  b.add_sine_voltage_source("S", "a", "gnd", 0.5, 3.0, 1e3, 0.25).add_resistor("R", "a", "gnd", 10.0);
  const double dt = 1e-5;
  const auto res = run_transient_bdf1(b, SimulationOptions(0.0, 1e-3, dt), no_switches());
  const auto& p = b.pool().sine_voltage_source_params(0);
  EXPECT_EQ(res.states[0][0], 0.0);  // the start point is the zero state
  for (std::size_t k = 1; k < res.num_steps(); ++k) {
    EXPECT_NEAR(res.states[k][0], pwl::sine_value(p, res.times[k]), 1e-12);
    EXPECT_NEAR(res.states[k][1], -pwl::sine_value(p, res.times[k]) / 10.0, 1e-12);
  }
}

// The mask from switch_fn is used as is: a diode conducts only when its bit
// is set, whatever its voltage.
TEST(Bdf1, DiodeFollowsItsMaskBit) {
  CircuitBuilder b;
  b.add_voltage_source("V", "a", "gnd", 10.0).add_diode("D", "a", "k", 1.0, 1e-3).add_resistor("R", "k", "gnd", 1.0);
  for (const bool on : {false, true}) {
    SwitchStateMask mask(1);
    mask.set(0, on);
    const auto res = run_transient_bdf1(b, SimulationOptions(0.0, 3e-6, 1e-6), [&](double) { return mask; });
    const double g = on ? 1.0 : 1e-3;
    for (std::size_t k = 1; k < res.num_steps(); ++k) EXPECT_NEAR(res.states[k][1], 10.0 * g / (g + 1.0), 1e-12);
  }
}

// A capacitor from a node to itself carries no current, but its conductance
// stamp still passes through the node's diagonal: +g, -g, -g, +g in that
// order. With G = 1/3 and g = 1 that sequence ends at 0.33333333333333326,
// while +g, +g, -g, -g would end at 0.33333333333333304.
TEST(Bdf1, SelfLoopCapacitorStampKeepsTheConductanceOrder) {
  CircuitBuilder b;
  b.add_current_source("I", "a", "gnd", 1.0).add_resistor("R", "a", "gnd", 3.0).add_capacitor("C", "a", "a", 1e-3);
  const auto res = run_transient_bdf1(b, SimulationOptions(0.0, 1e-3, 1e-3), no_switches());
  ASSERT_EQ(res.num_steps(), 2u);
  double diagonal = 1.0 / 3.0;
  const double g = 1e-3 / 1e-3;
  diagonal += g;
  diagonal -= g;
  diagonal -= g;
  diagonal += g;
  ASSERT_EQ(diagonal, 0.33333333333333326);
  EXPECT_EQ(res.states[1][0], 1.0 / diagonal);  // the source drives 1 A into node a
}

// ---- callbacks ----

TEST(Bdf1, CallbackOrderAndArguments) {
  CircuitBuilder b;
  b.add_resistor("R", "a", "gnd", 4.0);
  std::vector<std::string> log;
  std::vector<double> observed_v;
  auto observer = [&](double t, const StateVector& x) {
    log.push_back("observe " + std::to_string(t));
    observed_v.push_back(x[0]);
  };
  auto schedule = [&](double t) {
    log.push_back("switch " + std::to_string(t));
    return SwitchStateMask(0);
  };
  // b(a) -= I injects I into node a: v = I*R with I = 1000*t.
  auto extra = [&](double t) {
    log.push_back("extra " + std::to_string(t));
    return StateVector::Constant(1, -1000.0 * t);
  };
  int continue_calls = 0;
  auto go_on = [&] {
    log.push_back("continue");
    return ++continue_calls < 3;
  };
  const auto res = run_transient_bdf1(b, SimulationOptions(0.0, 1.0, 0.5e-3), schedule, extra, false, observer, go_on);

  const std::vector<std::string> expected = {
      "observe 0.000000", "continue", "observe 0.000500", "switch 0.000500", "extra 0.000500",
      "continue",         "observe 0.001000", "switch 0.001000", "extra 0.001000", "continue"};
  EXPECT_EQ(log, expected);
  ASSERT_EQ(res.num_steps(), 3u);
  EXPECT_EQ(res.times, (std::vector<double>{0.0, 0.5e-3, 1e-3}));
  EXPECT_NEAR(res.states[2][0], 4.0, 1e-12);
  // The observer sees the new time with the previous state.
  EXPECT_EQ(observed_v, (std::vector<double>{0.0, 0.0, res.states[1][0]}));
}

TEST(Bdf1, WindowShorterThanOneStepRecordsOnlyTheStart) {
  CircuitBuilder b;
  b.add_resistor("R", "a", "gnd", 1.0);
  int observed = 0, schedules = 0;
  const auto res = run_transient_bdf1(
      b, SimulationOptions(0.25, 0.25 + 1e-9, 2e-9),
      [&](double) {
        ++schedules;
        return SwitchStateMask(0);
      },
      {}, false, [&](double t, const StateVector&) {
        EXPECT_EQ(t, 0.25);
        ++observed;
      });
  EXPECT_EQ(res.times, std::vector<double>{0.25});
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(schedules, 0);
}

TEST(Bdf1, StopBeforeTheFirstStepKeepsTheStartPoint) {
  CircuitBuilder b;
  b.add_resistor("R", "a", "gnd", 1.0);
  const auto res = run_transient_bdf1(b, SimulationOptions(0, 1e-3, 1e-5), no_switches(), {}, false, {},
                                      [] { return false; });
  EXPECT_EQ(res.times, std::vector<double>{0.0});
  EXPECT_EQ(res.states.size(), 1u);
  EXPECT_EQ(res.event_iteration_count, std::vector<std::uint64_t>{0});
}

TEST(Bdf1, CallbackExceptionsPropagateUnchanged) {
  CircuitBuilder b;
  b.add_resistor("R", "a", "gnd", 1.0);
  EXPECT_THROW(run_transient_bdf1(b, SimulationOptions(0, 1e-3, 1e-5),
                                  [](double t) -> SwitchStateMask {
                                    if (t > 5e-5) throw std::domain_error("schedule failed");
                                    return SwitchStateMask(0);
                                  }),
               std::domain_error);
}

// ---- failures ----

TEST(Bdf1, RejectsInvalidOptionsAndMissingSchedule) {
  CircuitBuilder b;
  b.add_resistor("R", "a", "gnd", 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const SimulationOptions& opts : {SimulationOptions(), SimulationOptions(0, 1, 0), SimulationOptions(0, 1, -1e-3),
                                        SimulationOptions(1, 1, 1e-3), SimulationOptions(1, 0, 1e-3),
                                        SimulationOptions(nan, 1, 1e-3), SimulationOptions(0, inf, 1e-3),
                                        SimulationOptions(0, 1, nan)}) {
    EXPECT_EQ(message_of<std::invalid_argument>([&] { run_transient_bdf1(b, opts, no_switches()); }),
              "run_transient_bdf1: invalid SimulationOptions");
  }
  EXPECT_EQ(message_of<std::invalid_argument>([&] { run_transient_bdf1(b, SimulationOptions(0, 1, 0.1), {}); }),
            "run_transient_bdf1: switch_fn is required");
}

TEST(Bdf1, RejectsBExtraVectorOfWrongLength) {
  CircuitBuilder b;
  b.add_voltage_source("V", "a", "gnd", 1.0).add_resistor("R", "a", "gnd", 1.0);  // state size 2
  for (const int length : {0, 1, 3}) {
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                run_transient_bdf1(b, SimulationOptions(0, 1e-3, 1e-4), no_switches(),
                                   [&](double) { return StateVector::Zero(length); });
              }),
              "run_transient_bdf1: b_extra_fn returned a vector of length " + std::to_string(length) +
                  ", expected the state size 2");
  }
}

// A callback that grows the circuit mid-run must not leave the solve with
// vectors of the old size.
TEST(Bdf1, CircuitGrownDuringTheRunIsRejected) {
  CircuitBuilder b;
  b.add_voltage_source("V", "a", "gnd", 1.0).add_resistor("R", "a", "gnd", 1.0);  // state size 2
  const StepObserverFn grow = [&](double t, const StateVector&) {
    if (t > 0.0) b.add_resistor("R2", "new", "gnd", 1.0);
  };
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              run_transient_bdf1(b, SimulationOptions(0, 1e-3, 1e-4), no_switches(), {}, false, grow);
            }),
            "run_transient_bdf1: the circuit's state size changed from 2 to 3 during the run");
}

TEST(Bdf1, SingularSystemsReportTheStepTime) {
  CircuitBuilder empty;
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { run_transient_bdf1(empty, SimulationOptions(0, 1e-3, 1e-5), no_switches()); }),
            "run_transient_bdf1: structurally singular at t=0.000010");

  // Node b hangs on a current source only: its row and column are empty.
  CircuitBuilder floating;
  floating.add_resistor("R", "a", "gnd", 1.0).add_current_source("I", "b", "gnd", 1.0);
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { run_transient_bdf1(floating, SimulationOptions(2.5, 3.0, 0.125), no_switches()); }),
            "run_transient_bdf1: numerically singular at t=2.625000");

  // With a DC start the failure comes from the DC solve, before any step.
  const std::string dc = message_of<std::runtime_error>(
      [&] { run_transient_bdf1(empty, SimulationOptions(0, 1e-3, 1e-5), no_switches(), {}, true); });
  EXPECT_EQ(dc.rfind("compute_dc_op: ", 0), 0u) << dc;
}

// ---- coupled windings ----

// With k = 1 the backward-Euler winding equations give v_s = sqrt(L_s/L_p) v_p
// at every step, whatever the load: the secondary must transform the primary.
struct CouplingCase {
  double k;
  double expected_ratio;
};

class Bdf1Transformer : public ::testing::TestWithParam<CouplingCase> {};

TEST_P(Bdf1Transformer, SecondaryVoltageFollowsTheTurnsRatio) {
  const double L_p = 1e-3, L_s = 4e-3;
  CircuitBuilder b;
  b.add_sine_voltage_source("S", "p", "gnd", 0.0, 10.0, 1e3)
      .add_transformer("T", "p", "gnd", "s", "gnd", L_p, L_s, GetParam().k)
      .add_resistor("Rload", "s", "gnd", 50.0);
  const auto res = run_transient_bdf1(b, SimulationOptions(0.0, 2e-3, 1e-5), no_switches());
  const int p = b.node_id_of("p"), s = b.node_id_of("s");
  double peak = 0.0;
  for (std::size_t k = 1; k < res.num_steps(); ++k) {
    const auto& x = res.states[k];
    EXPECT_NEAR(x[s], GetParam().expected_ratio * x[p], 1e-7) << "step " << k;
    peak = std::max(peak, std::abs(x[s]));
  }
  EXPECT_NEAR(peak, GetParam().expected_ratio * 10.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Couplings, Bdf1Transformer,
                         ::testing::Values(CouplingCase{1.0, 2.0},    // sqrt(4e-3/1e-3)
                                           CouplingCase{1.5, 2.0},    // clamped to 1
                                           CouplingCase{-0.2, 0.0}),  // clamped to 0: uncoupled
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// With leakage (k < 1) there is no exact ratio; the trapezoidal engine, with
// its own coupling companions, is the reference. Both rules converge to the
// same waveform; at omega*dt = 0.006 backward Euler stays within a fraction
// of a percent of it, and the secondary carries about k*sqrt(L_s/L_p) of the
// primary voltage.
TEST(Bdf1Transformer, AgreesWithTheTrapezoidalEngine) {
  const double L_p = 1e-3, L_s = 4e-3, k = 0.9, dt = 1e-6;
  CircuitBuilder b;
  b.add_sine_voltage_source("S", "p", "gnd", 0.0, 10.0, 1e3)
      .add_transformer("T", "p", "gnd", "s", "gnd", L_p, L_s, k)
      .add_resistor("Rload", "s", "gnd", 1e3);
  const SimulationOptions opts(0.0, 3e-3, dt);
  const auto be = run_transient_bdf1(b, opts, no_switches());
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  const auto trap = run_transient(cache, b.graph(), b.pool(), opts, no_switches());
  ASSERT_EQ(be.num_steps(), trap.num_steps());

  const int s = b.node_id_of("s");
  double peak_be = 0.0, peak_trap = 0.0, worst = 0.0;
  for (std::size_t i = 1000; i < be.num_steps(); ++i) {  // the last two periods
    peak_be = std::max(peak_be, std::abs(be.states[i][s]));
    peak_trap = std::max(peak_trap, std::abs(trap.states[i][s]));
    worst = std::max(worst, std::abs(be.states[i][s] - trap.states[i][s]));
  }
  EXPECT_NEAR(peak_be, peak_trap, 1e-3 * peak_trap);
  EXPECT_LT(worst, 1e-3 * peak_trap);
  EXPECT_NEAR(peak_be / 10.0, k * std::sqrt(L_s / L_p), 0.01);
}

// ---- nonlinear devices through the Newton solve ----

// 10 V through 10 ohm into a smooth diode: a resistive circuit, so every step
// of either rule solves the same static equation (10 - v)/10 = i_D(v). The
// operating point by bisection on that scalar equation is the reference.
TEST(Bdf1Nonlinear, SmoothDiodeDividerMeetsTheTrapezoidalOperatingPoint) {
  CircuitBuilder b;
  const models::IdealDiode::Params dp;  // defaults: V_F0 0.7, R_d 0.01
  b.add_voltage_source("V", "in", "gnd", 10.0).add_resistor("R", "in", "a", 10.0).add_nonlinear_diode("D", "a", "gnd", dp);
  const int a = b.node_id_of("a");
  double lo = 0.0, hi = 10.0;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    ((10.0 - mid) / 10.0 > models::nonlinear_diode_eval(dp, mid).i ? lo : hi) = mid;
  }
  const double v_exact = 0.5 * (lo + hi);
  ASSERT_GT(v_exact, 0.6);
  ASSERT_LT(v_exact, 0.8);

  const double dt = 1e-6;
  const SimulationOptions opts(0.0, 1e-5, dt);
  const auto be = run_transient_bdf1(b, opts, no_switches());
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  const auto trap = run_transient(cache, b.graph(), b.pool(), opts, no_switches(), {}, false,
                                  pwl::make_combined_diode_mosfet_refresh());
  ASSERT_EQ(be.num_steps(), trap.num_steps());
  for (std::size_t k = 1; k < be.num_steps(); ++k) {
    EXPECT_NEAR(be.states[k][a], trap.states[k][a], 1e-9) << k;
    EXPECT_NEAR(be.states[k][a], v_exact, 1e-9) << k;
  }
}

// A level-1 MOSFET pulling a drain node whose parasitic pole (100 ohm, 1 pF:
// 0.1 ns) is far faster than the step, beside a slow RC load (10 us): stiff.
// Both runs start from the DC point (the MOSFET is off there). Backward Euler
// converges at steps 40 to 80 times the fast time constant and approaches the
// trapezoidal run at a step that resolves it: on the slow node with
// first-order accuracy (the error halves with the step), on the drain within
// the lag of its fast pole.
TEST(Bdf1Nonlinear, StiffMosfetCircuitConvergesToTheFineTrapezoidalRun) {
  CircuitBuilder b;
  b.add_voltage_source("VDD", "dd", "gnd", 12.0)
      .add_resistor("RD", "dd", "d", 100.0)
      .add_capacitor("Cpar", "d", "gnd", 1e-12)
      .add_resistor("RL", "d", "o", 1e3)
      .add_capacitor("CL", "o", "gnd", 1e-8)
      .add_pulse_voltage_source("G", "g", "gnd", 0.0, 5.0, 0.5e-6, 1e-6, 0.0, 0.2e-6, 0.2e-6)
      .add_mosfet_level1("M", "d", "gnd", "g", 0.05, 2.0);
  const int d = b.node_id_of("d"), o = b.node_id_of("o");
  const double t_end = 3e-6, dt_ref = 0.5e-9;

  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt_ref);
  const auto ref = run_transient(cache, b.graph(), b.pool(), SimulationOptions(0.0, t_end, dt_ref), no_switches(),
                                 {}, true, pwl::make_combined_diode_mosfet_refresh());
  // The MOSFET did pull the drain down, and released it.
  EXPECT_LT(ref.states[static_cast<std::size_t>(1.2e-6 / dt_ref)][d], 3.0);
  EXPECT_GT(ref.states.back()[d], 8.0);

  struct Errors {
    double drain = 0.0;
    double load = 0.0;
  };
  auto errors_at = [&](double dt) {
    const auto be = run_transient_bdf1(b, SimulationOptions(0.0, t_end, dt), no_switches(), {}, true);
    const auto stride = static_cast<std::size_t>(std::lround(dt / dt_ref));
    Errors e;
    for (std::size_t k = 0; k < be.num_steps(); ++k) {
      const auto& x_ref = ref.states[k * stride];
      EXPECT_NEAR(be.times[k], ref.times[k * stride], 1e-15);
      EXPECT_GE(be.states[k][d], -1e-9);  // no ringing below ground or above the supply
      EXPECT_LE(be.states[k][d], 12.0 + 1e-9);
      e.drain = std::max(e.drain, std::abs(be.states[k][d] - x_ref[d]));
      e.load = std::max(e.load, std::abs(be.states[k][o] - x_ref[o]));
    }
    return e;
  };
  const Errors coarse = errors_at(20e-9), fine = errors_at(10e-9);
  EXPECT_LT(coarse.load, 0.02);  // volts, on a 12 V swing
  EXPECT_GT(fine.load / coarse.load, 0.4);
  EXPECT_LT(fine.load / coarse.load, 0.6);
  EXPECT_LT(coarse.drain, 0.01);
  EXPECT_LT(fine.drain, 0.01);
}

// Backward-Euler law of the saturable inductor between consecutive points:
// v = (1/h) L(i) (i - i_prev), no voltage history.
TEST(Bdf1Nonlinear, SaturableInductorObeysTheBackwardEulerLaw) {
  const double L0 = 1e-3, Isat = 0.5, Lr = 1e-4, dt = 1e-6, R = 5.0;
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "gnd", 10.0).add_resistor("R", "in", "a", R).add_saturable_inductor("L", "a", "gnd", L0, Isat, Lr);
  const auto res = run_transient_bdf1(b, SimulationOptions(0.0, 5e-4, dt), no_switches());
  const Eigen::Index iL = 3;  // in, a, source current, inductor current
  double i_prev = 0.0;
  for (std::size_t k = 1; k < res.num_steps(); ++k) {
    const double v = res.states[k][1], i = res.states[k][iL];
    ASSERT_NEAR(v, (1 / dt) * models::saturable_inductance(L0, Isat, Lr, i).L * (i - i_prev), 1e-7) << k;
    i_prev = i;
  }
  EXPECT_NEAR(res.states.back()[iL], 2.0, 1e-3);  // V/R once the core has settled
}

// The request's initial state seeds the backward-Euler history: a steady
// state stays put.
TEST(Bdf1, RequestInitialStateSeedsTheHistory) {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "gnd", 2.0).add_resistor("R", "in", "out", 100.0).add_capacitor("C", "out", "gnd", 1e-6);
  RunRequest request;
  request.switch_fn = no_switches();
  request.initial_state = (StateVector(3) << 2.0, 2.0, 0.0).finished();
  const auto res = run_backward_euler(b, SimulationOptions(0.0, 1e-4, 1e-5), request);
  for (const auto& x : res.states) EXPECT_LT((x - *request.initial_state).cwiseAbs().maxCoeff(), 1e-12);
  request.initial_state = StateVector::Zero(2);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { run_backward_euler(b, SimulationOptions(0, 1e-4, 1e-5), request); }),
            "run_transient_bdf1: initial_state size mismatch");
}

}  // namespace
}  // namespace zerkol::solver
