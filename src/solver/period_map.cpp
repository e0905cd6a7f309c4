#include "zerkol/solver/period_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "zerkol/solver/edge_plan.h"
#include "zerkol/solver/step_loop.h"
#include "zerkol/solver/transient.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::solver {

namespace {

using pwl::branch_voltage;
using pwl::IntegrationRule;
using topology::SwitchStateMask;

constexpr const char* kName = "steady_state";

// An interval ending where the one before it ended moves no time (the
// restart step after an edge); one as long as half its companions' step is
// a backward-Euler half step. Relative to dt and h.
constexpr double kNoTime = 1e-9;
constexpr double kSameLength = 1e-7;
// Central differences through the chain: the step relative to the values'
// size.
constexpr double kChainStep = 1e-7;
// Central differences in the split of an interval at a moving instant, and
// how near its ends the split may come: fractions of the interval.
constexpr double kSplitStep = 1e-4;
// The state just after a schedule edge, under the new switches and the old
// diode flags, where a diode's commutation instant is measured from: a
// trapezoidal step this short (relative to dt) from the last point gives it
// (the algebraic nodes jump with the switches; the reactive state does not).
constexpr double kJumpStepFraction = 1.0 / 1048576.0;
// The derivatives on either side of a moved edge: backward-Euler steps of
// this fraction of dt from the edge (first-order accurate in it).
constexpr double kJumpStep = 1e-3;

std::string prefixed(const std::string& text) { return std::string(kName) + ": " + text; }

// M x + b = 0 for the mask's trapezoidal segment of step h (main or
// sub-step); b carries no b_constant (a tangent). Solved for the change from
// x on entry (the tangent at the interval's start): a short step's history
// terms, about dt/h times the state, then cancel against M x instead of
// costing the solution their digits (as the loop solves short pieces).
void solve_homogeneous(const pwl::Segment& segment, const StateVector& b, StateVector& x, StateVector& scratch) {
  scratch = segment.M * x + b;
  segment.solver->solve(scratch, scratch);
  x -= scratch;
}

const pwl::Segment& segment_of(const pwl::PwlStateSpaceCache& cache, const SwitchStateMask& mask, double h) {
  return h == cache.dt() ? cache.segment_for(mask) : cache.substep_segment_for(mask, h);
}

}  // namespace

// ---------------------------------------------------------------- recording

// The cache as the trapezoidal engine reads it (the same choices of solve:
// pieces of any length from the full-step factors where the cache offers
// them), remembering every solve; the solves a step accepted are the last of
// each (end, length, kind), and a solve that ends earlier than those before
// it replaces them (a re-integration, the half steps of a damped step).
class PeriodMap::Recorder final : public StepSystem {
 public:
  explicit Recorder(const pwl::PwlStateSpaceCache& cache)
      : cache_(cache), any_length_(cache.solves_pieces_of_any_length()) {}
  double step() const override { return cache_.dt(); }
  bool overlays_waveforms() const override { return true; }
  bool solves_pieces_of_any_length() const override { return any_length_; }
  void solve(const SwitchStateMask& mask, double t, const StateVector& b, StateVector& x) override {
    Solve& s = note(mask, t, cache_.dt(), kFull, b);
    cache_.solve(mask, b, x);
    keep(s, x);
  }
  void solve_substep(const SwitchStateMask& mask, double t, const StateVector& b, StateVector& x,
                     double h) override {
    Solve& s = note(mask, t, h, kSubstep, b);
    cache_.solve_substep(mask, b, x, h);
    keep(s, x);
  }
  void solve_piece(const SwitchStateMask& mask, double t, const StateVector& b, StateVector& x,
                   double h) override {
    Solve& s = note(mask, t, h, kPiece, b);
    if (any_length_) {
      cache_.solve_piece_from(mask, b, x, h);
    } else {
      cache_.solve_piece(mask, b, x, h);
    }
    keep(s, x);
  }
  const pwl::Segment& segment(const SwitchStateMask& mask, double) override { return cache_.segment_for(mask); }
  const pwl::Segment& substep_segment(const SwitchStateMask& mask, double, double h) override {
    return cache_.substep_segment_for(mask, h);
  }
  const pwl::Segment& piece_segment(const SwitchStateMask& mask, double, double h) override {
    return cache_.piece_segment_for(mask, h);
  }

  void clear() { count_ = 0; }

