#include "zerkol/solver/steady_state.h"

#include <algorithm>
#include <complex>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "zerkol/pwl/circuit_check.h"
#include "zerkol/solver/period_map.h"
#include "zerkol/solver/run_claim.h"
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
// Newton steps tried per update: 1, 1/2, 1/4, 1/8 of the full step.
constexpr int kMaxHalvings = 3;
// Periods simulated from the iterate when no Newton step made the mismatch
// fall.
constexpr std::uint64_t kBruteForcePeriods = 4;
// The damped map's periodic state seeds the search without damping once its
// mismatch is this small: nearer, Newton on the map without damping is as
// quick as on the damped one.
constexpr double kNearTol = 1e-3;
// Whole Newton steps accepted in a row without a new best mismatch.
constexpr std::uint64_t kWatchdogSteps = 3;
// A mode whose factor per period is this close to 1 or beyond does not decay
// (and the Newton step leaves it alone).
constexpr double kNoDecay = 1e-9;
// The simulated periods lowered the mismatch by at least this fraction.
constexpr double kProgress = 1e-6;
constexpr double kPi = 3.141592653589793;

constexpr const char* kName = "steady_state";

std::string prefixed(const std::string& text) { return std::string(kName) + ": " + text; }

// Per kind of entry of z (period_map.h: voltages, currents, each chain
// value), the largest magnitude in z or P(z), at least kScaleFloor.
class Mismatch {
 public:
  explicit Mismatch(const PeriodMap& map) : map_(map) {
    std::size_t kinds = 0;
    for (const std::size_t k : map.kinds()) kinds = std::max(kinds, k + 1);
    scale_.assign(kinds, kScaleFloor);
  }
  void scale_to(const Eigen::VectorXd& z, const Eigen::VectorXd& pz) {
    std::fill(scale_.begin(), scale_.end(), kScaleFloor);
    for (Eigen::Index k = 0; k < z.size(); ++k) {
      double& s = scale_[map_.kinds()[static_cast<std::size_t>(k)]];
      s = std::max({s, std::abs(z[k]), std::abs(pz[k])});
    }
  }
  // P(z) - z, angles modulo 2 pi.
  Eigen::VectorXd difference(const Eigen::VectorXd& z, const Eigen::VectorXd& pz) const {
    Eigen::VectorXd d = pz - z;
    for (Eigen::Index k = 0; k < d.size(); ++k) {
      if (map_.is_angle(static_cast<std::size_t>(k))) d[k] = std::remainder(d[k], 2.0 * kPi);
    }
    return d;
  }
  // ||P(z) - z|| over the scales (the largest kind), with the scales held.
  double of(const Eigen::VectorXd& z, const Eigen::VectorXd& pz) const {
    const Eigen::VectorXd d = difference(z, pz);
    double worst = 0.0;
    for (Eigen::Index k = 0; k < d.size(); ++k) {
      worst = std::max(worst, std::abs(d[k]) / scale_[map_.kinds()[static_cast<std::size_t>(k)]]);
    }
    return worst;
  }
  // The same on the scales of z and P(z) themselves.
  double relative(const Eigen::VectorXd& z, const Eigen::VectorXd& pz) {
    scale_to(z, pz);
    return of(z, pz);
  }

 private:
  const PeriodMap& map_;
  std::vector<double> scale_;
};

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

