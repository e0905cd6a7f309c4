// Transient engine step against the cached solve it is built around, on two
// converters driven by native schedules:
//   - a synchronous buck (48 V in, 100 kHz, 22 uH, 100 uF, 1 ohm; 5 unknowns);
//   - a two-level three-phase inverter (400 V bus, six MOSFETs with body
//     diodes, 10 kHz sine PWM, star RL load; 12 unknowns, 12 switch bits).
//
// For each, in one run (rounds that interleave the figures, each the best of
// its rounds; read the ratios):
//   engine        run_transient, microseconds per step, every point recorded
//                 (and one point in 1000); a native schedule and no other
//                 callback: the loop's plain path;
//   package       the same with the options the Python package runs with
//                 (edge timing, damping, forward drop, consistent start, a
//                 bound on the state);
//   cached solve  a bare loop of cache.solve on the masks the same schedule
//                 gives, with a fixed right-hand side (the step's core);
//   solve + rows  the same loop storing each state and time as the engine
//                 does (rows of a StateRows and a vector of times reserved
//                 for the run, their pages first touched by the run): the
//                 baseline of the engine's figure with every point recorded;
//   user loop     the least a user stepping the circuit by hand with the same
//                 cache needs: the schedule, the companion history's
//                 right-hand side, cache.solve, the history's update, and the
//                 state and time stored in buffers allocated for the run (no
//                 diode events: the schedule's mask holds);
//   factor solve  the segment's own triangular solves alone, segment looked
//                 up beforehand;
//   Eigen sparse  Eigen's SparseLU triangular solves on the same matrices;
//   Eigen dense   Eigen's dense partial-pivoting LU solve on the same matrices;
// (thread CPU time) and heap allocations per step of the engine with every point recorded and
// with one point in 10. Allocations are counted at malloc, where Eigen
// vectors and operator new both end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseLU>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/solver/state_rows.h"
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
using topology::SwitchStateMask;

constexpr int kRepeats = 9;  // best of, against a noisy shared machine

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: on a machine shared with other jobs, wall time
// mostly measures the waits for a core.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <typename F>
double seconds_per(std::size_t count, F&& body) {
  const double start = thread_seconds();
  body();
  return (thread_seconds() - start) / static_cast<double>(count);
}

struct Converter {
  std::string name;
  std::unique_ptr<builder::CircuitBuilder> b;
  SwitchScheduleFn schedule;
  double dt;
  std::size_t steps;
  int watched;  // state index printed as a sanity value
};

Converter buck() {
  Converter c{"synchronous buck", std::make_unique<builder::CircuitBuilder>(), {}, 50e-9, 400'000, 0};
  c.b->add_voltage_source("Vin", "in", "0", 48.0)
      .add_mosfet("Q_hi", "in", "sw")
      .add_mosfet("Q_lo", "sw", "0")
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 1.0);
  c.schedule = sources::make_dead_time_pwm_pair_fn(100e3, 0.25, 0, 1, 2, 0.0);
  c.watched = c.b->node_id_of("out");
  return c;
}

