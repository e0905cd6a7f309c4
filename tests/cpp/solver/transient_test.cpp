#include "zerkol/solver/transient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/edge_plan.h"
#include "zerkol/sources/schedules.h"
#include "zerkol/util/format.h"
#include "../test_support.h"

namespace {

using namespace zerkol;
using builder::CircuitBuilder;
using solver::SimulationOptions;
using solver::SimulationResult;
using topology::SwitchStateMask;

// A circuit with its cache; the cache refers to the builder's graph and pool,
// so the pair lives at a fixed address.
struct Rig {
  CircuitBuilder b;
  std::unique_ptr<pwl::PwlStateSpaceCache> cache;

  void build(double dt) {
    cache = std::make_unique<pwl::PwlStateSpaceCache>(b.graph(), b.pool());
    cache->build(dt);
  }
  SwitchScheduleFn all_off() const {
    const std::size_t n = b.graph().num_switches();
    return [n](double) { return SwitchStateMask(n); };
  }
  SimulationResult run(const SimulationOptions& opts, const SwitchScheduleFn& sw, const BExtraFn& extra = {},
                       bool dc = false, const NonlinearRefreshFn& refresh = {}, const StepObserverFn& obs = {},
                       const StateVector* x0 = nullptr, const ShouldContinueFn& cont = {}) const {
    return solver::run_transient(*cache, b.graph(), b.pool(), opts, sw, extra, dc, refresh, obs, x0, cont);
  }
  SimulationResult run(const SimulationOptions& opts) const { return run(opts, all_off()); }
  Eigen::Index n() const { return static_cast<Eigen::Index>(b.pool().state_size(b.graph())); }
};

// ---------------------------------------------------------- linear circuits

// V -> R -> out, C from out to ground. The companion history starts with a
// zero capacitor current, so step 1 is the trapezoidal rule with i_0 = 0 and
// every later step uses the resistor current of the previous point.
TEST(TransientLinear, RcChargeFollowsTrapezoidalRecurrence) {
  const double V = 1.0, R = 1e3, C = 1e-6, dt = 1e-5;
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "in", "0", V).add_resistor("R", "in", "out", R).add_capacitor("C", "out", "0", C);
  rig->build(dt);
  const auto res = rig->run(SimulationOptions(0.0, 5e-3, dt));
  ASSERT_EQ(res.num_steps(), 501u);
  double v = 0.0, i = 0.0;
  for (std::size_t k = 1; k < res.num_steps(); ++k) {
    // C (v' - v) / dt = (i' + i) / 2 with i' = (V - v') / R.
    v = (v * (2 * C / dt) + i + V / R) / (2 * C / dt + 1 / R);
    i = (V - v) / R;
    ASSERT_NEAR(res.states[k][1], v, 1e-12) << k;
    EXPECT_EQ(res.times[k], static_cast<double>(k) * dt);
  }
  // Closed form, up to the start-up current and O(dt^2).
  EXPECT_NEAR(res.states.back()[1], V * (1 - std::exp(-5.0)), 1e-4);
  EXPECT_EQ(res.event_iteration_count, std::vector<std::uint64_t>(501, 0));
  EXPECT_TRUE(res.commutation_events.empty());
}

// V -> R -> mid, L from mid to ground: the inductor history starts with a
// zero voltage.
TEST(TransientLinear, RlRiseFollowsTrapezoidalRecurrence) {
  const double V = 2.0, R = 10.0, L = 1e-3, dt = 1e-6;
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "in", "0", V).add_resistor("R", "in", "mid", R).add_inductor("L", "mid", "0", L);
  rig->build(dt);
  const auto res = rig->run(SimulationOptions(0.0, 5e-4, dt));
  const Eigen::Index iL = 3;  // in, mid, source current, inductor current
  double i = 0.0, v_prev = 0.0;
  for (std::size_t k = 1; k < res.num_steps(); ++k) {
    // (2L/dt)(i' - i) = v' + v_prev with v' = V - R i'.
    i = (V + v_prev + (2 * L / dt) * i) / (R + 2 * L / dt);
    v_prev = V - R * i;
    ASSERT_NEAR(res.states[k][iL], i, 1e-12) << k;
    ASSERT_NEAR(res.states[k][1], v_prev, 1e-9) << k;
  }
  EXPECT_NEAR(res.states.back()[iL], V / R * (1 - std::exp(-5.0)), 1e-5);
}

// Parallel LC from v = 1 V, i = 0. After the first step (whose inductor
// history has no voltage yet) the trapezoidal map is a rotation by
// theta = 2 atan(w dt / 2) in energy coordinates: the stored energy is exactly
// constant and every component obeys x[n+1] + x[n-1] = 2 cos(theta) x[n].
TEST(TransientLinear, LcTankConservesDiscreteEnergy) {
  const double L = 1e-3, C = 1e-6, dt = 1e-6;
  auto rig = std::make_unique<Rig>();
  rig->b.add_capacitor("C", "a", "0", C).add_inductor("L", "a", "0", L);
  rig->build(dt);
  StateVector x0(2);
  x0 << 1.0, 0.0;
  const double period = 2 * std::numbers::pi * std::sqrt(L * C);
  const auto res = rig->run(SimulationOptions(0.0, 100 * period, dt), rig->all_off(), {}, false, {}, {}, &x0);
  ASSERT_GT(res.num_steps(), 19000u);
  auto energy = [&](const StateVector& x) { return 0.5 * C * x[0] * x[0] + 0.5 * L * x[1] * x[1]; };
  const double E1 = energy(res.states[1]);
  const double two_cos = 2 * std::cos(2 * std::atan(dt / std::sqrt(L * C) / 2));
  for (std::size_t k = 2; k < res.num_steps(); ++k) {
    ASSERT_NEAR(energy(res.states[k]) / E1, 1.0, 1e-11) << k;
    if (k + 1 < res.num_steps()) {
      ASSERT_NEAR(res.states[k + 1][0] + res.states[k - 1][0], two_cos * res.states[k][0], 1e-10) << k;
    }
  }
}

TEST(TransientLinear, WaveformSourcesAndExtraInjectionEnterTheRightHandSide) {
  // Each source drives its own resistor; a current injected through b_extra
  // into node "n" (b(n) = -I means I flows into the node) over 1 ohm.
  auto rig = std::make_unique<Rig>();
  rig->b.add_pwm_voltage_source("P", "p", "0", 5.0, 1.0, 1e3, 0.25)
      .add_resistor("Rp", "p", "0", 1.0)
      .add_sine_voltage_source("S", "s", "0", 1.0, 2.0, 500.0, 0.1)
      .add_resistor("Rs", "s", "0", 1.0)
      .add_pulse_voltage_source("Q", "q", "0", 0.0, 3.0, 2e-4, 3e-4, 1e-3, 1e-4, 1e-4)
      .add_resistor("Rq", "q", "0", 1.0)
      .add_resistor("Rn", "n", "0", 1.0);
  const double dt = 1e-5;
  rig->build(dt);
  const Eigen::Index n = rig->n();
  BExtraFn extra = [n](double t) {
    StateVector e = StateVector::Zero(n);
    e[3] = -std::cos(t * 1e4);
    return e;
  };
  const auto res = rig->run(SimulationOptions(0.0, 2e-3, dt), rig->all_off(), extra);
  const auto& pool = rig->b.pool();
  for (std::size_t k = 1; k < res.num_steps(); ++k) {
    const double t = res.times[k];
    ASSERT_DOUBLE_EQ(res.states[k][0], pwl::pwm_value(pool.pwm_voltage_source_params(0), t)) << t;
    ASSERT_NEAR(res.states[k][1], pwl::sine_value(pool.sine_voltage_source_params(2), t), 1e-12) << t;
    ASSERT_NEAR(res.states[k][2], pwl::pulse_value(pool.pulse_voltage_source_params(4), t), 1e-12) << t;
    ASSERT_NEAR(res.states[k][3], std::cos(t * 1e4), 1e-12) << t;
  }
}

