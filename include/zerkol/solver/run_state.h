#pragma once
// State a transient run carries from one step to the next, besides the state
// vector: companion history of capacitors, inductors and couplings;
// conduction flags of the ideal switched diodes; previous point of every
// saturable inductor. The history and the saturable stamps follow the run's
// integration rule (pwl/companion.h holds the formulas); trapezoidal unless
// asked otherwise.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zerkol/pwl/companion.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/solver/callbacks.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::solver {

struct CompanionEntry {
  int branch_id;
  int node_a;  // -1 is ground
  int node_b;
  pwl::DeviceKind kind;  // Capacitor or Inductor
  int var;     // state index of the inductor current, -1 for a capacitor
  double v_prev;
  double i_prev;
  double value;  // C or L
};

struct CouplingEntry {
  int var_p;
  int var_s;
  std::uint64_t entry_p;  // == number of entries when the winding has none
  std::uint64_t entry_s;
  double L_p;
  double L_s;
  double k;
};

// The companion history of a run's reactive devices. Its right-hand side and
// update are the one place the step loop applies the integration rule's
// history formulas. Under the trapezoidal rule the coefficients of a step
// length (2C/h, h/(2L) and its reciprocal, the mutual conductances) are
// worked out once per length and kept for the few lengths a run meets most
// (the full step, a damped half step, a recurring piece), each value the
// same expression the rule records give, so the results do not depend on
// which length was met first. The devices' values and order in `entries` and
// `couplings` are fixed once built; v_prev and i_prev change at every step.
class CompanionHistory {
 public:
  // Capacitors and inductors in branch order, then one coupling per
  // transformer; all history starts at 0. Pool lookups throw std::out_of_range.
  static CompanionHistory build(const topology::Graph& graph, const pwl::DevicePool& pool,
                                pwl::IntegrationRule rule = pwl::IntegrationRule::Trapezoidal);

  // Capacitor: v_prev = v(x), i_prev = 0. Inductor: v_prev = 0, i_prev = x[var].
  void init_from_state(const StateVector& x);
  // History vector of length state_size (zeros for dt <= 0 or no entries).
  StateVector rhs(double dt) const;
  // The same into `out` (resized to state_size only if it differs), so a
  // caller with preallocated storage does not allocate.
  void rhs_into(double dt, StateVector& out) const;
  // Accepts x as the new point (no-op for dt <= 0).
  void advance(const StateVector& x, double dt);
  // The same two under another rule than the run's: a damped step takes two
  // backward-Euler half steps inside a trapezoidal run. The entries hold each
  // device's voltage and current at the last point whatever the rule, so the
  // run's rule resumes from them.
  void rhs_into(double dt, StateVector& out, pwl::IntegrationRule step_rule) const;
  void advance(const StateVector& x, double dt, pwl::IntegrationRule step_rule);

  std::size_t state_size = 0;
  std::vector<CompanionEntry> entries;
  std::vector<CouplingEntry> couplings;
  pwl::IntegrationRule rule = pwl::IntegrationRule::Trapezoidal;

 private:
  // Trapezoidal coefficients of one step length h. Capacitor: c1 = 2C/h.
  // Inductor: c1 = rho = h/(2L), c2 = 1/rho. g_m per coupling (0 for one
  // whose winding has no entry). Which term reaches a row first, and the
  // rows none reaches, do not depend on h: the right-hand side sets each
  // row's first term against 0.0 and clears only the others, instead of
  // clearing the whole vector first (the same operations on the same zero).
  struct Coefficients {
    double h = -1.0;  // none yet
    std::vector<double> c1;
    std::vector<double> c2;
    std::vector<double> g_m;
  };
  struct Layout {
    std::size_t entries = 0;
    std::size_t couplings = 0;
    std::size_t state_size = 0;
    bool valid = false;
    std::vector<unsigned char> first_a;  // per entry: node_a's (capacitor) or var's (inductor) first term
    std::vector<unsigned char> first_b;  // per entry: node_b's first term (capacitor)
    std::vector<unsigned char> first_p;  // per coupling
    std::vector<unsigned char> first_s;
    std::vector<int> unreached_rows;
  };
  const Layout& layout() const;
  const Coefficients& trapezoidal(double h) const;
  void trapezoidal_rhs_into(double h, StateVector& out) const;
  void trapezoidal_advance(const StateVector& x, double h);

  static constexpr std::size_t kCoefficientSlots = 4;
  mutable Layout layout_;
  mutable std::array<Coefficients, kCoefficientSlots> slots_;
  mutable std::size_t next_slot_ = 0;
  mutable std::size_t last_slot_ = 0;
};

struct DiodeEventEntry {
  int branch_id;
  std::uint64_t switch_idx;  // bit in the switch-state mask
  int node_a;                // anode
  int node_b;                // cathode
  double g_on;
  double g_off;
  double V_th;
  bool on;
};

// Conduction flags of the binary switched diodes (Switch-kind branches whose
// device is a Diode); they own those bits of the switch-state mask.
class DiodeEventState {
 public:
  // No diodes: a run whose diodes follow the schedule's bits.
  DiodeEventState() = default;
  // Every diode starts blocking. Throws std::invalid_argument for more than
  // 64 switches, std::out_of_range for a switch branch without a device.
  DiodeEventState(const topology::Graph& graph, const pwl::DevicePool& pool);