  // The accepted intervals of the run from t_start, in order.
  void intervals(double t_start, double dt, PeriodRun& out) const {
    out.intervals.clear();
    out.x_end.clear();
    out.rhs.clear();
    double t_prev = t_start;
    for (std::size_t k = 0; k < count_; ++k) {
      const Solve& s = solves_[k];
      const double length = s.t - t_prev;
      PeriodInterval iv{t_prev, s.t, s.h, IntegrationRule::Trapezoidal, s.mask};
      if (std::abs(length) <= kNoTime * dt) {
        iv.t_begin = s.t;  // the restart step: companions of h, no time
      } else if (std::abs(length - 0.5 * s.h) <= kSameLength * s.h) {
        iv.rule = IntegrationRule::BackwardEuler;
        iv.h = 0.5 * s.h;
      } else if (!(std::abs(length - s.h) <= kSameLength * std::max(s.h, dt))) {
        throw std::logic_error(prefixed("the period map read a solve of " + util::fmt(s.h) + " s over " +
                                        util::fmt(length) + " s at t = " + util::fmt(s.t) +
                                        ", which no rule of the step loop takes"));
      }
      out.intervals.push_back(iv);
      out.x_end.push_back(s.x);
      out.rhs.push_back(s.b);
      t_prev = s.t;
    }
  }

 private:
  enum Kind { kFull, kSubstep, kPiece };
  struct Solve {
    SwitchStateMask mask;
    double t;
    double h;
    Kind kind;
    StateVector b;
    StateVector x;
  };

  Solve& note(const SwitchStateMask& mask, double t, double h, Kind kind, const StateVector& b) {
    while (count_ > 0 && solves_[count_ - 1].t > t) --count_;
    const bool same = count_ > 0 && solves_[count_ - 1].t == t && solves_[count_ - 1].h == h &&
                      solves_[count_ - 1].kind == kind;
    if (!same) {
      if (count_ == solves_.size()) solves_.emplace_back();
      ++count_;
    }
    Solve& s = solves_[count_ - 1];
    s.mask = mask;
    s.t = t;
    s.h = h;
    s.kind = kind;
    s.b = b;
    return s;
  }
  static void keep(Solve& s, const StateVector& x) { s.x = x; }

  const pwl::PwlStateSpaceCache& cache_;
  const bool any_length_;
  std::vector<Solve> solves_;  // storage reused from run to run
  std::size_t count_ = 0;
};

// A column of the derivative: what one direction of z(0) does to the
// history, the last point and the chain's values.
struct PeriodMap::Column {
  CompanionHistory history;
  StateVector x;
  Eigen::VectorXd chain;
  // An input's column: zero (and not solved) until its interval; an
  // injection adds `forcing` to that interval's solves.
  bool active = true;
  std::size_t forced_at = std::numeric_limits<std::size_t>::max();
  const StateVector* forcing = nullptr;
  void force(std::size_t interval, StateVector& b) const {
    if (forced_at == interval) b += *forcing;
  }
};

// ---------------------------------------------------------------- the map

PeriodMap::PeriodMap(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                     const pwl::DevicePool& pool, const SimulationOptions& opts, const RunRequest& request,
                     std::uint64_t steps, blockchain::BlockChain* chain)
    : cache_(cache),
      graph_(graph),
      pool_(pool),
      opts_(opts),
      request_(request),
      steps_(steps),
      recorder_(std::make_unique<Recorder>(cache)),
      template_(CompanionHistory::build(graph, pool, IntegrationRule::Trapezoidal)),
      diodes_(graph, pool),
      waveforms_(graph, pool) {
  if (chain != nullptr) chain_states_ = std::make_unique<blockchain::ChainStates>(*chain, kName);
  if (opts_.enable_diode_forward_drop) drops_ = ForwardDrops(graph, pool);
  diode_bits_ = diodes_.diode_bits();
  opts_.t_end = period_end(1);
  opts_.record_every = steps;  // a search period keeps its ends only
  require_whole_steps(opts_, steps);

  for (const CompanionEntry& e : template_.entries) {
    const std::string& name = graph.branch_name(e.branch_id);
    names_.push_back(name + " voltage");
    kinds_.push_back(0);
    names_.push_back(name + " current");
    kinds_.push_back(1);
  }
  history_size_ = names_.size();
  if (chain_states_) {
    for (std::size_t k = 0; k < chain_states_->size(); ++k) {
      names_.push_back(chain_states_->names()[k]);
      kinds_.push_back(2 + k);
    }
    const int nodes = graph.num_nodes();
    for (const int i : chain_states_->state_reads()) {
      if (i >= static_cast<int>(pool.state_size(graph))) continue;  // the chain reads 0 there
      state_reads_.push_back(i);
      names_.push_back(i < nodes ? "v(" + graph.nodes()[static_cast<std::size_t>(i)].name + "), read by the chain"
                                 : "state entry " + std::to_string(i) + ", read by the chain");
      kinds_.push_back(i < nodes ? 0 : 1);
    }
  }
}