// ----------------------------------------------------------- validation

struct ValidationCase {
  const char* name;
  std::function<void(Rig&, SimulationOptions&, SwitchScheduleFn&, BExtraFn&, StateVector&)> spoil;
  const char* message;
};

class TransientValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(TransientValidation, RejectsWithItsMessage) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "a", "0", 1.0).add_resistor("R", "a", "0", 1.0);
  rig->build(1e-6);
  SimulationOptions opts(0.0, 1e-5, 1e-6);
  SwitchScheduleFn sw = rig->all_off();
  BExtraFn extra;
  StateVector x0 = StateVector::Zero(2);
  GetParam().spoil(*rig, opts, sw, extra, x0);
  try {
    rig->run(opts, sw, extra, false, {}, {}, &x0);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    InOrder, TransientValidation,
    ::testing::Values(
        ValidationCase{"options", [](Rig&, SimulationOptions& o, auto&, auto&, auto&) { o.dt = 0.0; },
                       "run_transient: SimulationOptions are not valid (check t_start < t_end, dt > 0, all finite)"},
        ValidationCase{"options_before_switch_fn",
                       [](Rig&, SimulationOptions& o, SwitchScheduleFn& sw, auto&, auto&) {
                         o.t_end = std::nan("");
                         sw = nullptr;
                       },
                       "run_transient: SimulationOptions are not valid (check t_start < t_end, dt > 0, all finite)"},
        ValidationCase{"switch_fn", [](Rig&, auto&, SwitchScheduleFn& sw, auto&, auto&) { sw = nullptr; },
                       "run_transient: switch_fn callback is required"},
        ValidationCase{"cache_dt", [](Rig& r, auto&, auto&, auto&, auto&) { r.cache->build(2e-6); },
                       "run_transient: cache.dt() does not match opts.dt; rebuild the cache with the same dt the "
                       "simulation will use"},
        ValidationCase{"empty_circuit",
                       [](Rig& r, auto&, auto&, auto&, auto&) {
                         r.cache.reset();
                         r.b = CircuitBuilder();
                         r.cache = std::make_unique<pwl::PwlStateSpaceCache>(r.b.graph(), r.b.pool());
                       },
                       "run_transient: pool.state_size(graph) is 0"},
        ValidationCase{"initial_state", [](Rig&, auto&, auto&, auto&, StateVector& x0) { x0 = StateVector::Zero(3); },
                       "run_transient: initial_state size mismatch"},
        ValidationCase{"b_extra_length",
                       [](Rig&, auto&, auto&, BExtraFn& e, auto&) { e = [](double) { return StateVector::Zero(5); }; },
                       "run_transient: b_extra_fn returned a vector of length 5 but the state size is 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- callbacks, window

TEST(TransientCallbacks, OrderWithinAStep) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "a", "0", 1.0).add_resistor("R", "a", "b", 1.0).add_capacitor("C", "b", "0", 1e-6);
  rig->build(0.5);
  std::vector<std::string> log;
  auto t_str = [](double t) { return util::fmt(t); };
  const auto res = rig->run(
      SimulationOptions(0.0, 1.0, 0.5), [&](double t) { log.push_back("switch " + t_str(t)); return SwitchStateMask(0); },
      [&](double t) { log.push_back("extra " + t_str(t)); return StateVector::Zero(3); }, false, {},
      [&](double t, const StateVector& x) { log.push_back("observe " + t_str(t) + " " + t_str(x[0])); }, nullptr,
      [&] { log.push_back("continue"); return true; });
  ASSERT_EQ(res.num_steps(), 3u);
  // The observer sees the new time with the previous state.
  const std::vector<std::string> expected = {
      "observe 0 0",
      "continue", "observe 0.5 0", "switch 0.5", "extra 0.5", "switch 0.5",
      "continue", "observe 1 1",   "switch 1",   "extra 1",   "switch 1"};
  EXPECT_EQ(log, expected);
}

TEST(TransientCallbacks, ShouldContinueStopsBeforeTheNextStep) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "a", "0", 1.0).add_resistor("R", "a", "0", 1.0);
  rig->build(1e-6);
  for (const int allowed : {0, 3}) {
    int calls = 0;
    const auto res = rig->run(SimulationOptions(0.0, 1e-4, 1e-6), rig->all_off(), {}, false, {}, {}, nullptr,
                              [&] { return calls++ < allowed; });
    EXPECT_EQ(res.num_steps(), static_cast<std::size_t>(allowed + 1));
    EXPECT_EQ(res.states.size(), res.num_steps());
    EXPECT_EQ(res.event_iteration_count, std::vector<std::uint64_t>(allowed + 1, 0));
  }
}

TEST(TransientCallbacks, SinglePointWindowRecordsOnlyTheStart) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "a", "0", 1.0).add_resistor("R", "a", "0", 1.0);
  rig->build(2e-9);
  StateVector x0(2);
  x0 << 0.25, -3.0;
  std::vector<std::pair<double, StateVector>> seen;
  const auto res = rig->run(SimulationOptions(0.0, 1e-9, 2e-9), rig->all_off(), {}, false, {},
                            [&](double t, const StateVector& x) { seen.emplace_back(t, x); }, &x0);
  ASSERT_EQ(res.num_steps(), 1u);
  EXPECT_EQ(res.states[0], x0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 0.0);
  EXPECT_EQ(seen[0].second, x0);
}

TEST(TransientCallbacks, CallbackExceptionsPropagateUnchanged) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "a", "0", 1.0).add_resistor("R", "a", "0", 1.0);
  rig->build(1e-6);
  struct Marker {};
  EXPECT_THROW(rig->run(SimulationOptions(0.0, 1e-5, 1e-6), [](double t) -> SwitchStateMask {
    if (t > 3e-6) throw Marker{};
    return SwitchStateMask(0);
  }),
               Marker);
}

// ------------------------------------------------------------ start-up

// V -> R -> b, C from b to ground: at the DC point the capacitor holds V, and
// a run started there stays there.
TEST(TransientStart, DcOperatingPointReplacesInitialStateAndSeedsHistory) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "a", "0", 3.0)
      .add_resistor("R", "a", "b", 1e3)
      .add_capacitor("C", "b", "0", 1e-6)
      .add_inductor("L", "b", "c", 1e-3)
      .add_resistor("R2", "c", "0", 2e3);
  rig->build(1e-6);
  StateVector x0 = StateVector::Constant(rig->n(), 7.0);
  const auto res = rig->run(SimulationOptions(0.0, 2e-4, 1e-6), rig->all_off(), {}, true, {}, {}, &x0);
  const StateVector& dc = res.states[0];
  EXPECT_NEAR(dc[1], 2.0, 1e-9);  // divider 1k : 2k
  for (const auto& x : res.states) ASSERT_TRUE(x.isApprox(dc, 1e-9));
}

