#include "zerkol/solver/steady_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "zerkol/pwl/circuit_check.h"
#include "zerkol/solver/run_claim.h"
#include "zerkol/solver/step_loop.h"
#include "zerkol/solver/transient.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"
#include "zerkol/util/interruptible.h"

namespace zerkol::solver {

namespace {

using topology::SwitchStateMask;
using util::fmt;

// dt divides T when T is a whole number N of steps to within rounding.
constexpr double kDividesTolerance = 1e-9;
// A kind of carried value (voltages, currents) smaller than this everywhere
// is compared absolutely: 1 pV or 1 pA.
constexpr double kScaleFloor = 1e-12;
// Damped steps tried per Newton update: 1, 1/2, ..., 1/64 of the full step.
constexpr int kMaxHalvings = 6;

constexpr const char* kName = "steady_state";

std::string prefixed(const std::string& text) { return std::string(kName) + ": " + text; }

// One accepted (part) step of a period: the switch state it was solved in and
// its length.
struct AcceptedSolve {
  SwitchStateMask mask;
  double t;  // end of the (part) step
  double h;
  bool part;
  bool piece = false;  // an edge-timed piece, solved with the cache's piece segments
};

// The cache as the trapezoidal engine reads it, remembering the solve each
// step was accepted with: the event iteration's last pass, or the two parts
// of a step re-integrated at a commutation (they replace the full step).
class RecordingSystem final : public StepSystem {
 public:
  RecordingSystem(const pwl::PwlStateSpaceCache& cache, std::vector<AcceptedSolve>& solves)
      : cache_(cache), solves_(solves) {}
  double step() const override { return cache_.dt(); }
  bool overlays_waveforms() const override { return true; }
  void solve(const SwitchStateMask& mask, double t, const StateVector& b, StateVector& x) override {
    if (recording) {
      if (!solves_.empty() && !solves_.back().part && solves_.back().t == t) {
        solves_.back().mask = mask;  // another event pass of the same step
      } else {
        solves_.push_back({mask, t, cache_.dt(), false});
      }
    }
    cache_.solve(mask, b, x);
  }
  void solve_substep(const SwitchStateMask& mask, double t, const StateVector& b, StateVector& x,
                     double h) override {
    record_part(mask, t, h, false);
    cache_.solve_substep(mask, b, x, h);
  }
  void solve_piece(const SwitchStateMask& mask, double t, const StateVector& b, StateVector& x,
                   double h) override {
    record_part(mask, t, h, true);
    cache_.solve_piece(mask, b, x, h);
  }
  const pwl::Segment& segment(const SwitchStateMask& mask, double) override { return cache_.segment_for(mask); }
  const pwl::Segment& substep_segment(const SwitchStateMask& mask, double, double h) override {
    return cache_.substep_segment_for(mask, h);
  }
  const pwl::Segment& piece_segment(const SwitchStateMask& mask, double, double h) override {
    return cache_.piece_segment_for(mask, h);
  }

  bool recording = true;

 private:
  void record_part(const SwitchStateMask& mask, double t, double h, bool piece) {
    if (!recording) return;
    const bool same_part = !solves_.empty() && solves_.back().part && solves_.back().t == t &&
                           solves_.back().h == h && solves_.back().piece == piece;
    if (same_part) {
      solves_.back().mask = mask;  // another event pass of the same part
      return;
    }
    // A re-integration replaces the (part) steps it goes back over.
    while (!solves_.empty() && solves_.back().t > t) solves_.pop_back();
    solves_.push_back({mask, t, h, true, piece});
  }

