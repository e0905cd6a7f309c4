#include "zerkol/solver/step_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zerkol/pwl/newton.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/waveform_overlay.h"
#include "zerkol/solver/dc_op.h"
#include "zerkol/solver/edge_plan.h"
#include "zerkol/solver/finite_check.h"
#include "zerkol/solver/recorder.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::solver {

namespace {

using pwl::branch_voltage;
using pwl::IntegrationRule;
using topology::SwitchStateMask;
using util::fmt;

// Below this |f0 - f1| the threshold crossing is not interpolated.
constexpr double kSmallestNormal = std::numeric_limits<double>::min();
// A sub-step shorter than this fraction of dt is not worth a correction.
constexpr double kMinSubstepFraction = 0.01;
// Start-up DC iteration limit when max_event_iterations is 0.
constexpr std::uint64_t kDefaultDcEventLimit = 16;
// Units of a step taken with backward Euler after a schedule edge (edge
// timing without damping) and at a consistent start; with damping, after a
// change of mask.
constexpr std::uint32_t kRestartUnits = kUnitsPerStep / 8;
constexpr std::uint32_t kDampedUnits = kUnitsPerStep / 2;

// A switching device as the recorder and the event log see it: a Switch-kind
// branch, its bit, terminals and conductances (a diode's V_th is its forward
// voltage when the run gives diodes one).
struct SwitchingDevice {
  int branch_id;
  std::uint64_t bit;
  int node_a;
  int node_b;
  double g_on;
  double g_off;
  double V_f;  // 0 for a switch, or a diode without forward drop
  bool diode;
};

std::vector<SwitchingDevice> switching_devices(const topology::Graph& graph, const pwl::DevicePool& pool,
                                               bool forward_drop) {
  std::vector<SwitchingDevice> out;
  std::uint64_t bit = 0;
  for (const auto& br : graph.branches()) {
    if (br.kind != topology::BranchKind::Switch) continue;
    if (pool.kind_of(br.id) == pwl::DeviceKind::Diode) {
      const auto& d = pool.diode_params(br.id);
      out.push_back({br.id, bit, br.from, br.to, d.g_on, d.g_off, forward_drop ? d.V_th : 0.0, true});
    } else {
      const auto& s = pool.switch_params(br.id);
      out.push_back({br.id, bit, br.from, br.to, s.g_on, s.g_off, 0.0, false});
    }
    ++bit;
  }
  return out;
}

// The device's current (first terminal to second) at x with its bit in mask.
double device_current(const SwitchingDevice& d, const SwitchStateMask& mask, const StateVector& x) {
  const double v = branch_voltage(x, d.node_a, d.node_b);
  return mask.get(d.bit) ? d.g_on * (v - d.V_f) : d.g_off * v;
}

// One interval the loop integrates: (t0, t1] with companions for h. A grid
// step without switch-edge timing reads the schedule at t1 on every pass
// (held null); an edge-timed piece holds the schedule's mask over it, spans
// units [from, to) of its step (t_prev, t] and solves with the system's
// pieces when shorter than the step.
struct Interval {
  double t_prev;
  double t;
  double t0;
  double t1;
  double h;
  const SwitchStateMask* held;
  std::uint32_t from;
  std::uint32_t to;
};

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
        companion_h_(opts.dt),
        state_size_(static_cast<Eigen::Index>(pool.state_size(graph))),
        damping_(opts.enable_switching_damping && profile.rule == IntegrationRule::Trapezoidal && h_ > 0.0),
        // Backward-Euler half steps serve damping, the restart of the
        // trapezoidal rule after a schedule edge (edge timing) and the
        // consistent start.
        half_steps_(profile.rule == IntegrationRule::Trapezoidal && h_ > 0.0 &&
                    (opts.enable_switching_damping || opts.enable_switch_edge_timing ||
                     opts.enable_consistent_start)),
        history_(CompanionHistory::build(graph, pool, profile.rule)),
        recorder_(opts_, state_size_, result_),
        monitor_(request.monitor) {
    if (!(opts.max_abs_state > 0.0)) {
      throw std::invalid_argument(std::string(profile_.name) + ": max_abs_state must be a positive bound in volts "
                                  "or amperes (inf for none), not " + fmt(opts.max_abs_state));
    }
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
    if (half_steps_) {
      half_step_refresh_ = saturables_.empty()
                               ? device_refresh
                               : make_saturable_wrapper_for_step(device_refresh, saturables_, &half_step_h_,
                                                                 IntegrationRule::BackwardEuler);
    }
    effective_refresh_ = saturables_.empty()
                             ? std::move(device_refresh)
                             : make_saturable_wrapper_for_step(std::move(device_refresh), saturables_,
                                                               &companion_h_, profile_.rule);
    if (!profile_.diodes_follow_schedule) diodes_ = DiodeEventState(graph, pool);
    if (opts_.enable_diode_forward_drop) {
      drops_ = ForwardDrops(graph, pool);
      diodes_.forward_drop = true;
    }
    diodes_.settle_series_diodes = damping_;
    if (system.overlays_waveforms()) waveforms_ = pwl::WaveformOverlay(graph, pool);
    // A consistent start takes the first step (edge-timed: its first
    // eighth) as backward-Euler half steps: their history is the devices'
    // voltages and currents alone, and the derivatives the trapezoidal rule
    // carries on with are the circuit's own at the start instead of zeros.
    starting_ = half_steps_ && opts_.enable_consistent_start;
    if (starting_) damped_units_owed_ = kRestartUnits;
    if (request.start_carry != nullptr) restore_carry(*request.start_carry);
    if (opts_.enable_switch_edge_timing && h_ > 0.0) {
      if (const NextEdgeFn* edges = schedule_next_edge(request_.switch_fn)) next_edge_ = *edges;
      planner_.emplace(request_.switch_fn, next_edge_, opts_.t_start, opts_.dt, profile_.name);
      one_piece_parts_ = system.solves_pieces_of_any_length() && !effective_refresh_ && !half_step_refresh_;
      parts_.reserve(kMaxEdgesPerStep + 1);
    }
    holds_segments_ = system.segments_follow_mask();

    const bool has_diodes = !diodes_.empty();
    correct_substeps_ = has_diodes && opts_.enable_substep_state_correction;
    // The interval's starting point is read by the diodes' commutation
    // estimates and events, the corrections, the damping's probe and the
    // monitor.
    keep_x_prev_ = has_diodes || damping_ || monitor_ != nullptr;
    quiet_capable_ = holds_segments_ && !has_diodes && !effective_refresh_;

    x_prev_.resize(state_size_);
    b_.resize(state_size_);
    if (!drops_.empty()) x_first_.resize(state_size_);
    if (half_steps_) x_start_.resize(state_size_);
    if (monitor_ != nullptr) x_accepted_ = x_;
    t_accepted_ = opts_.t_start;
    saved_entries_.reserve(history_.entries.size());
    devices_ = switching_devices(graph, pool, opts_.enable_diode_forward_drop);
    prepare_recording();
  }

