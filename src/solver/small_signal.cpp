/*
 * Computes how a periodically switched circuit, held at its periodic steady state, responds to a
 * small sinusoidal input, either injected into the state equations or applied as a shift of switch
 * edges, in two ways. small_signal_model finds the operating point and linearises one period
 * through PeriodMap::derivative into a period matrix phi, an input matrix gamma and output
 * matrices, and rejects the model unless every mode of phi decays. frequency_response then
 * evaluates that model at any frequency without simulating again. injection_sweep instead
 * simulates each frequency: it snaps the frequency onto a common period of n switching periods,
 * perturbs the caller's input or schedule, runs steady_state over that common period and takes the
 * Fourier coefficient of the outputs. Both ways first call validate, then operating_point, which
 * runs steady_state and then one period of the map to get the interval list that moved_edges
 * reads.
 */
#include "zerkol/solver/small_signal.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Eigenvalues>

#include "zerkol/solver/period_map.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/util/format.h"

namespace zerkol::solver {

namespace {

using util::fmt;
using Complex = std::complex<double>;

// Prefix for the error messages of small_signal_model and frequency_response.
constexpr const char* kModelName = "frequency_response";
// Prefix for the error messages of injection_sweep.
constexpr const char* kSweepName = "ac_sweep_by_injection";
constexpr double kPi = 3.141592653589793;
// A mode of Phi this close to the unit circle or beyond does not decay.
constexpr double kNoDecay = 1e-9;
// Two edges nearer than this (relative to dt) are one instant.
constexpr double kSameInstant = 1e-9;

// Every error message starts with the operation's name, so the caller can tell which entry point
// failed.
std::string prefixed(const char* op, const std::string& text) { return std::string(op) + ": " + text; }

// An edge of the period that the input moves.
struct MovedEdge {
  // Index into PeriodRun::intervals; the shift is applied at the start of that interval.
  std::size_t interval;  // the first interval after it
  // Mask of the switches that change at this edge and have a nonzero shift; all of them share one
  // shift.
  std::uint64_t moved_bits;
  // Signed; a negative shift moves the edge earlier.
  double shift;  // seconds later per unit of the input
  // Measured from opts.t_start, in the same frame as the model's input and output times.
  double tau;    // its instant, from the period's start
};

// Checks the arguments against the circuit before any simulation starts, so a bad call throws
// std::invalid_argument without spending a steady-state search.
void validate(const char* op, const topology::Graph& graph, const pwl::DevicePool& pool,
              const SteadyStateSettings& settings, const SmallSignalInput& input, const Eigen::MatrixXd& outputs) {
  // Both the output rows and an injection vector must have exactly this many entries.
  const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
  if (settings.chain != nullptr) {
    throw std::invalid_argument(prefixed(op, "a control chain's loop is not linearised here yet; measure the "
                                             "loop gain by brute force (a sinusoid injected into the chain's "
                                             "signal, run to its periodic steady state) instead"));
  }
  if (outputs.rows() == 0) throw std::invalid_argument(prefixed(op, "no outputs: give at least one row"));
  if (outputs.cols() != n) {
    throw std::invalid_argument(prefixed(op, "an output row has " + fmt(static_cast<std::int64_t>(outputs.cols())) +
                                                 " entries; the state has " + fmt(static_cast<std::int64_t>(n))));
  }
  if (!outputs.allFinite()) throw std::invalid_argument(prefixed(op, "an output row is not finite"));
  // The injection needs only its vector checked, so it returns early; the switch checks below run
  // only for edge shifts.
  if (input.kind == SmallSignalInput::Kind::Injection) {
    if (input.b.size() != n) {
      throw std::invalid_argument(prefixed(op, "the injection has " + fmt(static_cast<std::int64_t>(input.b.size())) +
                                                   " entries; the state has " + fmt(static_cast<std::int64_t>(n))));
    }
    if (!input.b.allFinite()) throw std::invalid_argument(prefixed(op, "the injection is not finite"));
    return;
  }
  if (input.edges.empty()) throw std::invalid_argument(prefixed(op, "an edge shift names no switch"));
  for (const SmallSignalInput::Edge& e : input.edges) {
    // Keeps each index below the switch count, which moved_edges needs because it forms the bit as
    // 1 << switch_index.
    if (e.switch_index >= static_cast<std::uint64_t>(graph.num_switches())) {
      throw std::invalid_argument(prefixed(op, "switch index " + fmt(static_cast<std::int64_t>(e.switch_index)) +
                                                   " is not below the circuit's " +
                                                   fmt(static_cast<std::int64_t>(graph.num_switches())) +
                                                   " switches"));
    }
    if (!std::isfinite(e.on_shift) || !std::isfinite(e.off_shift)) {
      throw std::invalid_argument(prefixed(op, "an edge's shift is not finite"));
    }
  }
}

// The schedule edges of the period that the input moves (previous mask of
// the first interval: the period's last).
std::vector<MovedEdge> moved_edges(const char* op, const PeriodRun& run, const SmallSignalInput& input,
                                   std::uint64_t diode_bits, double t_start, double dt) {
  // An injection moves no edge, so it gets an empty list here without any of the throws below.
  std::vector<MovedEdge> out;
  if (input.kind != SmallSignalInput::Kind::EdgeShift || run.intervals.empty()) return out;
  // Starting from the last interval's mask treats the period as cyclic, so an edge at the very
  // start of the period (from the last interval into the first) is found too.
  std::uint64_t previous = run.intervals.back().mask.bits();
  for (std::size_t k = 0; k < run.intervals.size(); ++k) {
    const PeriodInterval& iv = run.intervals[k];
    const std::uint64_t now = iv.mask.bits();
    // Bits that diodes flip are left out: only schedule-driven changes count as edges that the
    // input can move.
    const std::uint64_t changed = (now ^ previous) & ~diode_bits;
    previous = now;
    if (changed == 0) continue;
    MovedEdge edge{k, 0, 0.0, iv.t_begin - t_start};
    for (const SmallSignalInput::Edge& e : input.edges) {
      const std::uint64_t bit = std::uint64_t{1} << e.switch_index;
      if ((changed & bit) == 0) continue;
      // The direction picks the shift: a switch whose bit is set after the change has turned on,
      // so it uses on_shift; otherwise it uses off_shift.
      const double shift = (now & bit) != 0 ? e.on_shift : e.off_shift;
      // A switch with a zero shift for this direction does not move, and its change does not make
      // the edge a moved one.
      if (shift == 0.0) continue;
      // Switches that change at one instant may move together only by the same amount; different
      // shifts would split the edge into two.
      if (edge.moved_bits != 0 && shift != edge.shift) {
        throw std::invalid_argument(prefixed(
            op, input.name + ": two switches that change at t = " + fmt(iv.t_begin) +
                    " s would move by different amounts, which changes the sequence of switch states; give them "
                    "the same shift, or measure by injection (ac_sweep_by_injection)"));
      }
      edge.moved_bits |= bit;
      edge.shift = shift;
    }
    if (edge.moved_bits == 0) continue;
    // Only consecutive moved edges are compared, and instants within 1e-9 * dt of each other count
    // as one instant.
    if (!out.empty() && std::abs(out.back().tau - edge.tau) <= kSameInstant * dt) {
      throw std::invalid_argument(prefixed(op, input.name + ": an edge at t = " + fmt(iv.t_begin) +
                                                   " s is followed at once by another; a small shift changes the "
                                                   "sequence of switch states. Measure by injection "
                                                   "(ac_sweep_by_injection)"));
    }
    out.push_back(edge);
  }
  // An edge-shift input that moves nothing has no small-signal effect to measure, so this is an
  // error rather than an empty result.
  if (out.empty()) {
    throw std::invalid_argument(prefixed(
        op, input.name + ": the switch has no edge in the period that the perturbation moves (it stays on or off "
                         "all period), so a small change of it changes the sequence of switch states; measure by "
                         "injection (ac_sweep_by_injection) or choose an operating point where it switches"));
  }
  return out;
}

// The periodic steady state, one period of intervals run from it, and the diode mask that
// moved_edges excludes.
struct OperatingPoint {
  SteadyStateResult steady;
  PeriodRun run;
  std::uint64_t steps = 0;
  std::uint64_t diode_bits = 0;
};

// Finds the steady state, then runs the map over one period from its start to record the switching
// intervals that the callers read.
OperatingPoint operating_point(const char* op, const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts, const RunRequest& request,
                               const SteadyStateSettings& settings, PeriodMap& map) {
  OperatingPoint out;
  SteadyStateSettings found_settings = settings;
  // Only the start state is needed here, so the search is asked to record no periods.
  found_settings.periods_to_record = 0;
  try {
    out.steady = steady_state(cache, graph, pool, opts, request, found_settings);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(prefixed(op, std::string("the small-signal response is taken about a periodic "
                                                      "steady state, and the search for one failed: ") +
                                              e.what()));
  }
  PeriodState start;
  start.circuit = out.steady.start;
  // Fills out.run with the intervals of one period; both the model's times and the moved edges
  // come from it.
  map.run(&start, out.run);
  out.diode_bits = DiodeEventState(graph, pool).diode_bits();
  return out;
}

}  // namespace

// Builds the discrete period model that frequency_response evaluates; it throws if the operating
// point cannot be found or is not stable.
SmallSignalModel small_signal_model(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                    const pwl::DevicePool& pool, const SimulationOptions& opts,
                                    const RunRequest& request, const SteadyStateSettings& settings,
                                    const SmallSignalInput& input, const Eigen::MatrixXd& outputs) {
  validate(kModelName, graph, pool, settings, input, outputs);
  const std::uint64_t steps = steps_per_period(settings.period, opts.dt);
  PeriodMap map(cache, graph, pool, opts, request, steps);
  OperatingPoint point = operating_point(kModelName, cache, graph, pool, opts, request, settings, map);
  const PeriodRun& run = point.run;

  SmallSignalModel model;
  // The period as the time grid realises it, from the map, not settings.period, so the phasor
  // factors match the simulated period.
  model.period = map.period_end(1) - opts.t_start;
  model.t_start = opts.t_start;
  PeriodInputs inputs;
  inputs.outputs = outputs;
  // An injection enters once per interval, and each entry is dated at the end of its interval.
  if (input.kind == SmallSignalInput::Kind::Injection) {
    for (std::size_t k = 0; k < run.intervals.size(); ++k) {
      inputs.injections.push_back({k, input.b});
      model.input_times.push_back(run.intervals[k].t_end - opts.t_start);
    }
  } else {
    // An edge shift gives one input per moved edge, dated at the edge's unmoved instant.
    for (const MovedEdge& e : moved_edges(kModelName, run, input, point.diode_bits, opts.t_start, opts.dt)) {
      inputs.shifts.push_back({e.interval, e.moved_bits, e.shift});
      model.input_times.push_back(e.tau);
    }
  }
  // Outputs are sampled at each interval's end; frequency_response integrates over these points.
  for (const PeriodInterval& iv : run.intervals) model.output_times.push_back(iv.t_end - opts.t_start);

  PeriodDerivative d;
  map.derivative(run, d, &inputs);
  model.phi = std::move(d.phi);
  model.gamma = std::move(d.gamma);
  // The output matrix holds the state columns first (one per column of phi) and then one column
  // per input.
  const auto m = model.phi.cols();
  model.y_state = d.outputs.leftCols(m);
  model.y_input = d.outputs.rightCols(d.outputs.cols() - m);
  model.outputs = outputs.rows();
  model.moving_instants = d.moving_instants;
  model.steady = std::move(point.steady);
  if (m > 0) {
    // The second argument skips the eigenvectors; only the moduli of the eigenvalues are used.
    const Eigen::EigenSolver<Eigen::MatrixXd> eigen(model.phi, false);
    model.largest_multiplier = eigen.eigenvalues().cwiseAbs().maxCoeff();
  }
  // The negated comparison also rejects a NaN multiplier; a mode within 1e-9 of the unit circle
  // counts as not decaying.
  if (!(model.largest_multiplier < 1.0 - kNoDecay)) {
    throw std::runtime_error(prefixed(kModelName, "the period map has a mode with factor " +
                                                      fmt(model.largest_multiplier) +
                                                      " per period, which does not decay: the periodic steady state "
                                                      "is not stable, and has no small-signal response"));
  }
  return model;
}

// Returns one row per frequency and one column per output row, each entry being the complex
// response to a unit phasor input.
Eigen::MatrixXcd frequency_response(const SmallSignalModel& model, const std::vector<double>& frequencies) {
  const Eigen::Index q = model.outputs;
  const auto p = static_cast<Eigen::Index>(model.input_times.size());
  const auto count = static_cast<Eigen::Index>(model.output_times.size());
  const double T = model.period;
  // Each frequency is checked inside the loop, so an invalid one throws after earlier rows are
  // already computed.
  Eigen::MatrixXcd out(static_cast<Eigen::Index>(frequencies.size()), q);
  const Eigen::MatrixXcd phi = model.phi.cast<Complex>();
  const Eigen::MatrixXcd gamma = model.gamma.cast<Complex>();
  const Eigen::MatrixXcd y_state = model.y_state.cast<Complex>();
  const Eigen::MatrixXcd y_input = model.y_input.cast<Complex>();
  Eigen::VectorXcd w(p), y(count * q);
  for (std::size_t f = 0; f < frequencies.size(); ++f) {
    const double hz = frequencies[f];
    if (!std::isfinite(hz) || !(hz > 0.0)) {
      throw std::invalid_argument(prefixed(kModelName, "frequency " + fmt(hz) + " Hz is not finite and positive"));
    }
    const double omega = 2.0 * kPi * hz;
    // Each input is a unit phasor with the phase of its own instant within the period.
    for (Eigen::Index i = 0; i < p; ++i) w[i] = std::polar(1.0, omega * model.input_times[static_cast<std::size_t>(i)]);
    // (e^{jwT} I - Phi) Z = Gamma w: the state at each period's start.
    Eigen::MatrixXcd a = -phi;
    // For example, at hz = 1 / T this adds exactly 1 to the diagonal, since e^{j 2 pi} = 1.
    a.diagonal().array() += std::polar(1.0, omega * T);
    const Eigen::VectorXcd z = a.partialPivLu().solve(gamma * w);
    // y holds count blocks of q outputs, block k being the outputs at output_times[k].
    y.noalias() = y_state * z;
    y.noalias() += y_input * w;
    // (1/T) int y e^{-jw tau}: the value at tau = 0 ends the period before.
    Eigen::VectorXcd integral = Eigen::VectorXcd::Zero(q);
    // A periodic phasor response at the start of a period equals the previous period's end value
    // times e^{-jwT}, which gives the integral's first point without an extra sample.
    Eigen::VectorXcd before = y.segment((count - 1) * q, q) * std::polar(1.0, -omega * T);
    double t_before = 0.0;
    for (Eigen::Index k = 0; k < count; ++k) {
      const double t = model.output_times[static_cast<std::size_t>(k)];
      const Eigen::VectorXcd after = y.segment(k * q, q) * std::polar(1.0, -omega * t);
      // Trapezoid between consecutive output times, the first panel running from 0 to
      // output_times[0].
      integral += 0.5 * (t - t_before) * (before + after);
      before = after;
      t_before = t;
    }
    // Dividing by the period turns the integral into the Fourier coefficient at w.
    out.row(static_cast<Eigen::Index>(f)) = integral.transpose() / T;
  }
  return out;
}

namespace {

// The frequency p / (n T) nearest to `hz` with the smallest n that comes
// within the tolerance.
std::pair<std::uint64_t, std::uint64_t> common_period(double hz, double T, const InjectionSettings& s) {
  // If no n gives p >= 1, (0, 1) comes back; injection_sweep's half-frequency check then rejects
  // it, since 2 * 0 % 1 == 0.
  std::pair<std::uint64_t, std::uint64_t> best{0, 1};
  double best_error = std::numeric_limits<double>::infinity();
  for (std::uint64_t n = 1; n <= s.max_periods; ++n) {
    // For example, hz = 30 kHz and T = 10 us: n = 1 gives p = 0 and is skipped, n = 3 gives 1 /
    // (30 us), about 33.3 kHz, and n = 10 gives p = 3, exactly 30 kHz.
    const double p = std::round(hz * T * static_cast<double>(n));
    if (p < 1.0) continue;
    const double error = std::abs(p / (static_cast<double>(n) * T) - hz) / hz;
    // The first n within the tolerance wins, which keeps the common period, and so the simulation,
    // as short as the tolerance allows.
    if (error <= s.frequency_tolerance) return {static_cast<std::uint64_t>(p), n};
    if (error < best_error) {
      best_error = error;
      best = {static_cast<std::uint64_t>(p), n};
    }
  }
  return best;
}

}  // namespace

// Measures the response by simulation at each frequency; each frequency costs its own steady-state
// search over n switching periods.
InjectionSweep injection_sweep(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const RunRequest& request, const SteadyStateSettings& settings,
                               const SmallSignalInput& input, const Eigen::MatrixXd& outputs,
                               const std::vector<double>& frequencies, const InjectionSettings& injection) {
  validate(kSweepName, graph, pool, settings, input, outputs);
  if (!std::isfinite(injection.amplitude) || !(injection.amplitude > 0.0)) {
    throw std::invalid_argument(prefixed(kSweepName, "amplitude must be finite and positive, got " +
                                                         fmt(injection.amplitude)));
  }
  if (injection.max_periods == 0) throw std::invalid_argument(prefixed(kSweepName, "max_periods must be at least 1"));
  const double T = settings.period;
  // All frequencies are checked before any simulation, so a bad one fails before any time is
  // spent.
  for (const double hz : frequencies) {
    if (!std::isfinite(hz) || !(hz > 0.0)) {
      throw std::invalid_argument(prefixed(kSweepName, "frequency " + fmt(hz) + " Hz is not finite and positive"));
    }
    const auto [p, n] = common_period(hz, T, injection);
    // p / (n T) is a multiple of 1 / (2T) exactly when 2p is divisible by n; for example, p = 1
    // and n = 2 is half the switching frequency and is rejected, while p = 3 and n = 10 passes.
    if ((2 * p) % n == 0) {
      throw std::invalid_argument(prefixed(
          kSweepName, "frequency " + fmt(hz) + " Hz is (or is measured at) a multiple of half the switching "
                      "frequency, where the response to a real sinusoid depends on its phase; choose one below "
                      "half the switching frequency"));
    }
  }
  const std::uint64_t steps = steps_per_period(T, opts.dt);
  PeriodMap map(cache, graph, pool, opts, request, steps);
  const OperatingPoint point = operating_point(kSweepName, cache, graph, pool, opts, request, settings, map);
  const std::vector<MovedEdge> edges =
      moved_edges(kSweepName, point.run, input, point.diode_bits, opts.t_start, opts.dt);

  SimulationOptions run_opts = opts;
  // Every grid point of the recorded period is kept, so the Fourier integral below uses the full
  // time resolution.
  run_opts.record_every = 1;
  const auto n_state = static_cast<Eigen::Index>(pool.state_size(graph));
  InjectionSweep out;
  // Rows follow the requested frequencies, columns the output rows.
  out.response.resize(static_cast<Eigen::Index>(frequencies.size()), outputs.rows());
  for (std::size_t f = 0; f < frequencies.size(); ++f) {
    const auto [p, n] = common_period(frequencies[f], T, injection);
    const double T_c = static_cast<double>(n) * T;
    // The frequency is snapped so that the injection runs exactly p cycles in the common period
    // T_c, and the snapped value is reported in place of the requested one.
    const double hz = static_cast<double>(p) / T_c;
    const double omega = 2.0 * kPi * hz;
    const double amplitude = injection.amplitude;
    out.frequencies.push_back(hz);
    out.periods.push_back(n);

    // The caller's callbacks through references (they may hold Python
    // objects, not to be copied while the interpreter lock is released).
    RunRequest r;
    r.should_continue = request.should_continue ? ShouldContinueFn([&c = request.should_continue] { return c(); })
                                                : ShouldContinueFn{};
    const SwitchScheduleFn& base = request.switch_fn;
    if (input.kind == SmallSignalInput::Kind::Injection) {
      const StateVector& b = input.b;
      const BExtraFn& extra = request.b_extra_fn;
      // The sinusoid adds to the caller's own extra input, or to zero when there is none; b and
      // extra are captured by reference and used only by r inside this iteration.
      r.b_extra_fn = [&b, &extra, amplitude, omega, n_state](double t) {
        StateVector v = extra ? extra(t) : StateVector::Zero(n_state);
        v += (amplitude * std::cos(omega * t)) * b;
        return v;
      };
      // A time-only base schedule stays time-only, and its next-edge function is forwarded when it
      // has one; any other schedule is wrapped as a plain function.
      if (const SwitchScheduleFn* time_only = time_only_schedule(base)) {
        TimeOnlySchedule schedule{[time_only](double t) { return (*time_only)(t); }};
        if (const NextEdgeFn* next = schedule_next_edge(base)) schedule.next_edge = [next](double t) { return (*next)(t); };
        r.switch_fn = std::move(schedule);
      } else {
        r.switch_fn = [&base](double t) { return base(t); };
      }
    } else {
      if (request.b_extra_fn) r.b_extra_fn = [&e = request.b_extra_fn](double t) { return e(t); };
      // Each moved edge of period j shifted by amplitude * cos(w a) times
      // its shift, a its unmoved instant: the moved switches keep their
      // state before the edge over [a, a + shift) (or take the one after
      // it over [a + shift, a) when the shift is negative).
      const double t0 = opts.t_start;
      // The zone between an edge's unmoved and moved instants in period j; the cosine is taken at
      // the unmoved instant. For example, shift 1e-7 s, amplitude 0.1 and cosine 1 give the zone
      // [a, a + 1e-8).
      const auto zone = [amplitude, omega, t0, T](std::int64_t j, const MovedEdge& e) {
        const double a = t0 + static_cast<double>(j) * T + e.tau;
        const double moved = a + e.shift * amplitude * std::cos(omega * a);
        return std::pair<double, double>{std::min(a, moved), std::max(a, moved)};
      };
      const auto period_of = [t0, T](double t) { return static_cast<std::int64_t>(std::floor((t - t0) / T)); };
      // Flipping the moved bits inside a zone undoes the base schedule's change there, so positive
      // and negative shifts are both handled by one XOR; the neighbouring periods are checked
      // because a zone can cross a period boundary.
      const auto mask = [&edges, &base, zone, period_of](double t) {
        topology::SwitchStateMask m = base(t);
        std::uint64_t bits = m.bits();
        const std::int64_t j = period_of(t);
        for (std::int64_t jj = j - 1; jj <= j + 1; ++jj) {
          for (const MovedEdge& e : edges) {
            const auto [lo, hi] = zone(jj, e);
            if (lo <= t && t < hi) bits ^= e.moved_bits;
          }
        }
        m.set_bits(bits);
        return m;
      };
      if (time_only_schedule(base) != nullptr) {
        TimeOnlySchedule schedule{mask};
        const NextEdgeFn* next = schedule_next_edge(base);
        if (next != nullptr) {
          // The next change is the sooner of the base's next edge and any zone boundary after t;
          // the range reaches one period further forward than the mask's so that a boundary after
          // t in a later period is still found.
          schedule.next_edge = [&edges, next, zone, period_of](double t) {
            double soonest = (*next)(t);
            const std::int64_t j = period_of(t);
            for (std::int64_t jj = j - 1; jj <= j + 2; ++jj) {
              for (const MovedEdge& e : edges) {
                const auto [lo, hi] = zone(jj, e);
                if (lo > t) soonest = std::min(soonest, lo);
                if (hi > t) soonest = std::min(soonest, hi);
              }
            }
            return soonest;
          };
        }
        r.switch_fn = std::move(schedule);
      } else {
        r.switch_fn = mask;
      }
    }
    // The search for each frequency starts from the unperturbed steady state, which lies close to
    // the perturbed one for a small amplitude.
    r.initial_state = point.steady.start.x;

    SteadyStateSettings s = settings;
    s.period = T_c;
    // The steady state is sought over the common period T_c, and one such period is recorded for
    // the Fourier integral.
    s.periods_to_record = 1;
    SteadyStateResult found;
    try {
      found = steady_state(cache, graph, pool, run_opts, r, s);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(prefixed(kSweepName, "at " + fmt(hz) + " Hz: " + e.what()));
    }
    // (2 / (A T_c)) int y e^{-jwt} dt, trapezoidal over the recorded points.
    const SimulationResult& w = found.waveform;
    Eigen::VectorXcd integral = Eigen::VectorXcd::Zero(outputs.rows());
    Eigen::VectorXcd before(outputs.rows());
    for (std::size_t i = 0; i < w.times.size(); ++i) {
      const Eigen::VectorXd y = outputs * StateVector(w.states[i]);
      const Eigen::VectorXcd g = y.cast<Complex>() * std::polar(1.0, -omega * w.times[i]);
      // The first point only starts the sum; each later point closes one trapezoid with the point
      // before it.
      if (i > 0) integral += 0.5 * (w.times[i] - w.times[i - 1]) * (before + g);
      before = g;
    }
    out.response.row(static_cast<Eigen::Index>(f)) = (2.0 / (amplitude * T_c)) * integral.transpose();
  }
  return out;
}

}  // namespace zerkol::solver
