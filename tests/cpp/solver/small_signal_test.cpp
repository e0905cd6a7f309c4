#include "zerkol/solver/small_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "../test_support.h"
#include "converters.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/period_map.h"
#include "zerkol/sources/schedules.h"

namespace {

using namespace zerkol;
using builder::CircuitBuilder;
using Complex = std::complex<double>;
using solver::RunRequest;
using solver::SimulationOptions;
using solver::SmallSignalInput;
using solver::SteadyStateSettings;
using test_support::message_of;

constexpr double kPi = 3.141592653589793;

// 12 V buck at 50 kHz, D = 0.4, 100 uH, 47 uF, 3 Ohm: continuous
// conduction, its LC corner at 2.3 kHz (Q about 2).
constexpr double kVin = 12.0, kL = 100e-6, kC = 47e-6, kR = 3.0, kDuty = 0.4;
constexpr double kFsw = 50e3, kT = 1.0 / kFsw;
constexpr std::size_t kSteps = 200;
constexpr double kDt = kT / kSteps;

struct Buck {
  CircuitBuilder b;
  pwl::PwlStateSpaceCache cache;
  RunRequest request;
  SimulationOptions opts{0.0, 0.0, kDt};
  SteadyStateSettings settings;
  explicit Buck(double duty = kDuty) : b(make()), cache(b.graph(), b.pool()) {
    cache.build(kDt);
    request.switch_fn = schedule(duty);
    opts.enable_switch_edge_timing = true;
    settings.period = kT;
  }
  static CircuitBuilder make() {
    CircuitBuilder b;
    b.add_voltage_source("Vin", "in", "0", kVin)  // branch 0
        .add_switch("S", "in", "sw", 1e3, 1e-7)   // 1
        .add_diode("D", "0", "sw", 1e3, 1e-7, 0.0)
        .add_inductor("L", "sw", "out", kL)  // 3
        .add_capacitor("C", "out", "0", kC)
        .add_resistor("R", "out", "0", kR);
    return b;
  }
  // Edges half a step off the grid.
  SwitchScheduleFn schedule(double duty) const {
    return sources::make_pwm_switch_fn(kFsw, duty, 0, b.graph().num_switches(), kDt / 2);
  }
  StateVector zero() const { return StateVector::Zero(static_cast<Eigen::Index>(b.pool().state_size(b.graph()))); }
  // v(out) and i(L).
  Eigen::MatrixXd outputs() const {
    Eigen::MatrixXd c = Eigen::MatrixXd::Zero(2, zero().size());
    c(0, b.node_id_of("out")) = 1.0;
    c(1, b.pool().branch_var_id_for_inductor(3, b.graph())) = 1.0;
    return c;
  }
};

enum class Input { Duty, Source, Current };

SmallSignalInput input_of(const Buck& buck, Input kind) {
  SmallSignalInput in;
  if (kind == Input::Duty) {
    in.kind = SmallSignalInput::Kind::EdgeShift;
    in.edges = {{0, 0.0, kT}};
    in.name = "duty of 'S'";
    return in;
  }
  in.b = buck.zero();
  if (kind == Input::Source) {
    in.b[buck.b.pool().branch_var_id_for_source(0, buck.b.graph())] = -1.0;
  } else {
    in.b[buck.b.node_id_of("out")] = -1.0;
  }
  return in;
}

// The averaged buck: v(out) and i(L) per unit of duty, of the input
// voltage, of a current into the output node.
std::vector<Complex> averaged(Input kind, double hz) {
  const Complex s(0.0, 2.0 * kPi * hz);
  const Complex den = 1.0 + s * kL / kR + s * s * kL * kC;
  const Complex load = 1.0 / kR + s * kC;  // i(L) per v(out) in a duty or input change
  switch (kind) {
    case Input::Duty:
      return {kVin / den, kVin / den * load};
    case Input::Source:
      return {kDuty / den, kDuty / den * load};
    case Input::Current:
    default: {
      const Complex z = s * kL / den;  // L || R || C
      return {z, z * load - 1.0};      // the injected current reaches C and R, not L: i(L) = v load - 1
    }
  }
}

double db(Complex a, Complex b) { return 20.0 * std::log10(std::abs(a) / std::abs(b)); }
double degrees(Complex a, Complex b) { return std::arg(a / b) * 180.0 / kPi; }

// Below a tenth of the switching frequency the response is the averaged
// model's: control-to-output, audio susceptibility, output impedance (and
// the inductor current of each).
TEST(SmallSignal, BuckMatchesTheAveragedModelAtLowFrequency) {
  const Buck buck;
  const std::vector<double> hz = {100.0, 1e3, 2.3e3, 5e3};
  for (const Input kind : {Input::Duty, Input::Source, Input::Current}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto model = solver::small_signal_model(buck.cache, buck.b.graph(), buck.b.pool(), buck.opts,
                                                  buck.request, buck.settings, input_of(buck, kind), buck.outputs());
    EXPECT_EQ(model.moving_instants, 0u);
    EXPECT_LT(model.largest_multiplier, 1.0);
    const Eigen::MatrixXcd h = solver::frequency_response(model, hz);
    for (std::size_t f = 0; f < hz.size(); ++f) {
      const auto expected = averaged(kind, hz[f]);
      for (Eigen::Index r = 0; r < 2; ++r) {
        SCOPED_TRACE(std::to_string(hz[f]) + " Hz, output " + std::to_string(r));
        const Complex got = h(static_cast<Eigen::Index>(f), r);
        EXPECT_NEAR(db(got, expected[static_cast<std::size_t>(r)]), 0.0, 0.1);
        EXPECT_NEAR(degrees(got, expected[static_cast<std::size_t>(r)]), 0.0, 1.0);
      }
    }
  }
}

// A boost in continuous conduction (12 V, 50 kHz, D = 0.4, 100 uH, 47 uF,
// 10 Ohm): its control-to-output against the averaged model
//   V_in / (1-D)^2 (1 - s L_e / R) / (1 + s L_e / R + s^2 L_e C),  L_e = L / (1-D)^2,
// whose right-half-plane zero (5.7 kHz) takes the phase below -180 degrees,
// where a left-half-plane zero would lift it back towards -90.
TEST(SmallSignal, BoostControlToOutputShowsItsRightHalfPlaneZero) {
  constexpr double vin = 12.0, L = 100e-6, C = 47e-6, R = 10.0, D = 0.4;
  CircuitBuilder b;
  b.add_voltage_source("Vin", "in", "0", vin)
      .add_inductor("L", "in", "sw", L)
      .add_switch("S", "sw", "0", 1e3, 1e-7)
      .add_diode("D", "sw", "out", 1e3, 1e-7, 0.0)
      .add_capacitor("C", "out", "0", C)
      .add_resistor("R", "out", "0", R);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(kDt);
  RunRequest request;
  request.switch_fn = sources::make_pwm_switch_fn(kFsw, D, 0, b.graph().num_switches(), kDt / 2);
  SimulationOptions opts(0.0, 0.0, kDt);
  opts.enable_switch_edge_timing = true;
  SteadyStateSettings settings;
  settings.period = kT;
  SmallSignalInput in;
  in.kind = SmallSignalInput::Kind::EdgeShift;
  in.edges = {{0, 0.0, kT}};
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(1, static_cast<Eigen::Index>(b.pool().state_size(b.graph())));
  out(0, b.node_id_of("out")) = 1.0;
  const auto model = solver::small_signal_model(cache, b.graph(), b.pool(), opts, request, settings, in, out);
  const double le = L / ((1 - D) * (1 - D));
  const auto averaged_boost = [&](double hz) {
    const Complex s(0.0, 2.0 * kPi * hz);
    return vin / ((1 - D) * (1 - D)) * (1.0 - s * le / R) / (1.0 + s * le / R + s * s * le * C);
  };
  const std::vector<double> hz = {100.0, 500.0, 1e3, 2e3, 10e3};
  const Eigen::MatrixXcd h = solver::frequency_response(model, hz);
  for (std::size_t f = 0; f + 1 < hz.size(); ++f) {
    SCOPED_TRACE(hz[f]);
    const Complex got = h(static_cast<Eigen::Index>(f), 0);
    EXPECT_NEAR(db(got, averaged_boost(hz[f])), 0.0, 0.1);
    EXPECT_NEAR(degrees(got, averaged_boost(hz[f])), 0.0, 1.0);
  }
  // Unwrapped along the frequencies: past -180 degrees at 10 kHz.
  double phase = 0.0, last = 0.0;
  for (std::size_t f = 0; f < hz.size(); ++f) {
    const double now = std::arg(h(static_cast<Eigen::Index>(f), 0)) * 180.0 / kPi;
    phase += f == 0 ? now : std::remainder(now - last, 360.0);
    last = now;
  }
  EXPECT_LT(phase, -200.0);
  EXPECT_LT(degrees(h(4, 0), averaged_boost(hz[4])), 15.0);
  EXPECT_GT(degrees(h(4, 0), averaged_boost(hz[4])), -15.0);

  // And the injection up to near half the switching frequency.
  const std::vector<double> high = {0.1 * kFsw, 0.4 * kFsw};
  const auto sweep = solver::injection_sweep(cache, b.graph(), b.pool(), opts, request, settings, in, out, high,
                                             solver::InjectionSettings{});
  const Eigen::MatrixXcd fast = solver::frequency_response(model, sweep.frequencies);
  for (std::size_t f = 0; f < high.size(); ++f) {
    SCOPED_TRACE(high[f]);
    const auto i = static_cast<Eigen::Index>(f);
    EXPECT_NEAR(db(fast(i, 0), sweep.response(i, 0)), 0.0, 0.2);
    EXPECT_NEAR(degrees(fast(i, 0), sweep.response(i, 0)), 0.0, 2.0);
  }
}

// The brute-force injection (a sinusoid on the input, the periodic steady
// state over the common period, Fourier integration) agrees up to half the
// switching frequency, in continuous conduction and in discontinuous
// conduction (where the diode's turn-off moves with the state).
TEST(SmallSignal, AgreesWithInjectionUpToHalfTheSwitchingFrequency) {
  struct Case {
    const char* name;
    Input kind;
    double duty;
    std::vector<double> ratios;  // of the switching frequency
  };
  const std::vector<Case> cases = {
      {"control to output", Input::Duty, kDuty, {0.1, 0.25, 0.45}},
      {"audio susceptibility", Input::Source, kDuty, {0.2, 0.4}},
      {"output impedance", Input::Current, kDuty, {0.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buck buck(c.duty);
    std::vector<double> hz;
    for (const double r : c.ratios) hz.push_back(r * kFsw);
    const auto in = input_of(buck, c.kind);
    const auto model = solver::small_signal_model(buck.cache, buck.b.graph(), buck.b.pool(), buck.opts,
                                                  buck.request, buck.settings, in, buck.outputs());
    solver::InjectionSettings injection;
    injection.amplitude = c.kind == Input::Duty ? 1e-3 : 1e-2;
    const auto sweep = solver::injection_sweep(buck.cache, buck.b.graph(), buck.b.pool(), buck.opts, buck.request,
                                               buck.settings, in, buck.outputs(), hz, injection);
    ASSERT_EQ(sweep.frequencies.size(), hz.size());
    const Eigen::MatrixXcd h = solver::frequency_response(model, sweep.frequencies);
    for (std::size_t f = 0; f < hz.size(); ++f) {
      EXPECT_NEAR(sweep.frequencies[f], hz[f], 1e-9 * hz[f]);  // whole fractions of f_sw need no moving
      for (Eigen::Index r = 0; r < 2; ++r) {
        SCOPED_TRACE(std::to_string(hz[f]) + " Hz, output " + std::to_string(r));
        const Complex got = h(static_cast<Eigen::Index>(f), r);
        const Complex truth = sweep.response(static_cast<Eigen::Index>(f), r);
        EXPECT_NEAR(db(got, truth), 0.0, 0.2);
        EXPECT_NEAR(degrees(got, truth), 0.0, 2.0);
      }
    }
  }
}

// A buck in discontinuous conduction (12 V, 50 kHz, D = 0.3, 10 uH, 47 uF,
// 20 Ohm; an RC snubber across the diode), 1000 steps a period.
converters::Converter dcm_buck() {
  converters::Converter c{"buck in discontinuous conduction", {}, {}, kT, 1000};
  c.builder.add_voltage_source("Vin", "in", "0", 12.0)
      .add_switch("S", "in", "sw", 1e3, 1e-7)
      .add_diode("D", "0", "sw", 1e3, 1e-7, 0.0)
      .add_resistor("Rsn", "sw", "sn", 47.0)
      .add_capacitor("Csn", "sn", "0", 1e-9)
      .add_inductor("L", "sw", "out", 10e-6)
      .add_capacitor("C", "out", "0", 47e-6)
      .add_resistor("R", "out", "0", 20.0);
  c.schedule = sources::make_pwm_switch_fn(kFsw, 0.3, 0, 2, c.dt() / 2);
  return c;
}

// In discontinuous conduction the diode's turn-off instant moves with the
// state. The step loop turns a diode off at the end of the step in which
// its current crosses zero, so the injection sees that instant move only
// to within a step: 1000 steps a period bring it within 0.2 dB (200 leave
// about 0.4 dB at a twentieth of the switching frequency).
TEST(SmallSignal, DiscontinuousConductionAgreesWithInjection) {
  for (const converters::Converter& c : {converters::dcm_boost(1000), dcm_buck()}) {
    SCOPED_TRACE(c.name);
    const auto& g = c.builder.graph();
    const auto& pool = c.builder.pool();
    pwl::PwlStateSpaceCache cache(g, pool);
    cache.build(c.dt());
    RunRequest request;
    request.switch_fn = c.schedule;
    SimulationOptions opts(0.0, 0.0, c.dt());
    opts.enable_switch_edge_timing = true;
    SteadyStateSettings settings;
    settings.period = c.period;
    SmallSignalInput in;
    in.kind = SmallSignalInput::Kind::EdgeShift;
    in.edges = {{0, 0.0, c.period}};
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(1, static_cast<Eigen::Index>(pool.state_size(g)));
    out(0, c.builder.node_id_of("out")) = 1.0;
    const auto model = solver::small_signal_model(cache, g, pool, opts, request, settings, in, out);
    EXPECT_GT(model.moving_instants, 0u);
    const std::vector<double> hz = {0.05 / c.period, 0.3 / c.period};
    const auto sweep =
        solver::injection_sweep(cache, g, pool, opts, request, settings, in, out, hz, solver::InjectionSettings{});
    const Eigen::MatrixXcd h = solver::frequency_response(model, sweep.frequencies);
    for (std::size_t f = 0; f < hz.size(); ++f) {
      SCOPED_TRACE(hz[f]);
      const auto i = static_cast<Eigen::Index>(f);
      EXPECT_NEAR(db(h(i, 0), sweep.response(i, 0)), 0.0, 0.2);
      EXPECT_NEAR(degrees(h(i, 0), sweep.response(i, 0)), 0.0, 2.0);
    }
  }
}

// Gamma (the inputs' columns summed: a constant input over the period)
// against central differences of the period map itself, the schedule's
// duty or the injection changed, from the same steady state.
TEST(SmallSignal, InputMatrixMatchesFiniteDifferencesOfThePeriodMap) {
  const Buck buck;
  const auto& g = buck.b.graph();
  const auto& pool = buck.b.pool();
  for (const Input kind : {Input::Duty, Input::Source, Input::Current}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto in = input_of(buck, kind);
    const auto model =
        solver::small_signal_model(buck.cache, g, pool, buck.opts, buck.request, buck.settings, in, buck.outputs());
    const Eigen::VectorXd gamma = model.gamma.rowwise().sum();
    // A duty step of 1e-3 moves the edge by a fifth of a step.
    const double eps = 1e-3;
    Eigen::VectorXd z[2];
    for (int side = 0; side < 2; ++side) {
      const double u = side == 0 ? eps : -eps;
      RunRequest r;
      if (kind == Input::Duty) {
        r.switch_fn = buck.schedule(kDuty + u);
      } else {
        r.switch_fn = buck.request.switch_fn;
        const StateVector b = u * in.b;
        r.b_extra_fn = [b](double) { return b; };
      }
      solver::PeriodMap map(buck.cache, g, pool, buck.opts, r, kSteps);
      solver::PeriodState start;
      start.circuit = model.steady.start;
      solver::PeriodRun run;
      map.run(&start, run);
      z[side] = map.pack(run.end);
    }
    const Eigen::VectorXd fd = (z[0] - z[1]) / (2.0 * eps);
    // The capacitor's voltage and the inductor's current: the entries the
    // next period starts from.
    for (const Eigen::Index e : {Eigen::Index{1}, Eigen::Index{2}}) {
      SCOPED_TRACE(e);
      EXPECT_NEAR(gamma[e], fd[e], 2e-3 * fd.cwiseAbs().maxCoeff());
    }
  }
}

TEST(SmallSignal, RefusesWhereTheModelDoesNotHold) {
  const Buck buck;
  const auto& g = buck.b.graph();
  const auto& pool = buck.b.pool();
  SmallSignalInput duty = input_of(buck, Input::Duty);

  // Always on: no edge to move.
  Buck on(1.0);
  const std::string always = message_of<std::invalid_argument>([&] {
    solver::small_signal_model(on.cache, on.b.graph(), on.b.pool(), on.opts, on.request, on.settings, duty,
                               on.outputs());
  });
  EXPECT_NE(always.find("frequency_response: duty of 'S': the switch has no edge"), std::string::npos) << always;
  EXPECT_NE(always.find("ac_sweep_by_injection"), std::string::npos) << always;

  // No periodic steady state: an inductor across a DC source ramps.
  CircuitBuilder ramp;
  ramp.add_voltage_source("V", "in", "0", 1.0)
      .add_inductor("L", "in", "0", 1e-3)
      .add_switch("S", "in", "a", 1e3, 1e-7)
      .add_resistor("R", "a", "0", 1.0);
  pwl::PwlStateSpaceCache ramp_cache(ramp.graph(), ramp.pool());
  ramp_cache.build(kDt);
  RunRequest ramp_request;
  ramp_request.switch_fn = sources::make_pwm_switch_fn(kFsw, 0.5, 0, 1, kDt / 2);
  SteadyStateSettings ramp_settings;
  ramp_settings.period = kT;
  ramp_settings.max_iterations = 5;
  Eigen::MatrixXd ramp_out = Eigen::MatrixXd::Zero(1, 4);
  ramp_out(0, 0) = 1.0;
  const std::string none = message_of<std::runtime_error>([&] {
    solver::small_signal_model(ramp_cache, ramp.graph(), ramp.pool(), SimulationOptions(0.0, 0.0, kDt), ramp_request,
                               ramp_settings, duty, ramp_out);
  });
  EXPECT_EQ(none.rfind("frequency_response: the small-signal response is taken about a periodic steady state", 0),
            0u)
      << none;

  // Arguments.
  SmallSignalInput short_b = input_of(buck, Input::Source);
  short_b.b.resize(2);
  Eigen::MatrixXd wide = Eigen::MatrixXd::Zero(1, buck.zero().size() + 1);
  SmallSignalInput far = duty;
  far.edges[0].switch_index = 5;
  const struct {
    SmallSignalInput in;
    Eigen::MatrixXd out;
    const char* says;
  } bad[] = {
      {short_b, buck.outputs(), "frequency_response: the injection has 2 entries"},
      {duty, wide, "frequency_response: an output row has"},
      {far, buck.outputs(), "frequency_response: switch index 5 is not below"},
  };
  for (const auto& c : bad) {
    const std::string m = message_of<std::invalid_argument>([&] {
      solver::small_signal_model(buck.cache, g, pool, buck.opts, buck.request, buck.settings, c.in, c.out);
    });
    EXPECT_EQ(m.rfind(c.says, 0), 0u) << m;
  }
  const auto model =
      solver::small_signal_model(buck.cache, g, pool, buck.opts, buck.request, buck.settings, duty, buck.outputs());
  EXPECT_EQ(message_of<std::invalid_argument>([&] { solver::frequency_response(model, {0.0}); })
                .rfind("frequency_response: frequency 0 Hz", 0),
            0u);
  solver::InjectionSettings injection;
  const std::string half = message_of<std::invalid_argument>([&] {
    solver::injection_sweep(buck.cache, g, pool, buck.opts, buck.request, buck.settings, duty, buck.outputs(),
                            {kFsw / 2}, injection);
  });
  EXPECT_NE(half.find("multiple of half the switching frequency"), std::string::npos) << half;
}

}  // namespace