PeriodMap::~PeriodMap() = default;

double PeriodMap::period_end(std::uint64_t periods) const {
  return opts_.t_start + static_cast<double>(periods * steps_) * opts_.dt;
}

bool PeriodMap::is_angle(std::size_t entry) const {
  if (!chain_states_ || entry < history_size_) return false;
  const std::size_t k = entry - history_size_;
  return k < chain_states_->size() && chain_states_->angles()[k];
}

Eigen::VectorXd PeriodMap::pack(const PeriodState& state) const {
  Eigen::VectorXd z(static_cast<Eigen::Index>(size()));
  const auto& history = state.circuit.history;
  for (std::size_t k = 0; k < history.size(); ++k) {
    z[static_cast<Eigen::Index>(2 * k)] = history[k].v_prev;
    z[static_cast<Eigen::Index>(2 * k + 1)] = history[k].i_prev;
  }
  Eigen::Index at = static_cast<Eigen::Index>(history_size_);
  if (chain_states_) {
    chain_states_->values_of(state.chain, z.data() + at);
    at += static_cast<Eigen::Index>(chain_states_->size());
  }
  for (const int i : state_reads_) z[at++] = state.circuit.x[i];
  return z;
}

PeriodState PeriodMap::unpack(const PeriodState& base, const Eigen::VectorXd& z) const {
  PeriodState out = base;
  auto& history = out.circuit.history;
  for (std::size_t k = 0; k < history.size(); ++k) {
    history[k].v_prev = z[static_cast<Eigen::Index>(2 * k)];
    history[k].i_prev = z[static_cast<Eigen::Index>(2 * k + 1)];
  }
  Eigen::Index at = static_cast<Eigen::Index>(history_size_);
  if (chain_states_) {
    chain_states_->set_values(out.chain, z.data() + at);
    at += static_cast<Eigen::Index>(chain_states_->size());
  }
  for (const int i : state_reads_) out.circuit.x[i] = z[at++];
  return out;
}

void PeriodMap::require_whole_steps(const SimulationOptions& opts, std::uint64_t steps) const {
  if (opts.expected_step_count() != steps + 1) {
    throw std::invalid_argument(prefixed("t_start = " + util::fmt(opts.t_start) + " s is too large for dt = " +
                                         util::fmt(opts.dt) +
                                         " s to count whole steps over the window; start nearer 0"));
  }
}

void PeriodMap::run(const PeriodState* start, PeriodRun& out) {
  run_loop(start, opts_, false, &out, nullptr);
}

SimulationResult PeriodMap::record(const PeriodState& start, std::uint64_t periods, std::uint64_t record_every) {
  SimulationOptions opts = opts_;
  opts.t_end = period_end(periods);
  opts.record_every = record_every;
  require_whole_steps(opts, periods * steps_);
  SimulationResult result;
  run_loop(&start, opts, true, nullptr, &result);
  return result;
}