// The least-squares, least-norm solution of a dz = r, singular values below
// `threshold` (relative) taken as zero. A large system is factorised on a
// helper thread while this one polls for an interrupt: the dense
// factorisation cannot poll itself, and takes seconds from a few thousand
// columns up.
Eigen::VectorXd newton_step(Eigen::MatrixXd a, const Eigen::VectorXd& r, double threshold) {
  constexpr Eigen::Index kPolledFrom = 128;  // columns; below, the solve takes milliseconds
  const auto solve = [threshold](const Eigen::MatrixXd& m, const Eigen::VectorXd& v) {
    Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> decomposition(m);
    decomposition.setThreshold(threshold);
    return Eigen::VectorXd(decomposition.solve(v));
  };
  if (r.size() < kPolledFrom) return solve(a, r);
  return util::run_interruptibly([a = std::move(a), r, solve] { return solve(a, r); });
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


namespace {

// Every time-varying source of the circuit must repeat with the period.
void require_periodic_sources(const topology::Graph& graph, const pwl::DevicePool& pool, double period,
                              double t_start) {
  const auto repeats_every = [period](double source_period) {
    const double ratio = period / source_period;
    return std::isfinite(ratio) && std::abs(ratio - std::round(ratio)) <= kDividesTolerance * std::max(1.0, ratio) &&
           std::round(ratio) >= 1.0;
  };
  for (const auto& br : graph.branches()) {
    if (br.kind != topology::BranchKind::Source) continue;
    double source_period = 0.0;
    switch (pool.kind_of(br.id)) {
      case pwl::DeviceKind::PWMVoltageSource: {
        const auto& p = pool.pwm_voltage_source_params(br.id);
        if (p.v_high != p.v_low) source_period = 1.0 / p.frequency;
        break;
      }
      case pwl::DeviceKind::SineVoltageSource: {
        const auto& p = pool.sine_voltage_source_params(br.id);
        if (p.v_amplitude != 0.0) source_period = 1.0 / p.frequency;
        break;
      }
      case pwl::DeviceKind::PulseVoltageSource: {
        const auto& p = pool.pulse_voltage_source_params(br.id);
        if (p.v_initial == p.v_pulsed) break;
        if (p.period > 0.0) {
          source_period = p.period;
        } else if (p.t_start + p.rise_time + p.pulse_width + p.fall_time > t_start) {
          throw std::invalid_argument(prefixed("pulse source '" + graph.branch_name(br.id) +
                                               "' makes a single pulse after t_start = " + fmt(t_start) +
                                               " s, which no period repeats; give it a period, or start after it"));
        }
        break;
      }
      default:
        break;
    }
    if (source_period != 0.0 && !repeats_every(source_period)) {
      throw std::invalid_argument(prefixed("source '" + graph.branch_name(br.id) + "' repeats every " +
                                           fmt(source_period) + " s, which does not divide the period T = " +
                                           fmt(period) + " s (T/" + fmt(source_period) + " s = " +
                                           fmt(period / source_period) +
                                           "); give the common period of the schedule and the sources as T"));
    }
  }
}

// The slowest mode of the map: its factor per period (the largest eigenvalue
// magnitude of Phi) and the entries of z it lies in most.
struct SlowestMode {
  double factor = 0.0;
  std::string where;
};

SlowestMode slowest_mode(const PeriodMap& map, const Eigen::MatrixXd& phi) {
  SlowestMode out;
  if (phi.size() == 0 || !phi.allFinite()) return out;
  const Eigen::EigenSolver<Eigen::MatrixXd> eigen(phi, true);
  if (eigen.info() != Eigen::Success) return out;
  Eigen::Index k = 0;
  eigen.eigenvalues().cwiseAbs().maxCoeff(&k);
  out.factor = std::abs(eigen.eigenvalues()[k]);
  // The two largest entries of the mode, each relative to its kind's scale.
  const Eigen::VectorXd shape = eigen.eigenvectors().col(k).cwiseAbs();
  std::vector<Eigen::Index> order(static_cast<std::size_t>(shape.size()));
  for (std::size_t j = 0; j < order.size(); ++j) order[j] = static_cast<Eigen::Index>(j);
  std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return shape[a] > shape[b]; });
  for (std::size_t j = 0; j < std::min<std::size_t>(2, order.size()); ++j) {
    if (j > 0 && !(shape[order[j]] > 0.1 * shape[order[0]])) break;
    out.where += (j == 0 ? "" : ", ") + map.names()[static_cast<std::size_t>(order[j])];
  }
  return out;
}

std::string describe(const SlowestMode& mode) {
  if (mode.where.empty()) return "the slowest mode of the period map could not be found";
  std::string text = "the slowest mode of the period map (mostly " + mode.where + ") changes by a factor of " +
                     fmt(mode.factor) + " per period";
  if (mode.factor < 1.0 && mode.factor > 0.0) {
    text += " (a simulated start-up falls by 1e-6 in about " +
            fmt(std::ceil(std::log(1e-6) / std::log(mode.factor))) + " periods)";
  }
  return text;
}

// A period run with its z(0), z(T) and mismatch.
struct Iterate {
  PeriodRun run;
  Eigen::VectorXd p0;
  Eigen::VectorXd p1;
  double mismatch = 0.0;
  void measure(const PeriodMap& map, Mismatch& of) {
    p0 = map.pack(run.start);
    p1 = map.pack(run.end);
    mismatch = of.relative(p0, p1);
  }
};

// A period from a Newton iterate, false when the iterate is not a state the
// circuit can start from: not finite, or one where the diodes do not settle
// or the run leaves finite numbers (the loop's own refusals; any other error,
// a callback's, goes through).
bool run_trial(PeriodMap& map, const PeriodState& start, PeriodRun& run) {
  if (!start.circuit.x.allFinite() || !map.pack(start).allFinite()) return false;
  try {
    map.run(&start, run);
  } catch (const std::exception& e) {
    const std::string loop = std::string(trapezoidal_profile().name) + ":";
    if (std::string(e.what()).rfind(loop, 0) == 0) return false;
    throw;
  }
  return true;
}