  const pwl::PwlStateSpaceCache& cache_;
  std::vector<AcceptedSolve>& solves_;
};

// z: (v_prev, i_prev) of every companion entry, in entry order.
Eigen::VectorXd pack(const std::vector<CompanionEntry>& history) {
  Eigen::VectorXd z(static_cast<Eigen::Index>(2 * history.size()));
  for (std::size_t k = 0; k < history.size(); ++k) {
    z[static_cast<Eigen::Index>(2 * k)] = history[k].v_prev;
    z[static_cast<Eigen::Index>(2 * k + 1)] = history[k].i_prev;
  }
  return z;
}

void unpack(const Eigen::VectorXd& z, std::vector<CompanionEntry>& history) {
  for (std::size_t k = 0; k < history.size(); ++k) {
    history[k].v_prev = z[static_cast<Eigen::Index>(2 * k)];
    history[k].i_prev = z[static_cast<Eigen::Index>(2 * k + 1)];
  }
}

// Scale of the carried voltages and currents: the largest magnitude of each
// kind in z or P(z), at least kScaleFloor.
struct Scales {
  double v = kScaleFloor;
  double i = kScaleFloor;
};

Scales scales_of(const Eigen::VectorXd& z, const Eigen::VectorXd& pz) {
  Scales s;
  for (Eigen::Index k = 0; k < z.size(); ++k) {
    double& kind = k % 2 == 0 ? s.v : s.i;
    kind = std::max({kind, std::abs(z[k]), std::abs(pz[k])});
  }
  return s;
}

// ||pz - z|| over the scale, voltages and currents apart; the larger.
double mismatch_in(const Scales& s, const Eigen::VectorXd& z, const Eigen::VectorXd& pz) {
  double dv = 0.0, di = 0.0;
  for (Eigen::Index k = 0; k < z.size(); ++k) {
    double& kind = k % 2 == 0 ? dv : di;
    kind = std::max(kind, std::abs(pz[k] - z[k]));
  }
  return std::max(dv / s.v, di / s.i);
}

double relative_mismatch(const Eigen::VectorXd& z, const Eigen::VectorXd& pz) {
  return mismatch_in(scales_of(z, pz), z, pz);
}

// The caller's callbacks, called through references: the request may hold
// Python objects, which must not be copied while the interpreter lock is
// released.
RunRequest referring_to(const RunRequest& request) {
  RunRequest r;
  if (const SwitchScheduleFn* time_only = time_only_schedule(request.switch_fn)) {
    // Still marked as depending on the time alone: read once per step.
    r.switch_fn = TimeOnlySchedule{[time_only](double t) { return (*time_only)(t); }};
  } else {
    r.switch_fn = [&f = request.switch_fn](double t) { return f(t); };
  }
  if (request.b_extra_fn) r.b_extra_fn = [&f = request.b_extra_fn](double t) { return f(t); };
  if (request.step_observer) {
    r.step_observer = [&f = request.step_observer](double t, const StateVector& x) { f(t, x); };
  }
  if (request.should_continue) r.should_continue = [&f = request.should_continue] { return f(); };
  return r;
}

void validate(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
              const SimulationOptions& opts, const RunRequest& request, const SteadyStateSettings& settings) {
  if (!std::isfinite(opts.t_start) || !std::isfinite(opts.dt) || !(opts.dt > 0.0)) {
    throw std::invalid_argument(prefixed("SimulationOptions are not valid (t_start must be finite, dt finite and "
                                         "positive; t_end is not used)"));
  }
  require_resolved_steps(kName, opts);
  if (opts.record_every == 0) {
    throw std::invalid_argument(
        prefixed("SimulationOptions are not valid (record_every is 0; keep every point with 1, every k-th with k)"));
  }
  if (!(cache.dt() > 0.0)) {
    throw std::invalid_argument(prefixed("the cache was built without a step (dt = 0); build it with opts.dt"));
  }
  if (cache.dt() != opts.dt) {
    throw std::invalid_argument(prefixed("cache.dt() does not match opts.dt; rebuild the cache with the same dt "
                                         "the simulation will use"));
  }
  if (!request.switch_fn) throw std::invalid_argument(prefixed("switch_fn callback is required"));
  if (request.refresh) {
    throw std::invalid_argument(prefixed("a Newton refresh makes the period map smooth-nonlinear, which shooting "
                                         "on the switch-state sequence does not handle; model the devices as "
                                         "switched diodes and switches"));
  }
  if (!pool.saturable_inductor_branches().empty()) {
    const int id = pool.saturable_inductor_branches().front();
    throw std::invalid_argument(prefixed("saturable inductor '" + graph.branch_name(id) +
                                         "' makes the period map smooth-nonlinear, which shooting on the "
                                         "switch-state sequence does not handle; use a linear inductor"));
  }
  if (pool.state_size(graph) == 0) throw std::invalid_argument(prefixed("pool.state_size(graph) is 0"));
  pwl::check_circuit(kName, graph, pool);
  check_cache(kName, cache, graph, pool);
  if (request.initial_state && static_cast<std::size_t>(request.initial_state->size()) != pool.state_size(graph)) {
    throw std::invalid_argument(prefixed("initial_state size mismatch: it has " +
                                         fmt(std::uint64_t(request.initial_state->size())) +
                                         " entries, the circuit's state has " +
                                         fmt(std::uint64_t(pool.state_size(graph))) +
                                         "; give one value per state entry, or None for rest"));
  }
  if (!std::isfinite(settings.tol) || !(settings.tol > 0.0)) {
    throw std::invalid_argument(prefixed("tol must be finite and positive, got " + fmt(settings.tol)));
  }
}

// The steps of `periods` periods, refused when a run could not count them.
std::uint64_t steps_in(std::uint64_t periods, std::uint64_t steps_per_period) {
  // The grid index of the last point is a size_t, and t_start + index*dt
  // must still be exact enough to tell the steps apart (below 2^53).
  constexpr std::uint64_t kMaxSteps = std::uint64_t{1} << 53;
  if (periods > kMaxSteps / steps_per_period) {
    throw std::invalid_argument(prefixed("periods_to_record = " + fmt(periods) + " periods of " +
                                         fmt(steps_per_period) + " steps are more than the 2^53 steps a run "
                                         "can count; record fewer periods"));
  }
  return periods * steps_per_period;
}

// The loop's grid over [t_start, t_end] must have exactly `steps` steps.
void require_whole_steps(const SimulationOptions& opts, std::uint64_t steps) {
  if (opts.expected_step_count() != steps + 1) {
    throw std::invalid_argument(prefixed("t_start = " + fmt(opts.t_start) + " s is too large for dt = " +
                                         fmt(opts.dt) + " s to count whole steps over the window; start nearer 0"));
  }
}

// One-period runs from a carried state, with the period's accepted solves
// kept for the Jacobian.
class Shooter {
 public:
  Shooter(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
          const SimulationOptions& opts, const RunRequest& request, std::uint64_t steps)
      : cache_(cache),
        graph_(graph),
        pool_(pool),
        opts_(opts),
        request_(referring_to(request)),
        system_(cache, solves_),
        steps_(steps),
        template_(CompanionHistory::build(graph, pool, pwl::IntegrationRule::Trapezoidal)) {
    profile_ = trapezoidal_profile();
    profile_.name = kName;
    opts_.t_end = period_end(1);
    // Only the period's ends are recorded.
    opts_.record_every = steps;
    require_whole_steps(opts_, steps);
    solves_.reserve(2 * static_cast<std::size_t>(steps));
  }

