#pragma once
// Fixed-step backward-Euler (BDF1) transient. L-stable: it damps the
// numerical ringing the trapezoidal rule shows on stiff circuits, at the
// price of one assembly and one LU factorisation per step (no cache). It is
// the step loop of step_loop.h with the backward-Euler rule; bdf1.cpp lists
// its deliberate differences from the trapezoidal engine in one place.
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/solver/callbacks.h"
#include "zerkol/solver/run_request.h"
#include "zerkol/solver/simulation_options.h"

namespace zerkol::solver {

// Reads opts.t_start, t_end, dt and record_every, and the Newton options when the circuit
// has nonlinear devices: smooth diodes, MOSFETs, IGBTs and saturable
// inductors are solved by Newton's method on the backward-Euler step (the
// request's refresh, or the kernel's own when it has none). switch_fn's mask
// is used as is, diode bits included: a switched diode conducts exactly when
// its bit is set. b_extra_fn (optional) must return vectors of the state
// size. The observer gets (t, x_prev) at the start of every step, the
// engine's own vector; should_continue() is checked before every step.
//
// Throws std::invalid_argument for invalid options, a missing switch_fn, an
// initial_state or b_extra_fn result of the wrong length, or a circuit whose
// state size a callback changed during the run; std::runtime_error when a
// step's matrix cannot be factorised, the Newton solve fails or a point is
// not finite; the errors
// of compute_dc_op for the DC start and std::out_of_range for pool lookups.
// Callback exceptions propagate.
SimulationResult run_backward_euler(const builder::CircuitBuilder& builder, const SimulationOptions& opts,
                                    const RunRequest& request);

// The same with the request's members spelled out (no initial state: the run
// starts from zeros or from the DC point).
SimulationResult run_transient_bdf1(const builder::CircuitBuilder& builder, const SimulationOptions& opts,
                                    const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn = {},
                                    bool start_from_dc_op = false, const StepObserverFn& step_observer = {},
                                    const ShouldContinueFn& should_continue = {});

}  // namespace zerkol::solver
