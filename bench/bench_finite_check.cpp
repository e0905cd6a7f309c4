// Cost of the finiteness check of the solution against a whole engine step,
// on the synchronous buck of bench_transient (48 V in, 100 kHz, 22 uH,
// 100 uF, 1 ohm) and on a 60-node RC ladder, both measured in this run.
//
// Prints microseconds per engine step (every point recorded) and the cost of
// the check per recorded state, as a share of a step, made two ways: as a
// separate pass over the state (all_entries_finite), and as the engines make
// it, inside the copy that records the state (the recorder's row copy with
// the check, less the same copy without it).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/finite_check.h"
#include "zerkol/solver/state_rows.h"
#include "zerkol/solver/transient.h"
#include "zerkol/sources/schedules.h"

namespace {

using namespace zerkol;

constexpr double kDt = 50e-9;
constexpr std::size_t kSteps = 100'000;
constexpr int kRepeats = 5;  // best of, against a noisy shared machine

// Thread CPU time: other processes on a shared machine do not inflate it.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void measure(const char* name, const builder::CircuitBuilder& b, const SwitchScheduleFn& schedule) {
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(kDt);
  const solver::SimulationOptions opts(0.0, static_cast<double>(kSteps) * kDt, kDt);
  double step_best = 1e300, separate_best = 1e300, copy_best = 1e300, copy_checked_best = 1e300;
  solver::StateRows rows;
  for (int r = 0; r < kRepeats; ++r) {
    const double start = thread_seconds();
    const auto res = solver::run_transient(cache, b.graph(), b.pool(), opts, schedule);
    step_best = std::min(step_best, (thread_seconds() - start) / static_cast<double>(res.num_steps() - 1));

    // The check on a state the engine has just solved for, so in cache: the
    // last states of the run, cycled: in L1, and not written inside the timed
    // loop (a store just before a wide load would time the store-forwarding
    // stall, which the engine's row copy pays whether or not the state is
    // checked).
    constexpr std::size_t kWindow = 64;
    std::vector<StateVector> recent;
    for (std::size_t k = res.states.size() - kWindow; k < res.states.size(); ++k) recent.push_back(res.states[k]);

    // 1. A separate pass over the state (all_entries_finite), less the cost
    //    of the loop around it, timed alone.
    std::size_t finite = 0;
    double sink = 0.0;
    const double loop_start = thread_seconds();
    for (std::size_t i = 0; i < kSteps; ++i) sink += recent[i % kWindow].data()[0];
    const double loop_alone = thread_seconds() - loop_start;
    const double check_start = thread_seconds();
    for (std::size_t i = 0; i < kSteps; ++i) {
      const StateVector& x = recent[i % kWindow];
      if (solver::all_entries_finite(x)) {
        ++finite;
      } else {
        solver::require_finite_state("bench", 0.0, x, b.graph(), b.pool(), kDt);
      }
    }
    const double check_loop = thread_seconds() - check_start;
    separate_best = std::min(separate_best, std::max(0.0, check_loop - loop_alone) / static_cast<double>(kSteps));

    // 2. The check as the engines make it, inside the copy of the recorded
    //    row: the recorder's row copy with the check against the same copy
    //    without it, into a buffer whose pages are already mapped.
    if (rows.capacity() < kSteps) {
      rows.reserve(kSteps, recent.front().size());
      for (std::size_t i = 0; i < kSteps; ++i) rows.push_back(recent[i % kWindow]);
    }
    rows.clear();
    const double copy_start = thread_seconds();
    for (std::size_t i = 0; i < kSteps; ++i) rows.push_back(recent[i % kWindow]);
    copy_best = std::min(copy_best, (thread_seconds() - copy_start) / static_cast<double>(kSteps));
    rows.clear();
    const double checked_start = thread_seconds();
    for (std::size_t i = 0; i < kSteps; ++i) finite += rows.push_back_checking_finite(recent[i % kWindow]) ? 1 : 0;
    copy_checked_best = std::min(copy_checked_best, (thread_seconds() - checked_start) / static_cast<double>(kSteps));
    if (finite != 2 * kSteps || !std::isfinite(sink)) std::printf("  unexpected: a state of the run is not finite\n");
  }
  const double in_copy = std::max(0.0, copy_checked_best - copy_best);
  std::printf("  %-26s: step %8.4f us; separate pass %8.5f us = %6.3f %% of a step; in the row copy %8.5f us "
              "(copy %8.5f us, copy and check %8.5f us) = %6.3f %% of a step\n",
              name, step_best * 1e6, separate_best * 1e6, 100.0 * separate_best / step_best, in_copy * 1e6,
              copy_best * 1e6, copy_checked_best * 1e6, 100.0 * in_copy / step_best);
}

}  // namespace

int main() {
  std::printf("bench_finite_check: %zu steps of %g s\n", kSteps, kDt);

  builder::CircuitBuilder buck;
  buck.add_voltage_source("Vin", "in", "0", 48.0)
      .add_mosfet("Q_hi", "in", "sw")
      .add_mosfet("Q_lo", "sw", "0")
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 1.0);
  measure("synchronous buck (5 states)", buck, sources::make_dead_time_pwm_pair_fn(100e3, 0.25, 0, 1, 2, 0.0));

  builder::CircuitBuilder ladder;
  ladder.add_voltage_source("V", "n0", "0", 1.0);
  // Names appended piecewise: GCC 12 warns (-Wrestrict, falsely) on "n" + std::to_string(i).
  const auto name = [](char prefix, int i) {
    std::string s(1, prefix);
    s += std::to_string(i);
    return s;
  };
  for (int i = 1; i <= 60; ++i) {
    ladder.add_resistor(name('R', i), name('n', i - 1), name('n', i), 10.0).add_capacitor(name('C', i), name('n', i), "0", 1e-6);
  }
  measure("RC ladder (62 states)", ladder, [](double) { return topology::SwitchStateMask(0); });
  return 0;
}