  double period_end(std::uint64_t periods) const {
    return opts_.t_start + static_cast<double>(periods * steps_) * opts_.dt;
  }

  // The state a run carries at its start when the request gives only a state
  // vector (or nothing): the loop's own initialisation.
  CarriedState start_of(const RunRequest& request) const {
    CarriedState c;
    c.x = request.initial_state.value_or(StateVector::Zero(static_cast<Eigen::Index>(template_.state_size)));
    CompanionHistory h = template_;
    h.init_from_state(c.x);
    c.history = std::move(h.entries);
    c.diodes_on = DiodeEventState(graph_, pool_).snapshot();
    return c;
  }

  // A period from `start`, or from the request's own start when null.
  CarriedState run_period(const CarriedState* start, const RunRequest& original) {
    CarriedState end;
    solves_.clear();
    request_.start_carry = start;
    request_.end_carry = &end;
    request_.initial_state = start == nullptr ? original.initial_state : std::nullopt;
    request_.start_from_dc_op = start == nullptr && original.start_from_dc_op;
    system_.recording = true;
    const SimulationResult r = run_step_loop(profile_, system_, graph_, pool_, opts_, request_);
    if (r.times.empty() || r.times.back() != period_end(1)) {
      throw std::runtime_error(prefixed("the run was stopped before the end of a period (should_continue)"));
    }
    ++periods_simulated;
    return end;
  }

  // periods runs from `start`, recorded as the caller's options ask.
  SimulationResult record(const CarriedState& start, std::uint64_t periods, std::uint64_t record_every) {
    const std::uint64_t steps = steps_in(periods, steps_);
    SimulationOptions opts = opts_;
    opts.t_end = period_end(periods);
    opts.record_every = record_every;
    require_whole_steps(opts, steps);
    request_.start_carry = &start;
    request_.end_carry = nullptr;
    request_.initial_state.reset();
    request_.start_from_dc_op = false;
    system_.recording = false;
    return run_step_loop(profile_, system_, graph_, pool_, opts, request_);
  }

