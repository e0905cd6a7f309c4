// Segments built on first use against the eager cache, on two inverters:
//
//   bench_lazy_cache [repeats=3]
//
// 1. A three-level NPC inverter, 30 switch bits (eager would need 2^30
//    segments): lazy build time, three fundamental periods at 1 us, the
//    segments the run visits, the time spent building them on first use, and
//    the process's peak memory. Measured first, so the peak is this part's.
// 2. A three-phase two-level inverter with anti-parallel diodes, 12 bits:
//    eager and lazy build, build + one 20 ms fundamental at 1 us, and the
//    step cost of a run on a warm lazy cache against the eager cache's.
// 3. The same inverter with max_segments = 4: same states, count held, cost.
//
// Times on a shared machine are noisy: each run is the best of `repeats`,
// eager and lazy runs alternate, and the figures to read are the ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <numbers>
#include <string>
#include <vector>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/transient.h"
#include "zerkol/sources/schedules.h"

namespace {

using namespace zerkol;
using Clock = std::chrono::steady_clock;
using builder::CircuitBuilder;
using pwl::PwlStateSpaceCache;
using solver::SimulationOptions;
using solver::SimulationResult;

constexpr double kDt = 1e-6;
constexpr double kFundamental = 50.0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "VmHWM" (peak resident) in bytes.
double status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key + ":") {
      double kb = 0.0;
      status >> kb;
      return kb * 1024.0;
    }
  }
  return 0.0;
}

// Bytes allocated on the heap now.
double heap_bytes() { return static_cast<double>(mallinfo2().uordblks); }

// Three-level NPC inverter on a star RL load: split link p-o-gnd; per phase
// s1 p-x1, s2 x1-k, s3 k-x2, s4 x2-gnd (MOSFETs with body diodes) and the
// clamp diodes o->x1, x2->o. Bits per phase: s1..s4 at 10k + 0, 2, 4, 6, the
// clamp diodes at 10k + 8, 9.
CircuitBuilder npc_inverter() {
  CircuitBuilder cb;
  cb.add_voltage_source("Vdc", "in", "gnd", 600.0)
      .add_resistor("Rdc", "in", "p", 0.01)
      .add_capacitor("C1", "p", "o", 2e-3)
      .add_capacitor("C2", "o", "gnd", 2e-3)
      .add_resistor("Rb1", "p", "o", 10e3)
      .add_resistor("Rb2", "o", "gnd", 10e3);
  for (const std::string k : {"a", "b", "c"}) {
    cb.add_mosfet_with_body_diode("S1" + k, "p", "x1" + k)
        .add_mosfet_with_body_diode("S2" + k, "x1" + k, k)
        .add_mosfet_with_body_diode("S3" + k, k, "x2" + k)
        .add_mosfet_with_body_diode("S4" + k, "x2" + k, "gnd")
        .add_diode("D5" + k, "o", "x1" + k, 1000.0, 1e-9, 0.7)
        .add_diode("D6" + k, "x2" + k, "o", 1000.0, 1e-9, 0.7);
  }
  for (const std::string k : {"a", "b", "c"}) {
    cb.add_resistor("R" + k, k, "y" + k, 5.0).add_inductor("L" + k, "y" + k, "star", 5e-3);
  }
  return cb;
}

SwitchScheduleFn npc_schedule() {
  std::vector<SwitchScheduleFn> legs;
  for (std::uint64_t k = 0; k < 3; ++k) {
    const double lag = -2.0 * std::numbers::pi / 3.0 * static_cast<double>(k);
    legs.push_back(sources::make_npc_leg_spwm_fn(5e3, kFundamental, 0.8, 10 * k, 10 * k + 2, 10 * k + 4,
                                                 10 * k + 6, 30, 0.5e-6, 0.0, lag));
  }
  return sources::make_combined_switch_fn(30, std::move(legs));
}

// Three-phase two-level inverter, MOSFETs with anti-parallel diodes (12 bits).
CircuitBuilder two_level_inverter() {
  CircuitBuilder cb;
  cb.add_voltage_source("Vdc", "p", "gnd", 400.0);
  for (const std::string leg : {"a", "b", "c"}) {
    cb.add_mosfet_with_body_diode("Q" + leg + "h", "p", leg).add_mosfet_with_body_diode("Q" + leg + "l", leg, "gnd");
  }
  for (const std::string leg : {"a", "b", "c"}) {
    cb.add_resistor("R" + leg, leg, "x" + leg, 10.0).add_inductor("L" + leg, "x" + leg, "star", 10e-3);
  }
  return cb;
}

