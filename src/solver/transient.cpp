#include "zerkol/solver/transient.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/newton.h"
#include "zerkol/solver/dc_op.h"
#include "zerkol/solver/recorder.h"
#include "zerkol/solver/run_claim.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/topology/switch_state_mask.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::solver {

namespace {

using topology::SwitchStateMask;
using util::fmt;

// Below this |f0 - f1| the threshold crossing is not interpolated.
constexpr double kSmallestNormal = std::numeric_limits<double>::min();
// A sub-step shorter than this fraction of dt is not worth a correction.
constexpr double kMinSubstepFraction = 0.01;
// Start-up DC iteration limit when max_event_iterations is 0.
constexpr std::uint64_t kDefaultDcEventLimit = 16;

double node_voltage(const StateVector& x, int node) { return node < 0 ? 0.0 : x[node]; }

// Rows of the time-varying voltage sources, listed once per run so a step
// evaluates only those waveforms: the cached matrix stamps them at value 0,
// and -value(t) in the source's current row makes the row read
// v_a - v_c = value(t).
struct WaveformRows {
  std::vector<std::pair<int, pwl::PwmVoltageSourceParams>> pwm;
  std::vector<std::pair<int, pwl::SineVoltageSourceParams>> sine;
  std::vector<std::pair<int, pwl::PulseVoltageSourceParams>> pulse;

  void build(const topology::Graph& graph, const pwl::DevicePool& pool) {
    for (const auto& br : graph.branches()) {
      if (br.kind != topology::BranchKind::Source) continue;
      switch (pool.kind_of(br.id)) {
        case pwl::DeviceKind::PWMVoltageSource:
          pwm.emplace_back(pool.branch_var_id_for_source(br.id, graph), pool.pwm_voltage_source_params(br.id));
          break;
        case pwl::DeviceKind::SineVoltageSource:
          sine.emplace_back(pool.branch_var_id_for_source(br.id, graph), pool.sine_voltage_source_params(br.id));
          break;
        case pwl::DeviceKind::PulseVoltageSource:
          pulse.emplace_back(pool.branch_var_id_for_source(br.id, graph),
                             pool.pulse_voltage_source_params(br.id));
          break;
        default:
          break;
      }
    }
  }

  // Same sum as adding the three overlay vectors in the order pwm, sine,
  // pulse: every row belongs to one source, the other overlays hold 0 there.
  void add_to(double t, StateVector& b) const {
    for (const auto& [row, p] : pwm) b[row] += -pwl::pwm_value(p, t);
    for (const auto& [row, p] : sine) b[row] += -pwl::sine_value(p, t);
    for (const auto& [row, p] : pulse) b[row] += -pwl::pulse_value(p, t);
  }
};

class TransientRun {
 public:
  TransientRun(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
               const SimulationOptions& opts, const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
               const NonlinearRefreshFn& refresh, const StepObserverFn& step_observer,
               const StateVector* initial_state, const ShouldContinueFn& should_continue)
      : cache_(cache),
        graph_(graph),
        pool_(pool),
        opts_(opts),
        switch_fn_(switch_fn),
        b_extra_fn_(b_extra_fn),
        step_observer_(step_observer),
        should_continue_(should_continue),
        state_size_(static_cast<Eigen::Index>(pool.state_size(graph))),
        history_(CompanionHistory::build(graph, pool)),
        recorder_(opts, state_size_, result_) {
    x_ = StateVector::Zero(state_size_);
    if (initial_state != nullptr) {
      if (initial_state->size() != state_size_) {
        throw std::invalid_argument("run_transient: initial_state size mismatch");
      }
      x_ = *initial_state;
      history_.init_from_state(x_);
    }
    saturables_ = build_saturable_states(graph, pool);
    // Saturable inductors carry their current like linear inductors do: a
    // run that starts from a given state must not see a current jump.
    if (initial_state != nullptr) init_saturable_from_state(saturables_, x_);
    effective_refresh_ =
        saturables_.empty() ? refresh : make_saturable_wrapper(refresh, saturables_, opts.dt);
    diodes_.emplace(graph, pool);
    waveforms_.build(graph, pool);

    x_prev_.resize(state_size_);
    b_.resize(state_size_);
    saved_entries_.reserve(history_.entries.size());
  }

