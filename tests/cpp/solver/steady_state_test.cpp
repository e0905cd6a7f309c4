#include "zerkol/solver/steady_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../test_support.h"
#include "converters.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/sources/schedules.h"
#include "zerkol/solver/transient.h"

namespace {

using namespace zerkol;
using builder::CircuitBuilder;
using solver::RunRequest;
using solver::SimulationOptions;
using solver::SteadyStateSettings;
using test_support::message_of;
using topology::SwitchStateMask;

constexpr double kFreq = 10e3;
constexpr double kPeriod = 1.0 / kFreq;
constexpr std::size_t kSteps = 1000;
constexpr double kDt = kPeriod / kSteps;
constexpr double kHigh = 2.0;
constexpr double kLow = -0.5;
constexpr double kDuty = 0.3;

struct FirstOrder {
  const char* name;
  bool rc;      // RC (y = capacitor voltage) or RL (y = R times the inductor current)
  double tau;   // RC or L/R
};

// The square wave u through R into C (or L): tau dy/dt = u - y.
CircuitBuilder first_order(const FirstOrder& c) {
  CircuitBuilder b;
  const double R = 100.0;
  b.add_pwm_voltage_source("V", "in", "0", kHigh, kLow, kFreq, kDuty).add_resistor("R", "in", "out", R);
  if (c.rc) {
    b.add_capacitor("C", "out", "0", c.tau / R);
  } else {
    b.add_inductor("L", "out", "0", c.tau * R);
  }
  return b;
}

RunRequest no_switches() {
  RunRequest r;
  r.switch_fn = [](double) { return SwitchStateMask(0); };
  return r;
}

// The affine case against the periodic solution of the trapezoidal
// recurrence itself, y_n = a y_(n-1) + beta (u_n + u_(n-1)), and against the
// continuous square-wave response: one Newton step lands on it.
TEST(SteadyState, FirstOrderSquareWaveMatchesThePeriodicRecurrence) {
  for (const FirstOrder& c : {FirstOrder{"RC", true, 3e-5}, FirstOrder{"RL", false, 5e-5}}) {
    SCOPED_TRACE(c.name);
    const CircuitBuilder b = first_order(c);
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build(kDt);
    SteadyStateSettings settings;
    settings.period = kPeriod;
    const auto res =
        solver::steady_state(cache, b.graph(), b.pool(), SimulationOptions(0.0, 0.0, kDt), no_switches(), settings);

    // Periodic solution of the recurrence: y_0 (1 - a^N) = sum a^(N-k) beta (u_k + u_(k-1)).
    const pwl::PwmVoltageSourceParams p{kHigh, kLow, kFreq, kDuty, 0.0};
    const double r = 2.0 * c.tau / kDt;
    const double a = (r - 1.0) / (r + 1.0), beta = 1.0 / (r + 1.0);
    std::vector<double> u(kSteps + 1);
    for (std::size_t k = 0; k <= kSteps; ++k) u[k] = pwl::pwm_value(p, static_cast<double>(k) * kDt);
    double forced = 0.0;
    for (std::size_t k = 1; k <= kSteps; ++k) forced = a * forced + beta * (u[k] + u[k - 1]);
    std::vector<double> y(kSteps + 1);
    y[0] = forced / (1.0 - std::pow(a, static_cast<double>(kSteps)));
    for (std::size_t k = 1; k <= kSteps; ++k) y[k] = a * y[k - 1] + beta * (u[k] + u[k - 1]);

    const int out = b.node_id_of("out");
    const int var = c.rc ? -1 : b.pool().branch_var_id_for_inductor(2, b.graph());
    auto y_of = [&](const StateVector& x) { return c.rc ? x[out] : 100.0 * x[var]; };

    EXPECT_EQ(res.iterations, 1u);
    EXPECT_LE(res.mismatch, 1e-12);
    EXPECT_EQ(res.steps_per_period, kSteps);
    EXPECT_EQ(res.jacobian_columns, 2u);
    EXPECT_NEAR(y_of(res.start.x), y[0], 1e-12);
    ASSERT_EQ(res.waveform.num_steps(), kSteps + 1);
    double worst = 0.0;
    for (std::size_t k = 0; k <= kSteps; ++k) worst = std::max(worst, std::abs(y_of(res.waveform.states[k]) - y[k]));
    EXPECT_LE(worst, 1e-12);

    // Continuous response: y(0) = u_avg-free closed form of the square wave.
    const double t_on = kDuty * kPeriod;
    const double e_on = std::exp(-t_on / c.tau), e_off = std::exp(-(kPeriod - t_on) / c.tau);
    const double y_start = (kHigh * (1.0 - e_on) * e_off + kLow * (1.0 - e_off)) / (1.0 - e_on * e_off);
    EXPECT_NEAR(y[0], y_start, 2e-3 * kHigh);
  }
}

// Starting a run from what another left is the same as not stopping, diode
// flags and the capacitor's trapezoidal current included.
TEST(SteadyState, CarriedStateContinuesARunExactly) {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "0", 10.0)
      .add_switch("S", "in", "sw", 1e3, 1e-6)
      .add_diode("D", "0", "sw", 1e3, 1e-6, 0.0)
      .add_inductor("L", "sw", "out", 20e-6)
      .add_capacitor("C", "out", "0", 20e-6)
      .add_resistor("R", "out", "0", 5.0);
  const double dt = 1e-7;
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  RunRequest request;
  request.switch_fn = sources::make_pwm_switch_fn(50e3, 0.4, 0, 2);
  const auto whole = solver::run_trapezoidal(cache, b.graph(), b.pool(), SimulationOptions(0.0, 400 * dt, dt), request);