void PeriodMap::run_loop(const PeriodState* start, const SimulationOptions& opts, bool record_chain,
                         PeriodRun* out, SimulationResult* result) {
  // The caller's callbacks, called through references: they may hold Python
  // objects, which must not be copied while the interpreter lock is
  // released.
  RunRequest r;
  if (const SwitchScheduleFn* time_only = time_only_schedule(request_.switch_fn)) {
    // Still marked as depending on the time alone, with its own edges.
    TimeOnlySchedule schedule{[time_only](double t) { return (*time_only)(t); }};
    if (const NextEdgeFn* edges = schedule_next_edge(request_.switch_fn)) {
      schedule.next_edge = [edges](double t) { return (*edges)(t); };
    }
    r.switch_fn = std::move(schedule);
  } else {
    r.switch_fn = [&f = request_.switch_fn](double t) { return f(t); };
  }
  if (request_.b_extra_fn) r.b_extra_fn = [&f = request_.b_extra_fn](double t) { return f(t); };
  if (request_.should_continue) r.should_continue = [&f = request_.should_continue] { return f(); };

  // A run from a carried state continues one that has stopped: the chain's
  // pass and the observer already ran for the carried point, so the call
  // the loop makes at its start is not passed on.
  bool skip_first = start != nullptr;
  StepObserverFn chain_observer;
  if (chain_states_ && record_chain) chain_observer = chain_states_->chain().make_step_observer(opts.dt);
  blockchain::ChainStates* chain = chain_states_.get();
  if (chain != nullptr || request_.step_observer) {
    r.step_observer = [&, chain](double t, const StateVector& x) {
      if (skip_first) {
        skip_first = false;
        return;
      }
      if (chain_observer) {
        chain_observer(t, x);
      } else if (chain != nullptr) {
        chain->evaluate(t, opts.dt, x);
      }
      if (request_.step_observer) request_.step_observer(t, x);
    };
  }

  CarriedState end;
  if (start != nullptr) {
    r.start_carry = &start->circuit;
    if (chain != nullptr) chain->restore(start->chain);
  } else {
    r.initial_state = request_.initial_state;
    r.start_from_dc_op = request_.start_from_dc_op;
  }
  r.end_carry = &end;

  if (out != nullptr) {
    if (start != nullptr) {
      out->start = *start;
    } else if (chain != nullptr) {
      out->start.chain = chain->save();
    }
  }
  recorder_->clear();
  SimulationResult run = run_step_loop(trapezoidal_profile(), *recorder_, graph_, pool_, opts, r);
  if (run.times.empty() || run.times.back() != opts.t_end) {
    throw std::runtime_error(prefixed("the run was stopped before the end of a period (should_continue)"));
  }
  if (out != nullptr) {
    if (start == nullptr) {
      // The run's own start: its carried state is what the loop began from.
      out->start.circuit = CarriedState{};
      out->start.circuit.x = run.states[0];
      CompanionHistory h = template_;
      h.init_from_state(out->start.circuit.x);
      out->start.circuit.history = h.entries;
      out->start.circuit.diodes_on = DiodeEventState(graph_, pool_).snapshot();
    }
    out->end.circuit = std::move(end);
    if (chain != nullptr) out->end.chain = chain->save();
    recorder_->intervals(opts.t_start, opts.dt, *out);
  }
  if (result != nullptr) *result = std::move(run);
}

