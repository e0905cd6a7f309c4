#pragma once
// Fixed-step backward-Euler (BDF1) transient. L-stable: it damps the
// numerical ringing the trapezoidal rule shows on stiff circuits, at the
// price of one DC assembly and one LU factorisation per step (no cache).
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/solver/callbacks.h"
#include "zerkol/solver/simulation_options.h"

namespace zerkol::solver {

// Previous accepted point of one capacitor or inductor.
struct Bdf1HistoryEntry {
  static constexpr int kCapacitor = 3;
  static constexpr int kInductor = 4;

  int kind;       // kCapacitor or kInductor
  int node_a;     // from-node, -1 = ground
  int node_b;     // to-node, -1 = ground
  int var;        // state index of the inductor current; -1 for a capacitor
  double value;   // C or L
  double v_prev;  // branch voltage
  double i_prev;  // branch current
};

// Magnetic coupling of two windings: mutual = clamp(k, 0, 1)*sqrt(L_p*L_s).
struct Bdf1CouplingEntry {
  int var_p;
  int var_s;
  double mutual;
};

// Only opts.t_start, t_end, dt and record_every are read. switch_fn's mask is used as is,
// diode bits included. b_extra_fn (optional) must return vectors of the state
// size. The observer gets (t, x_prev) at the start of every step, the
// engine's own vector; should_continue() is checked before every step.
//
// Throws std::invalid_argument for invalid options, a missing switch_fn or a
// b_extra_fn result of the wrong length, or a circuit whose state size a
// callback changed during the run; std::runtime_error when a step's
// matrix cannot be factorised; the errors of compute_dc_op for the DC start
// and std::out_of_range for pool lookups. Callback exceptions propagate.
SimulationResult run_transient_bdf1(const builder::CircuitBuilder& builder, const SimulationOptions& opts,
                                    const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn = {},
                                    bool start_from_dc_op = false, const StepObserverFn& step_observer = {},
                                    const ShouldContinueFn& should_continue = {});

}  // namespace zerkol::solver
