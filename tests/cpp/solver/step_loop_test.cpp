#include "zerkol/solver/step_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/bdf1.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/solver/transient.h"
#include "zerkol/sources/schedules.h"

namespace {

using namespace zerkol;
using builder::CircuitBuilder;
using solver::RunRequest;
using solver::SimulationOptions;
using solver::SimulationResult;
using topology::SwitchStateMask;

CircuitBuilder rc() {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "0", 1.0).add_resistor("R", "in", "out", 1e3).add_capacitor("C", "out", "0", 1e-6);
  return b;
}

// The loop works on a copy of the options taken at the start: an observer
// that edits the caller's record (as a Python controller may) does not move
// the time grid or the window of the running loop, for either rule.
TEST(StepLoop, OptionsAreCopiedAtTheStartOfARun) {
  const CircuitBuilder b = rc();
  const double dt = 1e-5;
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  for (const bool trapezoidal : {true, false}) {
    SimulationOptions opts(0.0, 1e-4, dt);
    RunRequest request;
    request.switch_fn = [](double) { return SwitchStateMask(0); };
    request.step_observer = [&opts](double, const StateVector&) {
      opts.dt *= 2.0;
      opts.t_start += 1.0;
      opts.max_newton_iterations = 0;
    };
    const auto res = trapezoidal ? solver::run_trapezoidal(cache, b.graph(), b.pool(), opts, request)
                                 : solver::run_backward_euler(b, opts, request);
    ASSERT_EQ(res.num_steps(), 11u);
    for (std::size_t k = 0; k < res.num_steps(); ++k) EXPECT_EQ(res.times[k], static_cast<double>(k) * dt);
  }
}

// The request and the spelled-out arguments reach the same loop.
TEST(StepLoop, RequestEqualsTheSpelledOutArguments) {
  const CircuitBuilder b = rc();
  const double dt = 1e-5;
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  const SimulationOptions opts(0.0, 2e-4, dt);
  const StateVector x0 = (StateVector(3) << 1.0, 0.25, -0.75e-3).finished();
  std::vector<double> seen_a, seen_b;
  RunRequest request;
  request.switch_fn = [](double) { return SwitchStateMask(0); };
  request.b_extra_fn = [](double t) { return (StateVector(3) << 0.0, -1e-3 * t, 0.0).finished(); };
  request.step_observer = [&seen_a](double t, const StateVector&) { seen_a.push_back(t); };
  request.initial_state = x0;
  const auto a = solver::run_trapezoidal(cache, b.graph(), b.pool(), opts, request);
  const auto c = solver::run_transient(cache, b.graph(), b.pool(), opts, request.switch_fn, request.b_extra_fn, false,
                                       {}, [&seen_b](double t, const StateVector&) { seen_b.push_back(t); }, &x0);
  EXPECT_EQ(a.times, c.times);
  ASSERT_EQ(a.states.size(), c.states.size());
  for (std::size_t k = 0; k < a.states.size(); ++k) EXPECT_EQ(a.states[k], c.states[k]);
  EXPECT_EQ(seen_a, seen_b);
}

// ------------------------------------------ time-only and opaque schedules

// A time-only schedule is read once per step, and a step without events
// keeps the segment of an unchanged mask; a schedule the engine cannot tell
// is time-only is read on every pass. Both must give the same points, bit
// for bit: states, times, event iterations, commutation estimates, the
// recorded masks, device currents and switching events.
void expect_same_bits(const solver::StateRows& a, const solver::StateRows& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  ASSERT_EQ(a.width(), b.width()) << what;
  // memcmp wants valid pointers even for no bytes; empty rows hold none.
  const std::size_t bytes = a.size() * static_cast<std::size_t>(a.width()) * sizeof(double);
  if (bytes == 0) return;
  EXPECT_EQ(std::memcmp(a.data(), b.data(), bytes), 0) << what;
}