SwitchScheduleFn two_level_schedule() {
  return sources::make_three_phase_spwm_fn(10e3, kFundamental, 0.8, {0, 2, 4, 6, 8, 10}, 12, 1e-6);
}

struct Timed {
  double build_s = 0.0;
  double run_s = 0.0;
  SimulationResult result;
};

SimulationResult run(const PwlStateSpaceCache& cache, const CircuitBuilder& cb, const SwitchScheduleFn& schedule,
                     double periods, const StepObserverFn& observer = {}) {
  const SimulationOptions opts(0.0, periods / kFundamental, kDt);
  return solver::run_transient(cache, cb.graph(), cb.pool(), opts, schedule, {}, false, {}, observer);
}

double max_difference(const SimulationResult& a, const SimulationResult& b) {
  if (a.states.size() != b.states.size()) return INFINITY;
  double worst = 0.0;
  for (std::size_t k = 0; k < a.states.size(); ++k) {
    worst = std::max(worst, (a.states[k] - b.states[k]).lpNorm<Eigen::Infinity>());
  }
  return worst;
}

void npc_part(int repeats) {
  const CircuitBuilder cb = npc_inverter();
  const SwitchScheduleFn schedule = npc_schedule();
  const double peak0 = status_bytes("VmHWM");
  std::printf("1. NPC three-level inverter: %zu switch bits, %zu unknowns\n", cb.graph().num_switches(),
              cb.pool().state_size(cb.graph()));

  double build_s = INFINITY, cold_s = INFINITY, warm_s = INFINITY;
  std::size_t visited = 0;
  std::vector<topology::SwitchStateMask> masks;
  for (int r = 0; r < repeats; ++r) {
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    auto t0 = Clock::now();
    cache.build(kDt);  // lazy by default above 18 bits
    build_s = std::min(build_s, seconds_since(t0));
    t0 = Clock::now();
    run(cache, cb, schedule, 3.0);
    cold_s = std::min(cold_s, seconds_since(t0));
    visited = cache.num_segments();
    t0 = Clock::now();
    run(cache, cb, schedule, 3.0);
    warm_s = std::min(warm_s, seconds_since(t0));
    if (masks.empty()) {
      for (const auto& entry : cache.segments()) masks.push_back(entry.first);
    }
  }
  const double peak1 = status_bytes("VmHWM");

  // The visited segments built again on a fresh cache: the first-use cost
  // and the memory of the segments alone.
  double first_use_s = INFINITY, segment_bytes = 0.0;
  for (int r = 0; r < repeats; ++r) {
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    cache.build(kDt);
    const double heap0 = heap_bytes();
    const auto t0 = Clock::now();
    for (const auto& mask : masks) cache.segment_for(mask);
    first_use_s = std::min(first_use_s, seconds_since(t0));
    segment_bytes = heap_bytes() - heap0;
  }

  const std::size_t steps = static_cast<std::size_t>(std::lround(3.0 / kFundamental / kDt));
  const double n = static_cast<double>(visited);
  std::printf("   lazy build: %.2f us (eagerly: 2^30 = 1.07e9 segments)\n", 1e6 * build_s);
  std::printf("   3 fundamentals, %zu steps of 1 us: %.3f s on a new cache, %.3f s on the built one "
              "(%.2f / %.2f us per step)\n",
              steps, cold_s, warm_s, 1e6 * cold_s / static_cast<double>(steps),
              1e6 * warm_s / static_cast<double>(steps));
  std::printf("   segments visited: %zu of 2^30; building them on first use: %.2f ms (%.1f us each)\n", visited,
              1e3 * first_use_s, 1e6 * first_use_s / n);
  std::printf("   memory: segments %.2f MB (%.1f kB each); process peak %.1f MB (%.1f MB before; the run's "
              "recorded states dominate)\n",
              segment_bytes / 1048576.0, segment_bytes / n / 1024.0, peak1 / 1048576.0, peak0 / 1048576.0);
}