void PeriodMap::derivative(const PeriodRun& run, PeriodDerivative& out, const PeriodInputs* inputs) {
  const std::size_t m = size();
  const std::size_t p = inputs != nullptr ? inputs->size() : 0;
  const std::size_t base = m + p;  // columns of z(0) and of the inputs
  const Eigen::Index q = inputs != nullptr ? inputs->outputs.rows() : 0;
  const auto n = static_cast<Eigen::Index>(template_.state_size);
  const std::size_t nc = chain_states_ ? chain_states_->size() : 0;
  const double dt = opts_.dt;

  // The fixed columns: one per entry of z, then one per input.
  std::vector<Column> cols(base);
  for (std::size_t j = 0; j < base; ++j) {
    Column& c = cols[j];
    c.history = template_;
    c.x = StateVector::Zero(n);
    c.chain = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(nc));
    if (j < history_size_) {
      auto& e = c.history.entries[j / 2];
      (j % 2 == 0 ? e.v_prev : e.i_prev) = 1.0;
    } else if (j < history_size_ + nc) {
      c.chain[static_cast<Eigen::Index>(j - history_size_)] = 1.0;
    } else if (j < m) {
      c.x[state_reads_[j - history_size_ - nc]] = 1.0;
    } else {
      c.active = false;
      const std::size_t i = j - m;
      if (i < inputs->injections.size()) {
        c.forced_at = inputs->injections[i].interval;
        c.forcing = &inputs->injections[i].b;
      }
    }
  }
  if (inputs != nullptr) {
    for (const auto& s : inputs->shifts) {
      if (s.interval >= run.intervals.size()) throw std::out_of_range(prefixed("an edge shift names no interval"));
    }
  }
  // The outputs of every column at each interval's end, as the columns
  // stood then (the instants' columns appended as they come).
  std::vector<Eigen::MatrixXd> recorded(q > 0 ? run.intervals.size() : 0);
  CompanionHistory jump = template_;
  // A moving instant: the row of its sensitivity to z(0), and the column
  // that carries its saltation from the interval on.
  struct Moving {
    Eigen::RowVectorXd gradient;
    std::size_t column;
  };
  std::vector<Moving> moving;

  // The nominal run, replayed alongside: its history at each interval's
  // start, the last point, the chain's state.
  CompanionHistory nominal = template_;
  nominal.entries = run.start.circuit.history;
  StateVector x_nominal = run.start.circuit.x;
  if (chain_states_) chain_states_->restore(run.start.chain);

  StateVector b(n), x(n), x_old(n), x_start(n), scratch(n);
  std::vector<double> f1_columns, f0_columns;
  const std::size_t count = run.intervals.size();
  // The mask before the period's first interval: the period's last (the
  // map is evaluated near a periodic state).
  SwitchStateMask previous = count > 0 ? run.intervals.back().mask : SwitchStateMask{};
  std::size_t grid_step = 0;  // grid points passed
  const auto grid_time = [&](std::size_t i) { return opts_.t_start + static_cast<double>(i) * dt; };

  for (std::size_t k = 0; k < count; ++k) {
    const PeriodInterval& iv = run.intervals[k];
    util::poll_interrupt();  // an interval costs a solve per column: Ctrl-C ends a large pass

    // The chain's pass at the start of every grid step, on the point before.
    if (chain_states_ && iv.t_end > grid_time(grid_step) + kNoTime * dt) {
      ++grid_step;
      chain_step(grid_time(grid_step), x_nominal, cols);
    }

    const std::uint64_t changed = (iv.mask.bits() ^ previous.bits()) & diode_bits_;
    const bool edge = ((iv.mask.bits() ^ previous.bits()) & ~diode_bits_) != 0;

    // Inputs that start here: injections into this interval, and edges
    // moved here (the state leaves the edge changed by the shift).
    for (std::size_t i = 0; i < p; ++i) {
      Column& c = cols[m + i];
      if (c.forced_at == k) c.active = true;
      if (i < inputs->injections.size()) continue;
      const PeriodInputs::EdgeShift& s = inputs->shifts[i - inputs->injections.size()];
      if (s.interval != k) continue;
      // Held by the shift: the moved switches as before the edge, the
      // diodes as they were.
      SwitchStateMask held = iv.mask;
      const std::uint64_t moved = s.moved_bits & ~diode_bits_;
      held.set_bits((iv.mask.bits() & ~moved & ~diode_bits_) | (previous.bits() & moved) |
                    (previous.bits() & diode_bits_));
      derivative_jump(run, k, held, nominal, jump);
      for (std::size_t e = 0; e < jump.entries.size(); ++e) {
        c.history.entries[e].v_prev += s.shift * jump.entries[e].v_prev;
        c.history.entries[e].i_prev += s.shift * jump.entries[e].i_prev;
      }
      c.active = true;
    }

    // A diode commutation in this interval: its instant under the old flags.
    bool has_instant = false;
    double f0 = 0.0, f1 = 0.0;
    const DiodeEventEntry* diode = nullptr;
    SwitchStateMask old_mask = iv.mask;
    if (changed != 0) {
      old_mask.set_bits(iv.mask.bits() ^ changed);
      // The old flags' solve over this interval.
      b = run.rhs[k];
      if (!drops_.empty()) {
        StateVector correction = StateVector::Zero(n);
        drops_.add_to(old_mask, correction);
        b += correction;
        correction.setZero();
        drops_.add_to(iv.mask, correction);
        b -= correction;
      }
      cache_.solve_substep(old_mask, b, x_old, iv.segment_h());
      // Where the interval starts: the last point, or after an edge the
      // state just after it under the new schedule and the old flags.
      if (edge) {
        const double h0 = kJumpStepFraction * dt;
        nominal.rhs_into(h0, x_start, IntegrationRule::Trapezoidal);
        // Sources as at the interval's end: b less its history and drops.
        StateVector history_part;
        nominal.rhs_into(iv.h, history_part, iv.rule);
        x_start += run.rhs[k] - history_part;
        if (!drops_.empty()) {
          StateVector correction = StateVector::Zero(n);
          drops_.add_to(old_mask, correction);
          x_start += correction;
          correction.setZero();
          drops_.add_to(iv.mask, correction);
          x_start -= correction;
        }
        StateVector solved;
        cache_.solve_substep(old_mask, x_start, solved, h0);
        x_start = solved;
      } else {
        x_start = x_nominal;
      }
      // The diode that crosses its threshold first decides the instant.
      double best = std::numeric_limits<double>::infinity();
      for (const DiodeEventEntry& d : diodes_.entries) {
        if ((changed >> d.switch_idx & 1u) == 0) continue;
        const bool was_on = (previous.bits() >> d.switch_idx & 1u) != 0;
        const double threshold = was_on ? (drops_.empty() ? 0.0 : d.V_th) : d.V_th;
        const double g0 = branch_voltage(x_start, d.node_a, d.node_b) - threshold;
        const double g1 = branch_voltage(x_old, d.node_a, d.node_b) - threshold;
        // Crossing inside the interval, from the old flag's side.
        const bool crosses = was_on ? (g0 > 0.0 && g1 <= 0.0) : (g0 < 0.0 && g1 >= 0.0);
        if (!crosses) continue;
        const double theta = g0 / (g0 - g1);
        if (theta < best) {
          best = theta;
          diode = &d;
          f0 = g0;
          f1 = g1;
        }
      }
      has_instant = diode != nullptr && iv.t_end > iv.t_begin;
    }

    // The instant's sensitivity to each column, before the columns move on.
    if (has_instant) {
      const double denominator = (f0 - f1) * (f0 - f1);
      const double length = iv.t_end - iv.t_begin;
      // Each segment is used before the next lookup (a lookup may drop
      // the segments held).
      f0_columns.resize(cols.size());
      f1_columns.resize(cols.size());
      {
        const pwl::Segment& old_segment = segment_of(cache_, old_mask, iv.segment_h());
        for (std::size_t j = 0; j < cols.size(); ++j) {
          f1_columns[j] = 0.0;
          if (!cols[j].active) continue;
          cols[j].history.rhs_into(iv.h, b, iv.rule);
          cols[j].force(k, b);
          x = cols[j].x;
          solve_homogeneous(old_segment, b, x, scratch);
          f1_columns[j] = branch_voltage(x, diode->node_a, diode->node_b);
        }
      }
      if (edge) {
        const double h0 = kJumpStepFraction * dt;
        const pwl::Segment& start_segment = segment_of(cache_, old_mask, h0);
        for (std::size_t j = 0; j < cols.size(); ++j) {
          f0_columns[j] = 0.0;
          if (!cols[j].active) continue;
          cols[j].history.rhs_into(h0, b, IntegrationRule::Trapezoidal);
          cols[j].force(k, b);
          x = cols[j].x;
          solve_homogeneous(start_segment, b, x, scratch);
          f0_columns[j] = branch_voltage(x, diode->node_a, diode->node_b);
        }
      } else {
        for (std::size_t j = 0; j < cols.size(); ++j) {
          f0_columns[j] = branch_voltage(cols[j].x, diode->node_a, diode->node_b);
        }
      }
      Eigen::RowVectorXd gradient = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(base));
      for (std::size_t j = 0; j < cols.size(); ++j) {
        const double dt_c = length * (f0 * f1_columns[j] - f1 * f0_columns[j]) / denominator;
        if (j < base) {
          gradient[static_cast<Eigen::Index>(j)] += dt_c;
        } else {
          // An earlier instant's column: through that instant's gradient.
          for (const Moving& mv : moving) {
            if (mv.column == j) gradient += dt_c * mv.gradient;
          }
        }
      }
      moving.push_back({std::move(gradient), cols.size()});
    }

    // Every column through the interval's own linear map.
    const pwl::Segment& segment = segment_of(cache_, iv.mask, iv.segment_h());
    for (Column& c : cols) {
      if (!c.active) continue;
      c.history.rhs_into(iv.h, b, iv.rule);
      c.force(k, b);
      solve_homogeneous(segment, b, c.x, scratch);
      c.history.advance(c.x, iv.h, iv.rule);
    }

    // The saltation of the instant: how the interval's end moves with it,
    // the interval split there (old flags before, new after), by central
    // differences in the split (both parts are smooth in their lengths).
    if (has_instant) {
      const double length = iv.t_end - iv.t_begin;
      const double theta = std::clamp(f0 / (f0 - f1), 2.0 * kSplitStep, 1.0 - 2.0 * kSplitStep);
      // What the sources add at the interval's end besides the waveforms
      // (the injection, held over the interval).
      nominal.rhs_into(iv.h, b, iv.rule);
      extra_ = run.rhs[k] - b - waveforms_.vector_at(iv.t_end);
      if (!drops_.empty()) {
        StateVector correction = StateVector::Zero(n);
        drops_.add_to(iv.mask, correction);
        extra_ -= correction;
      }
      CompanionHistory later = nominal, earlier = nominal;
      StateVector x_later = run.x_end[k], x_earlier = run.x_end[k];
      const double delta = kSplitStep * length;
      split(iv, old_mask, nominal, (theta * length) + delta, later, x_later);
      split(iv, old_mask, nominal, (theta * length) - delta, earlier, x_earlier);
      Column c;
      c.history = template_;
      for (std::size_t e = 0; e < c.history.entries.size(); ++e) {
        c.history.entries[e].v_prev = (later.entries[e].v_prev - earlier.entries[e].v_prev) / (2.0 * delta);
        c.history.entries[e].i_prev = (later.entries[e].i_prev - earlier.entries[e].i_prev) / (2.0 * delta);
      }
      c.x = (x_later - x_earlier) / (2.0 * delta);
      c.chain = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(nc));
      cols.push_back(std::move(c));
    }
    if (q > 0) {
      Eigen::MatrixXd& r = recorded[k];
      r.setZero(q, static_cast<Eigen::Index>(cols.size()));
      for (std::size_t j = 0; j < cols.size(); ++j) {
        if (cols[j].active) r.col(static_cast<Eigen::Index>(j)).noalias() = inputs->outputs * cols[j].x;
      }
    }
    nominal.advance(run.x_end[k], iv.h, iv.rule);
    x_nominal = run.x_end[k];
    previous = iv.mask;
  }

  // z(T) of every column.
  const auto column_z = [&](const Column& c) {
    Eigen::VectorXd z(static_cast<Eigen::Index>(m));
    for (std::size_t e = 0; e < c.history.entries.size(); ++e) {
      z[static_cast<Eigen::Index>(2 * e)] = c.history.entries[e].v_prev;
      z[static_cast<Eigen::Index>(2 * e + 1)] = c.history.entries[e].i_prev;
    }
    Eigen::Index at = static_cast<Eigen::Index>(history_size_);
    for (std::size_t k = 0; k < nc; ++k) z[at++] = c.chain[static_cast<Eigen::Index>(k)];
    for (const int i : state_reads_) z[at++] = c.x[i];
    return z;
  };
  const auto ms = static_cast<Eigen::Index>(m);
  const auto bs = static_cast<Eigen::Index>(base);
  Eigen::MatrixXd fixed(ms, bs), x_end(n, bs);
  for (std::size_t j = 0; j < base; ++j) {
    fixed.col(static_cast<Eigen::Index>(j)) = column_z(cols[j]);
    x_end.col(static_cast<Eigen::Index>(j)) = cols[j].x;
  }
  Eigen::MatrixXd moved = fixed;
  for (const Moving& mv : moving) {
    moved += column_z(cols[mv.column]) * mv.gradient;
    x_end += cols[mv.column].x * mv.gradient;
  }
  out.phi_fixed = fixed.leftCols(ms);
  out.phi = moved.leftCols(ms);
  out.x_end = x_end.leftCols(ms);
  out.gamma = moved.rightCols(bs - ms);
  out.moving_instants = moving.size();
  out.outputs.resize(q * static_cast<Eigen::Index>(recorded.size()), bs);
  for (std::size_t k = 0; k < recorded.size(); ++k) {
    const Eigen::MatrixXd& r = recorded[k];
    auto rows = out.outputs.middleRows(static_cast<Eigen::Index>(k) * q, q);
    rows = r.leftCols(bs);
    for (const Moving& mv : moving) {
      if (static_cast<Eigen::Index>(mv.column) < r.cols()) rows += r.col(static_cast<Eigen::Index>(mv.column)) * mv.gradient;
    }
  }
}