  void start_from_dc_op() {
    const std::uint64_t limit =
        opts_.max_event_iterations == 0 ? kDefaultDcEventLimit : opts_.max_event_iterations;
    for (std::uint64_t k = 0;;) {
      util::poll_interrupt();
      const SwitchStateMask mask = overlay(switch_fn_(opts_.t_start));
      x_ = pwl::compute_dc_op(graph_, pool_, mask, opts_.t_start);
      if (diodes().empty() || !diodes().update_states(x_)) break;
      if (++k == limit) {
        throw std::runtime_error("run_transient: DC operating-point event iteration did not converge at t_start");
      }
    }
    history_.init_from_state(x_);
    init_saturable_from_state(saturables_, x_);
  }

  SimulationResult run() {
    if (cache_.dt() > 0.0) {
      run_cached();
    } else {
      run_quasi_static();
    }
    return std::move(result_);
  }

 private:
  DiodeEventState& diodes() { return *diodes_; }

  double time_at(std::size_t i) const { return static_cast<double>(i) * opts_.dt + opts_.t_start; }

  // The diodes' bits always carry the engine's diode states, whatever the
  // schedule says about them.
  SwitchStateMask overlay(const SwitchStateMask& m) {
    if (diodes().empty()) return m;
    SwitchStateMask out(m.size());
    const std::uint64_t bits = diodes().diode_bits();
    out.set_bits((m.bits() & ~bits) | (diodes().on_mask().bits() & bits));
    return out;
  }

  void add_extra(double t, StateVector& b) {
    if (!b_extra_fn_) return;
    const StateVector extra = b_extra_fn_(t);
    if (extra.size() != state_size_) {
      throw std::invalid_argument("run_transient: b_extra_fn returned a vector of length " +
                                  fmt(static_cast<std::int64_t>(extra.size())) + " but the state size is " +
                                  fmt(static_cast<std::int64_t>(state_size_)));
    }
    b += extra;
  }

  // b = history(h) + extra(t) + pwm(t) + sine(t) + pulse(t), evaluated in that
  // order, into the run's preallocated b.
  void build_step_rhs(double t, double h) {
    history_.rhs_into(h, b_);
    add_extra(t, b_);
    waveforms_.add_to(t, b_);
  }

  // Sub-step and quasi-static form: the caller's injection is evaluated
  // before the history.
  void build_rhs_extra_first(double t, double h, bool with_history) {
    b_.setZero();
    add_extra(t, b_);
    if (with_history) {
      history_.rhs_into(h, scratch_);
      b_ += scratch_;
    }
    waveforms_.add_to(t, b_);
  }

  // Re-solves the step until the diode states agree with the solution;
  // returns the number of passes that changed a diode state.
  std::uint64_t event_iteration(double t, bool quasi_static) {
    std::uint64_t iter = 0;
    for (;;) {
      util::poll_interrupt();
      const SwitchStateMask mask = overlay(switch_fn_(t));
      if (effective_refresh_) {
        const pwl::Segment& segment = cache_.segment_for(mask);
        x_ = pwl::solve_with_newton(segment, effective_refresh_, graph_, pool_, x_, opts_.tol_newton_dx,
                                    opts_.tol_newton_res, b_, opts_.max_newton_iterations,
                                    opts_.enable_newton_line_search, opts_.enable_newton_lm);
      } else {
        cache_.solve(mask, b_, x_);
      }
      if (diodes().empty() || !diodes().update_states(x_)) return iter;
      if (++iter >= opts_.max_event_iterations) {
        std::string msg = "run_transient: event-iteration limit reached without convergence at t = " + fmt(t);
        if (!quasi_static) msg += "; raise max_event_iterations or reduce dt";
        throw std::runtime_error(msg);
      }
    }
  }