struct PlainCase {
  std::string name;
  std::function<CircuitBuilder()> circuit;
  std::function<SwitchScheduleFn()> schedule;
  double dt;
  double t_end;
  std::uint64_t record_every;
  bool from_initial_state;
  std::size_t stop_after_steps;  // 0: run to the end
};

std::vector<PlainCase> plain_cases() {
  const auto buck = [] {
    CircuitBuilder b;
    b.add_voltage_source("Vin", "in", "0", 48.0)
        .add_mosfet("Q_hi", "in", "sw")
        .add_mosfet("Q_lo", "sw", "0")
        .add_inductor("L", "sw", "out", 22e-6)
        .add_capacitor("C", "out", "0", 100e-6)
        .add_resistor("R", "out", "0", 1.0);
    return b;
  };
  // Body diodes conduct in the dead times: diode events, repeated passes.
  const auto inverter = [] {
    CircuitBuilder b;
    b.add_voltage_source("Vdc", "p", "0", 400.0);
    for (const std::string leg : {"a", "b", "c"}) {
      b.add_mosfet_with_body_diode("Q" + leg + "_hs", "p", leg);
      b.add_mosfet_with_body_diode("Q" + leg + "_ls", leg, "0");
    }
    for (const std::string leg : {"a", "b", "c"}) {
      b.add_resistor("R" + leg, leg, "x" + leg, 10.0).add_inductor("L" + leg, "x" + leg, "star", 10e-3);
    }
    return b;
  };
  // Coupled windings, a sine source overlaid on the right-hand side, a
  // switched output diode and a capacitor.
  const auto flyback = [] {
    CircuitBuilder b;
    b.add_sine_voltage_source("Vin", "in", "0", 24.0, 2.0, 1e3)
        .add_transformer("T", "in", "d", "s", "0", 100e-6, 25e-6, 0.98)
        .add_mosfet("Q", "d", "0")
        .add_diode("D", "s", "out", 1e3, 1e-9)
        .add_capacitor("C", "out", "0", 47e-6)
        .add_resistor("R", "out", "0", 10.0);
    return b;
  };
  return {
      {"buck", buck, [] { return sources::make_dead_time_pwm_pair_fn(100e3, 0.25, 0, 1, 2, 50e-9); }, 50e-9, 200e-6,
       1, false, 0},
      {"inverter", inverter,
       [] {
         return sources::make_three_phase_spwm_fn(10e3, 50.0, 0.8, sources::ThreePhaseLegIndices{0, 2, 4, 6, 8, 10},
                                                  12, 2e-6);
       },
       0.5e-6, 2e-3, 1, false, 0},
      {"flyback, one point in 7, from a state, stopped early", flyback,
       [] { return sources::make_pwm_switch_fn(50e3, 0.4, 0, 2); }, 0.2e-6, 400e-6, 7, true, 1500},
  };
}

