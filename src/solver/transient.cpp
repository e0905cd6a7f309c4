/*
 * Runs a transient simulation with the trapezoidal rule by checking the options, callbacks,
 * circuit and cache, then handing a `CachedSystem` to the shared step loop. `CachedSystem` adapts
 * the PWL cache to the `StepSystem` interface and forwards every solve and segment lookup to it.
 * `run_transient` packs its loose arguments into a `RunRequest` and calls `run_trapezoidal`. The
 * cache is held by reference, so it must outlive the run.
 */
#include "zerkol/solver/transient.h"

#include <stdexcept>

#include "zerkol/pwl/circuit_check.h"
#include "zerkol/solver/run_claim.h"
#include "zerkol/solver/step_loop.h"

namespace zerkol::solver {

namespace {

// The trapezoidal engine: the shared loop with the trapezoidal rule over the
// PWL cache's pre-factorised segments.
constexpr EngineProfile kTrapezoidal{
    .name = "run_transient",
    .rule = pwl::IntegrationRule::Trapezoidal,
    .diodes_follow_schedule = false,
    .schedule_once_per_step = false,
    .observer_sees_engine_state = false,
    .stamps_smooth_devices = false,
    .b_extra_size_phrase = " but the state size is ",
};

// Segments factorised once per switch state; part steps get segments for
// their own step, built on first use and kept by the cache.
class CachedSystem final : public StepSystem {
 public:
  // `any_length_` is read once here, so every `solve_piece` call in a run takes the same branch.
  explicit CachedSystem(const pwl::PwlStateSpaceCache& cache)
      : cache_(cache), any_length_(cache.solves_pieces_of_any_length()) {}
  double step() const override { return cache_.dt(); }
  bool overlays_waveforms() const override { return true; }
  bool segments_follow_mask() const override { return true; }
  // The time argument is ignored: a segment depends only on the switch mask and, for part steps,
  // on `h`.
  void solve(const topology::SwitchStateMask& mask, double, const StateVector& b, StateVector& x) override {
    cache_.solve(mask, b, x);
  }
  void solve_substep(const topology::SwitchStateMask& mask, double, const StateVector& b, StateVector& x,
                     double h) override {
    cache_.solve_substep(mask, b, x, h);
  }
  const pwl::Segment& segment(const topology::SwitchStateMask& mask, double) override {
    return cache_.segment_for(mask);
  }
  const pwl::Segment& substep_segment(const topology::SwitchStateMask& mask, double, double h) override {
    return cache_.substep_segment_for(mask, h);
  }
  void solve_piece(const topology::SwitchStateMask& mask, double, const StateVector& b, StateVector& x,
                   double h) override {
    // With `any_length_` set, pieces are solved from the full-step factors; otherwise through
    // `solve_piece`.
    if (any_length_) {
      cache_.solve_piece_from(mask, b, x, h);
    } else {
      cache_.solve_piece(mask, b, x, h);
    }
  }
  const pwl::Segment& piece_segment(const topology::SwitchStateMask& mask, double, double h) override {
    return cache_.piece_segment_for(mask, h);
  }
  bool solves_pieces_of_any_length() const override { return any_length_; }

 private:
  // This is a reference, not a copy; the system lives only for the `run_step_loop` call in
  // `run_trapezoidal`.
  const pwl::PwlStateSpaceCache& cache_;
  const bool any_length_;  // pieces from the full-step factors (PwlStateSpaceCache::solve_piece_from)
};

}  // namespace

// The profile is a namespace-scope constant, so the returned reference stays valid for the whole
// program.
const EngineProfile& trapezoidal_profile() { return kTrapezoidal; }

SimulationResult run_trapezoidal(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                 const pwl::DevicePool& pool, const SimulationOptions& opts,
                                 const RunRequest& request) {
  // When `valid()` fails but the window checks pass, the message names `record_every` of 0;
  // otherwise it names the time window and `dt`.
  if (!opts.valid()) {
    throw std::invalid_argument(opts.window_valid()
                                    ? "run_transient: SimulationOptions are not valid (record_every is 0; keep "
                                      "every point with 1, every k-th with k)"
                                    : "run_transient: SimulationOptions are not valid (check t_start < t_end, dt "
                                      "> 0, all finite)");
  }
  if (!request.switch_fn) throw std::invalid_argument("run_transient: switch_fn callback is required");
  require_resolved_steps("run_transient", opts);
  // A cache whose `dt()` is not positive skips this check. The comparison is exact, so a cache
  // built with `dt` 1e-6 and options with `dt` 2e-6 both throw, as would any rounding difference.
  if (cache.dt() > 0.0 && cache.dt() != opts.dt) {
    throw std::invalid_argument(
        "run_transient: cache.dt() does not match opts.dt; rebuild the cache with the same dt the simulation "
        "will use");
  }
  // An empty state is rejected before the circuit and cache checks run.
  if (pool.state_size(graph) == 0) throw std::invalid_argument("run_transient: pool.state_size(graph) is 0");
  pwl::check_circuit("run_transient", graph, pool);
  check_cache("run_transient", cache, graph, pool);

  CachedSystem system(cache);
  return run_step_loop(kTrapezoidal, system, graph, pool, opts, request);
}

SimulationResult run_transient(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                               bool start_from_dc_op, const NonlinearRefreshFn& refresh,
                               const StepObserverFn& step_observer, const StateVector* initial_state,
                               const ShouldContinueFn& should_continue) {
  RunRequest request;
  request.switch_fn = switch_fn;
  request.b_extra_fn = b_extra_fn;
  request.start_from_dc_op = start_from_dc_op;
  request.refresh = refresh;
  request.step_observer = step_observer;
  // A null pointer leaves `request.initial_state` default-constructed; otherwise the pointed-to
  // state is copied into the request.
  if (initial_state != nullptr) request.initial_state = *initial_state;
  request.should_continue = should_continue;
  return run_trapezoidal(cache, graph, pool, opts, request);
}

}  // namespace zerkol::solver