  void start_from_dc_op() {
    event_iteration(opts_.t_start, Passes{.dc = true});
    history_.init_from_state(x_);
    init_saturable_from_state(saturables_, x_);
    if (monitor_ != nullptr) x_accepted_ = x_;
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
  // ------------------------------------------------------------- the run

  // One grid step after another: the stop check, the observer with the new
  // time and the previous state, the step's intervals (the whole step, or
  // the parts of an edge-timed one), the point recorded.
  void run_stepped() {
    const std::size_t n = opts_.expected_step_count();
    const auto& observer = request_.step_observer;
    const auto& should_continue = request_.should_continue;

    util::StepPoll poll_step;  // Ctrl-C and progress, when the caller installed a poller
    record(0, opts_.t_start, 0);
    if (observer) observer(opts_.t_start, x_);

    for (std::size_t i = 1; i < n; ++i) {
      if (should_continue && !should_continue()) break;
      const double t = time_at(i);
      poll_step(t);
      const double t_prev = time_at(i - 1);
      // New time, previous state: a controller updated here is read by this
      // step's schedule.
      if (observer) {
        x_prev_ = x_;
        observer(t, profile_.observer_sees_engine_state ? x_ : x_prev_);
      }
      std::uint64_t iter = 0;
      if (planner_) {
        iter = integrate_parts(t_prev, t);
      } else {
        iter = integrate(Interval{t_prev, t, t_prev, t, opts_.dt, nullptr, 0, kUnitsPerStep});
      }
      record(i, t, iter);
    }
    finish_record();
  }

  // A static solve per point, no history: a system whose step is <= 0.
  void run_quasi_static() {
    const std::size_t n = opts_.expected_step_count();
    const bool has_diodes = !diodes_.empty();
    util::StepPoll poll_step;  // Ctrl-C and progress, when the caller installed a poller
    for (std::size_t i = 0; i < n; ++i) {
      const double t = time_at(i);
      poll_step(t);
      const double t_prev = i == 0 ? opts_.t_start : time_at(i - 1);
      x_prev_ = x_;
      if (request_.step_observer) request_.step_observer(t, x_prev_);
      build_rhs_extra_first(t, 0.0, false);
      const std::uint64_t iter = event_iteration(t, Passes{.quasi_static = true});
      if (i > 0 && has_diodes) detect_commutations(t_prev, t, x_prev_, result_.commutation_events);
      record(i, t, iter);
    }
    finish_record();
  }

  // The planned parts of the edge-timed step (t_prev, t], piece by piece;
  // returns the event passes of all pieces.
  std::uint64_t integrate_parts(double t_prev, double t) {
    planner_->plan(t_prev, t, parts_);
    std::uint64_t iter = 0;
    for (const StepPart& part : parts_) {
      const bool edge = held_known_ && !(part.mask == held_);
      if (edge) note_schedule_edge(part.at, held_, part.mask);
      held_ = part.mask;
      held_known_ = true;
      // A part under a new mask starts afresh. The trapezoidal rule would
      // carry the derivatives from before the edge (an inductor's voltage, a
      // capacitor's current) into it, so its first kRestartUnits (with
      // damping kDampedUnits) are taken as backward-Euler half steps, which
      // need no derivative and leave the rule the ones after the edge. A
      // restart by a step much shorter than dt would give them too, but a
      // mode that the edge makes stiff (an interrupted inductor current)
      // then carries a derivative about dt/h times larger than a full step
      // gives it, which the trapezoidal rule never damps and later edges
      // feed back into the currents until the run diverges. Half steps of
      // dt/16 damp a mode of time constant tau by (tau/(dt/16))^2, and a
      // mode slow enough to survive them is one the trapezoidal rule damps
      // itself within a few dozen steps; the backward-Euler span costs its
      // first-order error over dt/8 only.
      if (edge && half_steps_) damped_units_owed_ = damping_ ? kDampedUnits : kRestartUnits;
      // An edge on the step's end leaves an empty part: the next step starts
      // under its mask, restarting.
      if (part.begin == part.end) continue;
      std::uint32_t at = part.begin;
      // The damped span ends inside the part: the trapezoidal rule takes
      // over from there.
      if (damped_units_owed_ > 0 && damped_units_owed_ < part.end - at) {
        const std::uint32_t split = at + damped_units_owed_;
        iter += integrate(piece(t_prev, t, at, split));
        at = split;
      }
      std::uint32_t lengths[2];
      const int count = split_part(part.end - at, lengths);
      for (int k = 0; k < count; ++k) {
        iter += integrate(piece(t_prev, t, at, at + lengths[k]));
        at += lengths[k];
      }
    }
    return iter;
  }

  Interval piece(double t_prev, double t, std::uint32_t from, std::uint32_t to) const {
    return Interval{t_prev, t, instant_at(t_prev, t, from), instant_at(t_prev, t, to), units_length(to - from),
                    &held_, from, to};
  }

  // ------------------------------------------------------ the integrator

  // The interval (t0, t1]: the step with companions for its length h,
  // history(h) + extra + waveforms, the event iteration, the commutation
  // estimates, the optional re-integration at the earliest one, the history
  // advance. It is damped (two backward-Euler half steps) at a change of the
  // schedule's mask after which the damped span is still owed (edge timing),
  // at a grid step whose mask differs from the last one's (damping), at a
  // consistent start, or, with damping, when its first solve changes a
  // diode.
  //
  // A stiff mode excited at an edge decays in a damped piece by
  // 1/(1 + h/(2 tau))^2, which for a piece much shorter than the owed span
  // (an edge near the end of the step) leaves most of it to the trapezoidal
  // steps after, where it flips sign every step. So the pieces after a
  // change of mask are damped until they span the owed units, the next
  // step's first piece included.
  std::uint64_t integrate(const Interval& iv) {
    const bool grid = iv.held == nullptr;
    if (quiet_capable_ && iv.h == h_ && damped_units_owed_ == 0 && !starting_ && !start_unrecorded_ &&
        held_segment_ != nullptr && integrate_quiet(iv, grid)) {
      return 0;
    }
    const bool owed = damped_units_owed_ > 0;
    if (keep_x_prev_) x_prev_ = x_;
    if (correct_substeps_) {
      saved_entries_ = history_.entries;
      if (half_steps_) saved_saturables_ = saturables_;  // a damped interval accepts its half steps
    }
    if (!diodes_.empty()) diodes_.snapshot_into(snapshot_);
    const SwitchStateMask schedule = grid ? scheduled(iv.t1) : *iv.held;
    const SwitchStateMask mask0 = overlay(schedule);
    if (start_unrecorded_) complete_start_point(mask0);
    step_events_.clear();
    // Damping without edge timing: the schedule changed the mask.
    const bool schedule_edge = grid && damping_ && has_last_mask_ && !(mask0 == last_mask_);
    if (grid && !planner_) note_grid_schedule(iv.t_prev, schedule);
    const bool starting = grid && starting_;
    starting_ = false;
    bool damped = owed || schedule_edge || starting;
    std::uint64_t iter = 0;
    if (!damped) {
      companion_h_ = iv.h;
      build_step_rhs(iv.t1, iv.h);
      iter = event_iteration(iv.t1, Passes{.first_mask = grid && profile_.schedule_once_per_step ? &mask0 : nullptr,
                                           .schedule = iv.held,
                                           .stop_at_change = damping_,
                                           .h = iv.h});
      companion_h_ = opts_.dt;
      if (damping_ && first_pass_changed_) {
        // The probe changed a diode: the interval starts over, damped.
        damped = true;
        if (!grid) damped_units_owed_ = kDampedUnits;
        x_ = x_prev_;
        diodes_.restore_on_bits(snapshot_);
      } else if (!diodes_.empty()) {
        detect_commutations(iv.t0, iv.t1, x_prev_, step_events_);
      }
    }
    if (damped) {
      iter = damped_step(iv.t0, iv.t1, iv.h, schedule);
      if (!grid) damped_units_owed_ = damped_units_owed_ > iv.to - iv.from ? damped_units_owed_ - (iv.to - iv.from) : 0;
    }
    // The diodes that change right after a change of the schedule's mask
    // are forced by it: their voltage jumps there, and an instant found by
    // interpolating it across the interval is meaningless (the first part
    // would hold the new switch state with the old diode states,
    // interrupting an inductor's current that damping would then destroy).
    // Such intervals are not re-integrated.
    bool corrected = false;
    if (opts_.enable_substep_state_correction && !step_events_.empty() && !owed && !schedule_edge) {
      corrected = grid ? substep_correction(iv, mask0, starting) : quantised_correction(iv, mask0);
    }
    note_diode_events(iv);
    result_.commutation_events.insert(result_.commutation_events.end(), step_events_.begin(), step_events_.end());
    if (!corrected && !damped) accept(iv.h, iv.t1, profile_.rule);
    if (grid && damping_) {
      last_mask_ = overlay(schedule);
      has_last_mask_ = true;
    }
    return iter;
  }

  // A whole step with nothing to do: no diodes, the mask of the segment
  // held, no schedule edge to note, nothing owed. The general path would
  // make exactly these operations (bit for bit), after tests and copies that
  // cost a plain step as much as its solve.
  bool integrate_quiet(const Interval& iv, bool grid) {
    if (grid && time_only_ == nullptr) return false;  // a schedule with state is asked once per pass, as ever
    const SwitchStateMask& schedule = grid ? scheduled_ref(iv.t1) : *iv.held;
    if (!(schedule == held_segment_mask_)) return false;
    if (grid && !planner_ && !(has_grid_schedule_ && schedule == grid_schedule_)) return false;
    if (grid && damping_ && !(has_last_mask_ && schedule == last_mask_)) return false;
    if (keep_x_prev_) x_prev_ = x_;
    build_step_rhs(iv.t1, iv.h);
    held_segment_->solver->solve_negated_sum(b_, held_segment_->b_constant, x_);
    solved_mask_ = schedule;
    accept(iv.h, iv.t1, profile_.rule);
    return true;
  }

  // What the passes of one event iteration solve.
  struct Passes {
    // Serves the first pass when the profile reads the schedule once per step.
    const SwitchStateMask* first_mask = nullptr;
    // The schedule's mask for every pass (an edge-timed piece, a damped
    // step's half steps); null asks the schedule at t on each pass.
    const SwitchStateMask* schedule = nullptr;
    // Newton's refresh; null is the run's.
    const NonlinearRefreshFn* refresh = nullptr;
    // Return at the first pass that changes a diode (the damping's probe).
    bool stop_at_change = false;
    // Length the companions were built for; 0 or the step is a full step.
    double h = 0.0;
    // A static solve per pass: the quasi-static path (no history), or the DC
    // operating point at the start (a DC solve, its own limit and message).
    bool quasi_static = false;
    bool dc = false;
  };

  // Re-solves until the diode states agree with the solution; returns the
  // number of passes that changed a diode state. The one diode event
  // iteration of every path.
  std::uint64_t event_iteration(double t, const Passes& passes) {
    const NonlinearRefreshFn& refresh = passes.refresh != nullptr ? *passes.refresh : effective_refresh_;
    // A piece of an edge-timed step solves with companions for its length.
    const bool piece = passes.h > 0.0 && passes.h != h_;
    const std::uint64_t limit = !passes.dc                        ? opts_.max_event_iterations
                                : opts_.max_event_iterations == 0 ? kDefaultDcEventLimit
                                                                  : opts_.max_event_iterations;
    first_pass_changed_ = false;
    std::uint64_t iter = 0;
    for (;;) {
      solved_mask_ = passes.schedule != nullptr                     ? overlay(*passes.schedule)
                     : passes.first_mask != nullptr && iter == 0 ? *passes.first_mask
                                                                 : overlay(scheduled(t));
      const SwitchStateMask& mask = solved_mask_;
      if (passes.dc) {
        solve_dc(mask, t);
      } else {
        add_drops(mask);
        if (refresh) {
          held_segment_ = nullptr;
          try {
            const pwl::Segment& segment =
                piece ? system_.piece_segment(mask, t, passes.h) : system_.segment(mask, t);
            x_ = pwl::solve_with_newton(segment, refresh, graph_, pool_, x_, b_, newton_);
          } catch (const pwl::NewtonFailure& failure) {
            remove_drops();
            throw failure.at_time(t);
          }
        } else if (piece) {
          held_segment_ = nullptr;
          system_.solve_piece(mask, t, b_, x_, passes.h);
        } else if (holds_segments_) {
          // The segment of an unchanged mask is kept: a step costs its solve.
          if (held_segment_ == nullptr || !(mask == held_segment_mask_)) {
            held_segment_ = &system_.segment(mask, t);
            held_segment_mask_ = mask;
          }
          held_segment_->solver->solve_negated_sum(b_, held_segment_->b_constant, x_);
        } else {
          system_.solve(mask, t, b_, x_);
        }
        remove_drops();
      }
      if (diodes_.empty() || !diodes_.update_states(x_)) return iter;
      if (iter == 0) {
        first_pass_changed_ = true;
        if (!drops_.empty()) x_first_ = x_;
        if (passes.stop_at_change) return iter;
      }
      ++iter;
      if (passes.dc ? iter == limit : iter >= limit) throw_event_limit(t, passes);
      util::poll_interrupt();  // only repeated passes poll: a settled step costs nothing
    }
  }

  void solve_dc(const SwitchStateMask& mask, double t) {
    if (drops_.empty()) {
      x_ = pwl::compute_dc_op(graph_, pool_, mask, t);
    } else {
      StateVector b_drops = StateVector::Zero(state_size_);
      drops_.add_to(mask, b_drops);
      x_ = pwl::compute_dc_op(graph_, pool_, mask, t, &b_drops);
    }
  }

  [[noreturn]] void throw_event_limit(double t, const Passes& passes) const {
    if (passes.dc) {
      throw std::runtime_error(std::string(profile_.name) +
                               ": DC operating-point event iteration did not converge at t_start");
    }
    std::string msg =
        std::string(profile_.name) + ": event-iteration limit reached without convergence at t = " + fmt(t);
    if (!passes.quasi_static) msg += "; raise max_event_iterations or reduce dt";
    throw std::runtime_error(msg);
  }

  // The forward drops of the mask's conducting diodes, added to b_ for one
  // solve and taken out again by restoring the rows they touched (so b_
  // serves the next pass unchanged, bit for bit).
  void add_drops(const SwitchStateMask& mask) {
    if (drops_.empty()) return;
    drops_.add_to(mask, b_, drop_rows_);
  }
  void remove_drops() {
    if (drops_.empty()) return;
    ForwardDrops::restore(b_, drop_rows_);
  }

  // Sign changes of the threshold-shifted diode voltage between the two
  // points, located by linear interpolation inside [t_prev, t].
  //
  // With forward drops, v - V_th is the conducting diode's current over g_on,
  // so its sign changes are the turn-on and turn-off instants; but it has a
  // kink there (slope 1 blocking, about 1/(1 + g_on*R) conducting), and a
  // line through one point on each side misses the crossing by O(dt). The
  // first pass of the event iteration kept the starting states: on that smooth
  // trajectory the crossing is located to O(dt^2).
  void detect_commutations(double t_prev, double t, const StateVector& x_start,
                           std::vector<CommutationEvent>& out) const {
    const StateVector* kept_states = !drops_.empty() && first_pass_changed_ ? &x_first_ : nullptr;
    for (const auto& d : diodes_.entries) {
      const double f0 = branch_voltage(x_start, d.node_a, d.node_b) - d.V_th;
      double f1 = branch_voltage(x_, d.node_a, d.node_b) - d.V_th;
      if (f0 * f1 >= 0.0) continue;  // a NaN product counts as a sign change
      if (kept_states != nullptr) {
        const double f1_kept = branch_voltage(*kept_states, d.node_a, d.node_b) - d.V_th;
        if (f0 * f1_kept < 0.0) f1 = f1_kept;
      }
      double te = t;
      if (std::abs(f0 - f1) >= kSmallestNormal) te = t_prev + f0 / (f0 - f1) * (t - t_prev);
      te = te < t_prev ? t_prev : std::min(t, te);
      out.push_back({te, d.branch_id, d.on});
    }
  }

  // Accepts x_ as the point at the end of an interval of companion length h
  // ending at t_end, under `rule`.
  void accept(double h, double t_end, IntegrationRule rule) {
    history_.advance(x_, h, rule);
    update_saturable_states(saturables_, x_);
    if (!pending_edges_.empty()) finish_pending_edges();
    if (monitor_ != nullptr) {
      monitor_->on_interval(AcceptedInterval{t_accepted_, t_end, h, rule, &solved_mask_, &x_accepted_, &x_});
      x_accepted_ = x_;
    }
    t_accepted_ = t_end;
  }

  // Damping. A step under a new switch state starts from a history that
  // holds the old state's derivatives (capacitor currents, inductor
  // voltages); the trapezoidal rule carries that jump as a stiff mode that
  // flips sign every step instead of decaying. Backward Euler reads only the
  // previous values (C*v/h, L*i/h) and damps stiff modes, so such a step is
  // taken as two backward-Euler half steps, and the history they leave (the
  // devices' voltages and currents at the step's end) starts the trapezoidal
  // rule again. A backward-Euler step of h/2 stamps C/(h/2) = 2C/h and
  // L/(h/2) = 2L/h, the companions of a trapezoidal step of h: the half steps
  // solve with the segments of h, so damping factorises nothing new.

  // The b_ of a backward-Euler half step of h_half ending at t.
  void build_half_step_rhs(double t, double h_half) {
    history_.rhs_into(h_half, b_, IntegrationRule::BackwardEuler);
    add_extra(t, b_);
    waveforms_.add_to(t, b_);
  }

  // The interval (t0, t1] of length h under `schedule` as two half steps,
  // each with its own event iteration and commutation estimates. Returns the
  // passes that changed a diode state in both.
  std::uint64_t damped_step(double t0, double t1, double h, const SwitchStateMask& schedule) {
    const double h_half = 0.5 * h;
    const double t_mid = t0 + h_half;
    half_step_h_ = h_half;
    std::uint64_t iter = 0;
    for (const auto& [t_a, t_b] : {std::pair{t0, t_mid}, std::pair{t_mid, t1}}) {
      x_start_ = x_;
      build_half_step_rhs(t_b, h_half);
      iter += event_iteration(t_b, Passes{.schedule = &schedule, .refresh = &half_step_refresh_, .h = h});
      if (!diodes_.empty()) detect_commutations(t_a, t_b, x_start_, step_events_);
      accept(h_half, t_b, IntegrationRule::BackwardEuler);
    }
    return iter;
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

  // ------------------------------------------- re-integration at a commutation

  // A part of length h of a re-integrated interval, ending at t_end, as one
  // linear solve: trapezoidal, or (damped) two backward-Euler half steps. A
  // piece of an edge-timed step solves with the system's piece segments.
  void integrate_linear_part(const SwitchStateMask& mask, double t_end, double h, bool damped, bool piece) {
    held_segment_ = nullptr;
    solved_mask_ = mask;
    const auto solve_part = [&](double t_b) {
      add_drops(mask);
      if (piece) {
        system_.solve_piece(mask, t_b, b_, x_, h);
      } else {
        system_.solve_substep(mask, t_b, b_, x_, h);
      }
      remove_drops();
    };
    if (!damped) {
      build_rhs_extra_first(t_end, h, true);
      solve_part(t_end);
      accept(h, t_end, profile_.rule);
      return;
    }
    const double h_half = 0.5 * h;
    for (const double t_b : {t_end - h_half, t_end}) {
      build_half_step_rhs(t_b, h_half);
      solve_part(t_b);
      accept(h_half, t_b, IntegrationRule::BackwardEuler);
    }
  }

  // Diode flags for the part after a commutation: the interval's starting
  // flags with the new state of every diode that commutated in it.
  void restore_commutated_diodes() {
    bits_ = snapshot_;
    for (const auto& e : step_events_) {
      const auto& entries = diodes_.entries;
      const auto it = std::find_if(entries.begin(), entries.end(),
                                   [&e](const DiodeEventEntry& d) { return d.branch_id == e.branch_id; });
      if (it != entries.end()) bits_[static_cast<std::size_t>(it - entries.begin())] = e.new_state;
    }
    diodes_.restore_on_bits(bits_);
  }

  // Puts the interval's start back before it is integrated again.
  void restore_interval_start() {
    x_ = x_prev_;
    history_.entries = saved_entries_;
    if (half_steps_) saturables_ = saved_saturables_;  // a damped interval has accepted its half steps
    diodes_.restore_on_bits(snapshot_);
    if (monitor_ != nullptr) x_accepted_ = x_prev_;
  }

  double earliest_commutation() const {
    double t_c = step_events_.front().t_estimated;
    for (const auto& e : step_events_) t_c = std::min(t_c, e.t_estimated);
    return t_c;
  }

  // Re-integrates the grid step in two parts split at the earliest
  // commutation. Returns false (and changes nothing) when either part would
  // be shorter than 1 % of dt. With damping, the second part (under the
  // commutated states) is damped, and the first at a consistent start.
  bool substep_correction(const Interval& iv, const SwitchStateMask& mask0, bool first_part_damped) {
    const double t_c = earliest_commutation();
    const double dt = opts_.dt;
    const double dt1 = t_c - iv.t_prev;
    const double dt2 = dt - dt1;
    if (!(dt1 > kMinSubstepFraction * dt && dt2 > kMinSubstepFraction * dt)) return false;
    restore_interval_start();
    t_accepted_ = iv.t0;
    // First part: the step's starting diode states, schedule at t.
    integrate_linear_part(mask0, t_c, dt1, first_part_damped, false);
    // Second part: the commutated states.
    restore_commutated_diodes();
    const SwitchStateMask mask2 = overlay(scheduled(iv.t));
    integrate_linear_part(mask2, iv.t, dt2, damping_, false);
    return true;
  }

  // The same for an edge-timed piece [from, to): split at the earliest
  // commutation moved to the nearest unit, so its lengths recur and their
  // segments are reused.
  bool quantised_correction(const Interval& iv, const SwitchStateMask& mask0) {
    const double f = (earliest_commutation() - iv.t_prev) / opts_.dt * kUnitsPerStep;
    const double min_units = kMinSubstepFraction * kUnitsPerStep;
    if (!(f - iv.from > min_units && iv.to - f > min_units)) return false;
    const auto split = static_cast<std::uint32_t>(std::floor(f + 0.5));
    if (!(split > iv.from && split < iv.to)) return false;
    restore_interval_start();
    t_accepted_ = iv.t0;
    integrate_units(iv, iv.from, split, mask0, false);
    restore_commutated_diodes();
    integrate_units(iv, split, iv.to, overlay(*iv.held), damping_);
    return true;
  }

  // [from, to) of the interval's step with one mask, one linear solve per
  // quantised piece (two half steps for the first when damped).
  void integrate_units(const Interval& iv, std::uint32_t from, std::uint32_t to, const SwitchStateMask& mask,
                       bool damped) {
    std::uint32_t lengths[2];
    const int count = split_part(to - from, lengths);
    for (int k = 0; k < count; ++k) {
      from += lengths[k];
      integrate_linear_part(mask, instant_at(iv.t_prev, iv.t, from), units_length(lengths[k]), damped && k == 0,
                            true);
    }
  }

  // ------------------------------------------------------ edge-timed units

  // Instant `units` units into the step (t_prev, t]; its end is t itself.
  double instant_at(double t_prev, double t, std::uint32_t units) const {
    if (units >= kUnitsPerStep) return t;
    return t_prev + static_cast<double>(units) * (opts_.dt / kUnitsPerStep);
  }
  double units_length(std::uint32_t units) const { return static_cast<double>(units) * (opts_.dt / kUnitsPerStep); }

  // The pieces of a part of `units` units: one when the system solves any
  // length without factorising it and every solve is linear (Newton needs
  // the piece's own matrix), else the two recurring levels of edge_plan.h.
  int split_part(std::uint32_t units, std::uint32_t (&lengths)[2]) const {
    if (!one_piece_parts_) return split_into_levels(units, lengths);
    lengths[0] = units;
    return 1;
  }

  // --------------------------------------------------------- the schedule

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

  // The schedule's mask at t. A schedule that depends on the time alone is
  // evaluated once per time point and its mask reused by the step's later
  // passes; any other schedule is called every time, as its side effects may
  // expect.
  SwitchStateMask scheduled(double t) {
    if (time_only_ == nullptr) return request_.switch_fn(t);
    return scheduled_ref(t);
  }
  // The same for a time-only schedule, without a copy.
  const SwitchStateMask& scheduled_ref(double t) {
    if (!(t == scheduled_t_)) {
      scheduled_mask_ = (*time_only_)(t);
      scheduled_t_ = t;
    }
    return scheduled_mask_;
  }

  // ------------------------------------------------- what the run records

  // Room for the kept points' masks and device currents, and the capacitors
  // whose carried currents are recorded.
  void prepare_recording() {
    for (const SwitchingDevice& d : devices_) result_.device_current_branches.push_back(d.branch_id);
    for (std::size_t k = 0; k < history_.entries.size(); ++k) {
      if (history_.entries[k].kind != pwl::DeviceKind::Capacitor) continue;
      capacitor_entries_.push_back(k);
      result_.device_current_branches.push_back(history_.entries[k].branch_id);
    }
    currents_row_.resize(static_cast<Eigen::Index>(result_.device_current_branches.size()));
    const std::size_t kept = opts_.recorded_point_count();
    result_.masks.reserve(kept);
    result_.device_currents.reserve(kept, currents_row_.size());
  }

  // Grid point i reached x_; the recorder keeps the points asked for and
  // checks each kept state for infinities and NaN as it copies it. With
  // record_every > 1 the points between are not checked: a non-finite value
  // in a capacitor voltage or an inductor current enters the history and
  // every later state, so the next recorded point reports it (the message
  // gives the last recorded time at which the state was finite).
  void record(std::size_t i, double t, std::uint64_t iter) {
    const std::size_t kept = result_.times.size();
    const bool ok = recorder_.point(i, t, x_, iter);
    if (result_.times.size() != kept) record_devices();
    if (!ok) stop_not_finite();
  }
  void finish_record() {
    const std::size_t kept = result_.times.size();
    const bool ok = recorder_.finish(x_);
    if (result_.times.size() != kept) record_devices();
    if (start_unrecorded_) complete_start_point(overlay(SwitchStateMask(graph_.num_switches())));
    if (!ok) stop_not_finite();
  }
  void stop_not_finite() const {
    require_finite_state(profile_.name, recorder_.last_kept_time(), x_, graph_, pool_, opts_.dt,
                         recorder_.checked_before());
    require_bounded_state(profile_.name, recorder_.last_kept_time(), x_, opts_.max_abs_state, graph_, pool_);
  }

  // The mask in force over the step that ended at the point just kept (its
  // last solve's), and the currents of the switching devices under it and of
  // the capacitors as the history carries them. The start point's mask is
  // the one its first step starts under, known once that step begins.
  void record_devices() {
    if (result_.times.size() == 1 && h_ > 0.0) {
      start_unrecorded_ = true;
      result_.masks.push_back(0);
      result_.device_currents.push_back(currents_row_.setZero());
      return;
    }
    write_devices(solved_mask_, x_);
    result_.masks.push_back(solved_mask_.bits());
    result_.device_currents.push_back(currents_row_);
  }
  void write_devices(const SwitchStateMask& mask, const StateVector& x) {
    Eigen::Index c = 0;
    for (const SwitchingDevice& d : devices_) currents_row_[c++] = device_current(d, mask, x);
    for (const std::size_t k : capacitor_entries_) currents_row_[c++] = h_ > 0.0 ? history_.entries[k].i_prev : 0.0;
  }
  void complete_start_point(const SwitchStateMask& mask) {
    start_unrecorded_ = false;
    if (result_.masks.empty()) return;
    const auto& x0 = result_.states[0];
    const StateVector x = x0;
    Eigen::Index c = 0;
    for (const SwitchingDevice& d : devices_) currents_row_[c++] = device_current(d, mask, x);
    for (const std::size_t k : capacitor_entries_) currents_row_[c++] = history_.entries[k].i_prev;
    result_.masks[0] = mask.bits();
    result_.device_currents[0] = currents_row_;
  }

  // --------------------------------------------------- the switching events

  // A schedule edge of an edge-timed run at its exact instant: every switch
  // whose bit changes starts or stops conducting there. Its voltage before a
  // turn-on and current before a turn-off are read now (x_ is the state at
  // the edge); the other value once the first interval after it is solved.
  void note_schedule_edge(double at, const SwitchStateMask& before, const SwitchStateMask& after) {
    for (const SwitchingDevice& d : devices_) {
      if (d.diode || before.get(d.bit) == after.get(d.bit)) continue;
      const bool on = after.get(d.bit);
      SwitchingEvent e{at, d.branch_id, on, true, 0.0, 0.0};
      if (on) {
        e.v_blocking = branch_voltage(x_, d.node_a, d.node_b);
      } else {
        e.i_conducting = device_current(d, before, x_);
      }
      pending_edges_.push_back({e, &d});
    }
  }

  // The same for a grid step without edge timing: a switch whose bit in the
  // schedule's mask differs from the last step's changed at the step's start.
  void note_grid_schedule(double t_prev, const SwitchStateMask& schedule) {
    if (has_grid_schedule_ && !(schedule == grid_schedule_)) note_schedule_edge(t_prev, grid_schedule_, schedule);
    grid_schedule_ = schedule;
    has_grid_schedule_ = true;
  }

  void finish_pending_edges() {
    for (auto& [e, d] : pending_edges_) {
      if (e.turn_on) {
        e.i_conducting = device_current(*d, solved_mask_, x_);
      } else {
        e.v_blocking = branch_voltage(x_, d->node_a, d->node_b);
      }
      emit(e);
    }
    pending_edges_.clear();
  }

  // A diode whose flag the interval changed: at its commutation estimate
  // (the interval's start when the voltage gave none), blocking voltage and
  // conducting current from the interval's ends.
  void note_diode_events(const Interval& iv) {
    for (std::size_t j = 0; j < diodes_.entries.size(); ++j) {
      const DiodeEventEntry& entry = diodes_.entries[j];
      if (entry.on == snapshot_[j]) continue;
      double at = iv.t0;
      for (const auto& c : step_events_) {
        if (c.branch_id == entry.branch_id) at = c.t_estimated;
      }
      const SwitchingDevice& d = devices_[entry.switch_idx];
      SwitchingEvent e{at, entry.branch_id, entry.on, false, 0.0, 0.0};
      SwitchStateMask conducting(graph_.num_switches());
      conducting.set_bits(std::uint64_t{1} << d.bit);
      const StateVector& blocking_x = entry.on ? x_prev_ : x_;
      const StateVector& conducting_x = entry.on ? x_ : x_prev_;
      e.v_blocking = branch_voltage(blocking_x, d.node_a, d.node_b);
      e.i_conducting = device_current(d, conducting, conducting_x);
      emit(e);
    }
  }

  void emit(const SwitchingEvent& e) {
    result_.switching_events.push_back(e);
    if (monitor_ != nullptr) monitor_->on_event(e);
  }

  // ------------------------------------------------------ carried state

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
    held_known_ = c.schedule_mask.has_value();
    if (held_known_) held_ = *c.schedule_mask;
    has_last_mask_ = c.last_mask.has_value();
    if (has_last_mask_) last_mask_ = *c.last_mask;
    damped_units_owed_ = c.damped_units_owed;
    starting_ = false;  // the carried history is the run's own
  }

  void save_carry(CarriedState& c) const {
    c.x = x_;
    c.history = history_.entries;
    diodes_.snapshot_into(c.diodes_on);
    c.saturables = saturables_;
    c.schedule_mask.reset();
    if (held_known_) c.schedule_mask = held_;
    c.last_mask.reset();
    if (has_last_mask_) c.last_mask = last_mask_;
    c.damped_units_owed = damped_units_owed_;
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
  // Step of the companions in the solve under way (the saturable stamps read
  // it): dt, or a piece's length under switch-edge timing.
  double companion_h_;
  double half_step_h_ = 0.0;  // a damped interval's half step (the half steps' saturable stamps read it)
  const Eigen::Index state_size_;
  const bool damping_;     // trapezoidal runs with enable_switching_damping
  const bool half_steps_;  // trapezoidal runs that may take backward-Euler half steps
  bool starting_ = false;  // consistent start: the first step is still to be damped

  SimulationResult result_;
  CompanionHistory history_;
  ResultRecorder recorder_;
  RunMonitor* monitor_;
  pwl::WaveformOverlay waveforms_;
  std::vector<SaturableInductorState> saturables_;
  NonlinearRefreshFn effective_refresh_;  // refers to saturables_
  NonlinearRefreshFn half_step_refresh_;  // Newton's in a damped step's half steps; refers to saturables_
  DiodeEventState diodes_;
  ForwardDrops drops_;  // empty without enable_diode_forward_drop
  std::vector<ForwardDrops::SavedRow> drop_rows_;

  StateVector x_;
  // Per-interval scratch, allocated once per run.
  StateVector x_prev_;
  StateVector b_;
  StateVector scratch_;
  std::vector<CompanionEntry> saved_entries_;
  std::vector<bool> snapshot_;
  std::vector<bool> bits_;
  std::vector<CommutationEvent> step_events_;
  StateVector x_first_;  // first pass of an event iteration that changed a diode (forward drops only)
  StateVector x_start_;  // start of a half step
  bool first_pass_changed_ = false;
  std::vector<SaturableInductorState> saved_saturables_;
  // The mask at the end of the last grid step, once there is one (damping).
  SwitchStateMask last_mask_;
  bool has_last_mask_ = false;
  bool correct_substeps_ = false;
  bool keep_x_prev_ = false;
  bool quiet_capable_ = false;  // integrate_quiet may serve a step
  // The segment of the last full-step solve and its mask, while the system's
  // segments follow the mask alone and no other lookup came between.
  bool holds_segments_ = false;
  const pwl::Segment* held_segment_ = nullptr;
  SwitchStateMask held_segment_mask_;
  SwitchStateMask solved_mask_;  // of the last solve, diodes' bits included

  // Switch-edge timing (set when the option is on and the run steps).
  NextEdgeFn next_edge_;  // the schedule's own edges, when it knows them
  std::optional<EdgePlanner> planner_;
  bool held_known_ = false;
  SwitchStateMask held_;  // the schedule's mask over the last part planned
  std::vector<StepPart> parts_;
  // Units still to be damped after a change of mask or at the start.
  std::uint32_t damped_units_owed_ = 0;
  bool one_piece_parts_ = false;  // split_part

  // What is recorded besides the states.
  std::vector<SwitchingDevice> devices_;  // by switch index
  std::vector<std::size_t> capacitor_entries_;  // positions in history_.entries
  StateVector currents_row_;
  bool start_unrecorded_ = false;
  SwitchStateMask grid_schedule_;
  bool has_grid_schedule_ = false;
  struct PendingEdge {
    SwitchingEvent event;
    const SwitchingDevice* device;
  };
  std::vector<PendingEdge> pending_edges_;
  StateVector x_accepted_;  // the monitor's interval start
  double t_accepted_ = 0.0;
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