TEST(ScheduleReading, TimeOnlyAndOpaqueSchedulesGiveTheSamePoints) {
  std::size_t events = 0;
  for (const PlainCase& c : plain_cases()) {
    const CircuitBuilder b = c.circuit();
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build(c.dt);
    SimulationOptions opts(0.0, c.t_end, c.dt);
    opts.record_every = c.record_every;
    const SwitchScheduleFn time_only = c.schedule();
    ASSERT_NE(time_only_schedule(time_only), nullptr) << c.name;
    const auto run_with = [&](const SwitchScheduleFn& schedule) {
      RunRequest request;
      request.switch_fn = schedule;
      if (c.from_initial_state) {
        const auto n = static_cast<Eigen::Index>(b.pool().state_size(b.graph()));
        request.initial_state = StateVector::LinSpaced(n, 0.5, 3.0);
      }
      std::size_t asked = 0;
      if (c.stop_after_steps != 0) request.should_continue = [&] { return ++asked <= c.stop_after_steps; };
      return solver::run_trapezoidal(cache, b.graph(), b.pool(), opts, request);
    };
    const SimulationResult plain = run_with(time_only);
    const SimulationResult general = run_with([&time_only](double t) { return time_only(t); });

    EXPECT_EQ(std::memcmp(plain.times.data(), general.times.data(), plain.times.size() * sizeof(double)), 0)
        << c.name;
    ASSERT_EQ(plain.times.size(), general.times.size()) << c.name;
    expect_same_bits(plain.states, general.states, c.name + ": states");
    EXPECT_EQ(plain.event_iteration_count, general.event_iteration_count) << c.name;
    ASSERT_EQ(plain.commutation_events.size(), general.commutation_events.size()) << c.name;
    for (std::size_t k = 0; k < plain.commutation_events.size(); ++k) {
      const auto& p = plain.commutation_events[k];
      const auto& g = general.commutation_events[k];
      EXPECT_EQ(std::memcmp(&p.t_estimated, &g.t_estimated, sizeof(double)), 0) << c.name << " event " << k;
      EXPECT_EQ(p.branch_id, g.branch_id) << c.name << " event " << k;
      EXPECT_EQ(p.new_state, g.new_state) << c.name << " event " << k;
    }
    EXPECT_EQ(plain.masks, general.masks) << c.name;
    expect_same_bits(plain.device_currents, general.device_currents, c.name + ": device currents");
    ASSERT_EQ(plain.switching_events.size(), general.switching_events.size()) << c.name;
    for (std::size_t k = 0; k < plain.switching_events.size(); ++k) {
      const auto& p = plain.switching_events[k];
      const auto& g = general.switching_events[k];
      EXPECT_EQ(std::memcmp(&p.t, &g.t, sizeof(double)), 0) << c.name << " switching event " << k;
      EXPECT_EQ(std::memcmp(&p.i_conducting, &g.i_conducting, sizeof(double)), 0) << c.name << " switching event " << k;
      EXPECT_EQ(p.branch_id, g.branch_id) << c.name << " switching event " << k;
    }

    // The cases reach what they are there for.
    events += plain.commutation_events.size();
    if (c.name == "inverter") {
      EXPECT_GT(std::count_if(plain.event_iteration_count.begin(), plain.event_iteration_count.end(),
                              [](std::uint64_t n) { return n > 0; }),
                10);
    }
    if (c.stop_after_steps != 0) {
      EXPECT_EQ(plain.times.back(), static_cast<double>(c.stop_after_steps) * c.dt) << c.name;
    }
    EXPECT_FALSE(plain.switching_events.empty()) << c.name;
  }
  EXPECT_GT(events, 10u);
}

