/*
 * Holds the state a run carries from one time step to the next: companion history for linear
 * capacitors and inductors with their transformer couplings, the on/off states of diode switches,
 * constant currents for diode forward drops, and saturable inductor history. For each step,
 * rhs_into gives the history right-hand side, the solve runs, and advance stores the new branch
 * voltages and currents as the next history. The trapezoidal path caches a row layout and
 * coefficients per step length so repeated steps skip that work. Diode states are updated from
 * each solution, and the saturable wrappers add those inductors' terms to a nonlinear refresh.
 */
#include "zerkol/solver/run_state.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "zerkol/pwl/companion.h"
#include "zerkol/util/format.h"

namespace zerkol::solver {

namespace {

using pwl::branch_voltage;
using pwl::DeviceKind;
using pwl::IntegrationRule;
using topology::BranchKind;

// History vector of a backward-Euler step (the trapezoidal one is
// CompanionHistory::trapezoidal_rhs_into); `out` holds zeros of the state
// size.
void add_backward_euler_history(const std::vector<CompanionEntry>& entries,
                                const std::vector<CouplingEntry>& couplings, double dt, StateVector& out) {
  using Rule = pwl::BackwardEuler;
  for (const auto& e : entries) {
    if (e.kind == DeviceKind::Capacitor) {
      // Companion current source in parallel with the companion conductance.
      const double I_eq = Rule::capacitor_history(e.value, dt, e.v_prev, e.i_prev);
      // Ground is a negative node index and has no row; the source current leaves node_a and
      // enters node_b.
      if (e.node_a >= 0) out[e.node_a] -= I_eq;
      if (e.node_b >= 0) out[e.node_b] += I_eq;
    } else {
      // An inductor's history goes into its own branch-current row.
      out[e.var] += Rule::inductor_history(e.value, dt, e.v_prev, e.i_prev);
    }
  }
  const auto count = static_cast<std::uint64_t>(entries.size());
  for (const auto& c : couplings) {
    // Out-of-range positions come from position_of in build, which returns entries.size() for a
    // branch without an entry; such couplings are skipped.
    if (c.entry_p >= count || c.entry_s >= count) continue;
    const double g_m = Rule::mutual_conductance(pwl::mutual_inductance(c.L_p, c.L_s, c.k), dt);
    // Each winding's row gets the mutual term driven by the other winding's previous current.
    out[c.var_p] += g_m * entries[c.entry_s].i_prev;
    out[c.var_s] += g_m * entries[c.entry_p].i_prev;
  }
}

// Stores this step's solution as the next step's history: the capacitor current comes from the
// rule using the old voltage and current, and the inductor current is read from its state
// variable.
void advance_backward_euler(std::vector<CompanionEntry>& entries, const StateVector& x, double dt) {
  using Rule = pwl::BackwardEuler;
  for (auto& e : entries) {
    const double v = branch_voltage(x, e.node_a, e.node_b);
    if (e.kind == DeviceKind::Capacitor) {
      e.i_prev = Rule::capacitor_current(e.value, dt, v, e.v_prev, e.i_prev);
      e.v_prev = v;
    } else {
      e.v_prev = v;
      e.i_prev = x[e.var];
    }
  }
}

// Adds each saturable inductor to the residual F and Jacobian J: the node rows get plus or minus
// the branch current, the branch row gets the rule's residual r with dr_di on its diagonal and
// plus or minus one in the node columns. Returns the larger of the incoming `largest` and every
// inductor current's magnitude.
template <typename Rule>
double stamp_saturables(const std::vector<SaturableInductorState>& states, double h, const StateVector& x,
                        sparse::SparseMatrix& J, StateVector& F, double largest) {
  auto add = [&J](int row, int col, double value) {
    // Ground rows or columns, being negative, are dropped.
    if (row >= 0 && col >= 0) J.coeffRef(row, col) += value;
  };
  for (const auto& s : states) {
    const double v = branch_voltage(x, s.node_a, s.node_b);
    const double i = x[s.var];
    const auto e = Rule::saturable(s.L_0, s.I_sat, s.L_residual, v, i, s.i_prev, s.v_prev, h);
    if (s.node_a >= 0) F[s.node_a] += i;
    if (s.node_b >= 0) F[s.node_b] -= i;
    F[s.var] += e.r;
    add(s.var, s.node_a, 1.0);
    add(s.var, s.node_b, -1.0);
    add(s.var, s.var, e.dr_di);
    add(s.node_a, s.var, 1.0);
    add(s.node_b, s.var, -1.0);
    largest = std::max(std::abs(i), largest);
  }
  return largest;
}

}  // namespace

// ---------------------------------------------------------------- companions

CompanionHistory CompanionHistory::build(const topology::Graph& graph, const pwl::DevicePool& pool,
                                         IntegrationRule rule) {
  // One entry per passive linear capacitor or inductor, in branch order; other kinds are skipped.
  // Capacitors get var -1 because they have no branch-current variable, and the history fields
  // start at zero.
  CompanionHistory h;
  h.rule = rule;
  h.state_size = pool.state_size(graph);
  for (const auto& br : graph.branches()) {
    if (br.kind != BranchKind::PassiveLinear) continue;
    switch (pool.kind_of(br.id)) {
      case DeviceKind::Capacitor:
        h.entries.push_back(
            {br.id, br.from, br.to, DeviceKind::Capacitor, -1, 0.0, 0.0, pool.capacitor_params(br.id).C});
        break;
      case DeviceKind::Inductor:
        h.entries.push_back({br.id, br.from, br.to, DeviceKind::Inductor,
                             pool.branch_var_id_for_inductor(br.id, graph), 0.0, 0.0, pool.inductor_params(br.id).L});
        break;
      default:
        break;
    }
  }
  // Linear search that returns entries.size() when the branch has no entry, which every coupling
  // loop treats as out of range.
  auto position_of = [&h](int branch_id) -> std::uint64_t {
    const auto it = std::find_if(h.entries.begin(), h.entries.end(),
                                 [branch_id](const CompanionEntry& e) { return e.branch_id == branch_id; });
    return static_cast<std::uint64_t>(it - h.entries.begin());
  };
  for (const auto& c : pool.transformer_couplings()) {
    const int var_p = pool.branch_var_id_for_inductor(c.primary_branch, graph);
    const int var_s = pool.branch_var_id_for_inductor(c.secondary_branch, graph);
    h.couplings.push_back({var_p, var_s, position_of(c.primary_branch), position_of(c.secondary_branch), c.L_p,
                           c.L_s, c.k});
  }
  return h;
}

// Seeds history from a starting solution: capacitors take their branch voltage with zero current,
// and inductors take their branch current with zero voltage.
void CompanionHistory::init_from_state(const StateVector& x) {
  for (auto& e : entries) {
    if (e.kind == DeviceKind::Capacitor) {
      e.v_prev = branch_voltage(x, e.node_a, e.node_b);
      e.i_prev = 0.0;
    } else {
      e.v_prev = 0.0;
      e.i_prev = x[e.var];
    }
  }
}

StateVector CompanionHistory::rhs(double dt) const {
  StateVector h;
  rhs_into(dt, h);
  return h;
}

void CompanionHistory::rhs_into(double dt, StateVector& out) const { rhs_into(dt, out, rule); }

void CompanionHistory::rhs_into(double dt, StateVector& out, IntegrationRule step_rule) const {
  const auto n = static_cast<Eigen::Index>(state_size);
  if (out.size() != n) out.resize(n);
  // With no entries or a non-positive step the history is all zeros.
  if (entries.empty() || dt <= 0.0) {
    out.setZero();
    return;
  }
  // The trapezoidal path sets every row itself, while the backward-Euler path accumulates and so
  // zeroes first.
  if (step_rule == IntegrationRule::Trapezoidal) {
    trapezoidal_rhs_into(dt, out);
  } else {
    out.setZero();
    add_backward_euler_history(entries, couplings, dt, out);
  }
}

// Works out which term writes each row first, so the trapezoidal history can overwrite instead of
// zeroing and adding; rows that no term reaches are listed for zeroing. The cache is keyed only on
// the entry count, coupling count and state size, so editing entries in place without changing
// those counts keeps the old layout.
const CompanionHistory::Layout& CompanionHistory::layout() const {
  Layout& l = layout_;
  if (l.valid && l.entries == entries.size() && l.couplings == couplings.size() && l.state_size == state_size) {
    return l;
  }
  l.entries = entries.size();
  l.couplings = couplings.size();
  l.state_size = state_size;
  std::vector<bool> reached(state_size, false);
  // Returns 1 the first time a row is seen and 0 after that, and ground rows are never first; two
  // capacitors sharing node 3 give 1 for the earlier and 0 for the later.
  const auto first_term = [&reached](int row) -> unsigned char {
    if (row < 0) return 0;
    const bool first = !reached[static_cast<std::size_t>(row)];
    reached[static_cast<std::size_t>(row)] = true;
    return first ? 1 : 0;
  };
  l.first_a.assign(entries.size(), 0);
  l.first_b.assign(entries.size(), 0);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const CompanionEntry& e = entries[k];
    if (e.kind == DeviceKind::Capacitor) {
      l.first_a[k] = first_term(e.node_a);
      l.first_b[k] = first_term(e.node_b);
    } else {
      // Inductors mark only their own row, and first_b stays 0.
      l.first_a[k] = first_term(e.var);
    }
  }
  const auto count = static_cast<std::uint64_t>(entries.size());
  l.first_p.assign(couplings.size(), 0);
  l.first_s.assign(couplings.size(), 0);
  for (std::size_t k = 0; k < couplings.size(); ++k) {
    const CouplingEntry& c = couplings[k];
    // Skipped couplings mark no rows, matching the skip in trapezoidal_rhs_into.
    if (c.entry_p >= count || c.entry_s >= count) continue;
    l.first_p[k] = first_term(c.var_p);
    l.first_s[k] = first_term(c.var_s);
  }
  l.unreached_rows.clear();
  for (std::size_t row = 0; row < state_size; ++row) {
    if (!reached[row]) l.unreached_rows.push_back(static_cast<int>(row));
  }
  for (Coefficients& slot : slots_) slot.h = -1.0;  // sized for another layout
  l.valid = true;
  return l;
}

