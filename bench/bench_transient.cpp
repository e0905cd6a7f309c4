// Transient engine throughput on a synchronous buck converter (48 V in,
// 100 kHz, 22 uH, 100 uF, 1 ohm), driven by a native switch schedule.
//
// Prints microseconds per step of the engine and of a bare loop of cached
// solves on the same segments (the baseline measured in the same run), their
// ratio, and heap allocations per step. Heap allocations are counted at
// malloc, where Eigen vectors and operator new both end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/transient.h"
#include "zerkol/sources/schedules.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long> g_heap_allocations{0};
}

extern "C" {
void* malloc(std::size_t n) {
  g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace {

using namespace zerkol;
using Clock = std::chrono::steady_clock;

constexpr double kFrequency = 100e3;
constexpr double kDuty = 0.25;
constexpr double kDt = 50e-9;  // 200 steps per switching period
constexpr std::size_t kSteps = 200'000;
constexpr int kRepeats = 5;  // best of, against a noisy shared machine

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  builder::CircuitBuilder b;
  b.add_voltage_source("Vin", "in", "0", 48.0)
      .add_mosfet("Q_hi", "in", "sw")
      .add_mosfet("Q_lo", "sw", "0")
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 1.0);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(kDt);
  const SwitchScheduleFn schedule = sources::make_dead_time_pwm_pair_fn(kFrequency, kDuty, 0, 1, 2, 0.0);
  const solver::SimulationOptions opts(0.0, static_cast<double>(kSteps) * kDt, kDt);

  double engine_best = 1e300, solve_best = 1e300;
  long engine_allocations = 0;
  double v_out = 0.0;
  for (int r = 0; r < kRepeats; ++r) {
    const long before = g_heap_allocations.load();
    const auto start = Clock::now();
    const auto res = solver::run_transient(cache, b.graph(), b.pool(), opts, schedule);
    engine_best = std::min(engine_best, seconds_since(start) / static_cast<double>(res.num_steps() - 1));
    engine_allocations = g_heap_allocations.load() - before;
    v_out = res.states.back()[2];

    // Baseline: the same number of cached solves alternating between the two
    // segments, with a fixed right-hand side.
    const auto n = static_cast<Eigen::Index>(b.pool().state_size(b.graph()));
    StateVector rhs = StateVector::Zero(n), x = StateVector::Zero(n);
    const auto base_start = Clock::now();
    for (std::size_t i = 0; i < kSteps; ++i) {
      cache.solve(schedule(static_cast<double>(i) * kDt), rhs, x);
      rhs[0] = 1e-9 * x[0];  // keep the loop honest
    }
    solve_best = std::min(solve_best, seconds_since(base_start) / static_cast<double>(kSteps));
  }

  std::printf("bench_transient: synchronous buck, %zu steps of %g s, v_out(end) = %.4f V\n", kSteps, kDt, v_out);
  std::printf("  engine, native schedule : %8.4f us/step\n", engine_best * 1e6);
  std::printf("  bare cached solve       : %8.4f us/step\n", solve_best * 1e6);
  std::printf("  ratio engine / solve    : %8.2f\n", engine_best / solve_best);
  std::printf("  heap allocations / step : %8.4f (one per recorded state = 1)\n",
              static_cast<double>(engine_allocations) / static_cast<double>(kSteps));
  return 0;
}