// Whether two runs went through the same intervals: masks, rules and
// lengths (a commutation a step later moves the damped half steps with it).
bool same_sequence(const PeriodRun& a, const PeriodRun& b) {
  if (a.intervals.size() != b.intervals.size()) return false;
  for (std::size_t k = 0; k < a.intervals.size(); ++k) {
    const PeriodInterval& p = a.intervals[k];
    const PeriodInterval& q = b.intervals[k];
    if (!(p.mask == q.mask) || p.rule != q.rule || p.h != q.h || p.t_end != q.t_end) return false;
  }
  return true;
}

}  // namespace

// The search on one map from `start` (the request's own start when null);
// returns the iterate whose mismatch is at most tol.
Iterate search(PeriodMap& map, const PeriodState* start, const SteadyStateSettings& settings, double tol,
               bool with_moving_instants, std::uint64_t& attempts, SteadyStateResult& out) {
  Mismatch mismatch_of(map);
  // The iterate: a period run from z0 to P(z0).
  Iterate base, trial, best;
  map.run(start, base.run);
  ++out.periods_simulated;
  base.measure(map, mismatch_of);
  const double first_mismatch = base.mismatch;
  out.mismatch_history.push_back(base.mismatch);
  best = base;

  PeriodDerivative d;
  bool fixed_sequence = false;  // the last step kept the sequence of masks
  // Whole Newton steps accepted since the best iterate, whatever their
  // mismatch: the map is piecewise smooth, and a step across sequences may
  // raise the mismatch of a component the next step settles (a stiff mode's
  // carried voltage, say). After kWatchdogSteps of them without a new best,
  // the search goes back to the best iterate and asks each step to fall.
  std::uint64_t free_steps = 0;
  double best_tried = std::numeric_limits<double>::infinity();
  while (!(base.mismatch <= tol)) {
    if (attempts == settings.max_iterations) {
      if (best.mismatch < base.mismatch) std::swap(base, best);
      map.derivative(base.run, d);
      throw std::runtime_error(prefixed(
          "no periodic steady state within max_iterations = " + fmt(settings.max_iterations) +
          " Newton steps: the mismatch fell from " + fmt(first_mismatch) + " to " + fmt(base.mismatch) +
          ", above tol = " + fmt(tol) + "; " + describe(slowest_mode(map, d.phi)) +
          ". Raise max_iterations, start nearer the steady state (initial_state, or a run of a few periods), "
          "or check that the schedule and the sources repeat with period T"));
    }
    ++attempts;
    map.derivative(base.run, d);
    ++out.jacobian_sweeps;
    out.moving_instants = d.moving_instants;
    mismatch_of.scale_to(base.p0, base.p1);
    const Eigen::VectorXd residual = mismatch_of.difference(base.p0, base.p1);
    const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(d.phi.rows(), d.phi.cols());

    // The derivatives to try: the fixed sequence's (exact while the
    // sequence stays) first when the last step kept it, whole; then the one
    // with the instants moving, halved while the mismatch does not fall.
    struct Candidate {
      const Eigen::MatrixXd* phi;
      int halvings;
    };
    std::vector<Candidate> candidates;
    const bool moving = with_moving_instants && d.moving_instants > 0;
    if (!moving || fixed_sequence) candidates.push_back({&d.phi_fixed, moving ? 0 : kMaxHalvings});
    if (moving) candidates.push_back({&d.phi, kMaxHalvings});

    bool accepted = false;
    for (const Candidate& c : candidates) {
      // (I - Phi) dz = P(z) - z; the least-squares, least-norm step where
      // I - Phi is singular (a mode that does not decay over a period).
      const Eigen::VectorXd dz = newton_step(identity - *c.phi, residual, kNoDecay);
      double lambda = 1.0;
      for (int halving = 0; halving <= c.halvings && !accepted; ++halving, lambda *= 0.5) {
        // The point the period starts from ends the period before: its
        // prediction (the entries the chain reads are in z).
        PeriodState start = base.run.end;
        start.circuit.x += d.x_end * (lambda * dz);
        start = map.unpack(start, base.p0 + lambda * dz);
        ++out.periods_simulated;
        if (!run_trial(map, start, trial.run)) {
          out.mismatch_history.push_back(std::numeric_limits<double>::infinity());
          continue;
        }
        trial.measure(map, mismatch_of);
        out.mismatch_history.push_back(trial.mismatch);
        best_tried = std::min(best_tried, trial.mismatch);
        // Judged on the current iterate's scale: a step that inflates the
        // state must not pass for one that shrinks the mismatch.
        const bool falls = mismatch_of.of(trial.p0, trial.p1) < base.mismatch;
        const bool free = halving == 0 && free_steps < kWatchdogSteps && std::isfinite(trial.mismatch);
        if (falls || free) {
          accepted = true;
          fixed_sequence = same_sequence(base.run, trial.run);
          std::swap(base, trial);
          if (base.mismatch < best.mismatch) {
            best = base;
            free_steps = 0;
          } else {
            ++free_steps;
          }
        }
      }
      if (accepted) break;
    }
    if (accepted) {
      ++out.iterations;
      continue;
    }
    if (best.mismatch < base.mismatch) {
      // Back to the best iterate; from there every step must fall.
      base = best;
      fixed_sequence = false;
      free_steps = kWatchdogSteps;
      continue;
    }

    // No Newton step made the mismatch fall. The circuit's own transient
    // makes progress wherever the steady state is stable: a few periods of
    // it, then Newton again from where it leads.
    fixed_sequence = false;
    const double before = base.mismatch;
    Mismatch held(map);
    held.scale_to(base.p0, base.p1);
    for (std::uint64_t k = 0; k < kBruteForcePeriods; ++k) {
      map.run(&base.run.end, trial.run);
      std::swap(base, trial);
      ++out.periods_simulated;
      ++out.brute_force_periods;
      base.measure(map, mismatch_of);
      out.mismatch_history.push_back(base.mismatch);
      if (base.mismatch <= tol) break;
    }
    // On the scale the search had: a state that drifts by the same amount
    // every period has the same mismatch however large it grows.
    if (!(held.of(base.p0, base.p1) < (1.0 - kProgress) * before)) {
      const SlowestMode mode = slowest_mode(map, d.phi_fixed);
      if (!(mode.factor < 1.0 - kNoDecay)) {
        throw std::runtime_error(prefixed(
            "the period mismatch did not fall: it stays at " + fmt(base.mismatch) + " (from " +
            fmt(first_mismatch) + " at the start; the best of the Newton steps tried gave " + fmt(best_tried) +
            ", and " + fmt(kBruteForcePeriods) + " periods simulated from there did not lower it; tol = " +
            fmt(tol) + "), and " + describe(mode) +
            ": it does not decay, so there is no periodic steady state to fall towards. Either the circuit has "
            "none under this schedule (a state that drifts by the same amount every period, such as an "
            "integrator driven by a DC offset, or a source whose period is not T), or it is unstable"));
      }
    }
    best = base;
    free_steps = 0;
  }

  return base;
}

