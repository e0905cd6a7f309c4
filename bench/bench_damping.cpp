// Cost of switching damping on a converter: an asynchronous buck (48 V in,
// switch and switched diode, 100 kHz, duty 0.3, 22 uH, 100 uF, 1 ohm) at 50
// steps per switching period, driven by a native PWM schedule. Each switching
// edge and each diode commutation makes a damped step (two backward-Euler
// half steps on the cached segments, a diode event iteration in each).
//
// In one run (best of a few repeats, thread CPU time, so read the ratios):
//   undamped          run_transient with plain trapezoidal steps;
//   damped            enable_switching_damping;
//   damped + drop     enable_switching_damping and enable_diode_forward_drop;
// each as microseconds per step and as a ratio to the undamped run, with the
// share of damped steps and the average output over the last 100 periods.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/transient.h"
#include "zerkol/sources/schedules.h"

namespace {

using namespace zerkol;

constexpr int kRepeats = 5;  // best of, against a noisy shared machine

// CPU time of this thread: on a machine shared with other jobs, wall time
// mostly measures the waits for a core.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Variant {
  const char* name;
  bool damping;
  bool forward_drop;
};

}  // namespace

// Counts the backward-Euler half steps a run takes.
struct HalfSteps final : solver::RunMonitor {
  std::size_t count = 0;
  void on_interval(const solver::AcceptedInterval& a) override {
    if (a.rule == pwl::IntegrationRule::BackwardEuler) ++count;
  }
};

int main() {
  builder::CircuitBuilder b;
  b.add_voltage_source("Vin", "in", "0", 48.0)
      .add_switch("S", "in", "sw", 1e3, 1e-9)
      .add_diode("D", "0", "sw", 1e3, 1e-9, 0.7)
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 1.0);
  const double f_sw = 100e3, dt = 1.0 / (50 * f_sw);
  const std::size_t periods = 2000, steps = 50 * periods;
  const SwitchScheduleFn pwm = sources::make_pwm_switch_fn(f_sw, 0.3, 0, 2);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  const int out = b.node_id_of("out");

  std::printf("Switching damping on a buck at 50 steps per period (%zu steps, best of %d)\n", steps, kRepeats);
  std::printf("  %-16s %10s %8s %14s %14s\n", "variant", "us/step", "ratio", "damped steps", "avg v(out)");
  double undamped = 0.0;
  for (const Variant v : {Variant{"undamped", false, false}, Variant{"damped", true, false},
                          Variant{"damped + drop", true, true}}) {
    solver::SimulationOptions opts(0.0, static_cast<double>(steps) * dt, dt);
    opts.enable_switching_damping = v.damping;
    opts.enable_diode_forward_drop = v.forward_drop;
    double best = 1e300, average = 0.0;
    std::size_t damped = 0;
    for (int r = 0; r < kRepeats; ++r) {
      HalfSteps half_steps;
      solver::RunRequest request;
      request.switch_fn = pwm;
      request.monitor = &half_steps;
      const double start = thread_seconds();
      const auto res = solver::run_trapezoidal(cache, b.graph(), b.pool(), opts, request);
      best = std::min(best, (thread_seconds() - start) / static_cast<double>(steps));
      damped = half_steps.count / 2;
      const std::size_t last = 100 * 50;
      double sum = 0.0;
      for (std::size_t k = res.num_steps() - last; k < res.num_steps(); ++k) sum += res.states[k][out];
      average = sum / static_cast<double>(last);
    }
    if (!v.damping) undamped = best;
    std::printf("  %-16s %10.3f %8.2f %13.1f%% %14.4f\n", v.name, 1e6 * best, best / undamped,
                100.0 * static_cast<double>(damped) / static_cast<double>(steps), average);
  }
  return 0;
}
