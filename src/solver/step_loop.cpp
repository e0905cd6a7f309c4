#include "zerkol/solver/step_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zerkol/pwl/newton.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/waveform_overlay.h"
#include "zerkol/solver/dc_op.h"
#include "zerkol/solver/finite_check.h"
#include "zerkol/solver/recorder.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::solver {

namespace {

using pwl::branch_voltage;
using topology::SwitchStateMask;
using util::fmt;

// Below this |f0 - f1| the threshold crossing is not interpolated.
constexpr double kSmallestNormal = std::numeric_limits<double>::min();
// A sub-step shorter than this fraction of dt is not worth a correction.
constexpr double kMinSubstepFraction = 0.01;
// Start-up DC iteration limit when max_event_iterations is 0.
constexpr std::uint64_t kDefaultDcEventLimit = 16;

class StepLoop {
 public:
  StepLoop(const EngineProfile& profile, StepSystem& system, const topology::Graph& graph,
           const pwl::DevicePool& pool, const SimulationOptions& opts, const RunRequest& request)
      : profile_(profile),
        system_(system),
        graph_(graph),
        pool_(pool),
        opts_(opts),
        request_(request),
        time_only_(time_only_schedule(request.switch_fn)),
        newton_{opts.tol_newton_dx, opts.tol_newton_res, opts.max_newton_iterations, opts.enable_newton_line_search,
                opts.enable_newton_lm},
        h_(system.step()),
        state_size_(static_cast<Eigen::Index>(pool.state_size(graph))),
        history_(CompanionHistory::build(graph, pool, profile.rule)),
        recorder_(opts_, state_size_, result_) {
    x_ = StateVector::Zero(state_size_);
    const bool has_initial = request.initial_state.has_value();
    if (has_initial) {
      if (request.initial_state->size() != state_size_) {
        throw std::invalid_argument(std::string(profile_.name) + ": initial_state size mismatch");
      }
      x_ = *request.initial_state;
      require_finite_initial_state(profile_.name, x_, graph, pool);
      history_.init_from_state(x_);
    }
    saturables_ = build_saturable_states(graph, pool);
    // Saturable inductors carry their current like linear inductors do: a
    // run that starts from a given state must not see a current jump.
    if (has_initial) init_saturable_from_state(saturables_, x_);
    NonlinearRefreshFn device_refresh = request.refresh;
    if (!device_refresh && profile_.stamps_smooth_devices && pool.has_nonlinear_devices()) {
      device_refresh = pwl::make_combined_diode_mosfet_refresh();
    }
    effective_refresh_ = saturables_.empty()
                             ? std::move(device_refresh)
                             : make_saturable_wrapper(std::move(device_refresh), saturables_, opts_.dt, profile_.rule);
    if (!profile_.diodes_follow_schedule) diodes_ = DiodeEventState(graph, pool);
    if (system.overlays_waveforms()) waveforms_ = pwl::WaveformOverlay(graph, pool);
    if (request.start_carry != nullptr) restore_carry(*request.start_carry);

    x_prev_.resize(state_size_);
    b_.resize(state_size_);
    saved_entries_.reserve(history_.entries.size());
  }

  void start_from_dc_op() {
    const std::uint64_t limit =
        opts_.max_event_iterations == 0 ? kDefaultDcEventLimit : opts_.max_event_iterations;
    for (std::uint64_t k = 0;;) {
      const SwitchStateMask mask = overlay(scheduled(opts_.t_start));
      x_ = pwl::compute_dc_op(graph_, pool_, mask, opts_.t_start);
      if (diodes_.empty() || !diodes_.update_states(x_)) break;
      if (++k == limit) {
        throw std::runtime_error(std::string(profile_.name) +
                                 ": DC operating-point event iteration did not converge at t_start");
      }
      util::poll_interrupt();  // the limit may be huge: Ctrl-C ends the iteration
    }
    history_.init_from_state(x_);
    init_saturable_from_state(saturables_, x_);
  }

  SimulationResult run() {
    if (h_ > 0.0) {
      run_stepped();
    } else {
      run_quasi_static();
    }
    if (request_.end_carry != nullptr) save_carry(*request_.end_carry);
    return std::move(result_);
  }

 private:
  // Continuing from what an earlier run of this circuit left is the same as
  // that run not having stopped.
  void restore_carry(const CarriedState& c) {
    if (c.x.size() != state_size_ || c.history.size() != history_.entries.size() ||
        c.diodes_on.size() != diodes_.entries.size() || c.saturables.size() != saturables_.size()) {
      throw std::invalid_argument(std::string(profile_.name) +
                                  ": the carried state to start from was left by another circuit (its sizes differ)");
    }
    x_ = c.x;
    require_finite_initial_state(profile_.name, x_, graph_, pool_);
    history_.entries = c.history;
    if (!diodes_.empty()) diodes_.restore_on_bits(c.diodes_on);
    saturables_ = c.saturables;  // same vector object: the refresh still refers to it
  }