TEST(TransientStart, DcEventIterationLimit) {
  // The diode conducts at the DC point: one change already reaches a limit
  // of 1.
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "a", "0", 5.0).add_diode("D", "a", "b", 1.0, 1e-9).add_resistor("R", "b", "0", 1.0);
  rig->build(1e-6);
  SimulationOptions opts(0.0, 1e-5, 1e-6);
  opts.max_event_iterations = 1;
  try {
    rig->run(opts, rig->all_off(), {}, true);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "run_transient: DC operating-point event iteration did not converge at t_start");
  }
  // 0 means 16 at start-up, so the same circuit settles there (and then
  // needs no change inside a step).
  opts.max_event_iterations = 0;
  const auto res = rig->run(opts, rig->all_off(), {}, true);
  EXPECT_NEAR(res.states[0][1], 2.5, 1e-9);
}

// ------------------------------------------------------ diode rectifier

// Sine source -> switched diode -> 1 ohm load. Purely resistive, so every
// recorded point has a closed form: the diode conducts exactly when the
// source is positive and the load sees the on- or off-state divider.
struct Rectifier {
  static constexpr double A = 10.0, f = 1e3, phase = 0.3, g_on = 1.0, g_off = 1e-6, dt = 1e-5;
  std::unique_ptr<Rig> rig = std::make_unique<Rig>();
  Rectifier() {
    rig->b.add_sine_voltage_source("V", "in", "0", 0.0, A, f, phase)
        .add_diode("D", "in", "out", g_on, g_off, 0.0)
        .add_resistor("R", "out", "0", 1.0);
    rig->build(dt);
  }
  static double source(double t) { return A * std::sin(2 * std::numbers::pi * f * t + phase); }
};

class RectifierSchedule : public ::testing::TestWithParam<bool> {};

TEST_P(RectifierSchedule, DiodeStatesMatchTheSourcePolarity) {
  Rectifier r;
  const bool diode_bit_from_schedule = GetParam();  // must be ignored
  const auto res = r.rig->run(SimulationOptions(0.0, 3e-3, Rectifier::dt), [&](double) {
    SwitchStateMask m(1);
    m.set(0, diode_bit_from_schedule);
    return m;
  });
  std::size_t sign_changes = 0;
  for (std::size_t k = 1; k < res.num_steps(); ++k) {
    const double v = Rectifier::source(res.times[k]);
    const double g = v > 0 ? Rectifier::g_on : Rectifier::g_off;
    ASSERT_NEAR(res.states[k][1], v * g / (g + 1.0), 1e-12) << k;
    const bool flipped = k == 1 ? v > 0 : (v > 0) != (Rectifier::source(res.times[k - 1]) > 0);
    sign_changes += (k > 1 && flipped);
    ASSERT_EQ(res.event_iteration_count[k], flipped ? 1u : 0u) << k;
  }
  // One event per polarity change, inside its step, after step 1 (whose
  // previous diode voltage is exactly 0: no sign change).
  ASSERT_EQ(res.commutation_events.size(), sign_changes);
  for (const auto& e : res.commutation_events) {
    const auto k = static_cast<std::size_t>(std::ceil(e.t_estimated / Rectifier::dt - 1e-9));
    ASSERT_GE(k, 2u);
    const double t_prev = res.times[k - 1], t = res.times[k];
    EXPECT_GE(e.t_estimated, t_prev);
    EXPECT_LE(e.t_estimated, t);
    EXPECT_EQ(e.branch_id, 1);
    EXPECT_EQ(e.new_state, Rectifier::source(t) > 0);
    // Linear interpolation of the threshold-shifted diode voltage.
    const double f0 = res.states[k - 1][0] - res.states[k - 1][1];
    const double f1 = res.states[k][0] - res.states[k][1];
    EXPECT_NEAR(e.t_estimated, t_prev + f0 / (f0 - f1) * (t - t_prev), 1e-15);
  }
}

INSTANTIATE_TEST_SUITE_P(DiodeBit, RectifierSchedule, ::testing::Bool());

TEST(TransientEvents, LimitOfZeroMakesAnyDiodeChangeAnError) {
  Rectifier r;
  SimulationOptions opts(0.0, 3e-3, Rectifier::dt);
  opts.max_event_iterations = 0;
  try {
    r.rig->run(opts);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "run_transient: event-iteration limit reached without convergence at t = 1e-05; raise "
              "max_event_iterations or reduce dt");
  }
}

TEST(TransientEvents, SubstepCorrectionCallsTheScheduleAndInjectionAtTheSplit) {
  Rectifier r;
  SimulationOptions opts(0.0, 1e-3, Rectifier::dt);
  opts.enable_substep_state_correction = true;
  std::vector<std::pair<char, double>> log;  // 's'witch / 'e'xtra / 'o'bserve
  const auto res = r.rig->run(
      opts, [&](double t) { log.emplace_back('s', t); return SwitchStateMask(1); },
      [&](double t) { log.emplace_back('e', t); return StateVector::Zero(3); }, false, {},
      [&](double t, const StateVector&) { log.emplace_back('o', t); });
  ASSERT_FALSE(res.commutation_events.empty());
  for (const auto& ev : res.commutation_events) {
    const auto k = static_cast<std::size_t>(std::ceil(ev.t_estimated / Rectifier::dt - 1e-9));
    const double t = res.times[k], t_prev = res.times[k - 1];
    const bool splits = ev.t_estimated - t_prev > 0.01 * Rectifier::dt && t - ev.t_estimated > 0.01 * Rectifier::dt;
    ASSERT_TRUE(splits);
    ASSERT_LT(k + 1, res.num_steps());
    const auto start = std::find(log.begin(), log.end(), std::pair<char, double>('o', t));
    ASSERT_GE(log.end() - start, 9);
    const std::vector<std::pair<char, double>> step(start, start + 9);
    const std::vector<std::pair<char, double>> expected = {
        {'o', t}, {'s', t}, {'e', t}, {'s', t}, {'s', t},  // full step with one diode change
        {'e', ev.t_estimated},                            // first part up to the commutation
        {'s', t}, {'e', t},                                // second part with the new state
        {'o', res.times[k + 1]}};
    ASSERT_EQ(step, expected) << "event at " << ev.t_estimated;
    // Resistive circuit: the second part lands on the static solution with
    // the commutated state.
    const double v = Rectifier::source(t);
    const double g = v > 0 ? Rectifier::g_on : Rectifier::g_off;
    EXPECT_NEAR(res.states[k][1], v * g / (g + 1.0), 1e-12);
  }
}

// Two independent half-wave rectifiers whose sources cross zero (rising) at
// the fractions p_a and p_b of the same step. With a 1:1 on-state divider the
// interpolated estimate sits at 2p / (1 + p) of the step. The step is split at
// the earlier estimate only when both parts exceed 1 % of dt; the events are
// recorded either way, and both commutated states hold in the recorded point.
struct CrossingCase {
  const char* name;
  double p_a, p_b;
  bool splits;
};