// A step whose diodes do not settle within the limit stops both with the
// same message.
TEST(ScheduleReading, EventLimitStopsBothAlike) {
  const PlainCase c = plain_cases()[1];
  const CircuitBuilder b = c.circuit();
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(c.dt);
  SimulationOptions opts(0.0, c.t_end, c.dt);
  opts.max_event_iterations = 1;
  const SwitchScheduleFn time_only = c.schedule();
  const auto message_of = [&](const SwitchScheduleFn& schedule) {
    try {
      solver::run_transient(cache, b.graph(), b.pool(), opts, schedule);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string plain = message_of(time_only);
  EXPECT_EQ(plain.rfind("run_transient: event-iteration limit reached without convergence at t = ", 0), 0u) << plain;
  EXPECT_EQ(plain, message_of([&time_only](double t) { return time_only(t); }));
}

// ------------------------------------------------- commutation: damping, drops

constexpr double kPi = std::numbers::pi;

struct Commutation {
  bool damping = false;
  bool forward_drop = false;
  bool substeps = false;
};

SimulationOptions options(double t_end, double dt, Commutation c) {
  SimulationOptions opts(0.0, t_end, dt);
  opts.enable_switching_damping = c.damping;
  opts.enable_diode_forward_drop = c.forward_drop;
  opts.enable_substep_state_correction = c.substeps;
  return opts;
}

SwitchScheduleFn all_off(const CircuitBuilder& b) {
  const std::size_t n = b.graph().num_switches();
  return [n](double) { return SwitchStateMask(n); };
}

SimulationResult run(const CircuitBuilder& b, const SimulationOptions& opts, const SwitchScheduleFn& sw = {},
                     bool from_dc_op = false, double cache_dt = -1.0) {
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(cache_dt < 0.0 ? opts.dt : cache_dt);
  return solver::run_transient(cache, b.graph(), b.pool(), opts, sw ? sw : all_off(b), {}, from_dc_op);
}

// Conduction changes of every switched diode between recorded points, by the
// engine's own law applied to the recorded solutions from the previous
// point's states (the recorded points are the converged solutions).
std::vector<int> diode_changes(const CircuitBuilder& b, const SimulationResult& res, bool forward_drop) {
  solver::DiodeEventState d(b.graph(), b.pool());
  d.forward_drop = forward_drop;
  d.settle_series_diodes = true;
  std::vector<int> changes(d.entries.size(), 0);
  std::vector<bool> before;
  for (std::size_t k = 0; k < res.num_steps(); ++k) {
    d.snapshot_into(before);
    const StateVector x = res.states[k];
    for (int pass = 0; pass < 4 && d.update_states(x); ++pass) {
    }
    for (std::size_t j = 0; j < changes.size(); ++j) changes[j] += before[j] != d.entries[j].on ? 1 : 0;
  }
  return changes;
}

// Without a change of the switch-state mask there is nothing to damp, and
// blocking diodes carry no forward-drop term: the results stay the
// trapezoidal ones, bit for bit (a sine-driven LC filter behind a switch
// held on, a reverse-biased diode beside it).
TEST(Damping, WithoutSwitchingEventsTheTrapezoidalResultsStand) {
  CircuitBuilder b;
  b.add_sine_voltage_source("V", "in", "0", 2.0, 1.0, 1e3)
      .add_switch("S", "in", "a", 1e3, 1e-9)
      .add_inductor("L", "a", "out", 1e-4)
      .add_capacitor("C", "out", "0", 1e-6)
      .add_resistor("R", "out", "0", 5.0)
      .add_diode("D", "0", "out", 1e3, 1e-9, 0.7);
  const SwitchScheduleFn on = [](double) {
    SwitchStateMask m(2);
    m.set(0, true);
    return m;
  };
  const auto plain = run(b, options(2e-3, 1e-6, {}), on);
  for (const Commutation c : {Commutation{true, false}, Commutation{true, true}, Commutation{true, true, true}}) {
    const auto res = run(b, options(2e-3, 1e-6, c), on);
    ASSERT_EQ(res.num_steps(), plain.num_steps());
    for (std::size_t k = 0; k < res.num_steps(); ++k) ASSERT_EQ(res.states[k], plain.states[k]) << k;
    EXPECT_TRUE(res.commutation_events.empty());
  }
}

// Every accepted interval as the run reports it.
struct IntervalLog final : solver::RunMonitor {
  struct Entry {
    double t_begin, t_end, h;
    pwl::IntegrationRule rule;
    StateVector x_begin, x_end;
  };
  std::vector<Entry> intervals;
  std::vector<solver::SwitchingEvent> events;
  void on_interval(const solver::AcceptedInterval& a) override {
    intervals.push_back({a.t_begin, a.t_end, a.h, a.rule, *a.x_begin, *a.x_end});
  }
  void on_event(const solver::SwitchingEvent& e) override { events.push_back(e); }
};

// V -> switch -> out, C to ground; the switch closes at step 5 and opens at
// step 15. With damping, those two steps follow the backward-Euler rule at
// dt/2 twice, C (v' - v)/(dt/2) = G (V - v'), and the trapezoidal steps after
// them start from the current the half steps leave, G (V - v). The run
// reports every interval it accepts, with its rule, length and ends.
TEST(Damping, StepAfterAScheduleEdgeIsTwoBackwardEulerHalfSteps) {
  const double V = 1.0, C = 1e-6, g_on = 1e-2, g_off = 1e-9, dt = 1e-5;
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "0", V).add_switch("S", "in", "out", g_on, g_off).add_capacitor("C", "out", "0", C);
  const auto closed = [dt](double t) { return t > 4.5 * dt && t < 14.5 * dt; };
  const SwitchScheduleFn sw = [closed](double t) {
    SwitchStateMask m(1);
    m.set(0, closed(t));
    return m;
  };
  for (const bool damping : {false, true}) {
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build(dt);
    IntervalLog log;
    RunRequest request;
    request.switch_fn = sw;
    request.monitor = &log;
    const auto res = solver::run_trapezoidal(cache, b.graph(), b.pool(), options(25 * dt, dt, {damping}), request);
    const int out = b.node_id_of("out");
    double v = 0.0, i = 0.0;  // the run starts at rest with a zero capacitor current
    const double k_c = 2 * C / dt;
    std::size_t at = 0;  // the next interval reported
    int damped = 0;
    for (std::size_t k = 1; k < res.num_steps(); ++k) {
      const double G = closed(res.times[k]) ? g_on : g_off;
      const bool edge = closed(res.times[k]) != closed(res.times[k - 1]);
      if (damping && edge) {
        v = (k_c * v + G * V) / (k_c + G);  // C/(dt/2) = 2C/dt
        for (const int half : {1, 2}) {
          const auto& e = log.intervals.at(at++);
          EXPECT_EQ(e.rule, pwl::IntegrationRule::BackwardEuler) << k;
          EXPECT_EQ(e.h, 0.5 * dt) << k;
          EXPECT_NEAR(e.t_end, res.times[k - 1] + half * 0.5 * dt, 1e-18) << k;
          if (half == 1) {
            EXPECT_NEAR(e.x_end[out], v, 1e-13) << k;
          }
        }
        v = (k_c * v + G * V) / (k_c + G);
        ++damped;
      } else {
        v = (k_c * v + i + G * V) / (k_c + G);
        const auto& e = log.intervals.at(at++);
        EXPECT_EQ(e.rule, pwl::IntegrationRule::Trapezoidal) << k;
        EXPECT_EQ(e.h, dt) << k;
        EXPECT_EQ(e.t_end, res.times[k]) << k;
        EXPECT_EQ(e.x_end, StateVector(res.states[k])) << k;
      }
      i = G * (V - v);
      ASSERT_NEAR(res.states[k][out], v, 1e-13) << k << (damping ? " damped" : "");
    }
    EXPECT_EQ(at, log.intervals.size());
    EXPECT_EQ(damped, damping ? 2 : 0);
    // The switch turns on at the start of step 5 and off at the start of
    // step 15: before turning on it blocks V, before turning off it carries
    // the capacitor's charging current.
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events, res.switching_events);
    EXPECT_TRUE(log.events[0].turn_on && log.events[0].by_schedule);
    EXPECT_EQ(log.events[0].t, 4 * dt);
    EXPECT_NEAR(log.events[0].v_blocking, V, 1e-6);
    EXPECT_FALSE(log.events[1].turn_on);
    EXPECT_EQ(log.events[1].t, 14 * dt);
    EXPECT_NEAR(log.events[1].i_conducting, g_on * (V - res.states[14][out]), 1e-15);
  }
}

