// What the interrupt poller costs a run, per step: the synchronous buck of
// bench_transient (48 V in, 100 kHz, duty 0.25, 22 uH, 100 uF, 1 ohm; native
// dead-time schedule, the loop's plain path), one point in 1000 recorded,
// run with no poller installed (a C++ caller) and with a poller that does
// what the Python entry points' does between its looks: read the clock at
// every 16th step (it never takes the interpreter lock here).
// Rounds interleave the two; each figure is the best of its rounds (thread
// CPU time). Prints both and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/transient.h"
#include "zerkol/sources/schedules.h"
#include "zerkol/util/interrupt.h"

namespace {

using namespace zerkol;

constexpr int kRounds = 7;
constexpr std::size_t kSteps = 400000;
constexpr double kDt = 50e-9;

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

class ClockPoller final : public util::InterruptPoller {
 public:
  void poll() override {
    if ((++calls_ & 15u) == 0) last_ = std::chrono::steady_clock::now();
  }
  void poll_step(double t) override {
    t_ = t;
    ++calls_;
    last_ = std::chrono::steady_clock::now();
  }
  std::uint64_t calls() const { return calls_; }

 private:
  std::uint32_t calls_ = 0;
  double t_ = 0.0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

int main() {
  builder::CircuitBuilder b;
  b.add_voltage_source("Vin", "in", "0", 48.0)
      .add_switch("S_hi", "in", "sw", 1e3, 1e-9)
      .add_switch("S_lo", "sw", "0", 1e3, 1e-9)
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 1.0);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(kDt);
  const SwitchScheduleFn schedule = sources::make_dead_time_pwm_pair_fn(100e3, 0.25, 0, 1, 2, 0.0, kDt / 2);
  solver::SimulationOptions opts(0.0, static_cast<double>(kSteps) * kDt, kDt);
  opts.record_every = 1000;

  double v_out = 0.0;
  const auto run = [&] {
    const double start = thread_seconds();
    const solver::SimulationResult r = solver::run_transient(cache, b.graph(), b.pool(), opts, schedule);
    v_out = r.states.back()[b.node_id_of("out")];
    return (thread_seconds() - start) / static_cast<double>(kSteps);
  };
  double bare = 1e300, polled = 1e300;
  ClockPoller poller;
  for (int r = 0; r < kRounds; ++r) {
    bare = std::min(bare, run());
    const util::InterruptScope scope(poller);
    polled = std::min(polled, run());
  }
  std::printf("bench_interrupt: synchronous buck, %zu steps of %g s, v_out(end) = %.4f V (best of %d)\n", kSteps, kDt,
              v_out, kRounds);
  std::printf("  no poller installed   : %8.4f us/step\n", bare * 1e6);
  std::printf("  poller installed      : %8.4f us/step   polled / bare = %.3f   (%llu polls)\n", polled * 1e6,
              polled / bare, static_cast<unsigned long long>(poller.calls()));
  return 0;
}