class TwoDiodeCrossing : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(TwoDiodeCrossing, SplitAtTheEarlierEstimateWithBothStatesApplied) {
  const double A = 10.0, f = 1e3, dt = 1e-5;
  const std::size_t k0 = 11;  // the step (t_prev, t] holding both crossings
  const double t_prev = static_cast<double>(k0 - 1) * dt, t = static_cast<double>(k0) * dt;
  const double t_a = t_prev + GetParam().p_a * dt, t_b = t_prev + GetParam().p_b * dt;
  auto rig = std::make_unique<Rig>();
  rig->b.add_sine_voltage_source("VA", "ia", "0", 0.0, A, f, -2 * std::numbers::pi * f * t_a)
      .add_diode("DA", "ia", "oa", 1.0, 1e-9, 0.0)
      .add_resistor("RA", "oa", "0", 1.0)
      .add_sine_voltage_source("VB", "ib", "0", 0.0, A, f, -2 * std::numbers::pi * f * t_b)
      .add_diode("DB", "ib", "ob", 1.0, 1e-9, 0.0)
      .add_resistor("RB", "ob", "0", 1.0);
  rig->build(dt);
  SimulationOptions opts(0.0, 2e-4, dt);
  opts.enable_substep_state_correction = true;
  std::vector<double> extra_times;
  const Eigen::Index n = rig->n();
  const auto res = rig->run(opts, [](double) { return SwitchStateMask(2); }, [&](double tt) {
    extra_times.push_back(tt);
    return StateVector::Zero(n);
  });

  // Nodes ia 0, oa 1, ib 2, ob 3; diodes are branches 1 and 4.
  ASSERT_EQ(res.commutation_events.size(), 2u);
  const auto& prev = res.states[k0 - 1];
  const auto& x = res.states[k0];
  double te_min = t;
  for (std::size_t j = 0; j < 2; ++j) {
    const auto& e = res.commutation_events[j];
    const Eigen::Index in = 2 * static_cast<Eigen::Index>(j), out = in + 1;
    EXPECT_EQ(e.branch_id, j == 0 ? 1 : 4);
    EXPECT_TRUE(e.new_state);
    const double f0 = prev[in] - prev[out], f1 = x[in] - x[out];
    EXPECT_NEAR(e.t_estimated, t_prev + f0 / (f0 - f1) * dt, 1e-15);
    te_min = std::min(te_min, e.t_estimated);
    // Conducting in the recorded point: the load takes half the source.
    EXPECT_NEAR(x[out], 0.5 * x[in], 1e-12) << e.branch_id;
    EXPECT_GT(x[in], 0.0);
  }
  EXPECT_EQ(res.event_iteration_count[k0], 1u);
  const bool split_seen = std::find(extra_times.begin(), extra_times.end(), te_min) != extra_times.end();
  EXPECT_EQ(split_seen, GetParam().splits);
  // Extra is evaluated once per step, plus twice for a split step.
  EXPECT_EQ(extra_times.size(), res.num_steps() - 1 + (GetParam().splits ? 2 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Fractions, TwoDiodeCrossing,
    ::testing::Values(CrossingCase{"both_inside", 0.3, 0.6, true},
                      CrossingCase{"earlier_near_start", 0.004, 0.6, false},  // estimate at ~0.8 % of dt
                      CrossingCase{"both_near_end", 0.995, 0.998, false}),    // second part below 1 % of dt
    [](const auto& info) { return std::string(info.param.name); });

// A NaN diode voltage makes f0 * f1 NaN, which counts as a sign change: the
// estimate cannot be interpolated and falls on the step's end, both into and
// out of the NaN point. With the estimate on t the correction is skipped.
// A NaN injected into one step used to run on, the NaN diode voltage
// counting as a commutation; the run now stops at that point, naming the time
// and the entry, with or without the sub-step correction.
TEST(TransientEvents, NanStepStopsTheRunAtThatPoint) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "in", "0", 1.0).add_diode("D", "in", "out", 1.0, 1e-6, 0.0).add_resistor("R", "out", "0", 1.0);
  const double dt = 1e-6;
  rig->build(dt);
  const Eigen::Index n = rig->n();
  BExtraFn poison = [n](double t) {
    StateVector e = StateVector::Zero(n);
    if (std::abs(t - 3e-6) < 1e-12) e[1] = std::nan("");
    return e;
  };
  for (const bool correct : {false, true}) {
    SimulationOptions opts(0.0, 6e-6, dt);
    opts.enable_substep_state_correction = correct;
    try {
      rig->run(opts, [](double) { return SwitchStateMask(1); }, poison);
      ADD_FAILURE() << "a NaN state was recorded";
    } catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("run_transient: the solution is not finite at t=0.000003: node '", 0), 0u) << msg;
    }
  }
}

// Capacitor-input rectifier: splitting the step at the estimated commutation
// brings the coarse solution closer to a fine-step reference.
TEST(TransientEvents, SubstepCorrectionReducesTheCommutationError) {
  auto make = [](double dt) {
    auto rig = std::make_unique<Rig>();
    rig->b.add_sine_voltage_source("V", "in", "0", 0.0, 10.0, 1e3, 0.3)
        .add_diode("D", "in", "out", 10.0, 1e-9, 0.0)
        .add_capacitor("C", "out", "0", 20e-6)
        .add_resistor("R", "out", "0", 20.0);
    rig->build(dt);
    return rig;
  };
  const double coarse = 2e-5, fine = coarse / 64;
  const auto fine_rig = make(fine);
  const auto reference = fine_rig->run(SimulationOptions(0.0, 4e-3, fine));
  const auto coarse_rig = make(coarse);
  SimulationOptions opts(0.0, 4e-3, coarse);
  const auto plain = coarse_rig->run(opts);
  opts.enable_substep_state_correction = true;
  const auto corrected = coarse_rig->run(opts);
  ASSERT_EQ(plain.commutation_events.size(), corrected.commutation_events.size());
  double err_plain = 0.0, err_corrected = 0.0;
  for (std::size_t k = 0; k < plain.num_steps(); ++k) {
    const double ref = reference.states[k * 64][1];
    err_plain = std::max(err_plain, std::abs(plain.states[k][1] - ref));
    err_corrected = std::max(err_corrected, std::abs(corrected.states[k][1] - ref));
  }
  EXPECT_LT(err_corrected, 0.7 * err_plain) << err_corrected << " vs " << err_plain;
  EXPECT_FALSE(coarse_rig->cache->substep_segments().empty());
}

// ------------------------------------------------------ quasi-static path

TEST(TransientQuasiStatic, SolvesEveryPointWithoutHistory) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_sine_voltage_source("V", "in", "0", 0.5, 2.0, 1e3, 0.0)
      .add_diode("D", "in", "out", 1.0, 1e-9, 0.0)
      .add_resistor("R", "out", "0", 1.0);
  rig->build(0.0);
  StateVector x0 = StateVector::Constant(rig->n(), 4.0);
  int continue_calls = 0;
  const auto res = rig->run(SimulationOptions(0.0, 2e-3, 1e-5), rig->all_off(), {}, false, {}, {}, &x0, [&] {
    ++continue_calls;
    return false;
  });
  EXPECT_EQ(continue_calls, 0);
  ASSERT_EQ(res.num_steps(), 201u);
  for (std::size_t k = 0; k < res.num_steps(); ++k) {
    const double v = 0.5 + 2.0 * std::sin(2 * std::numbers::pi * 1e3 * res.times[k]);
    const double g = v > 0 ? 1.0 : 1e-9;
    ASSERT_NEAR(res.states[k][1], v * g / (g + 1.0), 1e-12) << k;  // first point: a solve, not x0
  }
  EXPECT_EQ(res.event_iteration_count[0], 1u);  // the diode starts blocking and turns on at t = 0
  for (const auto& e : res.commutation_events) EXPECT_GT(e.t_estimated, 0.0);
  EXPECT_EQ(res.commutation_events.size(), 4u);  // two sign changes per period
}