  // A conducting diode stays on while v*g_on > 0 (with forward_drop, while
  // its current g_on*(v - V_th) > 0); a blocking one turns on at v >= V_th.
  // Returns whether any flag changed.
  bool update_states(const StateVector& x);
  // n_sw-bit mask with each diode's bit set to its flag.
  topology::SwitchStateMask on_mask() const;
  // Word with the bit of every diode set.
  std::uint64_t diode_bits() const { return diode_bits_; }
  // Flags from a bit vector in entry order; throws std::invalid_argument on a
  // length mismatch.
  void restore_on_bits(const std::vector<bool>& bits);
  // Flags in entry order, into `out` (reuses its storage).
  void snapshot_into(std::vector<bool>& out) const;
  std::vector<bool> snapshot() const;

  bool empty() const { return entries.empty(); }

  std::size_t num_switches = 0;
  std::vector<DiodeEventEntry> entries;
  // V_th is also the forward voltage of a conducting diode.
  bool forward_drop = false;
  // Two diodes in series, one conducting, carry only leakage, so the
  // conducting one reads a current of rounding size and its sign decides
  // nothing; flipping every diode at once can then alternate forever between
  // "one on" and "the other on". With this set, a pass that turns a diode on
  // keeps the conducting ones on, and a conducting diode whose voltage is
  // within 1e-12 of the state's largest entry (rounding) stays on.
  bool settle_series_diodes = false;

 private:
  std::uint64_t diode_bits_ = 0;
};

// Forward voltage of the conducting switched diodes. A conducting diode
// carries i = g_on*(v - V_th): the segment's conductance g_on, plus the source
// g_on*V_th from cathode to anode, which depends only on the mask and so
// enters the right-hand side; the cached matrices stay as they are.
class ForwardDrops {
 public:
  ForwardDrops() = default;
  // Every switched diode (Switch-kind branch with a Diode device) with a
  // non-zero V_th. Pool lookups throw std::out_of_range.
  ForwardDrops(const topology::Graph& graph, const pwl::DevicePool& pool);
  // b(anode) -= g_on*V_th and b(cathode) += g_on*V_th for each diode whose
  // bit is set in mask (node rows of M*x + b = 0 sum the currents leaving).
  void add_to(const topology::SwitchStateMask& mask, StateVector& b) const;
  // The same, first saving each row it changes into `saved` (cleared first;
  // its storage is reused), so that restore() puts b back bit for bit.
  struct SavedRow {
    int row;
    double value;
  };
  void add_to(const topology::SwitchStateMask& mask, StateVector& b, std::vector<SavedRow>& saved) const;
  static void restore(StateVector& b, const std::vector<SavedRow>& saved);
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t switch_idx;
    int node_a;
    int node_b;
    double current;  // g_on*V_th
  };
  std::vector<Entry> entries_;
};

struct SaturableInductorState {
  int branch_id;
  int node_a;
  int node_b;
  int var;
  double i_prev;
  double v_prev;
  double L_0;
  double I_sat;
  double L_residual;
};

// One state per entry of the pool's saturable-inductor list, history at 0.
std::vector<SaturableInductorState> build_saturable_states(const topology::Graph& graph,
                                                          const pwl::DevicePool& pool);
// As a linear inductor's history is initialised: i_prev = x[var], v_prev = 0.
void init_saturable_from_state(std::vector<SaturableInductorState>& states, const StateVector& x);
// Accepts x as the new point: i_prev = x[var], v_prev = v(x).
void update_saturable_states(std::vector<SaturableInductorState>& states, const StateVector& x);

// Everything a run carries from one grid point to the next: a run started
// from it continues exactly where the run that left it stopped (the
// trapezoidal rule's memory is the history, not the state vector alone).
struct CarriedState {
  StateVector x;                                   // the last accepted point
  std::vector<CompanionEntry> history;             // CompanionHistory::entries
  std::vector<bool> diodes_on;                     // DiodeEventState flags, entry order
  std::vector<SaturableInductorState> saturables;  // build_saturable_states order
  // The masks a step's own is compared with, when the run had them: a step
  // under another mask starts afresh (damped, or the trapezoidal rule
  // restarted). With switch-edge timing the schedule's mask over the last
  // part integrated; with damping alone the last step's, diodes included.
  std::optional<topology::SwitchStateMask> schedule_mask;
  std::optional<topology::SwitchStateMask> last_mask;
  // Switch-edge timing with damping: the length, in units of a step, still
  // to be damped after the last change of mask.
  std::uint32_t damped_units_owed = 0;
};

// Refresh that runs `refresh` (or, when empty, clears J and F) and then adds
// the stamps of every saturable inductor at step h under `rule`. It reads
// `states` by reference, so it always sees the last accepted point; `states`
// must outlive it.
NonlinearRefreshFn make_saturable_wrapper(NonlinearRefreshFn refresh,
                                          const std::vector<SaturableInductorState>& states, double h,
                                          pwl::IntegrationRule rule = pwl::IntegrationRule::Trapezoidal);
// The same with the step read from *h at every call, for a run whose solves
// use steps of several lengths; *h must outlive the wrapper.
NonlinearRefreshFn make_saturable_wrapper_for_step(NonlinearRefreshFn refresh,
                                                   const std::vector<SaturableInductorState>& states,
                                                   const double* h,
                                                   pwl::IntegrationRule rule = pwl::IntegrationRule::Trapezoidal);

}  // namespace zerkol::solver
