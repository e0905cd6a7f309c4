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
using topology::SwitchStateMask;
using util::fmt;

// Below this |f0 - f1| the threshold crossing is not interpolated.
constexpr double kSmallestNormal = std::numeric_limits<double>::min();
// A sub-step shorter than this fraction of dt is not worth a correction.
constexpr double kMinSubstepFraction = 0.01;
// Start-up DC iteration limit when max_event_iterations is 0.
constexpr std::uint64_t kDefaultDcEventLimit = 16;

// The companion history of a run's full steps under the trapezoidal rule with
// the step's coefficients worked out once (2C/h, h/(2L) and its reciprocal,
// the mutual conductances). Every value is the same expression
// CompanionHistory evaluates at each step, applied in the same order, so the
// right-hand sides and updates are bit for bit its own; the entries it reads
// and advances are the history's. CompanionHistory clears the vector and adds
// each term; here the first term of a row is subtracted from or added to 0.0
// (the same operation on the same zero) and only the rows no term reaches are
// cleared, so a step does not clear the whole vector first.
class FullStepHistory {
 public:
  FullStepHistory(CompanionHistory& history, double h) : history_(history) {
    const auto n = static_cast<std::size_t>(history.state_size);
    std::vector<bool> reached(n, false);
    const auto first_term = [&reached](int row) {
      if (row < 0) return false;
      const bool first = !reached[static_cast<std::size_t>(row)];
      reached[static_cast<std::size_t>(row)] = true;
      return first;
    };
    terms_.reserve(history.entries.size());
    for (const CompanionEntry& e : history.entries) {
      if (e.kind == pwl::DeviceKind::Capacitor) {
        const bool first_a = first_term(e.node_a);
        const bool first_b = first_term(e.node_b);
        terms_.push_back({pwl::Trapezoidal::capacitor_conductance(e.value, h), 0.0, first_a, first_b});
      } else {
        const double rho = pwl::Trapezoidal::inductor_rho(e.value, h);
        terms_.push_back({rho, 1.0 / rho, first_term(e.var), false});
      }
    }
    const auto count = static_cast<std::uint64_t>(history.entries.size());
    for (const CouplingEntry& c : history.couplings) {
      if (c.entry_p >= count || c.entry_s >= count) continue;
      const bool first_p = first_term(c.var_p);
      const bool first_s = first_term(c.var_s);
      couplings_.push_back({c.var_p, c.var_s, static_cast<std::size_t>(c.entry_p),
                            static_cast<std::size_t>(c.entry_s),
                            pwl::Trapezoidal::mutual_conductance(pwl::mutual_inductance(c.L_p, c.L_s, c.k), h),
                            first_p, first_s});
    }
    for (std::size_t row = 0; row < n; ++row) {
      if (!reached[row]) unreached_rows_.push_back(static_cast<int>(row));
    }
  }

  // CompanionHistory::rhs_into(h, out) with out already of the state size.
  void rhs_into(StateVector& out) const {
    double* b = out.data();
    for (const int row : unreached_rows_) b[row] = 0.0;
    const CompanionEntry* entries = history_.entries.data();
    for (std::size_t k = 0; k < terms_.size(); ++k) {
      const CompanionEntry& e = entries[k];
      const Term& term = terms_[k];
      if (e.kind == pwl::DeviceKind::Capacitor) {
        const double I_eq = term.c1 * e.v_prev + e.i_prev;
        if (e.node_a >= 0) b[e.node_a] = (term.first_a ? 0.0 : b[e.node_a]) - I_eq;
        if (e.node_b >= 0) b[e.node_b] = (term.first_b ? 0.0 : b[e.node_b]) + I_eq;
      } else {
        b[e.var] = (term.first_a ? 0.0 : b[e.var]) + (e.v_prev * term.c1 + e.i_prev) * term.c2;
      }
    }
    add_couplings(b);
  }

  // CompanionHistory::advance(x, h).
  void advance(const StateVector& x) {
    CompanionEntry* entries = history_.entries.data();
    for (std::size_t k = 0; k < terms_.size(); ++k) {
      CompanionEntry& e = entries[k];
      const double v = branch_voltage(x, e.node_a, e.node_b);
      if (e.kind == pwl::DeviceKind::Capacitor) {
        e.i_prev = terms_[k].c1 * (v - e.v_prev) - e.i_prev;
        e.v_prev = v;
      } else {
        e.v_prev = v;
        e.i_prev = x[e.var];
      }
    }
  }