TEST(TransientQuasiStatic, ShorterEventLimitMessage) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "in", "0", 1.0).add_diode("D", "in", "out", 1.0, 1e-9).add_resistor("R", "out", "0", 1.0);
  rig->build(0.0);
  SimulationOptions opts(0.25, 1.0, 0.25);
  opts.max_event_iterations = 0;
  try {
    rig->run(opts);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "run_transient: event-iteration limit reached without convergence at t = 0.25");
  }
}

// -------------------------------------------------- nonlinear devices

// Every recorded point of a Newton-refreshed run satisfies KCL at the
// device node with the device's own law.
TEST(TransientNonlinear, SmoothDiodeAndMosfetSatisfyTheirLaws) {
  auto rig = std::make_unique<Rig>();
  const models::IdealDiode::Params dp{0.65, 0.05, 1e-8, 15.0};
  const pwl::MosfetLevel1Params mp{0.8, 1.2, 0.02, 15.0};
  rig->b.add_sine_voltage_source("V", "in", "0", 0.0, 5.0, 1e3)
      .add_resistor("R", "in", "a", 10.0)
      .add_nonlinear_diode("D", "a", "0", dp)
      .add_voltage_source("VDD", "dd", "0", 12.0)
      .add_resistor("RD", "dd", "d", 20.0)
      .add_mosfet_level1("M", "d", "0", "in", mp.K, mp.V_T, mp.lambda_, mp.kappa);
  const double dt = 1e-5;
  rig->build(dt);
  // The diode's blended law can trap plain Newton in a cycle near the knee;
  // the line search settles it.
  SimulationOptions opts(0.0, 1e-3, dt);
  opts.enable_newton_line_search = true;
  const auto res = rig->run(opts, rig->all_off(), {}, false, pwl::make_combined_diode_mosfet_refresh());
  // Nodes: in 0, a 1, dd 2, d 3.
  double max_vd = 0.0;
  for (std::size_t k = 1; k < res.num_steps(); ++k) {
    const auto& x = res.states[k];
    ASSERT_NEAR((x[0] - x[1]) / 10.0, models::nonlinear_diode_eval(dp, x[1]).i, 1e-8) << k;
    ASSERT_NEAR((x[2] - x[3]) / 20.0, models::mosfet_level1_eval(mp, x[3], 0.0, x[0]).i, 1e-8) << k;
    max_vd = std::max(max_vd, x[1]);
  }
  EXPECT_GT(max_vd, 0.6);  // the diode did conduct
}

// V -> R -> saturable inductor. Between consecutive points the run obeys
// v + v_prev = (2/h) L(i) (i - i_prev).
TEST(TransientNonlinear, SaturableInductorObeysItsTrapezoidalLaw) {
  const double L0 = 1e-3, Isat = 0.5, Lr = 1e-4, dt = 1e-6, R = 5.0;
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "in", "0", 10.0).add_resistor("R", "in", "a", R).add_saturable_inductor("L", "a", "0", L0, Isat, Lr);
  rig->build(dt);
  const auto res = rig->run(SimulationOptions(0.0, 5e-4, dt));  // no refresh given: Newton all the same
  const Eigen::Index iL = 3;
  double v_prev = 0.0, i_prev = 0.0;
  for (std::size_t k = 1; k < res.num_steps(); ++k) {
    const double v = res.states[k][1], i = res.states[k][iL];
    const double L = models::saturable_inductance(L0, Isat, Lr, i).L;
    ASSERT_NEAR(v + v_prev, (2 / dt) * L * (i - i_prev), 1e-7) << k;
    v_prev = v;
    i_prev = i;
  }
  EXPECT_NEAR(res.states.back()[iL], 2.0, 1e-3);  // V/R once the core has settled
}

// A run started from a steady state (inductor current flowing, no voltage
// across it) must stay there: the saturable history starts from the given
// current as a linear inductor's does.
TEST(TransientNonlinear, SaturableInductorStartsFromTheGivenCurrent) {
  const double dt = 1e-6;
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("V", "in", "0", 10.0).add_resistor("R", "in", "a", 5.0).add_saturable_inductor("L", "a", "0", 1e-3, 0.5);
  rig->build(dt);
  StateVector x0(4);
  x0 << 10.0, 0.0, -2.0, 2.0;  // in, a, source current, inductor current
  const auto res = rig->run(SimulationOptions(0.0, 1e-4, dt), rig->all_off(), {}, false, {}, {}, &x0);
  for (const auto& x : res.states) {
    ASSERT_NEAR(x[1], 0.0, 1e-9);
    ASSERT_NEAR(x[3], 2.0, 1e-9);
  }
}

// ------------------------------------------------------ switch-edge timing

// The ideal buck: 48 V, switch and switched diode of 1e3 S, 22 uH, 100 uF,
// 1 ohm, 100 kHz. Nodes in 0, sw 1, out 2; the inductor current is state 4.
// The PWM carrier is delayed by half a nanosecond, so every edge lies half a
// 1 ns step away from the grid: a 1 ns run without edge timing then switches
// on exactly the right grid points, whatever the rounding, and is the
// converged reference.
struct Buck {
  static constexpr double kPeriod = 1e-5;
  static constexpr double kDelay = 0.5e-9;
  static constexpr double kWindow = 1e-3;
  static constexpr Eigen::Index kOut = 2;
  static constexpr Eigen::Index kCurrent = 4;
  double duty;
  std::unique_ptr<Rig> rig = std::make_unique<Rig>();

  explicit Buck(double d) : duty(d) {
    rig->b.add_voltage_source("Vin", "in", "0", 48.0)
        .add_switch("S", "in", "sw", 1e3, 1e-6)
        .add_diode("D", "0", "sw", 1e3, 1e-6)
        .add_inductor("L", "sw", "out", 22e-6)
        .add_capacitor("C", "out", "0", 100e-6)
        .add_resistor("R", "out", "0", 1.0);
  }
  // Samples every `every` seconds over the last 40 periods, from a start near
  // the steady state (so 60 periods settle what remains).
  std::vector<StateVector> run(double dt, bool edges, double every, bool correction = false) {
    rig->build(dt);
    SimulationOptions opts(0.0, kWindow, dt);
    opts.enable_switch_edge_timing = edges;
    opts.enable_substep_state_correction = correction;
    opts.record_every = static_cast<std::uint64_t>(std::llround(every / dt));
    StateVector x0 = StateVector::Zero(rig->n());
    x0[kOut] = duty * 48.0;
    x0[kCurrent] = duty * 48.0;
    const auto res = rig->run(opts, sources::make_pwm_switch_fn(1.0 / kPeriod, duty, 0, 2, kDelay), {}, false, {},
                              {}, &x0);
    std::vector<StateVector> out;
    const std::size_t count = 40 * static_cast<std::size_t>(std::llround(kPeriod / every));
    for (std::size_t k = res.num_steps() - 1 - count; k + 1 < res.num_steps(); ++k) out.push_back(res.states[k]);
    return out;
  }
};