  // d z(T) / d z(0) and d x(T) / d z(0) of the last period run: its accepted
  // solves repeated on the columns of the identity, with no sources.
  void jacobian(Eigen::MatrixXd& phi, Eigen::MatrixXd& x_end) {
    const std::size_t columns = 2 * template_.entries.size();
    const auto n = static_cast<Eigen::Index>(template_.state_size);
    std::vector<CompanionHistory> cols(columns, template_);
    for (std::size_t j = 0; j < columns; ++j) {
      auto& e = cols[j].entries[j / 2];
      (j % 2 == 0 ? e.v_prev : e.i_prev) = 1.0;
    }
    phi.resize(static_cast<Eigen::Index>(columns), static_cast<Eigen::Index>(columns));
    x_end = Eigen::MatrixXd::Zero(n, static_cast<Eigen::Index>(columns));
    StateVector b(n), x(n);
    for (std::size_t s = 0; s < solves_.size(); ++s) {
      const AcceptedSolve& step = solves_[s];
      const pwl::Segment& seg =
          step.piece ? cache_.piece_segment_for(step.mask, step.h) : cache_.substep_segment_for(step.mask, step.h);
      for (std::size_t j = 0; j < columns; ++j) {
        util::poll_interrupt();  // a pass is one solve per column for every step of the period
        cols[j].rhs_into(step.h, b);
        seg.solver->solve(b, x);
        x = -x;  // M x + b = 0
        cols[j].advance(x, step.h);
        if (s + 1 == solves_.size()) x_end.col(static_cast<Eigen::Index>(j)) = x;
      }
    }
    for (std::size_t j = 0; j < columns; ++j) phi.col(static_cast<Eigen::Index>(j)) = pack(cols[j].entries);
    ++jacobian_sweeps;
  }

  std::uint64_t periods_simulated = 0;
  std::uint64_t jacobian_sweeps = 0;