// 10 V DC through a diode with V_th = 2 into 10 ohm: the conducting diode
// drops its forward voltage, i = g_on (v_d - 2) = v_out / 10, on every path
// that solves a point: the trapezoidal run from rest and from its operating
// point, the quasi-static run, and BDF1 with the diode's bit set.
TEST(ForwardDrop, ConductingDiodeHasItsForwardVoltage) {
  const double g_on = 1e3, R = 10.0;
  const double expected = (10.0 - 2.0) * g_on * R / (1.0 + g_on * R);
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "0", 10.0).add_diode("D", "in", "out", g_on, 1e-9, 2.0).add_resistor("R", "out", "0", R);
  const int out = b.node_id_of("out");
  const SimulationOptions opts = options(1e-5, 1e-6, {false, true});
  const auto from_rest = run(b, opts);
  EXPECT_NEAR(from_rest.states.back()[out], expected, 1e-9 * expected);
  const auto from_dc = run(b, opts, {}, true);
  EXPECT_NEAR(from_dc.states[0][out], expected, 1e-9 * expected);
  const auto quasi_static = run(b, opts, {}, false, 0.0);
  EXPECT_NEAR(quasi_static.states.back()[out], expected, 1e-9 * expected);
  const auto bdf1 = solver::run_transient_bdf1(b, opts, [](double) {
    SwitchStateMask m(1);
    m.set(0, true);
    return m;
  });
  EXPECT_NEAR(bdf1.states.back()[out], expected, 1e-9 * expected);
  // Without the option V_th is only the turn-on threshold.
  const auto threshold_only = run(b, options(1e-5, 1e-6, {}));
  EXPECT_NEAR(threshold_only.states.back()[out], 10.0 * g_on * R / (1.0 + g_on * R), 1e-9);
}