double mean_of(const std::vector<StateVector>& xs, Eigen::Index i) {
  double sum = 0.0;
  for (const auto& x : xs) sum += x[i];
  return sum / static_cast<double>(xs.size());
}

double ripple_of(const std::vector<StateVector>& xs, Eigen::Index i) {
  double lo = xs.front()[i], hi = lo;
  for (const auto& x : xs) {
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  return hi - lo;
}

// Coarse steps with edge timing against the converged run, compared at the
// coarse grid's points: the mean output and the inductor ripple seen there.
TEST(TransientEdgeTiming, BuckAtCoarseStepsMatchesTheConvergedRun) {
  Buck buck(0.3137);
  const double fine = 1e-9;
  struct Case {
    int steps_per_period;
    double mean_tolerance;  // relative
    double ripple_tolerance;
  };
  for (const Case c : {Case{20, 5e-4, 5e-3}, Case{10, 2e-3, 2e-2}}) {
    const double dt = Buck::kPeriod / c.steps_per_period;
    const auto reference = buck.run(fine, false, dt);
    const auto coarse = buck.run(dt, true, dt);
    ASSERT_EQ(coarse.size(), reference.size());
    const double mean_ref = mean_of(reference, Buck::kOut);
    EXPECT_NEAR(mean_ref, 0.3137 * 48.0, 0.3137 * 48.0 * 1e-3);
    EXPECT_NEAR(mean_of(coarse, Buck::kOut), mean_ref, c.mean_tolerance * mean_ref) << c.steps_per_period;
    const double ripple_ref = ripple_of(reference, Buck::kCurrent);
    EXPECT_NEAR(ripple_of(coarse, Buck::kCurrent), ripple_ref, c.ripple_tolerance * ripple_ref)
        << c.steps_per_period;
    // Without edge timing the same step is far off.
    const auto snapped = buck.run(dt, false, dt);
    EXPECT_GT(std::abs(mean_of(snapped, Buck::kOut) - mean_ref), 5 * c.mean_tolerance * mean_ref);
  }
}

// A 0.2 us pulse in every 10 us period, 1 us steps: the pulse lies inside a
// step and is integrated where it is; snapped to the grid it would last a
// whole step or none.
TEST(TransientEdgeTiming, PulseNarrowerThanAStepIsReproduced) {
  Buck buck(0.02);
  const double dt = 1e-6;
  const double mean_ref = mean_of(buck.run(1e-9, false, dt), Buck::kOut);
  EXPECT_NEAR(mean_ref, 0.02 * 48.0, 0.02 * 48.0 * 2e-2);
  EXPECT_NEAR(mean_of(buck.run(dt, true, dt), Buck::kOut), mean_ref, 0.01 * mean_ref);
}

// A snubber (Rs to Cs) at the switch node carries a current that jumps at
// every edge. The run records, at every kept point, each capacitor's current
// as the rule carries it, each switching device's current under the mask in
// force, and that mask: at the snubber node Kirchhoff's law closes with the
// resistor's current, and at the switch node with the switch's, the diode's
// and the inductor's, whatever the options and the decimation.
TEST(TransientEdgeTiming, RecordedDeviceCurrentsCloseKirchhoffsLaw) {
  const double dt = 1e-5 / 13;
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("Vin", "in", "0", 48.0)
      .add_switch("S", "in", "sw", 1e3, 1e-6)
      .add_diode("D", "0", "sw", 1e3, 1e-6, 0.7)
      .add_resistor("Rs", "sw", "snub", 10.0)
      .add_capacitor("Cs", "snub", "0", 10e-9)
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 1.0);
  rig->build(dt);
  const int sw = rig->b.node_id_of("sw"), snub = rig->b.node_id_of("snub");
  const Eigen::Index i_L = rig->n() - 1;
  struct Case {
    bool edges;
    bool damping;
    bool correction;
    std::uint64_t every;
  };
  for (const Case c : {Case{true, false, false, 1}, Case{true, true, false, 1}, Case{true, false, true, 1},
                       Case{true, true, true, 3}, Case{false, false, false, 1}, Case{false, true, true, 2}}) {
    SimulationOptions opts(0.0, 40 * 1e-5, dt);
    opts.enable_switch_edge_timing = c.edges;
    opts.enable_switching_damping = c.damping;
    opts.enable_substep_state_correction = c.correction;
    opts.enable_diode_forward_drop = true;
    opts.record_every = c.every;
    const auto res = rig->run(opts, sources::make_pwm_switch_fn(1e5, 0.3137, 0, 2));
    // Columns: the switch, the diode, then the capacitors in branch order.
    ASSERT_EQ(res.device_current_branches.size(), 4u);
    ASSERT_EQ(rig->b.graph().branch_name(res.device_current_branches[0]), "S");
    ASSERT_EQ(rig->b.graph().branch_name(res.device_current_branches[1]), "D");
    ASSERT_EQ(rig->b.graph().branch_name(res.device_current_branches[2]), "Cs");
    ASSERT_EQ(res.device_currents.size(), res.num_steps());
    ASSERT_EQ(res.masks.size(), res.num_steps());
    double largest = 0.0;
    int on = 0;
    for (std::size_t k = 1; k < res.num_steps(); ++k) {
      const auto& x = res.states[k];
      const auto& i = res.device_currents[k];
      const double i_rs = (x[sw] - x[snub]) / 10.0;
      largest = std::max(largest, std::abs(i_rs));
      ASSERT_NEAR(i[2], i_rs, 1e-9 * (1.0 + std::abs(i_rs))) << k;
      // The switch's current into sw, the diode's from ground into sw, out
      // through Rs and L.
      ASSERT_NEAR(i[0] + i[1], i_rs + x[i_L], 1e-9 * (1.0 + std::abs(x[i_L]))) << k;
      on += (res.masks[k] & 1u) != 0 ? 1 : 0;
    }
    EXPECT_GT(largest, 0.1);
    EXPECT_NEAR(static_cast<double>(on) / static_cast<double>(res.num_steps()), 0.3137, 0.1);
  }
}

// The buck with a stiff snubber at its switch node (1 ohm, 1 nF: tau = 1 ns,
// hundreds of times shorter than the step). Every edge kicks the snubber
// current by about 48 A; it decays within nanoseconds. The trapezoidal rule
// carries the kick as a mode that flips sign every step; damped, the pieces
// after each edge are taken with backward Euler and the mode dies.
struct SnubbedBuck {
  static constexpr double kPeriod = 1e-5;
  static constexpr double kDuty = 0.3137;
  static constexpr double kWindow = 1e-3;
  std::unique_ptr<Rig> rig = std::make_unique<Rig>();
  int sw, snub, out;
  Eigen::Index current;  // the inductor's, the last state