  solver::CarriedState middle;
  request.end_carry = &middle;
  solver::run_trapezoidal(cache, b.graph(), b.pool(), SimulationOptions(0.0, 200 * dt, dt), request);
  request.end_carry = nullptr;
  request.start_carry = &middle;
  const auto rest =
      solver::run_trapezoidal(cache, b.graph(), b.pool(), SimulationOptions(200 * dt, 400 * dt, dt), request);
  ASSERT_EQ(rest.num_steps(), 201u);
  for (std::size_t k = 0; k < rest.num_steps(); ++k) {
    EXPECT_TRUE(rest.states[k] == whole.states[200 + k]) << "point " << k;
  }
}

// The same with the switching instants between grid points and with damping:
// the mask in force and the damping still owed after an edge travel with the
// carried state. The split falls on an edge (phase 0) and just after one that
// lies late in the last step (a short damped piece, whose damping goes on
// into the next step).
TEST(SteadyState, CarriedStateContinuesAnEdgeTimedDampedRunExactly) {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "0", 10.0)
      .add_switch("S", "in", "sw", 1e3, 1e-6)
      .add_diode("D", "0", "sw", 1e3, 1e-6, 0.7)
      .add_resistor("Rs", "sw", "snub", 1.0)
      .add_capacitor("Cs", "snub", "0", 1e-9)
      .add_inductor("L", "sw", "out", 20e-6)
      .add_capacitor("C", "out", "0", 20e-6)
      .add_resistor("R", "out", "0", 5.0);
  const double dt = 1e-7;
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  struct Case {
    bool edges;
    bool damping;
  };
  for (const double phase : {0.0, 199.97 * dt}) {
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, true}}) {
      auto options = [&](double t_start, double t_end) {
        SimulationOptions opts(t_start, t_end, dt);
        opts.enable_switch_edge_timing = c.edges;
        opts.enable_switching_damping = c.damping;
        opts.enable_diode_forward_drop = true;
        return opts;
      };
      RunRequest request;
      request.switch_fn = sources::make_pwm_switch_fn(50e3, 0.4, 0, 2, phase);
      const auto whole = solver::run_trapezoidal(cache, b.graph(), b.pool(), options(0.0, 400 * dt), request);

      solver::CarriedState middle;
      request.end_carry = &middle;
      solver::run_trapezoidal(cache, b.graph(), b.pool(), options(0.0, 200 * dt), request);
      request.end_carry = nullptr;
      request.start_carry = &middle;
      const auto rest = solver::run_trapezoidal(cache, b.graph(), b.pool(), options(200 * dt, 400 * dt), request);
      ASSERT_EQ(rest.num_steps(), 201u);
      for (std::size_t k = 0; k < rest.num_steps(); ++k) {
        ASSERT_TRUE(rest.states[k] == whole.states[200 + k])
            << "point " << k << ", phase " << phase << ", edges " << c.edges << ", damping " << c.damping;
      }
    }
  }
}