void two_level_part(int repeats) {
  const CircuitBuilder cb = two_level_inverter();
  const SwitchScheduleFn schedule = two_level_schedule();
  const std::size_t steps = static_cast<std::size_t>(std::lround(1.0 / kFundamental / kDt));
  std::printf("2. two-level inverter with anti-parallel diodes: %zu switch bits, %zu unknowns, %zu steps\n",
              cb.graph().num_switches(), cb.pool().state_size(cb.graph()), steps);

  // Best of `repeats` for each figure; eager and lazy alternate so both see
  // the same machine. "Total" is build plus the first run on the new cache.
  double eager_build = INFINITY, eager_total = INFINITY, lazy_build = INFINITY, lazy_total = INFINITY;
  double eager_step = INFINITY, lazy_step = INFINITY;
  double worst = 0.0;
  std::size_t visited = 0, eager_segments = 0;
  for (int r = 0; r < repeats; ++r) {
    PwlStateSpaceCache eager(cb.graph(), cb.pool());
    auto t0 = Clock::now();
    eager.build(kDt);
    eager_build = std::min(eager_build, seconds_since(t0));
    const SimulationResult reference = run(eager, cb, schedule, 1.0);
    eager_total = std::min(eager_total, seconds_since(t0));
    eager_segments = eager.num_segments();

    PwlStateSpaceCache lazy(cb.graph(), cb.pool());
    t0 = Clock::now();
    lazy.build(kDt, true);
    lazy_build = std::min(lazy_build, seconds_since(t0));
    const SimulationResult first = run(lazy, cb, schedule, 1.0);
    lazy_total = std::min(lazy_total, seconds_since(t0));
    visited = lazy.num_segments();
    worst = std::max(worst, max_difference(first, reference));

    // The step loops alone: further runs on both caches, every segment the
    // run needs already built, alternating.
    for (int k = 0; k < 2; ++k) {
      t0 = Clock::now();
      run(eager, cb, schedule, 1.0);
      eager_step = std::min(eager_step, seconds_since(t0));
      t0 = Clock::now();
      run(lazy, cb, schedule, 1.0);
      lazy_step = std::min(lazy_step, seconds_since(t0));
    }
  }
  const double per_step = 1e6 / static_cast<double>(steps);
  std::printf("   eager build: %zu segments in %.1f ms; lazy build: %.2f us (eager/lazy %.0fx)\n", eager_segments,
              1e3 * eager_build, 1e6 * lazy_build, eager_build / lazy_build);
  std::printf("   build + first 20 ms run: eager %.1f ms, lazy %.1f ms -> eager/lazy %.1fx (%zu segments visited)\n",
              1e3 * eager_total, 1e3 * lazy_total, eager_total / lazy_total, visited);
  std::printf("   step loop on built segments: eager %.3f us/step, lazy %.3f us/step -> lazy/eager %.3f\n",
              per_step * eager_step, per_step * lazy_step, lazy_step / eager_step);
  std::printf("   max |x_lazy - x_eager| over the run: %g\n", worst);
}

void bounded_part(int repeats) {
  const CircuitBuilder cb = two_level_inverter();
  const SwitchScheduleFn schedule = two_level_schedule();
  constexpr std::size_t kBound = 4;
  PwlStateSpaceCache unbounded(cb.graph(), cb.pool());
  unbounded.build(kDt, true);
  const SimulationResult reference = run(unbounded, cb, schedule, 1.0);

  double bounded_s = INFINITY, unbounded_s = INFINITY;
  std::size_t most_held = 0;
  std::uint64_t built = 0;
  double worst = 0.0;
  for (int r = 0; r < repeats; ++r) {
    PwlStateSpaceCache bounded(cb.graph(), cb.pool());
    bounded.build(kDt, true, kBound);
    const StepObserverFn observer = [&](double, const StateVector&) {
      most_held = std::max(most_held, bounded.num_segments());
    };
    auto t0 = Clock::now();
    const SimulationResult result = run(bounded, cb, schedule, 1.0, observer);
    bounded_s = std::min(bounded_s, seconds_since(t0));
    most_held = std::max(most_held, bounded.num_segments());
    built = bounded.segments_built();
    worst = std::max(worst, max_difference(result, reference));
    t0 = Clock::now();
    run(unbounded, cb, schedule, 1.0);
    unbounded_s = std::min(unbounded_s, seconds_since(t0));
  }
  std::printf("3. same inverter, max_segments = %zu: run visits %zu masks; at most %zu held; %llu segments built\n",
              kBound, unbounded.num_segments(), most_held, static_cast<unsigned long long>(built));
  std::printf("   max |x_bounded - x_unbounded|: %g; run time bounded / unbounded (warm) %.2f\n", worst,
              bounded_s / unbounded_s);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  npc_part(repeats);
  two_level_part(repeats);
  bounded_part(repeats);
  return 0;
}