void PeriodMap::derivative_jump(const PeriodRun& run, std::size_t k, const SwitchStateMask& held,
                                const CompanionHistory& nominal, CompanionHistory& jump) {
  const PeriodInterval& iv = run.intervals[k];
  const auto n = static_cast<Eigen::Index>(template_.state_size);
  const double delta = kJumpStep * opts_.dt;
  // The sources as the interval solves them, less its history, drops and
  // waveforms; the waveforms then as just after the edge.
  StateVector sources(n);
  nominal.rhs_into(iv.h, sources, iv.rule);
  sources = run.rhs[k] - sources - waveforms_.vector_at(iv.t_end);
  if (!drops_.empty()) {
    StateVector correction = StateVector::Zero(n);
    drops_.add_to(iv.mask, correction);
    sources -= correction;
  }
  waveforms_.add_to(iv.t_begin + delta, sources);
  // A backward-Euler step of delta from the edge: its companion values are
  // the rule's derivatives (C dv/dt, L di/dt) just after the edge.
  const auto step = [&](const SwitchStateMask& mask, CompanionHistory& history) {
    StateVector b(n), x(n);
    nominal.rhs_into(delta, b, IntegrationRule::BackwardEuler);
    b += sources;
    drops_.add_to(mask, b);
    cache_.solve_substep(mask, b, x, 2.0 * delta);
    history = nominal;
    history.advance(x, delta, IntegrationRule::BackwardEuler);
  };
  CompanionHistory kept, moved;
  step(held, kept);
  step(iv.mask, moved);
  jump = template_;
  for (std::size_t e = 0; e < jump.entries.size(); ++e) {
    CompanionEntry& j = jump.entries[e];
    if (j.kind == pwl::DeviceKind::Capacitor) {
      j.v_prev = (kept.entries[e].v_prev - moved.entries[e].v_prev) / delta;
    } else {
      j.i_prev = (kept.entries[e].i_prev - moved.entries[e].i_prev) / delta;
    }
  }
}