// A buck in discontinuous conduction: where the diode stops conducting moves
// with the state, so the switch-state sequence changes between iterates. The
// steady state is the settled end of a long run.
TEST(SteadyState, DiscontinuousBuckConvergesToTheSettledRun) {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "0", 12.0)
      .add_switch("S", "in", "sw", 1e3, 1e-7)
      .add_diode("D", "0", "sw", 1e3, 1e-7, 0.0)
      .add_inductor("L", "sw", "out", 10e-6)
      .add_capacitor("C", "out", "0", 10e-6)
      .add_resistor("R", "out", "0", 50.0)
      .add_resistor("Rs", "sw", "snub", 100.0)
      .add_capacitor("Cs", "snub", "0", 1e-9);
  const double f = 100e3, T = 1.0 / f;
  const std::size_t n = 200;
  const double dt = T / static_cast<double>(n);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  RunRequest request;
  // Edges half a step off the grid: at an edge on a grid point the rounding
  // of t decides the switch state, differently in different periods.
  request.switch_fn = sources::make_pwm_switch_fn(f, 0.3, 0, 2, dt / 2);
  SteadyStateSettings settings;
  settings.period = T;
  const auto res = solver::steady_state(cache, b.graph(), b.pool(), SimulationOptions(0.0, 0.0, dt), request, settings);
  EXPECT_LE(res.mismatch, 1e-9);
  EXPECT_LE(res.periods_simulated, 30u);

  const std::size_t periods = 800;
  const auto brute = solver::run_trapezoidal(
      cache, b.graph(), b.pool(), SimulationOptions(0.0, static_cast<double>(periods) * T, dt), request);
  ASSERT_EQ(brute.num_steps(), periods * n + 1);
  ASSERT_EQ(res.waveform.num_steps(), n + 1);
  const Eigen::Index size = res.start.x.size();
  for (Eigen::Index j = 0; j < size; ++j) {
    double peak = 0.0, worst = 0.0;
    for (std::size_t k = 0; k <= n; ++k) {
      const double settled = brute.states[(periods - 1) * n + k][j];
      peak = std::max(peak, std::abs(settled));
      worst = std::max(worst, std::abs(res.waveform.states[k][j] - settled));
    }
    EXPECT_LE(worst, 1e-6 * peak) << "state " << j;
  }
  // Discontinuous conduction indeed: the inductor current rests at zero.
  const int var = b.pool().branch_var_id_for_inductor(3, b.graph());
  double lowest = 1.0;
  for (std::size_t k = 0; k <= n; ++k) lowest = std::min(lowest, std::abs(res.waveform.states[k][var]));
  EXPECT_LT(lowest, 1e-3);
}

// An inductor across a square wave with a DC offset gains the same current
// every period: there is no periodic solution, and the search says so.
TEST(SteadyState, IntegratorWithDcOffsetFailsSayingTheMismatchDidNotFall) {
  CircuitBuilder b;
  b.add_pwm_voltage_source("V", "in", "0", 1.5, -0.5, kFreq, 0.5).add_inductor("L", "in", "0", 1e-3);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(kDt);
  SteadyStateSettings settings;
  settings.period = kPeriod;
  const std::string msg = message_of<std::runtime_error>(
      [&] { solver::steady_state(cache, b.graph(), b.pool(), SimulationOptions(0.0, 0.0, kDt), no_switches(), settings); });
  EXPECT_EQ(msg.rfind("steady_state: the period mismatch did not fall: it stays at ", 0), 0u) << msg;
  EXPECT_NE(msg.find("integrator driven by a DC offset"), std::string::npos) << msg;
}