  SnubbedBuck() {
    rig->b.add_voltage_source("Vin", "in", "0", 48.0)
        .add_switch("S", "in", "sw", 1e3, 1e-7)
        .add_diode("D", "0", "sw", 1e3, 1e-7, 0.7)
        .add_resistor("Rs", "sw", "snub", 1.0)
        .add_capacitor("Cs", "snub", "0", 1e-9)
        .add_inductor("L", "sw", "out", 22e-6)
        .add_capacitor("C", "out", "0", 100e-6)
        .add_resistor("R", "out", "0", 1.0);
    sw = rig->b.node_id_of("sw");
    snub = rig->b.node_id_of("snub");
    out = rig->b.node_id_of("out");
    current = rig->n() - 1;
  }
  // Points `every` seconds apart over the last 40 periods, from a start near
  // the steady state.
  std::vector<StateVector> run(double dt, bool edges, bool damping, double every, double phase) {
    rig->build(dt);
    SimulationOptions opts(0.0, kWindow, dt);
    opts.enable_switch_edge_timing = edges;
    opts.enable_switching_damping = damping;
    opts.enable_diode_forward_drop = true;
    opts.record_every = static_cast<std::uint64_t>(std::llround(every / dt));
    StateVector x0 = StateVector::Zero(rig->n());
    x0[out] = kDuty * 48.0;
    x0[current] = kDuty * 48.0;
    const auto res =
        rig->run(opts, sources::make_pwm_switch_fn(1.0 / kPeriod, kDuty, 0, 2, phase), {}, false, {}, {}, &x0);
    std::vector<StateVector> kept;
    const std::size_t count = 40 * static_cast<std::size_t>(std::llround(kPeriod / every));
    for (std::size_t k = res.num_steps() - 1 - count; k + 1 < res.num_steps(); ++k) kept.push_back(res.states[k]);
    return kept;
  }
  // Points where the snubber current has changed direction twice in a row,
  // each move above 1e-3 of the kick: a mode flipping sign every step (a
  // decaying pulse sampled once moves up, then down, and stops).
  int flips(const std::vector<StateVector>& xs) const {
    auto change = [&](std::size_t k) { return (xs[k][sw] - xs[k][snub]) - (xs[k - 1][sw] - xs[k - 1][snub]); };
    int n = 0;
    for (std::size_t k = 3; k < xs.size(); ++k) {
      const double d1 = change(k - 2), d2 = change(k - 1), d3 = change(k);
      if (d1 * d2 < 0.0 && d2 * d3 < 0.0 && std::min({std::abs(d1), std::abs(d2), std::abs(d3)}) > 0.05) ++n;
    }
    return n;
  }
};

// Edge-timed and damped, the coarse run has no two-step oscillation and
// matches the converged run: a 1 ns run without edge timing whose edges lie
// half a nanosecond off its grid. Edges early in a step (long damped pieces)
// and late in one (a short damped piece, so the next step is damped too).
TEST(TransientEdgeTiming, DampedPartsAfterEdgesDoNotRing) {
  SnubbedBuck buck;
  struct Case {
    int steps_per_period;
    double phase_in_steps;  // where the rising edge falls inside its step
  };
  for (const Case c : {Case{20, 0.0}, Case{50, 0.97}}) {
    const double dt = SnubbedBuck::kPeriod / c.steps_per_period;
    const double phase = c.phase_in_steps * dt + 0.5e-9;
    const auto reference = buck.run(1e-9, false, false, dt, phase);
    const auto damped = buck.run(dt, true, true, dt, phase);
    const auto ringing = buck.run(dt, false, false, dt, phase);
    ASSERT_EQ(damped.size(), reference.size());
    EXPECT_EQ(buck.flips(damped), 0) << c.steps_per_period;
    EXPECT_GT(buck.flips(ringing), 10 * 40) << c.steps_per_period;  // the fixture does ring undamped
    EXPECT_EQ(buck.flips(reference), 0);

    const double mean_ref = mean_of(reference, buck.out);
    EXPECT_NEAR(mean_of(damped, buck.out), mean_ref, 1e-3 * mean_ref) << c.steps_per_period;
    const double ripple_ref = ripple_of(reference, buck.current);
    EXPECT_NEAR(ripple_of(damped, buck.current), ripple_ref, 5e-3 * ripple_ref) << c.steps_per_period;
  }
}

// A long run meets edges at positions that drift through the step (10.3
// steps per period) and diode commutations inside pieces, re-integrated. The
// buck's two reactive unknowns let every piece be solved from the full-step
// factors: nothing is factorised per piece, and each switch state keeps one
// update beside its segment. With an RC ladder on the output (more reactive
// unknowns than the update serves) each sub-step length is factorised once
// per switch state.
TEST(TransientEdgeTiming, MillionStepRunKeepsTheSubstepSegmentsBounded) {
  for (const int ladder : {0, 16}) {
    Buck buck(0.4);
    const auto named = [](const char* stem, int k) {
      std::string name = stem;
      name += std::to_string(k);
      return name;
    };
    for (int k = 0; k < ladder; ++k) {
      const std::string to = named("f", k);
      buck.rig->b.add_resistor(named("Rf", k), k == 0 ? "out" : named("f", k - 1), to, 100.0)
          .add_capacitor(named("Cf", k), to, "0", 1e-9);
    }
    const double dt = 1e-5 / 10.3;
    buck.rig->build(dt);
    const auto& cache = *buck.rig->cache;
    ASSERT_EQ(cache.solves_pieces_of_any_length(), ladder == 0);
    SimulationOptions opts(0.0, 1000000.5 * dt, dt);
    opts.enable_switch_edge_timing = true;
    opts.enable_substep_state_correction = true;
    opts.record_every = 100000;
    const auto res = buck.rig->run(opts, sources::make_pwm_switch_fn(1.0 / Buck::kPeriod, 0.4, 0, 2));
    ASSERT_EQ(opts.expected_step_count(), 1000001u);
    ASSERT_EQ(res.num_steps(), 11u);
    EXPECT_NEAR(res.states.back()[Buck::kOut], 0.4 * 48.0, 0.02 * 0.4 * 48.0) << ladder;
    EXPECT_TRUE(cache.substep_segments().empty()) << ladder;
    std::size_t updates = 0;
    for (const auto& [mask, segment] : cache.segments()) updates += segment.piece_update != nullptr ? 1 : 0;
    if (ladder == 0) {
      EXPECT_EQ(cache.num_substep_segments(), 0u);
      EXPECT_GE(updates, 2u);  // the pieces did use them
      EXPECT_LE(updates, cache.num_segments());
      continue;
    }
    EXPECT_EQ(updates, 0u);
    std::set<SwitchStateMask> masks;
    for (const auto& [h, by_mask] : cache.piece_segments()) {
      for (const auto& [mask, segment] : by_mask) masks.insert(mask);
    }
    // Four switch states at most (switch and diode), 63 lengths each; the
    // pieces and their re-integrations use the piece store alone.
    EXPECT_LE(masks.size(), 4u);
    EXPECT_LE(cache.num_substep_segments(), 63 * masks.size());
    EXPECT_EQ(cache.num_piece_segments(), cache.num_substep_segments());
    EXPECT_GT(cache.num_piece_segments(), 30u);  // the pieces did use them
  }
}

// -------------------------------------- edges on the grid, stiff turn-offs