void PeriodMap::split(const PeriodInterval& iv, const SwitchStateMask& old_mask, const CompanionHistory& start,
                      double h1, CompanionHistory& history, StateVector& x) {
  const double h2 = (iv.t_end - iv.t_begin) - h1;
  const double scale = iv.rule == IntegrationRule::BackwardEuler ? 2.0 : 1.0;  // segment step of a part
  history.entries = start.entries;
  const auto part = [&](const SwitchStateMask& mask, double h, double t_end) {
    history.rhs_into(h, split_b_, iv.rule);
    split_b_ += extra_;
    waveforms_.add_to(t_end, split_b_);
    drops_.add_to(mask, split_b_);
    if (cache_.solves_pieces_of_any_length()) {
      cache_.solve_piece_from(mask, split_b_, x, scale * h);
    } else {
      cache_.solve_substep(mask, split_b_, x, scale * h);
    }
    history.advance(x, h, iv.rule);
  };
  part(old_mask, h1, iv.t_begin + h1);
  part(iv.mask, h2, iv.t_end);
}

void PeriodMap::chain_step(double t, const StateVector& x_prev, std::vector<Column>& cols) {
  blockchain::ChainStates& chain = *chain_states_;
  const blockchain::ChainStates::Snapshot before = chain.save();
  const std::size_t nc = chain.size();
  Eigen::VectorXd v0(static_cast<Eigen::Index>(nc)), shifted(v0.size()), plus(v0.size()), minus(v0.size());
  chain.values_of(before, v0.data());
  double scale = 1.0;
  for (Eigen::Index k = 0; k < v0.size(); ++k) scale = std::max(scale, std::abs(v0[k]));
  for (const int i : state_reads_) scale = std::max(scale, std::abs(x_prev[i]));
  StateVector x(x_prev.size());
  blockchain::ChainStates::Snapshot moved;
  const auto pass = [&](double step, const Column& c, Eigen::VectorXd& values) {
    moved = before;
    shifted = v0 + step * c.chain;
    chain.set_values(moved, shifted.data());
    chain.restore(moved);
    x = x_prev + step * c.x;
    chain.evaluate(t, opts_.dt, x);
    chain.values_of(chain.save(), values.data());
  };
  for (Column& c : cols) {
    double size = c.chain.size() > 0 ? c.chain.lpNorm<Eigen::Infinity>() : 0.0;
    for (const int i : state_reads_) size = std::max(size, std::abs(c.x[i]));
    if (!(size > 0.0)) continue;  // nothing moves the chain: its values stay unmoved
    const double step = kChainStep * scale / size;
    pass(step, c, plus);
    pass(-step, c, minus);
    for (std::size_t k = 0; k < nc; ++k) {
      double d = plus[static_cast<Eigen::Index>(k)] - minus[static_cast<Eigen::Index>(k)];
      if (chain.angles()[k]) d = std::remainder(d, 2.0 * 3.141592653589793);
      c.chain[static_cast<Eigen::Index>(k)] = d / (2.0 * step);
    }
  }
  chain.restore(before);
  chain.evaluate(t, opts_.dt, x_prev);
}

}  // namespace zerkol::solver