TEST(SteadyState, DtMustDivideThePeriod) {
  EXPECT_EQ(solver::steps_per_period(1.0 / 100e3, (1.0 / 100e3) / 400.0), 400u);
  EXPECT_EQ(solver::steps_per_period(1e-5, 25e-9), 400u);  // neither is exact in binary
  EXPECT_EQ(message_of<std::invalid_argument>([] { solver::steps_per_period(1e-5, 3e-7); }),
            "steady_state: dt = 3e-07 s does not divide the period T = 1e-05 s (T/dt = 33.333333333333336); "
            "choose dt = T/N for a whole number of steps N");
  EXPECT_EQ(message_of<std::invalid_argument>([] { solver::steps_per_period(1e-5, 2e-5); }).rfind(
                "steady_state: dt = 2e-05 s does not divide the period T = 1e-05 s", 0),
            0u);
  EXPECT_EQ(message_of<std::invalid_argument>([] { solver::steps_per_period(0.0, 1e-7); }),
            "steady_state: the period T = 0 s and dt = 1e-07 s must be finite and positive");

  // Through the entry point, before any run.
  const CircuitBuilder b = first_order({"RC", true, 3e-5});
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(3e-7);
  SteadyStateSettings settings;
  settings.period = 1e-5;
  EXPECT_NE(message_of<std::invalid_argument>([&] {
              solver::steady_state(cache, b.graph(), b.pool(), SimulationOptions(0.0, 0.0, 3e-7), no_switches(),
                                   settings);
            }).find("does not divide the period"),
            std::string::npos);
}

TEST(SteadyState, RefusesWhatItCannotShootOn) {
  const CircuitBuilder b = first_order({"RC", true, 3e-5});
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(kDt);
  SteadyStateSettings settings;
  settings.period = kPeriod;
  auto run = [&](const SimulationOptions& opts, const RunRequest& request, const SteadyStateSettings& s) {
    return message_of<std::invalid_argument>(
        [&] { solver::steady_state(cache, b.graph(), b.pool(), opts, request, s); });
  };
  const SimulationOptions opts(0.0, 0.0, kDt);
  EXPECT_EQ(run(SimulationOptions(0.0, 0.0, 2 * kDt), no_switches(), settings),
            "steady_state: cache.dt() does not match opts.dt; rebuild the cache with the same dt the simulation "
            "will use");
  EXPECT_EQ(run(opts, RunRequest{}, settings), "steady_state: switch_fn callback is required");
  RunRequest newton = no_switches();
  newton.refresh = pwl::make_combined_diode_mosfet_refresh();
  EXPECT_EQ(run(opts, newton, settings).rfind("steady_state: a Newton refresh makes the period map", 0), 0u);
  SteadyStateSettings loose = settings;
  loose.tol = 0.0;
  EXPECT_EQ(run(opts, no_switches(), loose), "steady_state: tol must be finite and positive, got 0");

  RunRequest short_start = no_switches();
  short_start.initial_state = StateVector::Zero(2);
  EXPECT_EQ(run(opts, short_start, settings),
            "steady_state: initial_state size mismatch: it has 2 entries, the circuit's state has 3; give one value "
            "per state entry, or None for rest");
  SteadyStateSettings endless = settings;
  endless.periods_to_record = std::uint64_t{1} << 60;  // 2^60 periods of 1000 steps wrap around in 64 bits
  EXPECT_EQ(run(opts, no_switches(), endless),
            "steady_state: periods_to_record = 1152921504606846976 periods of 1000 steps are more than the 2^53 "
            "steps a run can count; record fewer periods");

  // A cache made from another circuit, or built before the circuit grew,
  // would solve another circuit's equations.
  const CircuitBuilder other = first_order({"RC", true, 3e-5});
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              solver::steady_state(cache, other.graph(), other.pool(), opts, no_switches(), settings);
            }),
            "steady_state: the cache was made from another graph or pool than the ones given; make the cache "
            "from this circuit's graph and pool");
  CircuitBuilder grown = first_order({"RC", true, 3e-5});
  pwl::PwlStateSpaceCache stale(grown.graph(), grown.pool());
  stale.build(kDt);
  grown.add_resistor("R2", "out", "0", 100.0);
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              solver::steady_state(stale, grown.graph(), grown.pool(), opts, no_switches(), settings);
            }),
            "steady_state: the circuit changed after the cache was built; call cache.build(dt) again");

  CircuitBuilder sat;
  sat.add_pwm_voltage_source("V", "in", "0", 1.0, 0.0, kFreq, 0.5)
      .add_resistor("R", "in", "out", 1.0)
      .add_saturable_inductor("Lsat", "out", "0", 1e-3, 1.0);
  pwl::PwlStateSpaceCache sat_cache(sat.graph(), sat.pool());
  sat_cache.build(kDt);
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              solver::steady_state(sat_cache, sat.graph(), sat.pool(), opts, no_switches(), settings);
            }).rfind("steady_state: saturable inductor 'Lsat' makes the period map", 0),
            0u);
}