// Sine source, diode (V_th = 0.7) and resistor: the diode turns on where the
// blocking diode's voltage v_s/(1 + g_off R) reaches V_th and off where the
// conducting diode's current reaches zero, v_s = V_th. The events report both
// instants; over twenty cycles, whose crossings fall everywhere inside a step
// (97.3 steps a cycle), their RMS error falls fourfold when dt halves.
TEST(ForwardDrop, CommutationEventsMarkTurnOnAndTurnOffToSecondOrder) {
  const double A = 10.0, f = 50.0, V_th = 0.7, g_off = 1e-9, R = 100.0, w = 2 * kPi * f;
  CircuitBuilder b;
  b.add_sine_voltage_source("V", "in", "0", 0.0, A, f)
      .add_diode("D", "in", "out", 1e3, g_off, V_th)
      .add_resistor("R", "out", "0", R);
  const double t_on = std::asin(V_th * (1 + g_off * R) / A) / w;
  const double t_off = (kPi - std::asin(V_th / A)) / w;
  const int cycles = 20;
  std::vector<double> rms;
  for (const double steps_per_cycle : {97.3, 2 * 97.3, 4 * 97.3}) {
    const auto res = run(b, options(cycles / f, 1.0 / (f * steps_per_cycle), {false, true}));
    ASSERT_EQ(res.commutation_events.size(), 2u * cycles) << steps_per_cycle;
    double sum = 0.0;
    for (std::size_t k = 0; k < res.commutation_events.size(); ++k) {
      const auto& e = res.commutation_events[k];
      EXPECT_EQ(e.new_state, k % 2 == 0);
      const double exact = (k % 2 == 0 ? t_on : t_off) + static_cast<double>(k / 2) / f;
      sum += std::pow(e.t_estimated - exact, 2);
    }
    rms.push_back(std::sqrt(sum / static_cast<double>(res.commutation_events.size())));
  }
  EXPECT_LT(rms[0], 1e-3 / (f * 97.3));
  for (std::size_t k = 1; k < rms.size(); ++k) EXPECT_NEAR(rms[k - 1] / rms[k], 4.0, 0.4) << k;
}

// 10 V, 50 Hz through a switched diode (V_th = 0.7) into 100 uF || 100 ohm.
// Undamped, the turn-on kicks the stiff diode-capacitor mode and the
// trapezoidal rule keeps it ringing: the output passes 10.6 V. Damped, the
// output stays below the source's peak, the source never takes current back
// beyond the blocking diode's leakage, and the diode changes at most twice a
// cycle; with the forward drop the peak is 10 - 0.7 V.
struct RectifierCase {
  double dt;
  Commutation c;
};

class DampedHalfWave : public ::testing::TestWithParam<RectifierCase> {};