// Gets coefficients for step length h from a ring of slots keyed by exact equality: it checks the
// last used slot first, then every slot, and otherwise refills the next slot in round-robin order.
// The stale mark -1 never matches, because both callers return on non-positive steps before they
// get here.
const CompanionHistory::Coefficients& CompanionHistory::trapezoidal(double h) const {
  if (slots_[last_slot_].h == h) return slots_[last_slot_];  // a run's steps mostly share one length
  for (std::size_t k = 0; k < kCoefficientSlots; ++k) {
    if (slots_[k].h == h) {
      last_slot_ = k;
      return slots_[k];
    }
  }
  last_slot_ = next_slot_;
  Coefficients& slot = slots_[next_slot_];
  next_slot_ = (next_slot_ + 1) % kCoefficientSlots;
  slot.c1.resize(entries.size());
  slot.c2.resize(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const CompanionEntry& e = entries[k];
    if (e.kind == DeviceKind::Capacitor) {
      // For a capacitor, c1 is the companion conductance and c2 is unused.
      slot.c1[k] = pwl::Trapezoidal::capacitor_conductance(e.value, h);
      slot.c2[k] = 0.0;
    } else {
      const double rho = pwl::Trapezoidal::inductor_rho(e.value, h);
      slot.c1[k] = rho;
      // c2 stores the reciprocal so the history multiplies rather than divides.
      slot.c2[k] = 1.0 / rho;
    }
  }
  slot.g_m.resize(couplings.size());
  for (std::size_t k = 0; k < couplings.size(); ++k) {
    const CouplingEntry& c = couplings[k];
    slot.g_m[k] = pwl::Trapezoidal::mutual_conductance(pwl::mutual_inductance(c.L_p, c.L_s, c.k), h);
  }
  slot.h = h;
  return slot;
}