// The search and the recording read the options as they were at the call: a
// callback that writes the caller's options changes neither.
TEST(SteadyState, OptionsWrittenByACallbackChangeNothing) {
  const CircuitBuilder b = first_order({"RC", true, 3e-5});
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(kDt);
  SteadyStateSettings settings;
  settings.period = kPeriod;
  SimulationOptions opts(0.0, 0.0, kDt);
  const auto untouched = solver::steady_state(cache, b.graph(), b.pool(), opts, no_switches(), settings);
  RunRequest meddling = no_switches();
  meddling.switch_fn = [&opts](double) {
    opts.record_every = 7;
    opts.t_start = 1.0;
    return SwitchStateMask(0);
  };
  const auto res = solver::steady_state(cache, b.graph(), b.pool(), opts, meddling, settings);
  EXPECT_EQ(opts.record_every, 7u);  // the callback did run
  EXPECT_EQ(res.waveform.times, untouched.waveform.times);
  ASSERT_EQ(res.waveform.times.size(), kSteps + 1);
  EXPECT_EQ(res.start.x, untouched.start.x);
}

}  // namespace

namespace {

using zerkol::solver::CarriedState;

SimulationOptions fidelity(double dt, bool on) {
  SimulationOptions opts(0.0, 0.0, dt);
  opts.enable_switching_damping = on;
  opts.enable_diode_forward_drop = on;
  opts.enable_switch_edge_timing = on;
  return opts;
}

// A brute-force run from rest: after how many periods every period start
// stays within 1e-6 of `peak` of the last one, and the last period, every
// point kept.
struct BruteForce {
  std::size_t settled_after = 0;
  zerkol::solver::SimulationResult last_period;
};

BruteForce brute_force(const converters::Converter& c, const pwl::PwlStateSpaceCache& cache,
                       const SimulationOptions& base, std::size_t periods, double peak) {
  SimulationOptions opts = base;
  opts.t_end = static_cast<double>(periods - 1) * c.period;
  opts.record_every = c.steps;
  RunRequest request;
  request.switch_fn = c.schedule;
  CarriedState end;
  request.end_carry = &end;
  const auto starts = solver::run_trapezoidal(cache, c.builder.graph(), c.builder.pool(), opts, request);
  BruteForce out;
  opts.t_start = opts.t_end;
  opts.t_end = static_cast<double>(periods) * c.period;
  opts.record_every = 1;
  request.end_carry = nullptr;
  request.start_carry = &end;
  out.last_period = solver::run_trapezoidal(cache, c.builder.graph(), c.builder.pool(), opts, request);
  const StateVector& final_start = out.last_period.states[0];
  for (std::size_t k = 0; k < starts.num_steps(); ++k) {
    if ((starts.states[k] - final_start).lpNorm<Eigen::Infinity>() > 1e-6 * peak) out.settled_after = k + 1;
  }
  return out;
}

// The converters the search was built for, from rest, with the package's
// options and with every option off: a handful of Newton steps, a twentieth
// of the periods a simulated start-up needs to settle to 1e-6 of the peak,
// and the same period as the settled start-up.
TEST(SteadyState, ConvertersConvergeFromRestInAFewNewtonSteps) {
  struct Case {
    std::function<converters::Converter()> make;
    std::size_t brute_periods;
    bool settles_slowly;  // a start-up long enough for the twentieth to be a figure
  };
  for (const Case& k : std::vector<Case>{
           {[] { return converters::llc(false); }, 1200, true},
           {[] { return converters::llc(true); }, 3000, true},
           {[] { return converters::dcm_boost(100); }, 16000, true},
           {[] { return converters::dcm_flyback(); }, 600, true},
           // The reservoir capacitor recharges every half cycle: the
           // start-up settles within tens of periods.
           {[] { return converters::bridge_rectifier(); }, 100, false}}) {
    const converters::Converter c = k.make();
    pwl::PwlStateSpaceCache cache(c.builder.graph(), c.builder.pool());
    cache.build(c.dt());
    for (const bool on : {true, false}) {
      const std::string where = c.name + (on ? ", package options" : ", every option off");
      const SimulationOptions opts = fidelity(c.dt(), on);
      RunRequest request;
      request.switch_fn = c.schedule;
      SteadyStateSettings settings;
      settings.period = c.period;
      const auto found = solver::steady_state(cache, c.builder.graph(), c.builder.pool(), opts, request, settings);
      EXPECT_LE(found.iterations, 15u) << where;
      EXPECT_LE(found.mismatch, 1e-9) << where;
      ASSERT_EQ(found.waveform.num_steps(), c.steps + 1) << where;
      double peak = 0.0;
      for (std::size_t i = 0; i < c.steps + 1; ++i) {
        peak = std::max(peak, found.waveform.states[i].lpNorm<Eigen::Infinity>());
      }
      const BruteForce brute = brute_force(c, cache, opts, k.brute_periods, peak);
      ASSERT_LT(brute.settled_after, k.brute_periods) << where << ": the start-up did not settle";
      if (k.settles_slowly) {
        EXPECT_LE(20 * found.periods_simulated, brute.settled_after) << where;
      } else {
        EXPECT_LT(found.periods_simulated, brute.settled_after) << where;
      }
      double worst = 0.0;
      for (std::size_t i = 0; i < c.steps + 1; ++i) {
        worst = std::max(worst, (found.waveform.states[i] - brute.last_period.states[i]).lpNorm<Eigen::Infinity>());
      }
      EXPECT_LE(worst, 1e-5 * peak) << where;
    }
  }
}

// Without diodes the switch-state sequence is the schedule's: the map is
// affine, and with its exact derivative (damping's backward-Euler half steps
// and edge timing's pieces included) one Newton step lands on the periodic
// state.
TEST(SteadyState, DampedSynchronousBuckConvergesInOneNewtonStep) {
  const converters::Converter c = converters::synchronous_buck();
  pwl::PwlStateSpaceCache cache(c.builder.graph(), c.builder.pool());
  cache.build(c.dt());
  RunRequest request;
  request.switch_fn = c.schedule;
  SteadyStateSettings settings;
  settings.period = c.period;
  const auto found =
      solver::steady_state(cache, c.builder.graph(), c.builder.pool(), fidelity(c.dt(), true), request, settings);
  EXPECT_EQ(found.iterations, 1u);
  EXPECT_EQ(found.periods_simulated, 2u);
  EXPECT_LE(found.mismatch, 1e-11);
}

}  // namespace

