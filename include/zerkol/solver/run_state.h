#pragma once
// State a transient run carries from one step to the next, besides the state
// vector: companion history of capacitors, inductors and couplings;
// conduction flags of the ideal switched diodes; previous point of every
// saturable inductor. The history and the saturable stamps follow the run's
// integration rule (pwl/companion.h holds the formulas); trapezoidal unless
// asked otherwise.
#include <cstddef>
#include <cstdint>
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

  std::size_t state_size = 0;
  std::vector<CompanionEntry> entries;
  std::vector<CouplingEntry> couplings;
  pwl::IntegrationRule rule = pwl::IntegrationRule::Trapezoidal;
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

  // A conducting diode stays on while v*g_on > 0; a blocking one turns on at
  // v >= V_th. Returns whether any flag changed.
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

 private:
  std::uint64_t diode_bits_ = 0;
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
};

// Refresh that runs `refresh` (or, when empty, clears J and F) and then adds
// the stamps of every saturable inductor at step h under `rule`. It reads
// `states` by reference, so it always sees the last accepted point; `states`
// must outlive it.
NonlinearRefreshFn make_saturable_wrapper(NonlinearRefreshFn refresh,
                                          const std::vector<SaturableInductorState>& states, double h,
                                          pwl::IntegrationRule rule = pwl::IntegrationRule::Trapezoidal);

}  // namespace zerkol::solver