 private:
  void add_couplings(double* b) const {
    const CompanionEntry* entries = history_.entries.data();
    for (const Coupling& c : couplings_) {
      b[c.var_p] = (c.first_p ? 0.0 : b[c.var_p]) + c.g_m * entries[c.entry_s].i_prev;
      b[c.var_s] = (c.first_s ? 0.0 : b[c.var_s]) + c.g_m * entries[c.entry_p].i_prev;
    }
  }

  // Capacitor: c1 = 2C/h, first_a / first_b for its nodes' rows. Inductor:
  // c1 = rho = h/(2L), c2 = 1/rho, first_a for its current's row.
  struct Term {
    double c1;
    double c2;
    bool first_a;
    bool first_b;
  };
  struct Coupling {
    int var_p;
    int var_s;
    std::size_t entry_p;
    std::size_t entry_s;
    double g_m;
    bool first_p;
    bool first_s;
  };
  CompanionHistory& history_;
  std::vector<Term> terms_;
  std::vector<Coupling> couplings_;
  std::vector<int> unreached_rows_;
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
        damping_(opts.enable_switching_damping && profile.rule == pwl::IntegrationRule::Trapezoidal && h_ > 0.0),
        // Backward-Euler half steps serve damping, the restart of the
        // trapezoidal rule after a schedule edge (edge timing) and the
        // consistent start.
        half_steps_(profile.rule == pwl::IntegrationRule::Trapezoidal && h_ > 0.0 &&
                    (opts.enable_switching_damping || opts.enable_switch_edge_timing ||
                     opts.enable_consistent_start)),
        history_(CompanionHistory::build(graph, pool, profile.rule)),
        recorder_(opts_, state_size_, result_) {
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
                                                                 pwl::IntegrationRule::BackwardEuler);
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
      // Steps without an edge then take the plain full step (see
      // integrate_parts) when the run is otherwise plain.
      if (system.segments_follow_mask() && profile_.rule == pwl::IntegrationRule::Trapezoidal &&
          history_.rule == pwl::IntegrationRule::Trapezoidal && !request_.b_extra_fn && !effective_refresh_ &&
          saturables_.empty() && drops_.empty() && !damping_ && !opts_.enable_substep_state_correction) {
        full_history_.emplace(history_, opts_.dt);
      }
      parts_.reserve(kMaxEdgesPerStep + 1);
    }

    x_prev_.resize(state_size_);
    b_.resize(state_size_);
    if (!drops_.empty()) {
      b_drops_.resize(state_size_);
      x_first_.resize(state_size_);
    }
    if (half_steps_) {
      x_start_.resize(state_size_);
      x_mid_.resize(state_size_);
    }
    saved_entries_.reserve(history_.entries.size());
    find_capacitors();
  }

  void start_from_dc_op() {
    const std::uint64_t limit =
        opts_.max_event_iterations == 0 ? kDefaultDcEventLimit : opts_.max_event_iterations;
    for (std::uint64_t k = 0;;) {
      const SwitchStateMask mask = overlay(scheduled(opts_.t_start));
      if (drops_.empty()) {
        x_ = pwl::compute_dc_op(graph_, pool_, mask, opts_.t_start);
      } else {
        StateVector b_drops = StateVector::Zero(state_size_);
        drops_.add_to(mask, b_drops);
        x_ = pwl::compute_dc_op(graph_, pool_, mask, opts_.t_start, &b_drops);
      }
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

  // The capacitors whose carried currents a result reports (carried_points).
  void find_capacitors() {
    for (std::size_t k = 0; k < history_.entries.size(); ++k) {
      if (history_.entries[k].kind != pwl::DeviceKind::Capacitor) continue;
      capacitor_entries_.push_back(k);
      result_.carried_current_branches.push_back(history_.entries[k].branch_id);
    }
    carried_row_.resize(static_cast<Eigen::Index>(capacitor_entries_.size()));
    decimated_ = opts_.record_every > 1;
    if (decimated_ && h_ > 0.0 && !capacitor_entries_.empty()) {
      result_.carried_points.reserve(opts_.recorded_point_count());
      result_.carried_currents.reserve(opts_.recorded_point_count(), carried_row_.size());
    }
  }

  // The recorder kept a point (its count grew past kept_before) whose
  // capacitor currents the grid recurrence does not give: report the ones
  // the run carries from it.
  void note_carried(std::size_t kept_before) {
    if (capacitor_entries_.empty() || result_.times.size() == kept_before) return;
    for (std::size_t j = 0; j < capacitor_entries_.size(); ++j) {
      carried_row_[static_cast<Eigen::Index>(j)] = history_.entries[capacitor_entries_[j]].i_prev;
    }
    result_.carried_points.push_back(result_.times.size() - 1);
    result_.carried_currents.push_back(carried_row_);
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

  // b_ with the forward drops of the mask's conducting diodes; b_ itself when
  // there are none.
  const StateVector& rhs_for(const SwitchStateMask& mask) {
    if (drops_.empty()) return b_;
    b_drops_ = b_;
    drops_.add_to(mask, b_drops_);
    return b_drops_;
  }

  // What the passes of one event iteration solve.
  struct Passes {
    // Serves the first pass when the profile reads the schedule once per step.
    const SwitchStateMask* first_mask = nullptr;
    // The schedule's mask for every pass (a damped step's half steps); null
    // asks the schedule at t on each pass.
    const SwitchStateMask* schedule = nullptr;
    // Newton's refresh; null is the run's.
    const NonlinearRefreshFn* refresh = nullptr;
    // Return at the first pass that changes a diode (the damping's probe).
    bool stop_at_change = false;
    // Length of an edge-timed piece; 0 is the full step.
    double h = 0.0;
  };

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
  // returns the number of passes that changed a diode state.
  std::uint64_t event_iteration(double t, bool quasi_static, const Passes& passes) {
    const NonlinearRefreshFn& refresh = passes.refresh != nullptr ? *passes.refresh : effective_refresh_;
    // A piece of an edge-timed step solves with companions for its length.
    const bool piece = passes.h > 0.0 && passes.h != h_;
    first_pass_changed_ = false;
    std::uint64_t iter = 0;
    for (;;) {
      const SwitchStateMask mask = passes.schedule != nullptr                      ? overlay(*passes.schedule)
                                   : passes.first_mask != nullptr && iter == 0 ? *passes.first_mask
                                                                               : overlay(scheduled(t));
      const StateVector& b = rhs_for(mask);
      if (refresh) {
        try {
          const pwl::Segment& segment =
              piece ? system_.piece_segment(mask, t, passes.h) : system_.segment(mask, t);
          x_ = pwl::solve_with_newton(segment, refresh, graph_, pool_, x_, b, newton_);
        } catch (const pwl::NewtonFailure& failure) {
          throw failure.at_time(t);
        }
      } else if (piece) {
        system_.solve_piece(mask, t, b, x_, passes.h);
      } else {
        system_.solve(mask, t, b, x_);
      }
      if (diodes_.empty() || !diodes_.update_states(x_)) return iter;
      if (iter == 0) {
        first_pass_changed_ = true;
        if (!drops_.empty()) x_first_ = x_;
        if (passes.stop_at_change) return iter;
      }
      if (++iter >= opts_.max_event_iterations) throw_event_limit(t, quasi_static);
      util::poll_interrupt();  // only repeated passes poll: a settled step costs nothing
    }
  }

  [[noreturn]] void throw_event_limit(double t, bool quasi_static) const {
    std::string msg =
        std::string(profile_.name) + ": event-iteration limit reached without convergence at t = " + fmt(t);
    if (!quasi_static) msg += "; raise max_event_iterations or reduce dt";
    throw std::runtime_error(msg);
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

  // Accepts x_ as the point at the end of a (part) step of length h.
  void accept(double h) {
    ++accepted_in_step_;
    history_.advance(x_, h);
    update_saturable_states(saturables_, x_);
  }
  void accept_half_step(double h_half) {
    ++accepted_in_step_;
    history_.advance(x_, h_half, pwl::IntegrationRule::BackwardEuler);
    update_saturable_states(saturables_, x_);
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
    history_.rhs_into(h_half, b_, pwl::IntegrationRule::BackwardEuler);
    add_extra(t, b_);
    waveforms_.add_to(t, b_);
  }

  // The (part) step (t_prev, t] of length h under `schedule` as two half
  // steps, each with its own event iteration and commutation estimates.
  // Returns the passes that changed a diode state in both.
  std::uint64_t damped_step(double t_prev, double t, double h, const SwitchStateMask& schedule) {
    const double h_half = 0.5 * h;
    const double t_mid = t_prev + h_half;
    half_step_h_ = h_half;
    std::uint64_t iter = 0;
    for (const auto& [t_a, t_b] : {std::pair{t_prev, t_mid}, std::pair{t_mid, t}}) {
      x_start_ = x_;
      build_half_step_rhs(t_b, h_half);
      iter += event_iteration(t_b, false,
                              Passes{.schedule = &schedule, .refresh = &half_step_refresh_, .h = h});
      if (!diodes_.empty()) detect_commutations(t_a, t_b, x_start_, step_events_);
      accept_half_step(h_half);
    }
    x_mid_ = x_start_;
    return iter;
  }

  // A part of length h of a corrected step, ending at t_end, as one linear
  // solve: trapezoidal, or (damped) two backward-Euler half steps. A piece of
  // an edge-timed step solves with the system's piece segments.
  void integrate_part(const SwitchStateMask& mask, double t_end, double h, bool damped, bool piece = false) {
    const auto solve_part = [&](double t_b) {
      if (piece) {
        system_.solve_piece(mask, t_b, rhs_for(mask), x_, h);
      } else {
        system_.solve_substep(mask, t_b, rhs_for(mask), x_, h);
      }
    };
    if (!damped) {
      build_rhs_extra_first(t_end, h, true);
      solve_part(t_end);
      accept(h);
      return;
    }
    const double h_half = 0.5 * h;
    for (const double t_b : {t_end - h_half, t_end}) {
      build_half_step_rhs(t_b, h_half);
      solve_part(t_b);
      accept_half_step(h_half);
    }
  }

  // Diode flags for the part after a commutation: the step's starting flags
  // with the new state of every diode that commutated in it.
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

  // Re-integrates the step in two parts split at the earliest commutation.
  // Returns false (and changes nothing) when either part would be shorter
  // than 1 % of dt.
  // With damping, the second part (under the commutated states) is damped,
  // and the first at a consistent start.
  bool substep_correction(double t_prev, double t, const SwitchStateMask& mask0, bool first_step_damped) {
    double t_c = step_events_.front().t_estimated;
    for (const auto& e : step_events_) t_c = std::min(t_c, e.t_estimated);
    const double dt = opts_.dt;
    const double dt1 = t_c - t_prev;
    const double dt2 = dt - dt1;
    if (!(dt1 > kMinSubstepFraction * dt && dt2 > kMinSubstepFraction * dt)) return false;

    x_ = x_prev_;
    history_.entries = saved_entries_;
    if (half_steps_) saturables_ = saved_saturables_;  // a damped step has accepted its half steps
    diodes_.restore_on_bits(snapshot_);

    // First part: the step's starting diode states, schedule at t.
    integrate_part(mask0, t_c, dt1, first_step_damped);

    // Second part: the commutated states.
    restore_commutated_diodes();
    const SwitchStateMask mask2 = overlay(scheduled(t));
    integrate_part(mask2, t, dt2, damping_);
    return true;
  }

  // ------------------------------------------------------ switch-edge timing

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

  // Integrates the planned parts of the step (t_prev, t], piece by piece;
  // returns the event passes of all pieces.
  std::uint64_t integrate_parts(double t_prev, double t) {
    if (full_history_ && parts_.size() == 1 && held_known_ && parts_.front().mask == held_ &&
        damped_units_owed_ == 0) {
      return plain_full_step(t_prev, t);
    }
    plain_segment_ = nullptr;  // another lookup may drop it
    std::uint64_t iter = 0;
    for (const StepPart& part : parts_) {
      if (part.begin == part.end) continue;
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
      const bool edge = held_known_ && !(part.mask == held_);
      if (edge && half_steps_) damped_units_owed_ = damping_ ? kDampedUnits : kRestartUnits;
      held_ = part.mask;
      held_known_ = true;
      std::uint32_t at = part.begin;
      // The damped span ends inside the part: the trapezoidal rule takes
      // over from there.
      if (damped_units_owed_ > 0 && damped_units_owed_ < part.end - at) {
        const std::uint32_t split = at + damped_units_owed_;
        iter += integrate_piece(t_prev, t, at, split, part.mask);
        at = split;
      }
      std::uint32_t lengths[2];
      const int count = split_part(part.end - at, lengths);
      for (int k = 0; k < count; ++k) {
        iter += integrate_piece(t_prev, t, at, at + lengths[k], part.mask);
        at += lengths[k];
      }
    }
    return iter;
  }

  // A step without an edge, under the mask of the last piece, in a run that
  // is otherwise plain (no damping, correction, drops, refresh or injection):
  // integrate_piece over the whole step, with the history's full-step
  // coefficients worked out once and the segment of an unchanged mask kept
  // (the same operations in the same order, so bit for bit its points).
  std::uint64_t plain_full_step(double t_prev, double t) {
    full_history_->rhs_into(b_);
    waveforms_.add_to(t, b_);
    std::uint64_t iter = 0;
    for (;;) {
      const SwitchStateMask mask = overlay(held_);
      if (plain_segment_ == nullptr || !(mask == plain_mask_)) {
        plain_segment_ = &system_.segment(mask, t);
        plain_mask_ = mask;
      }
      plain_segment_->solver->solve_negated_sum(b_, plain_segment_->b_constant, x_);
      if (diodes_.empty() || !diodes_.update_states(x_)) break;
      if (++iter >= opts_.max_event_iterations) throw_event_limit(t, false);
      util::poll_interrupt();
    }
    if (!diodes_.empty()) detect_commutations(t_prev, t, x_prev_, result_.commutation_events);
    full_history_->advance(x_);
    ++accepted_in_step_;
    return iter;
  }

  // One piece [from, to) of the step with the schedule's mask `held`: the
  // step of run_stepped with companions for the piece's length. The piece is
  // damped (backward-Euler half steps) while damping is owed after a schedule
  // edge or at a consistent start, or, with damping, when its first solve
  // changes a diode, as a full step is.
  //
  // A stiff mode excited at an edge decays in a damped piece by
  // 1/(1 + h/(2 tau))^2, which for a piece much shorter than the owed span
  // (an edge near the end of the step) leaves most of it to the trapezoidal
  // steps after, where it flips sign every step. So the pieces after a
  // change of mask are damped until they span the owed units, the next
  // step's first piece included.
  std::uint64_t integrate_piece(double t_prev, double t, std::uint32_t from, std::uint32_t to,
                                const SwitchStateMask& held) {
    const bool after_edge = damped_units_owed_ > 0;
    const double t0 = instant_at(t_prev, t, from);
    const double t1 = instant_at(t_prev, t, to);
    const double h = units_length(to - from);
    x_prev_ = x_;
    if (keep_step_start_) {
      saved_entries_ = history_.entries;
      if (half_steps_) saved_saturables_ = saturables_;  // a damped piece has accepted its half steps
      diodes_.snapshot_into(snapshot_);
    }
    const SwitchStateMask mask0 = overlay(held);
    step_events_.clear();
    bool damped = after_edge;
    std::uint64_t iter = 0;
    if (!damped) {
      companion_h_ = h;
      build_step_rhs(t1, h);
      iter = event_iteration(t1, false, Passes{.schedule = &held, .stop_at_change = damping_, .h = h});
      companion_h_ = opts_.dt;
      if (damping_ && first_pass_changed_) {
        damped = true;
        damped_units_owed_ = kDampedUnits;
        x_ = x_prev_;
        diodes_.restore_on_bits(snapshot_);
      } else if (!diodes_.empty()) {
        detect_commutations(t0, t1, x_prev_, step_events_);
      }
    }
    if (damped) {
      iter = damped_step(t0, t1, h, held);
      damped_units_owed_ = damped_units_owed_ > to - from ? damped_units_owed_ - (to - from) : 0;
    }
    // The diodes that change in a piece right after an edge are forced by
    // the edge itself: their voltage jumps there, and an instant found by
    // interpolating it across the piece is meaningless (the first part would
    // hold the new switch state with the old diode states, interrupting an
    // inductor's current that damping would then destroy).
    bool corrected = false;
    if (opts_.enable_substep_state_correction && !step_events_.empty() && !after_edge) {
      corrected = quantised_correction(t_prev, t, from, to, mask0, held);
    }
    result_.commutation_events.insert(result_.commutation_events.end(), step_events_.begin(), step_events_.end());
    if (!corrected && !damped) accept(h);
    if (damped && !corrected && from == 0 && to == kUnitsPerStep && opts_.record_every == 1) {
      // The whole step, damped as without edge timing.
      result_.damped_points.push_back(step_index_);
      result_.damped_midpoints.push_back(x_mid_);
    }
    return iter;
  }

  // The re-integration of substep_correction for the piece [from, to), split
  // at the earliest commutation moved to the nearest unit, so its lengths
  // recur and their segments are reused. Single linear solves, as there.
  // With damping, the part under the commutated states is damped, as in
  // substep_correction.
  bool quantised_correction(double t_prev, double t, std::uint32_t from, std::uint32_t to,
                            const SwitchStateMask& mask0, const SwitchStateMask& held) {
    double t_c = step_events_.front().t_estimated;
    for (const auto& e : step_events_) t_c = std::min(t_c, e.t_estimated);
    const double f = (t_c - t_prev) / opts_.dt * kUnitsPerStep;
    const double min_units = kMinSubstepFraction * kUnitsPerStep;
    if (!(f - from > min_units && to - f > min_units)) return false;
    const auto split = static_cast<std::uint32_t>(std::floor(f + 0.5));
    if (!(split > from && split < to)) return false;

    x_ = x_prev_;
    history_.entries = saved_entries_;
    if (half_steps_) saturables_ = saved_saturables_;
    diodes_.restore_on_bits(snapshot_);
    integrate_linear(t_prev, t, from, split, mask0, false);

    restore_commutated_diodes();
    integrate_linear(t_prev, t, split, to, overlay(held), damping_);
    return true;
  }

  // [from, to) with one mask, one linear solve per quantised piece (two
  // half steps for the first when damped).
  void integrate_linear(double t_prev, double t, std::uint32_t from, std::uint32_t to, const SwitchStateMask& mask,
                        bool damped) {
    std::uint32_t lengths[2];
    const int count = split_part(to - from, lengths);
    for (int k = 0; k < count; ++k) {
      from += lengths[k];
      integrate_part(mask, instant_at(t_prev, t, from), units_length(lengths[k]), damped && k == 0, true);
    }
  }

  // Grid point i reached x_; the recorder keeps the points asked for and
  // checks each kept state for infinities and NaN as it copies it. With
  // record_every > 1 the points between are not checked: a non-finite value
  // in a capacitor voltage or an inductor current enters the history and
  // every later state, so the next recorded point reports it (the message
  // gives the last recorded time at which the state was finite).
  void record(std::size_t i, double t, std::uint64_t iter) {
    if (!recorder_.point(i, t, x_, iter)) stop_not_finite();
  }
  void finish_record() {
    if (!recorder_.finish(x_)) stop_not_finite();
  }
  void stop_not_finite() const {
    require_finite_state(profile_.name, recorder_.last_kept_time(), x_, graph_, pool_, opts_.dt,
                         recorder_.checked_before());
    require_bounded_state(profile_.name, recorder_.last_kept_time(), x_, opts_.max_abs_state, graph_, pool_);
  }

  // A run whose every step is one solve with the schedule's mask (and the
  // diodes' bits), the history's right-hand side and update, and the point
  // recorded: no callback but the schedule, which depends on the time alone,
  // no Newton refresh or saturable inductor, no forward drops, no damping, no
  // sub-step correction, no switch-edge timing, and a system whose segment
  // depends on the mask alone.
  bool plain_steps_apply() const {
    return time_only_ != nullptr && system_.segments_follow_mask() &&
           profile_.rule == pwl::IntegrationRule::Trapezoidal && history_.rule == pwl::IntegrationRule::Trapezoidal &&
           !planner_ && !request_.step_observer && !request_.b_extra_fn && !effective_refresh_ &&
           saturables_.empty() && drops_.empty() && !damping_ && !opts_.enable_substep_state_correction &&
           !starting_;
  }

  // run_stepped for a plain run, in one loop: the same operations in the same
  // order (so bit for bit the same points), without what such a run does not
  // need per step: the step's passes are not dispatched, the segment of an
  // unchanged mask is kept, the history's coefficients are worked out once.
  void run_plain_steps() {
    const std::size_t n = opts_.expected_step_count();
    const double dt = opts_.dt;
    const bool has_diodes = !diodes_.empty();
    const std::uint64_t diode_bits = diodes_.diode_bits();
    const bool has_waveforms = !waveforms_.empty();
    const auto& should_continue = request_.should_continue;
    const SwitchScheduleFn& schedule = *time_only_;
    FullStepHistory history(history_, dt);
    b_.resize(state_size_);

    // The mask whose segment is held; the system's lookup runs only when the
    // mask changes.
    SwitchStateMask held;
    const pwl::Segment* segment = nullptr;
    const auto solve = [&](const SwitchStateMask& mask, double t) {
      if (segment == nullptr || !(mask == held)) {
        segment = &system_.segment(mask, t);
        held = mask;
      }
      segment->solver->solve_negated_sum(b_, segment->b_constant, x_);
    };
    // The conducting diodes' bits, as overlay() sets them; their flags
    // change only in update_states().
    std::uint64_t diodes_on = 0;
    const auto note_diodes = [&] {
      diodes_on = 0;
      for (const auto& d : diodes_.entries) {
        if (d.on) diodes_on |= std::uint64_t{1} << d.switch_idx;
      }
    };
    note_diodes();
    const auto with_diodes = [&](SwitchStateMask mask) {
      if (has_diodes) mask.set_bits((mask.bits() & ~diode_bits) | (diodes_on & diode_bits));
      return mask;
    };

    util::StepPoll poll_step;  // Ctrl-C and progress, when the caller installed a poller
    record(0, opts_.t_start, 0);
    for (std::size_t i = 1; i < n; ++i) {
      if (should_continue && !should_continue()) break;
      const double t = time_at(i);
      poll_step(t);
      if (has_diodes) x_prev_ = x_;
      history.rhs_into(b_);
      if (has_waveforms) waveforms_.add_to(t, b_);
      const SwitchStateMask scheduled_mask = schedule(t);
      std::uint64_t iter = 0;
      for (;;) {
        solve(with_diodes(scheduled_mask), t);
        if (!has_diodes || !diodes_.update_states(x_)) break;
        note_diodes();
        if (++iter >= opts_.max_event_iterations) throw_event_limit(t, false);
        util::poll_interrupt();
      }
      if (has_diodes) detect_commutations(time_at(i - 1), t, x_prev_, result_.commutation_events);
      history.advance(x_);
      const std::size_t kept_before = result_.times.size();
      record(i, t, iter);
      if (decimated_) note_carried(kept_before);
    }
    kept_before_ = result_.times.size();
    finish_record();
    if (decimated_) note_carried(kept_before_);
  }

  void run_stepped() {
    if (plain_steps_apply()) {
      run_plain_steps();
      return;
    }
    const std::size_t n = opts_.expected_step_count();
    const double dt = opts_.dt;
    const bool has_diodes = !diodes_.empty();
    // Restoring a step's start is needed by the sub-step correction and by
    // the damping's probe.
    const bool correct_substeps = has_diodes && opts_.enable_substep_state_correction;
    const bool keep_step_start = correct_substeps || (has_diodes && damping_);
    keep_step_start_ = keep_step_start;
    const auto& observer = request_.step_observer;
    const auto& should_continue = request_.should_continue;
    // The step's starting point is read by the observer, the diodes'
    // commutation estimates and corrections, and the damping's probe.
    const bool keep_x_prev = static_cast<bool>(observer) || has_diodes || damping_;

    util::StepPoll poll_step;  // Ctrl-C and progress, when the caller installed a poller
    record(0, opts_.t_start, 0);
    if (observer) observer(opts_.t_start, x_);

    for (std::size_t i = 1; i < n; ++i) {
      if (should_continue && !should_continue()) break;
      const double t = time_at(i);
      poll_step(t);
      const double t_prev = time_at(i - 1);
      if (keep_x_prev) x_prev_ = x_;
      accepted_in_step_ = 0;
      kept_before_ = result_.times.size();
      // New time, previous state: a controller updated here is read by this
      // step's schedule.
      if (observer) observer(t, profile_.observer_sees_engine_state ? x_ : x_prev_);
      if (planner_) {
        planner_->plan(t_prev, t, parts_);
        step_index_ = i;
        record(i, t, integrate_parts(t_prev, t));
        if (accepted_in_step_ != 1 || decimated_) note_carried(kept_before_);
        continue;
      }
      if (keep_step_start) {
        if (correct_substeps) saved_entries_ = history_.entries;
        if (correct_substeps && half_steps_) saved_saturables_ = saturables_;
        diodes_.snapshot_into(snapshot_);
      }
      const SwitchStateMask schedule = scheduled(t);
      const SwitchStateMask mask0 = overlay(schedule);
      step_events_.clear();
      // Damped: the schedule changed the mask, or the first solve (the probe)
      // changed a diode.
      const bool schedule_edge = damping_ && has_last_mask_ && !(mask0 == last_mask_);
      const bool first_step_damped = starting_;
      starting_ = false;
      bool damped = schedule_edge || first_step_damped;
      std::uint64_t iter = 0;
      if (!damped) {
        build_step_rhs(t, dt);
        iter = event_iteration(t, false,
                               Passes{.first_mask = profile_.schedule_once_per_step ? &mask0 : nullptr,
                                      .stop_at_change = damping_});
        if (damping_ && first_pass_changed_) {
          damped = true;
          x_ = x_prev_;
          diodes_.restore_on_bits(snapshot_);
        } else if (has_diodes) {
          detect_commutations(t_prev, t, x_prev_, step_events_);
        }
      }
      if (damped) iter = damped_step(t_prev, t, dt, schedule);
      // With damping, a step in which the schedule changed the mask is not
      // re-integrated: its diode changes are forced by that change, which
      // holds over the whole step, and the first part would hold the new
      // switch state with the old diode states, interrupting an inductor's
      // current that the damped half steps would then destroy.
      bool corrected = false;
      if (opts_.enable_substep_state_correction && !step_events_.empty() && !schedule_edge) {
        corrected = substep_correction(t_prev, t, mask0, first_step_damped);
      }
      result_.commutation_events.insert(result_.commutation_events.end(), step_events_.begin(),
                                        step_events_.end());
      if (!corrected && !damped) accept(dt);
      if (damped && !corrected && opts_.record_every == 1) {
        result_.damped_points.push_back(i);
        result_.damped_midpoints.push_back(x_mid_);
      }
      if (damping_) {
        last_mask_ = overlay(schedule);
        has_last_mask_ = true;
      }
      record(i, t, iter);
      if (accepted_in_step_ != 1 || decimated_) note_carried(kept_before_);
    }
    kept_before_ = result_.times.size();
    finish_record();
    if (decimated_) note_carried(kept_before_);
  }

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
      const std::uint64_t iter = event_iteration(t, true, Passes{});
      if (i > 0 && has_diodes) detect_commutations(t_prev, t, x_prev_, result_.commutation_events);
      record(i, t, iter);
    }
    finish_record();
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
  double half_step_h_ = 0.0;  // a damped (part) step's half step (the half steps' saturable stamps read it)
  const Eigen::Index state_size_;
  const bool damping_;  // trapezoidal runs with enable_switching_damping
  const bool half_steps_;  // trapezoidal runs that may take backward-Euler half steps
  bool starting_ = false;  // consistent start: the first step is still to be damped

  SimulationResult result_;
  CompanionHistory history_;
  ResultRecorder recorder_;
  pwl::WaveformOverlay waveforms_;
  std::vector<SaturableInductorState> saturables_;
  NonlinearRefreshFn effective_refresh_;  // refers to saturables_
  NonlinearRefreshFn half_step_refresh_;  // Newton's in a damped step's half steps; refers to saturables_
  DiodeEventState diodes_;
  ForwardDrops drops_;  // empty without enable_diode_forward_drop

  StateVector x_;
  // Per-step scratch, allocated once per run.
  StateVector x_prev_;
  StateVector b_;
  StateVector scratch_;
  std::vector<CompanionEntry> saved_entries_;
  std::vector<bool> snapshot_;
  std::vector<bool> bits_;
  std::vector<CommutationEvent> step_events_;
  StateVector b_drops_;   // b_ plus the forward drops
  StateVector x_first_;   // first pass of an event iteration that changed a diode (forward drops only)
  StateVector x_start_;   // start of a half step
  StateVector x_mid_;     // midpoint of the last damped step
  bool first_pass_changed_ = false;
  std::vector<SaturableInductorState> saved_saturables_;
  // The mask at the end of the last step, once there is one (damping).
  SwitchStateMask last_mask_;
  bool has_last_mask_ = false;
  bool keep_step_start_ = false;

  // Capacitor currents where the grid recurrence does not give them.
  std::vector<std::size_t> capacitor_entries_;  // positions in history_.entries
  StateVector carried_row_;
  bool decimated_ = false;  // record_every > 1: every kept point is reported
  std::uint32_t accepted_in_step_ = 0;  // (part) steps accepted in the step under way; 1 for a plain step
  std::size_t kept_before_ = 0;  // points kept before the step under way

  // Switch-edge timing (set when the option is on and the run steps).
  NextEdgeFn next_edge_;  // the schedule's own edges, when it knows them
  std::optional<EdgePlanner> planner_;
  bool held_known_ = false;
  SwitchStateMask held_;  // the schedule's mask over the last piece integrated
  std::vector<StepPart> parts_;
  // Units still to be damped after a change of mask (damping).
  static constexpr std::uint32_t kDampedUnits = kUnitsPerStep / 2;
  // Units taken with backward Euler after a schedule edge without damping,
  // and at a consistent start (integrate_parts).
  static constexpr std::uint32_t kRestartUnits = kUnitsPerStep / 8;
  std::uint32_t damped_units_owed_ = 0;
  std::size_t step_index_ = 0;  // of the step whose parts are integrated
  bool one_piece_parts_ = false;  // split_part
  // plain_full_step: the full-step history, when the run allows it, and the
  // segment of the mask it last solved with (reset by any other step).
  std::optional<FullStepHistory> full_history_;
  const pwl::Segment* plain_segment_ = nullptr;
  SwitchStateMask plain_mask_;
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