TEST_P(DampedHalfWave, NoOvershootNoReverseCurrentNoChatter) {
  const auto [dt, c] = GetParam();
  CircuitBuilder b;
  b.add_sine_voltage_source("V", "in", "0", 0.0, 10.0, 50.0)
      .add_diode("D", "in", "out", 1e3, 1e-9, 0.7)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 100.0);
  const int cycles = 10;
  const auto res = run(b, options(cycles * 0.02, dt, c));
  const int out = b.node_id_of("out");
  const auto source = static_cast<Eigen::Index>(b.pool().branch_var_id_for_source(0, b.graph()));
  double peak = 0.0, reverse = -1.0;
  for (const auto& x : res.states) {
    peak = std::max(peak, x[out]);
    reverse = std::max(reverse, x[source]);  // a delivering source carries a negative current
  }
  const double top = c.forward_drop ? 10.0 - 0.7 : 10.0;
  EXPECT_LT(peak, top + 1e-3);
  EXPECT_GT(peak, top - 0.05);
  EXPECT_LT(reverse, 20.0 * 1e-9 * 1.01);  // the leakage at the 20 V reverse peak
  EXPECT_LE(diode_changes(b, res, c.forward_drop)[0], 2 * cycles);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DampedHalfWave,
    ::testing::Values(RectifierCase{1e-5, {true}}, RectifierCase{1e-6, {true}}, RectifierCase{1e-5, {true, true}},
                      RectifierCase{1e-6, {true, true}}, RectifierCase{1e-5, {true, true, true}}),
    [](const auto& info) {
      const auto& p = info.param;
      return std::string(p.dt == 1e-5 ? "dt10us" : "dt1us") + (p.c.forward_drop ? "_drop" : "") +
             (p.c.substeps ? "_substeps" : "");
    });

// Full bridge, 325 V 50 Hz behind 1 mH, four switched diodes (V_th = 0) into
// 1000 uF || 100 ohm. Undamped the diodes chatter after every turn-off until
// the event iteration gives up (about t = 35 ms at dt = 10 us). Damped, ten
// cycles run at 10 us and 2 us, each diode turns on and off once a cycle, and
// the mains current is within 1 % RMS of a run at a ten times finer step.
TEST(Damping, BridgeRectifierWithSourceInductanceCommutatesCleanly) {
  CircuitBuilder b;
  b.add_sine_voltage_source("V", "s", "0", 0.0, 325.0, 50.0)
      .add_inductor("Ls", "s", "a", 1e-3)
      .add_diode("D1", "a", "p", 1e3, 1e-9)
      .add_diode("D2", "0", "p", 1e3, 1e-9)
      .add_diode("D3", "n", "a", 1e3, 1e-9)
      .add_diode("D4", "n", "0", 1e3, 1e-9)
      .add_capacitor("C", "p", "n", 1000e-6)
      .add_resistor("R", "p", "n", 100.0);
  const int cycles = 10;
  const auto line = static_cast<Eigen::Index>(b.pool().branch_var_id_for_inductor(1, b.graph()));
  std::vector<std::vector<double>> currents;
  for (const double dt : {1e-5, 2e-6, 1e-6}) {
    const auto res = run(b, options(cycles * 0.02, dt, {true}));
    ASSERT_EQ(res.num_steps(), static_cast<std::size_t>(std::lround(cycles * 0.02 / dt)) + 1) << dt;
    for (const int changes : diode_changes(b, res, false)) {
      EXPECT_LE(changes, 2 * cycles) << dt;
      EXPECT_GE(changes, 2 * cycles - 2) << dt;
    }
    std::vector<double> i_line;
    const auto stride = static_cast<std::size_t>(std::lround(1e-5 / dt));
    for (std::size_t k = 0; k < res.num_steps(); k += stride) i_line.push_back(res.states[k][line]);
    currents.push_back(std::move(i_line));
  }
  // 10 us against 1 us, on the 10 us grid.
  double diff = 0.0, norm = 0.0;
  for (std::size_t k = 0; k < currents[0].size(); ++k) {
    diff += std::pow(currents[0][k] - currents[2][k], 2);
    norm += std::pow(currents[2][k], 2);
  }
  EXPECT_LT(std::sqrt(diff / norm), 0.01);
}

}  // namespace