// The trapezoidal rule's history, with the step's
// coefficients from the cache: every value is the same expression, applied
// in the same order.
void CompanionHistory::trapezoidal_rhs_into(double h, StateVector& out) const {
  // The layout must be current before its first-term flags are read.
  const Layout& l = layout();
  const Coefficients& co = trapezoidal(h);
  double* b = out.data();
  // Rows that no term writes are zeroed; every other row is set by its first term.
  for (const int row : l.unreached_rows) b[row] = 0.0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const CompanionEntry& e = entries[k];
    if (e.kind == DeviceKind::Capacitor) {
      const double I_eq = co.c1[k] * e.v_prev + e.i_prev;
      // A first term overwrites its row and later terms add, which gives the same sum as zeroing
      // and then accumulating.
      if (e.node_a >= 0) b[e.node_a] = (l.first_a[k] ? 0.0 : b[e.node_a]) - I_eq;
      if (e.node_b >= 0) b[e.node_b] = (l.first_b[k] ? 0.0 : b[e.node_b]) + I_eq;
    } else {
      b[e.var] = (l.first_a[k] ? 0.0 : b[e.var]) + (e.v_prev * co.c1[k] + e.i_prev) * co.c2[k];
    }
  }
  const auto count = static_cast<std::uint64_t>(entries.size());
  for (std::size_t k = 0; k < couplings.size(); ++k) {
    const CouplingEntry& c = couplings[k];
    if (c.entry_p >= count || c.entry_s >= count) continue;
    b[c.var_p] = (l.first_p[k] ? 0.0 : b[c.var_p]) + co.g_m[k] * entries[c.entry_s].i_prev;
    b[c.var_s] = (l.first_s[k] ? 0.0 : b[c.var_s]) + co.g_m[k] * entries[c.entry_p].i_prev;
  }
}