// The boost of a user's first try: 12 V, 33 uH, 47 uF, 10 ohm, 200 kHz at
// duty 0.5, and a step of T/N computed in floating point, so that the
// carrier's edges land on grid points within rounding.
struct Boost {
  static constexpr double kPeriod = 1.0 / 200e3;
  std::unique_ptr<Rig> rig = std::make_unique<Rig>();
  int out;
  Boost() {
    rig->b.add_voltage_source("Vin", "in", "0", 12.0)
        .add_inductor("L", "in", "sw", 33e-6)
        .add_switch("S", "sw", "0", 1e3, 1e-9)
        .add_diode("D", "sw", "out", 1e3, 1e-9)
        .add_capacitor("C", "out", "0", 47e-6)
        .add_resistor("R", "out", "0", 10.0);
    out = rig->b.node_id_of("out");
  }
  // Mean output over the last third of a 60-period run from rest.
  double mean_output(double dt, double phase, bool damping) {
    rig->build(dt);
    SimulationOptions opts(0.0, 60 * kPeriod, dt);
    opts.enable_switch_edge_timing = true;
    opts.enable_switching_damping = damping;
    opts.enable_diode_forward_drop = damping;
    const auto res = rig->run(opts, sources::make_pwm_switch_fn(1.0 / kPeriod, 0.5, 0, 2, phase));
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < res.num_steps(); ++k) {
      if (res.times[k] < 40 * kPeriod) continue;
      sum += res.states[k][out];
      ++count;
    }
    return sum / static_cast<double>(count);
  }
};

// Whatever rounding does at the edges (a carrier phase of 0, +-dt, an ulp
// either side of a grid point), the boost's output is the one of a phase a
// quarter step later, whose edges lie well inside their steps: the run shifts
// by a few nanoseconds and its mean by far less than 1e-4. Losing an edge
// keeps the switch on for a whole period and moves the mean by percents.
TEST(TransientEdgeTiming, EdgesOnGridPointsAreNeitherLostNorMoved) {
  Boost boost;
  for (const int N : {200, 13}) {
    const double dt = Boost::kPeriod / N;
    for (const bool damping : {true, false}) {
      for (const double phase : {0.0, dt, -dt, std::nextafter(7 * dt, 0.0), std::nextafter(7 * dt, 1.0)}) {
        const double mean = boost.mean_output(dt, phase, damping);
        const double shifted = boost.mean_output(dt, phase + 0.25 * dt, damping);
        EXPECT_NEAR(mean, shifted, 1e-4 * shifted) << "N=" << N << " phase=" << phase << " damping=" << damping;
      }
    }
  }
}

// A flyback without clamp or snubber: every turn-off interrupts the leakage
// current (k = 0.99), a mode far stiffer than the step whose energy the
// switch's off-state conductance dissipates within femtoseconds. Under every
// combination of the options the edge-timed run stays bounded and its mean
// output is the damped run's, which is converged (a 1 ns step gives the same
// to 1e-5). The trapezoidal rule without edge timing or damping keeps that
// energy in a mode ringing at kilovolts and reads 20 % high, at 1 ns too.
TEST(TransientEdgeTiming, StiffTurnOffStaysBoundedForEveryOptionCombination) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_voltage_source("Vin", "in", "0", 48.0)
      .add_transformer("T", "in", "sw", "sec", "0", 100e-6, 25e-6, 0.99)
      .add_switch("S", "sw", "0", 1e3, 1e-9)
      .add_diode("D", "sec", "out", 1e3, 1e-9, 0.7)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 10.0);
  const double dt = 1e-7;
  rig->build(dt);
  const int out = rig->b.node_id_of("out");
  const auto schedule = sources::make_pwm_switch_fn(100e3, 0.4, 0, 2, 0.37 * dt);
  const auto mean_output = [&](bool edges, bool damping, bool drop, bool correction) {
    SimulationOptions opts(0.0, 1e-3, dt);
    opts.enable_switch_edge_timing = edges;
    opts.enable_switching_damping = damping;
    opts.enable_diode_forward_drop = drop;
    opts.enable_substep_state_correction = correction;
    opts.max_abs_state = 1e6;  // the undamped rule's ringing stays below; a diverging run does not
    const auto res = rig->run(opts, schedule);
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < res.num_steps(); ++k) {
      if (res.times[k] < 0.5e-3) continue;
      sum += res.states[k][out];
      ++count;
    }
    return sum / static_cast<double>(count);
  };
  for (const bool drop : {false, true}) {
    const double reference = mean_output(false, true, drop, false);
    EXPECT_GT(mean_output(false, false, drop, false), 1.15 * reference) << drop;
    for (const bool damping : {false, true}) {
      for (const bool correction : {false, true}) {
        EXPECT_NEAR(mean_output(true, damping, drop, correction), reference, 0.01 * reference)
            << "damping=" << damping << " drop=" << drop << " correction=" << correction;
        EXPECT_NO_THROW(mean_output(false, damping, drop, correction));
      }
    }
  }
}

// A 1 A current source charging 1 uF from rest: with a consistent start the
// first step already carries the capacitor's current, so every point is
// I*t/C exactly, at every step count and with edge timing on or off. The
// default start (zero history) loses half the first step's charge for
// good, and stays as it was.
TEST(TransientConsistentStart, CurrentSourceChargingACapacitorIsExactAtEveryStepCount) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_current_source("I", "a", "0", 1.0).add_capacitor("C", "a", "0", 1e-6);
  for (const int steps : {1, 2, 3, 7, 10, 100}) {
    const double dt = 10e-6 / steps;
    rig->build(dt);
    for (const bool edges : {false, true}) {
      SimulationOptions opts(0.0, 10e-6, dt);
      opts.enable_switch_edge_timing = edges;
      opts.enable_consistent_start = true;
      const auto res = rig->run(opts);
      ASSERT_EQ(res.num_steps(), static_cast<std::size_t>(steps) + 1);
      for (std::size_t k = 0; k < res.num_steps(); ++k) {
        ASSERT_NEAR(res.states[k][0], res.times[k] * 1e6, 1e-12 * (1.0 + res.times[k] * 1e6)) << steps << " " << k;
      }
    }
    SimulationOptions plain(0.0, 10e-6, dt);
    const auto res = rig->run(plain);
    EXPECT_NEAR(res.states.back()[0], 10.0 - 0.5 * dt * 1e6, 1e-9) << steps;
  }
}

// A circuit that grows without bound (a negative resistance across a
// capacitor) stops at the first recorded state beyond max_abs_state, with
// the time, the entry and its value; unbounded by default.
TEST(TransientDivergence, AStateBeyondMaxAbsStateStopsTheRun) {
  auto rig = std::make_unique<Rig>();
  rig->b.add_current_source("I", "0", "a", 1e-3).add_capacitor("C", "a", "0", 1e-6).add_resistor("R", "a", "0", -1.0);
  const double dt = 1e-7;
  rig->build(dt);
  SimulationOptions opts(0.0, 20e-6, dt);
  EXPECT_NO_THROW(rig->run(opts));  // e^20 times the start: large, finite
  opts.max_abs_state = 1e3;
  const std::string msg = test_support::message_of<std::runtime_error>([&] { rig->run(opts); });
  EXPECT_EQ(msg.rfind("run_transient: the solution exceeds max_abs_state=1000 at t=0.0000", 0), 0u) << msg;
  EXPECT_NE(msg.find("node 'a' = "), std::string::npos) << msg;
  opts.max_abs_state = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(test_support::message_of<std::invalid_argument>([&] { rig->run(opts); }).find("max_abs_state"),
            std::string::npos);
}

}  // namespace