Converter three_phase_inverter() {
  Converter c{"three-phase inverter", std::make_unique<builder::CircuitBuilder>(), {}, 0.5e-6, 120'000, 0};
  c.b->add_voltage_source("Vdc", "p", "0", 400.0);
  for (const char* leg : {"a", "b", "c"}) {
    c.b->add_mosfet_with_body_diode(std::string("Q") + leg + "_hs", "p", leg);
    c.b->add_mosfet_with_body_diode(std::string("Q") + leg + "_ls", leg, "0");
  }
  for (const std::string leg : {"a", "b", "c"}) {
    c.b->add_resistor("R" + leg, leg, "x" + leg, 10.0).add_inductor("L" + leg, "x" + leg, "star", 10e-3);
  }
  const sources::ThreePhaseLegIndices legs{0, 2, 4, 6, 8, 10};
  c.schedule = sources::make_three_phase_spwm_fn(10e3, 50.0, 0.8, legs, 12, 1e-6);
  c.watched = c.b->node_id_of("a");
  return c;
}

void bench(const Converter& c) {
  const auto& graph = c.b->graph();
  const auto& pool = c.b->pool();
  const auto build_start = Clock::now();
  pwl::PwlStateSpaceCache cache(graph, pool);
  cache.build(c.dt);
  const double build_s = seconds_since(build_start);
  const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
  const solver::SimulationOptions opts(0.0, static_cast<double>(c.steps) * c.dt, c.dt);

  double v_end = 0.0;
  const auto engine_body = [&] {
    const auto res = solver::run_transient(cache, graph, pool, opts, c.schedule);
    v_end = res.states.back()[c.watched];
  };

  // The options the Python package runs with by default.
  solver::SimulationOptions package_opts = opts;
  package_opts.enable_switch_edge_timing = true;
  package_opts.enable_switching_damping = true;
  package_opts.enable_diode_forward_drop = true;
  package_opts.enable_consistent_start = true;
  package_opts.max_abs_state = 1e9;
  double v_end_package = 0.0;
  const auto engine_package_body = [&] {
    const auto res = solver::run_transient(cache, graph, pool, package_opts, c.schedule);
    v_end_package = res.states.back()[c.watched];
  };

  solver::SimulationOptions sparse_record = opts;
  sparse_record.record_every = 1000;
  const auto engine_decimated_body = [&] {
    const auto res = solver::run_transient(cache, graph, pool, sparse_record, c.schedule);
    v_end = res.states.back()[c.watched];
  };

  auto allocations_per_step = [&](std::uint64_t every) {
    solver::SimulationOptions o = opts;
    o.record_every = every;
    const long before = g_heap_allocations.load();
    const auto res = solver::run_transient(cache, graph, pool, o, c.schedule);
    const long small_run = g_heap_allocations.load() - before;
    o.t_end = 2 * o.t_end;
    const long before2 = g_heap_allocations.load();
    const auto res2 = solver::run_transient(cache, graph, pool, o, c.schedule);
    const long large_run = g_heap_allocations.load() - before2;
    return static_cast<double>(large_run - small_run) / static_cast<double>(res2.num_steps() - res.num_steps());
  };
  const double alloc_every = allocations_per_step(1);
  const double alloc_tenth = allocations_per_step(10);

  // The masks the schedule gives at every step, and their segments.
  std::vector<SwitchStateMask> masks;
  std::vector<const pwl::Segment*> segments;
  masks.reserve(c.steps);
  segments.reserve(c.steps);
  for (std::size_t i = 1; i <= c.steps; ++i) {
    masks.push_back(c.schedule(static_cast<double>(i) * c.dt));
    segments.push_back(&cache.segment_for(masks.back()));
  }
  StateVector rhs = StateVector::Constant(n, 1e-3), x = StateVector::Zero(n);

  const auto cached_body = [&] {
    for (std::size_t i = 0; i < c.steps; ++i) {
      cache.solve(c.schedule(static_cast<double>(i + 1) * c.dt), rhs, x);
      rhs[0] = 1e-9 * x[0];  // keep the loop honest
    }
  };
  double rows_end = 0.0;
  const auto cached_rows_body = [&] {
    solver::StateRows rows;
    std::vector<double> times;
    rows.reserve(c.steps + 1, n);
    times.reserve(c.steps + 1);
    rows.push_back(x);
    times.push_back(0.0);
    for (std::size_t i = 1; i <= c.steps; ++i) {
      const double t = static_cast<double>(i) * c.dt;
      cache.solve(c.schedule(t), rhs, x);
      rhs[0] = 1e-9 * x[0];
      rows.push_back(x);
      times.push_back(t);
    }
    rows_end = rows.back()[0] + times.back();
  };
  // What a user stepping the circuit by hand needs at least: the same
  // schedule and cached solve, the same companion history right-hand side
  // and update (the kernel's CompanionHistory), and each state kept as a row
  // of a buffer allocated for the run (its pages first touched by the run, as
  // the engine's are). It holds the schedule's mask: no diode events.
  const auto times_rows = static_cast<std::size_t>(n);
  double user_end = 0.0;
  const auto user_loop_body = [&] {
    solver::CompanionHistory history = solver::CompanionHistory::build(graph, pool);
    std::unique_ptr<double[]> rows(new double[(c.steps + 1) * times_rows]);
    std::unique_ptr<double[]> times(new double[c.steps + 1]);
    StateVector b(n), xs = StateVector::Zero(n);
    std::copy(xs.data(), xs.data() + n, rows.get());
    times[0] = 0.0;
    for (std::size_t i = 1; i <= c.steps; ++i) {
      const double t = static_cast<double>(i) * c.dt;
      history.rhs_into(c.dt, b);
      cache.solve(c.schedule(t), b, xs);
      history.advance(xs, c.dt);
      std::copy(xs.data(), xs.data() + n, rows.get() + i * times_rows);
      times[i] = t;
    }
    user_end = rows[c.steps * times_rows + static_cast<std::size_t>(c.watched)];
  };

  const auto factor_body = [&] {
    for (std::size_t i = 0; i < c.steps; ++i) {
      segments[i]->solver->solve(rhs, x);
      rhs[0] = 1e-9 * x[0];
    }
  };

  // Eigen's own factorisations of the matrices the run visits.
  std::map<const pwl::Segment*, std::unique_ptr<Eigen::SparseLU<sparse::SparseMatrix>>> sparse_lu;
  std::map<const pwl::Segment*, std::unique_ptr<Eigen::PartialPivLU<Eigen::MatrixXd>>> dense_lu;
  for (const pwl::Segment* s : segments) {
    if (sparse_lu.count(s)) continue;
    auto lu = std::make_unique<Eigen::SparseLU<sparse::SparseMatrix>>();
    lu->compute(s->M);
    sparse_lu.emplace(s, std::move(lu));
    dense_lu.emplace(s, std::make_unique<Eigen::PartialPivLU<Eigen::MatrixXd>>(Eigen::MatrixXd(s->M)));
  }
  std::vector<const Eigen::SparseLU<sparse::SparseMatrix>*> sparse_by_step;
  std::vector<const Eigen::PartialPivLU<Eigen::MatrixXd>*> dense_by_step;
  for (const pwl::Segment* s : segments) {
    sparse_by_step.push_back(sparse_lu.at(s).get());
    dense_by_step.push_back(dense_lu.at(s).get());
  }
  const auto eigen_sparse_body = [&] {
    for (std::size_t i = 0; i < c.steps; ++i) {
      x = sparse_by_step[i]->solve(rhs);
      rhs[0] = 1e-9 * x[0];
    }
  };
  const auto eigen_dense_body = [&] {
    for (std::size_t i = 0; i < c.steps; ++i) {
      x.noalias() = dense_by_step[i]->solve(rhs);
      rhs[0] = 1e-9 * x[0];
    }
  };

  // Interleaved rounds, each figure the best of its rounds: a quiet or busy
  // spell of the machine falls on every figure alike.
  double engine = 1e300, engine_package = 1e300, engine_decimated = 1e300, cached = 1e300, cached_rows = 1e300, user_loop = 1e300,
         factor = 1e300, eigen_sparse = 1e300, eigen_dense = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    engine = std::min(engine, seconds_per(c.steps, engine_body));
    engine_package = std::min(engine_package, seconds_per(c.steps, engine_package_body));
    engine_decimated = std::min(engine_decimated, seconds_per(c.steps, engine_decimated_body));
    cached = std::min(cached, seconds_per(c.steps, cached_body));
    cached_rows = std::min(cached_rows, seconds_per(c.steps, cached_rows_body));
    user_loop = std::min(user_loop, seconds_per(c.steps, user_loop_body));
    factor = std::min(factor, seconds_per(c.steps, factor_body));
    eigen_sparse = std::min(eigen_sparse, seconds_per(c.steps, eigen_sparse_body));
    eigen_dense = std::min(eigen_dense, seconds_per(c.steps, eigen_dense_body));
  }

  std::printf("%s: %lld unknowns, %zu segments (built in %.2f s), %zu steps of %g s, watched(end) = %.4f\n",
              c.name.c_str(), static_cast<long long>(n), cache.segments().size(), build_s, c.steps, c.dt, v_end);
  std::printf("  engine step               : %8.4f us   (%.4f us recording one point in 1000)\n", engine * 1e6,
              engine_decimated * 1e6);
  std::printf("  bare cached solve         : %8.4f us   engine / cached solve = %.2f, recording one in 1000 = %.2f\n",
              cached * 1e6, engine / cached, engine_decimated / cached);
  std::printf("  engine, package's options: %8.4f us   engine / cached solve = %.2f   (watched(end) = %.4f)\n",
              engine_package * 1e6, engine_package / cached, v_end_package);
  std::printf("  cached solve + rows       : %8.4f us   engine / (cached solve + rows) = %.2f   (%.3g)\n",
              cached_rows * 1e6, engine / cached_rows, rows_end);
  std::printf("  user trapezoidal loop     : %8.4f us   engine / user loop = %.2f   (watched(end) = %.4f)\n",
              user_loop * 1e6, engine / user_loop, user_end);
  std::printf("  factor solve alone        : %8.4f us   engine / factor solve = %.2f\n", factor * 1e6,
              engine / factor);
  std::printf("  Eigen SparseLU solve      : %8.4f us   factor solve / Eigen sparse = %.2f\n", eigen_sparse * 1e6,
              factor / eigen_sparse);
  std::printf("  Eigen dense LU solve      : %8.4f us   factor solve / Eigen dense = %.2f\n", eigen_dense * 1e6,
              factor / eigen_dense);
  std::printf("  heap allocations per step : %8.4f recording every point, %.4f recording one in 10\n",
              alloc_every, alloc_tenth);
}

}  // namespace

int main() {
  std::printf("bench_transient (best of %d; absolute times are noisy on a shared machine, read the ratios)\n",
              kRepeats);
  std::printf(
      "  bare cached solve: the schedule's mask and cache.solve per step, nothing recorded;\n"
      "  cached solve + rows: the same, each state and time stored as the engine stores them (fresh rows)\n");
  bench(buck());
  bench(three_phase_inverter());
  return 0;
}