  // Sign changes of the threshold-shifted diode voltage between the two
  // points, located by linear interpolation inside [t_prev, t].
  void detect_commutations(double t_prev, double t, std::vector<CommutationEvent>& out) {
    for (const auto& d : diodes().entries) {
      const double f0 = node_voltage(x_prev_, d.node_a) - node_voltage(x_prev_, d.node_b) - d.V_th;
      const double f1 = node_voltage(x_, d.node_a) - node_voltage(x_, d.node_b) - d.V_th;
      if (f0 * f1 >= 0.0) continue;  // a NaN product counts as a sign change
      double te = t;
      if (std::abs(f0 - f1) >= kSmallestNormal) te = t_prev + f0 / (f0 - f1) * (t - t_prev);
      te = te < t_prev ? t_prev : std::min(t, te);
      out.push_back({te, d.branch_id, d.on});
    }
  }

  // Re-integrates the step in two parts split at the earliest commutation.
  // Returns false (and changes nothing) when either part would be shorter
  // than 1 % of dt.
  bool substep_correction(double t_prev, double t, const SwitchStateMask& mask0) {
    double t_c = step_events_.front().t_estimated;
    for (const auto& e : step_events_) t_c = std::min(t_c, e.t_estimated);
    const double dt = opts_.dt;
    const double dt1 = t_c - t_prev;
    const double dt2 = dt - dt1;
    if (!(dt1 > kMinSubstepFraction * dt && dt2 > kMinSubstepFraction * dt)) return false;

    x_ = x_prev_;
    history_.entries = saved_entries_;
    diodes().restore_on_bits(snapshot_);

    // First part: the step's starting diode states, schedule at t.
    build_rhs_extra_first(t_c, dt1, true);
    cache_.solve_substep(mask0, b_, x_, dt1);
    history_.advance(x_, dt1);
    update_saturable_states(saturables_, x_);

    // Second part: the commutated states.
    bits_ = snapshot_;
    for (const auto& e : step_events_) {
      const auto& entries = diodes().entries;
      const auto it = std::find_if(entries.begin(), entries.end(),
                                   [&e](const DiodeEventEntry& d) { return d.branch_id == e.branch_id; });
      if (it != entries.end()) bits_[static_cast<std::size_t>(it - entries.begin())] = e.new_state;
    }
    diodes().restore_on_bits(bits_);
    const SwitchStateMask mask2 = overlay(switch_fn_(t));
    build_rhs_extra_first(t, dt2, true);
    cache_.solve_substep(mask2, b_, x_, dt2);
    history_.advance(x_, dt2);
    update_saturable_states(saturables_, x_);
    return true;
  }

  void record(std::size_t i, double t, std::uint64_t iter) { recorder_.point(i, t, x_, iter); }

  void run_cached() {
    const std::size_t n = opts_.expected_step_count();
    const double dt = opts_.dt;
    const bool has_diodes = !diodes().empty();
    // Restoring a step's start is needed only by the sub-step correction.
    const bool keep_step_start = has_diodes && opts_.enable_substep_state_correction;

    record(0, opts_.t_start, 0);
    if (step_observer_) step_observer_(opts_.t_start, x_);

    for (std::size_t i = 1; i < n; ++i) {
      if (should_continue_ && !should_continue_()) break;
      const double t = time_at(i);
      const double t_prev = time_at(i - 1);
      x_prev_ = x_;
      // New time, previous state: a controller updated here is read by this
      // step's schedule.
      if (step_observer_) step_observer_(t, x_prev_);
      if (keep_step_start) {
        saved_entries_ = history_.entries;
        diodes().snapshot_into(snapshot_);
      }
      const SwitchStateMask mask0 = overlay(switch_fn_(t));
      build_step_rhs(t, dt);
      const std::uint64_t iter = event_iteration(t, false);

      step_events_.clear();
      if (has_diodes) detect_commutations(t_prev, t, step_events_);
      bool corrected = false;
      if (opts_.enable_substep_state_correction && !step_events_.empty()) {
        corrected = substep_correction(t_prev, t, mask0);
      }
      result_.commutation_events.insert(result_.commutation_events.end(), step_events_.begin(),
                                        step_events_.end());
      if (!corrected) {
        history_.advance(x_, dt);
        update_saturable_states(saturables_, x_);
      }
      record(i, t, iter);
    }
    recorder_.finish(x_);
  }