void CompanionHistory::trapezoidal_advance(const StateVector& x, double h) {
  const Coefficients& co = trapezoidal(h);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    CompanionEntry& e = entries[k];
    const double v = branch_voltage(x, e.node_a, e.node_b);
    if (e.kind == DeviceKind::Capacitor) {
      // i_new = c1·(v − v_prev) − i_prev; for example c1 2, v 3, v_prev 1 and i_prev 0.5 give 3.5.
      e.i_prev = co.c1[k] * (v - e.v_prev) - e.i_prev;
      e.v_prev = v;
    } else {
      e.v_prev = v;
      e.i_prev = x[e.var];
    }
  }
}

void CompanionHistory::advance(const StateVector& x, double dt) { advance(x, dt, rule); }

void CompanionHistory::advance(const StateVector& x, double dt, IntegrationRule step_rule) {
  // A non-positive step leaves the history as it was.
  if (dt <= 0.0) return;
  if (step_rule == IntegrationRule::Trapezoidal) {
    trapezoidal_advance(x, dt);
  } else {
    advance_backward_euler(entries, x, dt);
  }
}

// --------------------------------------------------------------------- diodes

// Relative size of a conducting diode's voltage (less V_th with forward
// drops) that is rounding of the solution rather than a current.
constexpr double kZeroCurrentTolerance = 1e-12;

// switch_idx counts every switch branch, not only diodes, so it matches the switch's position in a
// SwitchStateMask; each diode starts off.
DiodeEventState::DiodeEventState(const topology::Graph& graph, const pwl::DevicePool& pool) {
  std::uint64_t switch_idx = 0;
  for (const auto& br : graph.branches()) {
    if (br.kind != BranchKind::Switch) continue;
    if (pool.kind_of(br.id) == DeviceKind::Diode) {
      const auto& d = pool.diode_params(br.id);
      entries.push_back({br.id, switch_idx, br.from, br.to, d.g_on, d.g_off, d.V_th, false});
    }
    ++switch_idx;
  }
  num_switches = static_cast<std::size_t>(switch_idx);
  if (!entries.empty()) {
    topology::SwitchStateMask check(num_switches);  // enforces the 64-switch limit
    (void)check;
    // One bit per diode, at its switch position.
    for (const auto& e : entries) diode_bits_ |= std::uint64_t{1} << e.switch_idx;
  }
}