namespace {

// An ideal boost in discontinuous conduction delivers V_out / V_in =
// (1 + sqrt(1 + 4 D^2 / K)) / 2 with K = 2 L / (R T): the inductor's energy
// each period, L (V_in D T / L)^2 / 2 times f, goes into the load as
// (V_out - V_in) times the diode's share of it. Switch and diode of 1 mOhm
// and 10 MOhm, a step of T/200, the output averaged over the steady-state
// period.
TEST(SteadyState, DiscontinuousBoostOutputMatchesTheIdealConversionRatio) {
  const double v_in = 12.0, f = 200e3, duty = 0.5, L = 33e-6, C = 47e-6, R = 200.0;
  const std::size_t steps = 200;
  CircuitBuilder b;
  b.add_voltage_source("Vin", "in", "0", v_in)
      .add_inductor("L", "in", "sw", L)
      .add_switch("S", "sw", "0", 1e3, 1e-7)
      .add_diode("D", "sw", "out", 1e3, 1e-7, 0.0)
      .add_capacitor("C", "out", "0", C)
      .add_resistor("R", "out", "0", R);
  const double T = 1.0 / f, dt = T / static_cast<double>(steps);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  RunRequest request;
  request.switch_fn = sources::make_pwm_switch_fn(f, duty, 0, 2, dt / 2);
  SteadyStateSettings settings;
  settings.period = T;
  for (const bool on : {true, false}) {
    const auto found = solver::steady_state(cache, b.graph(), b.pool(), fidelity(dt, on), request, settings);
    const int out = b.node_id_of("out");
    double mean = 0.0;
    for (std::size_t k = 0; k < steps; ++k) mean += found.waveform.states[k][out] / static_cast<double>(steps);
    const double K = 2.0 * L / (R * T);
    const double ideal = v_in * (1.0 + std::sqrt(1.0 + 4.0 * duty * duty / K)) / 2.0;
    // Without damping, the inductor rings against the off-state leakage
    // after the diode turns off (the trapezoidal rule does not damp a stiff
    // mode), which carries a little more energy across.
    EXPECT_NEAR(mean, ideal, (on ? 2e-4 : 3e-3) * ideal) << (on ? "package options" : "every option off");
  }
}

// A bridge from an ideal sine source into C parallel R: the diodes stop
// conducting where the capacitor's current, omega C Vp cos(theta), would
// exceed the load's, Vp sin(theta) / R, taken from the source: at
// theta_off = pi - atan(omega R C); the capacitor then decays as
// Vp sin(theta_off) exp(-(theta - theta_off) / (omega R C)) until the
// rectified sine meets it again at theta_on + pi. The steady state's
// conduction interval against those angles.
TEST(SteadyState, RectifierConductionAngleMatchesTheCapacitorInputEquations) {
  const double vp = 325.0, f = 50.0, C = 470e-6, R = 100.0;
  const std::size_t steps = 2000;
  CircuitBuilder b;
  b.add_sine_voltage_source("V", "src", "0", 0.0, vp, f)
      .add_resistor("Rl", "src", "ac", 0.01)
      .add_diode("D1", "ac", "p", 1e4, 1e-9, 0.0)
      .add_diode("D2", "0", "p", 1e4, 1e-9, 0.0)
      .add_diode("D3", "n", "ac", 1e4, 1e-9, 0.0)
      .add_diode("D4", "n", "0", 1e4, 1e-9, 0.0)
      .add_capacitor("C", "p", "n", C)
      .add_resistor("R", "p", "n", R);
  const double T = 1.0 / f, dt = T / static_cast<double>(steps), w = 2.0 * M_PI * f;
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  RunRequest request;
  request.switch_fn = [](double) { return SwitchStateMask(4); };
  SteadyStateSettings settings;
  settings.period = T;

  const double wrc = w * R * C;
  const double theta_off = M_PI - std::atan(wrc);
  // sin(theta_on) = sin(theta_off) exp(-(theta_on + pi - theta_off) / wRC) on (0, pi/2).
  double lo = 0.0, hi = M_PI / 2;
  for (int i = 0; i < 100; ++i) {
    const double mid = 0.5 * (lo + hi);
    const double gap = std::sin(mid) - std::sin(theta_off) * std::exp(-(mid + M_PI - theta_off) / wrc);
    (gap < 0.0 ? lo : hi) = mid;
  }
  const double theta_on = lo;

  for (const bool on : {true, false}) {
    const auto found = solver::steady_state(cache, b.graph(), b.pool(), fidelity(dt, on), request, settings);
    const int ac = b.node_id_of("ac"), p = b.node_id_of("p");
    // D1 conducts in the positive half wave while the source drives p.
    double first = -1.0, last = -1.0;
    for (std::size_t k = 0; k <= steps / 2; ++k) {
      const StateVector& x = found.waveform.states[k];
      if ((x[ac] - x[p]) * 1e4 > 1e-3) {  // D1's current above 1 mA
        if (first < 0.0) first = w * static_cast<double>(k) * dt;
        last = w * static_cast<double>(k) * dt;
      }
    }
    const double step_angle = w * dt;
    EXPECT_NEAR(first, theta_on, 2.0 * step_angle) << (on ? "package options" : "every option off");
    EXPECT_NEAR(last, theta_off, 2.0 * step_angle) << (on ? "package options" : "every option off");
  }
}

}  // namespace