SteadyStateResult steady_state(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& caller_opts,
                               const RunRequest& request, const SteadyStateSettings& settings) {
  // A copy: a callback that writes the caller's options must not change what the search or the recording does.
  const SimulationOptions opts = caller_opts;
  validate(cache, graph, pool, opts, request, settings);
  const std::uint64_t steps = steps_per_period(settings.period, opts.dt);
  if (settings.periods_to_record > 0) steps_in(settings.periods_to_record, steps);
  require_periodic_sources(graph, pool, settings.period, opts.t_start);
  PeriodMap map(cache, graph, pool, opts, request, steps, settings.chain);

  SteadyStateResult out;
  out.steps_per_period = steps;
  out.jacobian_columns = map.size();
  Iterate base;
  std::uint64_t attempts = 0;  // Newton updates tried, over both searches
  if (opts.enable_switching_damping) {
    base = search(map, nullptr, settings, settings.tol, true, attempts, out);
  } else {
    // Without damping, the ringing the trapezoidal rule leaves after each
    // commutation depends on where in its step the commutation fell, by a
    // step's parity and its remainder: the map is rough across sequences,
    // and a Newton step far from the solution can land among diodes that
    // chatter. With damping the map is smooth across sequences, and its
    // periodic state lies next to this one (they differ in the half steps
    // after the events): found first, it starts the search on this map,
    // whose fixed-sequence derivative is exact there.
    SimulationOptions damped = opts;
    damped.enable_switching_damping = true;
    PeriodMap smooth(cache, graph, pool, damped, request, steps, settings.chain);
    const Iterate near = search(smooth, nullptr, settings, std::max(settings.tol, kNearTol), true, attempts, out);
    PeriodState start = near.run.end;
    start.circuit.damped_units_owed = 0;
    base = search(map, &start, settings, settings.tol, false, attempts, out);
  }
  const PeriodState& found = base.run.end;
  out.start = found.circuit;
  out.mismatch = base.mismatch;
  if (const blockchain::ChainStates* chain = map.chain()) {
    out.chain_names = chain->names();
    out.chain_values.resize(chain->size());
    chain->values_of(found.chain, out.chain_values.data());
  }
  if (settings.periods_to_record > 0) {
    out.waveform = map.record(found, settings.periods_to_record, opts.record_every);
  } else if (settings.chain != nullptr) {
    blockchain::ChainStates(*settings.chain, kName).restore(found.chain);
  }
  return out;
}

}  // namespace zerkol::solver