// Sets each diode's next state from the solution and returns whether any changed. An off diode
// turns on once its voltage reaches V_th; an on diode stays on while the sign of its current,
// taken as the voltage (less V_th when forward_drop is set) times g_on, is positive.
bool DiodeEventState::update_states(const StateVector& x) {
  // The solve's rounding scales with the largest entry of the state.
  const double rounding = settle_series_diodes ? kZeroCurrentTolerance * x.lpNorm<Eigen::Infinity>() : 0.0;
  const auto wants_on = [this, &x, rounding](const DiodeEventEntry& e) {
    const double v = branch_voltage(x, e.node_a, e.node_b);
    if (!e.on) return v >= e.V_th;
    // Sign of the conducting diode's current.
    const double v_on = forward_drop ? v - e.V_th : v;
    // Keeps an on diode on when its voltage is only rounding.
    if (settle_series_diodes && std::abs(v_on) <= rounding) return true;
    return v_on * e.g_on > 0.0;
  };
  // In settle mode, a pass that turns any diode on returns at once without turning others off, so
  // turn-ons settle before any turn-off is weighed.
  if (settle_series_diodes) {
    bool turned_on = false;
    for (auto& e : entries) {
      if (!e.on && wants_on(e)) e.on = turned_on = true;
    }
    if (turned_on) return true;
  }
  bool changed = false;
  for (auto& e : entries) {
    const bool next = wants_on(e);
    changed = changed || next != e.on;
    e.on = next;
  }
  return changed;
}

// Builds a word with a bit set for each diode that is on and passes it to set_bits.
topology::SwitchStateMask DiodeEventState::on_mask() const {
  topology::SwitchStateMask mask(num_switches);
  std::uint64_t word = 0;
  for (const auto& e : entries) {
    if (e.on) word |= std::uint64_t{1} << e.switch_idx;
  }
  mask.set_bits(word);
  return mask;
}

void DiodeEventState::restore_on_bits(const std::vector<bool>& bits) {
  // The bits must line up with entries one to one, in entry order.
  if (bits.size() != entries.size()) {
    throw std::invalid_argument("DiodeEventState::restore_on_bits: size mismatch \u2014 expected " +
                                util::fmt(static_cast<std::uint64_t>(entries.size())) + ", got " +
                                util::fmt(static_cast<std::uint64_t>(bits.size())));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].on = bits[i];
}

void DiodeEventState::snapshot_into(std::vector<bool>& out) const {
  // Reuses the storage in `out` across calls.
  out.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].on;
}

std::vector<bool> DiodeEventState::snapshot() const {
  std::vector<bool> bits;
  snapshot_into(bits);
  return bits;
}

// Each diode with nonzero g_on·V_th gets a constant current at its switch position; g_on 100 and
// V_th 0.7 give 70.
ForwardDrops::ForwardDrops(const topology::Graph& graph, const pwl::DevicePool& pool) {
  std::uint64_t switch_idx = 0;
  for (const auto& br : graph.branches()) {
    if (br.kind != BranchKind::Switch) continue;
    if (pool.kind_of(br.id) == DeviceKind::Diode) {
      const auto& d = pool.diode_params(br.id);
      const double current = d.g_on * d.V_th;
      if (current != 0.0) entries_.push_back({switch_idx, br.from, br.to, current});
    }
    ++switch_idx;
  }
}

// Adds each on diode's current to b, out of node_a and into node_b, with the same signs as the
// capacitor history source.
void ForwardDrops::add_to(const topology::SwitchStateMask& mask, StateVector& b) const {
  for (const auto& e : entries_) {
    if (!mask.get(e.switch_idx)) continue;
    if (e.node_a >= 0) b[e.node_a] -= e.current;
    if (e.node_b >= 0) b[e.node_b] += e.current;
  }
}

void ForwardDrops::add_to(const topology::SwitchStateMask& mask, StateVector& b, std::vector<SavedRow>& saved) const {
  // Records each touched row's value before adding, so restore can undo the change exactly.
  saved.clear();
  for (const auto& e : entries_) {
    if (!mask.get(e.switch_idx)) continue;
    if (e.node_a >= 0) saved.push_back({e.node_a, b[e.node_a]});
    if (e.node_b >= 0) saved.push_back({e.node_b, b[e.node_b]});
  }
  add_to(mask, b);
}