  void save_carry(CarriedState& c) const {
    c.x = x_;
    c.history = history_.entries;
    diodes_.snapshot_into(c.diodes_on);
    c.saturables = saturables_;
  }

  double time_at(std::size_t i) const { return static_cast<double>(i) * opts_.dt + opts_.t_start; }

  // The diodes' bits always carry the engine's diode states, whatever the
  // schedule says about them.
  SwitchStateMask overlay(const SwitchStateMask& m) const {
    if (diodes_.empty()) return m;
    SwitchStateMask out(m.size());
    const std::uint64_t bits = diodes_.diode_bits();
    out.set_bits((m.bits() & ~bits) | (diodes_.on_mask().bits() & bits));
    return out;
  }

  void add_extra(double t, StateVector& b) {
    if (!request_.b_extra_fn) return;
    const StateVector extra = request_.b_extra_fn(t);
    if (extra.size() != state_size_) {
      throw std::invalid_argument(std::string(profile_.name) + ": b_extra_fn returned a vector of length " +
                                  fmt(static_cast<std::int64_t>(extra.size())) + profile_.b_extra_size_phrase +
                                  fmt(static_cast<std::int64_t>(state_size_)));
    }
    b += extra;
  }

  // b = history(h) + extra(t) + waveforms(t), evaluated in that order, into
  // the run's preallocated b.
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

  // The schedule's mask at t. A schedule that depends on the time alone is
  // evaluated once per time point and its mask reused by the step's later
  // passes; any other schedule is called every time, as its side effects may
  // expect.
  SwitchStateMask scheduled(double t) {
    if (time_only_ == nullptr) return request_.switch_fn(t);
    if (!(t == scheduled_t_)) {
      scheduled_mask_ = (*time_only_)(t);
      scheduled_t_ = t;
    }
    return scheduled_mask_;
  }

  // Re-solves the step until the diode states agree with the solution;
  // returns the number of passes that changed a diode state. `first_mask`
  // serves the first pass when the profile reads the schedule once per step.
  std::uint64_t event_iteration(double t, bool quasi_static, const SwitchStateMask* first_mask) {
    std::uint64_t iter = 0;
    for (;;) {
      const SwitchStateMask mask =
          first_mask != nullptr && iter == 0 ? *first_mask : overlay(scheduled(t));
      if (effective_refresh_) {
        try {
          x_ = pwl::solve_with_newton(system_.segment(mask, t), effective_refresh_, graph_, pool_, x_, b_, newton_);
        } catch (const pwl::NewtonFailure& failure) {
          throw failure.at_time(t);
        }
      } else {
        system_.solve(mask, t, b_, x_);
      }
      if (diodes_.empty() || !diodes_.update_states(x_)) return iter;
      if (++iter >= opts_.max_event_iterations) {
        std::string msg =
            std::string(profile_.name) + ": event-iteration limit reached without convergence at t = " + fmt(t);
        if (!quasi_static) msg += "; raise max_event_iterations or reduce dt";
        throw std::runtime_error(msg);
      }
      util::poll_interrupt();  // only repeated passes poll: a settled step costs nothing
    }
  }

  // Sign changes of the threshold-shifted diode voltage between the two
  // points, located by linear interpolation inside [t_prev, t].
  void detect_commutations(double t_prev, double t, std::vector<CommutationEvent>& out) const {
    for (const auto& d : diodes_.entries) {
      const double f0 = branch_voltage(x_prev_, d.node_a, d.node_b) - d.V_th;
      const double f1 = branch_voltage(x_, d.node_a, d.node_b) - d.V_th;
      if (f0 * f1 >= 0.0) continue;  // a NaN product counts as a sign change
      double te = t;
      if (std::abs(f0 - f1) >= kSmallestNormal) te = t_prev + f0 / (f0 - f1) * (t - t_prev);
      te = te < t_prev ? t_prev : std::min(t, te);
      out.push_back({te, d.branch_id, d.on});
    }
  }