  void run_quasi_static() {
    const std::size_t n = opts_.expected_step_count();
    const bool has_diodes = !diodes().empty();
    for (std::size_t i = 0; i < n; ++i) {
      const double t = time_at(i);
      const double t_prev = i == 0 ? opts_.t_start : time_at(i - 1);
      x_prev_ = x_;
      if (step_observer_) step_observer_(t, x_prev_);
      build_rhs_extra_first(t, 0.0, false);
      const std::uint64_t iter = event_iteration(t, true);
      if (i > 0 && has_diodes) detect_commutations(t_prev, t, result_.commutation_events);
      record(i, t, iter);
    }
    recorder_.finish(x_);
  }

  const pwl::PwlStateSpaceCache& cache_;
  const topology::Graph& graph_;
  const pwl::DevicePool& pool_;
  const SimulationOptions& opts_;
  const SwitchScheduleFn& switch_fn_;
  const BExtraFn& b_extra_fn_;
  const StepObserverFn& step_observer_;
  const ShouldContinueFn& should_continue_;
  const Eigen::Index state_size_;

  SimulationResult result_;
  CompanionHistory history_;
  ResultRecorder recorder_;
  WaveformRows waveforms_;
  std::vector<SaturableInductorState> saturables_;
  NonlinearRefreshFn effective_refresh_;  // refers to saturables_
  std::optional<DiodeEventState> diodes_;

  StateVector x_;
  // Per-step scratch, allocated once per run.
  StateVector x_prev_;
  StateVector b_;
  StateVector scratch_;
  std::vector<CompanionEntry> saved_entries_;
  std::vector<bool> snapshot_;
  std::vector<bool> bits_;
  std::vector<CommutationEvent> step_events_;
};

}  // namespace

SimulationResult run_transient(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                               bool start_from_dc_op, const NonlinearRefreshFn& refresh,
                               const StepObserverFn& step_observer, const StateVector* initial_state,
                               const ShouldContinueFn& should_continue) {
  if (!opts.valid()) {
    throw std::invalid_argument(opts.window_valid()
                                    ? "run_transient: SimulationOptions are not valid (record_every is 0; keep "
                                      "every point with 1, every k-th with k)"
                                    : "run_transient: SimulationOptions are not valid (check t_start < t_end, dt "
                                      "> 0, all finite)");
  }
  if (!switch_fn) throw std::invalid_argument("run_transient: switch_fn callback is required");
  if (cache.dt() > 0.0 && cache.dt() != opts.dt) {
    throw std::invalid_argument(
        "run_transient: cache.dt() does not match opts.dt; rebuild the cache with the same dt the simulation "
        "will use");
  }
  if (pool.state_size(graph) == 0) throw std::invalid_argument("run_transient: pool.state_size(graph) is 0");
  pwl::check_circuit("run_transient", graph, pool);
  check_cache("run_transient", cache, graph, pool);

  // A copy: a callback that writes the caller's options must not move the run's time axis.
  const SimulationOptions run_opts = opts;
  TransientRun run(cache, graph, pool, run_opts, switch_fn, b_extra_fn, refresh, step_observer, initial_state,
                   should_continue);
  if (start_from_dc_op) run.start_from_dc_op();
  return run.run();
}

}  // namespace zerkol::solver