void ForwardDrops::restore(StateVector& b, const std::vector<SavedRow>& saved) {
  // In reverse, so a row saved twice gets its first (original) value.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) b[it->row] = it->value;
}

// ---------------------------------------------------------------- saturables

std::vector<SaturableInductorState> build_saturable_states(const topology::Graph& graph,
                                                          const pwl::DevicePool& pool) {
  // One state per saturable inductor in the pool's listed order, with the history starting at
  // zero; .at throws std::out_of_range for an id outside the branch list.
  std::vector<SaturableInductorState> states;
  states.reserve(pool.saturable_inductor_branches().size());
  for (const int id : pool.saturable_inductor_branches()) {
    const auto& br = graph.branches().at(static_cast<std::size_t>(id));
    const int var = pool.branch_var_id_for_inductor(id, graph);
    const auto& p = pool.saturable_inductor_params(id);
    states.push_back({id, br.from, br.to, var, 0.0, 0.0, p.L_0, p.I_sat, p.L_residual});
  }
  return states;
}

// Starting history takes the branch current from x with zero voltage.
void init_saturable_from_state(std::vector<SaturableInductorState>& states, const StateVector& x) {
  for (auto& s : states) {
    s.i_prev = x[s.var];
    s.v_prev = 0.0;
  }
}

// After an accepted step, both the branch current and the branch voltage become history.
void update_saturable_states(std::vector<SaturableInductorState>& states, const StateVector& x) {
  for (auto& s : states) {
    s.i_prev = x[s.var];
    s.v_prev = branch_voltage(x, s.node_a, s.node_b);
  }
}

namespace {

// Runs the given refresh when there is one, otherwise starts from a zeroed J and F, then adds the
// saturable terms. The result is the larger of the refresh's value and the largest saturable
// current.
double refresh_with_saturables(const NonlinearRefreshFn& refresh, const std::vector<SaturableInductorState>& states,
                               double h, IntegrationRule rule, const StateVector& x, sparse::SparseMatrix& J,
                               StateVector& F, const topology::Graph& graph, const pwl::DevicePool& pool) {
  double largest = 0.0;
  if (refresh) {
    largest = refresh(x, J, F, graph, pool);
  } else {
    J.setZero();
    F.setZero();
  }
  return rule == IntegrationRule::Trapezoidal ? stamp_saturables<pwl::Trapezoidal>(states, h, x, J, F, largest)
                                              : stamp_saturables<pwl::BackwardEuler>(states, h, x, J, F, largest);
}

}  // namespace

// The lambda captures states by reference, so the vector must outlive the returned function; h is
// fixed when the wrapper is made.
NonlinearRefreshFn make_saturable_wrapper(NonlinearRefreshFn refresh,
                                          const std::vector<SaturableInductorState>& states, double h,
                                          IntegrationRule rule) {
  return [refresh = std::move(refresh), &states, h, rule](const StateVector& x, sparse::SparseMatrix& J,
                                                          StateVector& F, const topology::Graph& graph,
                                                          const pwl::DevicePool& pool) -> double {
    return refresh_with_saturables(refresh, states, h, rule, x, J, F, graph, pool);
  };
}

// The lambda reads the step length through h at each call, so the pointer must stay valid, and the
// value it points to can change from step to step.
NonlinearRefreshFn make_saturable_wrapper_for_step(NonlinearRefreshFn refresh,
                                                   const std::vector<SaturableInductorState>& states,
                                                   const double* h, IntegrationRule rule) {
  return [refresh = std::move(refresh), &states, h, rule](const StateVector& x, sparse::SparseMatrix& J,
                                                          StateVector& F, const topology::Graph& graph,
                                                          const pwl::DevicePool& pool) -> double {
    return refresh_with_saturables(refresh, states, *h, rule, x, J, F, graph, pool);
  };
}

}  // namespace zerkol::solver