  // Accepts x_ as the point at the end of a (part) step of length h.
  void accept(double h) {
    history_.advance(x_, h);
    update_saturable_states(saturables_, x_);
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
    diodes_.restore_on_bits(snapshot_);

    // First part: the step's starting diode states, schedule at t.
    build_rhs_extra_first(t_c, dt1, true);
    system_.solve_substep(mask0, t_c, b_, x_, dt1);
    accept(dt1);

    // Second part: the commutated states.
    bits_ = snapshot_;
    for (const auto& e : step_events_) {
      const auto& entries = diodes_.entries;
      const auto it = std::find_if(entries.begin(), entries.end(),
                                   [&e](const DiodeEventEntry& d) { return d.branch_id == e.branch_id; });
      if (it != entries.end()) bits_[static_cast<std::size_t>(it - entries.begin())] = e.new_state;
    }
    diodes_.restore_on_bits(bits_);
    const SwitchStateMask mask2 = overlay(scheduled(t));
    build_rhs_extra_first(t, dt2, true);
    system_.solve_substep(mask2, t, b_, x_, dt2);
    accept(dt2);
    return true;
  }

  // Grid point i reached x_; the recorder keeps the points asked for. Every
  // point is checked for finiteness, kept or not.
  void record(std::size_t i, double t, std::uint64_t iter) {
    if (!all_entries_finite(x_)) require_finite_state(profile_.name, t, x_, graph_, pool_, opts_.dt);
    recorder_.point(i, t, x_, iter);
  }

  void run_stepped() {
    const std::size_t n = opts_.expected_step_count();
    const double dt = opts_.dt;
    const bool has_diodes = !diodes_.empty();
    // Restoring a step's start is needed only by the sub-step correction.
    const bool keep_step_start = has_diodes && opts_.enable_substep_state_correction;
    const auto& observer = request_.step_observer;
    const auto& should_continue = request_.should_continue;

    record(0, opts_.t_start, 0);
    if (observer) observer(opts_.t_start, x_);

    for (std::size_t i = 1; i < n; ++i) {
      if (should_continue && !should_continue()) break;
      const double t = time_at(i);
      const double t_prev = time_at(i - 1);
      x_prev_ = x_;
      // New time, previous state: a controller updated here is read by this
      // step's schedule.
      if (observer) observer(t, profile_.observer_sees_engine_state ? x_ : x_prev_);
      if (keep_step_start) {
        saved_entries_ = history_.entries;
        diodes_.snapshot_into(snapshot_);
      }
      const SwitchStateMask mask0 = overlay(scheduled(t));
      build_step_rhs(t, dt);
      const std::uint64_t iter = event_iteration(t, false, profile_.schedule_once_per_step ? &mask0 : nullptr);

      step_events_.clear();
      if (has_diodes) detect_commutations(t_prev, t, step_events_);
      bool corrected = false;
      if (opts_.enable_substep_state_correction && !step_events_.empty()) {
        corrected = substep_correction(t_prev, t, mask0);
      }
      result_.commutation_events.insert(result_.commutation_events.end(), step_events_.begin(),
                                        step_events_.end());
      if (!corrected) accept(dt);
      record(i, t, iter);
    }
    recorder_.finish(x_);
  }

  void run_quasi_static() {
    const std::size_t n = opts_.expected_step_count();
    const bool has_diodes = !diodes_.empty();
    for (std::size_t i = 0; i < n; ++i) {
      const double t = time_at(i);
      const double t_prev = i == 0 ? opts_.t_start : time_at(i - 1);
      x_prev_ = x_;
      if (request_.step_observer) request_.step_observer(t, x_prev_);
      build_rhs_extra_first(t, 0.0, false);
      const std::uint64_t iter = event_iteration(t, true, nullptr);
      if (i > 0 && has_diodes) detect_commutations(t_prev, t, result_.commutation_events);
      record(i, t, iter);
    }
    recorder_.finish(x_);
  }

  const EngineProfile& profile_;
  StepSystem& system_;
  const topology::Graph& graph_;
  const pwl::DevicePool& pool_;
  const SimulationOptions opts_;  // a copy: callbacks cannot change a running loop's options
  const RunRequest& request_;
  const SwitchScheduleFn* time_only_;  // the schedule inside switch_fn when it depends on t alone
  double scheduled_t_ = std::numeric_limits<double>::quiet_NaN();  // no time evaluated yet
  SwitchStateMask scheduled_mask_;
  const pwl::NewtonOptions newton_;
  const double h_;
  const Eigen::Index state_size_;

  SimulationResult result_;
  CompanionHistory history_;
  ResultRecorder recorder_;
  pwl::WaveformOverlay waveforms_;
  std::vector<SaturableInductorState> saturables_;
  NonlinearRefreshFn effective_refresh_;  // refers to saturables_
  DiodeEventState diodes_;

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

SimulationResult run_step_loop(const EngineProfile& profile, StepSystem& system, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const RunRequest& request) {
  StepLoop loop(profile, system, graph, pool, opts, request);
  if (request.start_from_dc_op) loop.start_from_dc_op();
  return loop.run();
}

}  // namespace zerkol::solver