 private:
  const pwl::PwlStateSpaceCache& cache_;
  const topology::Graph& graph_;
  const pwl::DevicePool& pool_;
  SimulationOptions opts_;
  RunRequest request_;
  std::vector<AcceptedSolve> solves_;
  RecordingSystem system_;
  EngineProfile profile_{};
  std::uint64_t steps_;
  CompanionHistory template_;
};

// The least-squares, least-norm solution of a dz = r. A large system is
// factorised on a helper thread while this one polls for an interrupt: the
// dense factorisation cannot poll itself, and takes seconds from a few
// thousand columns up.
Eigen::VectorXd newton_step(Eigen::MatrixXd a, Eigen::VectorXd r) {
  constexpr Eigen::Index kPolledFrom = 128;  // columns; below, the solve takes milliseconds
  if (r.size() < kPolledFrom) return a.completeOrthogonalDecomposition().solve(r);
  return util::run_interruptibly([a = std::move(a), r = std::move(r)] {
    return Eigen::VectorXd(a.completeOrthogonalDecomposition().solve(r));
  });
}

}  // namespace

std::uint64_t steps_per_period(double period, double dt) {
  if (!std::isfinite(period) || !(period > 0.0) || !std::isfinite(dt) || !(dt > 0.0)) {
    throw std::invalid_argument(prefixed("the period T = " + fmt(period) + " s and dt = " + fmt(dt) +
                                         " s must be finite and positive"));
  }
  const double ratio = period / dt;
  const double steps = std::round(ratio);
  if (!(steps >= 1.0) || steps > 1e15 || std::abs(period - steps * dt) > kDividesTolerance * steps * dt) {
    throw std::invalid_argument(prefixed("dt = " + fmt(dt) + " s does not divide the period T = " + fmt(period) +
                                         " s (T/dt = " + fmt(ratio) +
                                         "); choose dt = T/N for a whole number of steps N"));
  }
  return static_cast<std::uint64_t>(steps);
}

SteadyStateResult steady_state(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& caller_opts,
                               const RunRequest& request, const SteadyStateSettings& settings) {
  // A copy: a callback that writes the caller's options must not change what the search or the recording does.
  const SimulationOptions opts = caller_opts;
  validate(cache, graph, pool, opts, request, settings);
  const std::uint64_t steps = steps_per_period(settings.period, opts.dt);
  if (settings.periods_to_record > 0) steps_in(settings.periods_to_record, steps);
  Shooter shooter(cache, graph, pool, opts, request, steps);

  SteadyStateResult out;
  out.steps_per_period = steps;
  // z0 -> z1 = P(z0): the iterate and its period's end.
  CarriedState z0 = request.start_from_dc_op ? shooter.run_period(nullptr, request) : shooter.start_of(request);
  CarriedState z1 = shooter.run_period(&z0, request);
  Eigen::VectorXd p0 = pack(z0.history);
  Eigen::VectorXd p1 = pack(z1.history);
  double mismatch = relative_mismatch(p0, p1);
  const double first_mismatch = mismatch;
  out.mismatch_history.push_back(mismatch);

  Eigen::MatrixXd phi, x_end;
  while (!(mismatch <= settings.tol)) {
    if (out.iterations == settings.max_iterations) {
      throw std::runtime_error(prefixed(
          "no periodic steady state within max_iterations = " + fmt(settings.max_iterations) +
          " Newton steps: the mismatch fell from " + fmt(first_mismatch) + " to " + fmt(mismatch) +
          ", above tol = " + fmt(settings.tol) +
          "; raise max_iterations, or check that the schedule and the sources repeat with period T"));
    }
    shooter.jacobian(phi, x_end);
    // (I - Phi) dz = P(z) - z; the least-squares, least-norm step where
    // I - Phi is singular (a mode that does not decay over a period).
    const Eigen::VectorXd dz = newton_step(Eigen::MatrixXd::Identity(phi.rows(), phi.cols()) - phi, p1 - p0);

    const Scales scales = scales_of(p0, p1);
    bool fell = false;
    double best = std::numeric_limits<double>::infinity();
    double lambda = 1.0;
    for (int halving = 0; halving <= kMaxHalvings && !fell; ++halving, lambda *= 0.5) {
      CarriedState trial;
      trial.history = z0.history;
      unpack(p0 + lambda * dz, trial.history);
      // The state vector at the start of a period is the one at the end of
      // the period before: its affine prediction.
      trial.x = z1.x + x_end * (lambda * dz);
      trial.diodes_on = z1.diodes_on;
      trial.schedule_mask = z1.schedule_mask;
      trial.last_mask = z1.last_mask;
      trial.damped_units_owed = z1.damped_units_owed;
      CarriedState end = shooter.run_period(&trial, request);
      const Eigen::VectorXd p_trial = pack(trial.history);
      const Eigen::VectorXd p_end = pack(end.history);
      const double m = relative_mismatch(p_trial, p_end);
      out.mismatch_history.push_back(m);
      best = std::min(best, m);
      // Judged on the current iterate's scale: a step that inflates the state
      // must not pass for one that shrinks the mismatch.
      if (mismatch_in(scales, p_trial, p_end) < mismatch) {
        z0 = std::move(trial);
        z1 = std::move(end);
        p0 = p_trial;
        p1 = p_end;
        mismatch = m;
        fell = true;
      }
    }
    if (!fell) {
      throw std::runtime_error(prefixed(
          "the period mismatch did not fall: it stays at " + fmt(mismatch) + " (from " + fmt(first_mismatch) +
          " at the start; the best of " + fmt(kMaxHalvings + 1) + " damped Newton steps gave " + fmt(best) +
          ", tol = " + fmt(settings.tol) +
          "). Either the circuit has no periodic steady state under this schedule (a state that drifts by the "
          "same amount every period, such as an integrator driven by a DC offset, or a source whose period is "
          "not T), or its diodes switch at instants that move with the state in a way the Jacobian of one "
          "switch-state sequence does not see (a slowly damped mode behind a rectifier)"));
    }
    ++out.iterations;
  }

  out.start = std::move(z1);
  out.mismatch = mismatch;
  out.periods_simulated = shooter.periods_simulated;
  out.jacobian_sweeps = shooter.jacobian_sweeps;
  out.jacobian_columns = 2 * static_cast<std::uint64_t>(out.start.history.size());
  if (settings.periods_to_record > 0) {
    out.waveform = shooter.record(out.start, settings.periods_to_record, opts.record_every);
  }
  return out;
}

}  // namespace zerkol::solver
