#pragma once
// What a transient run is asked to do besides the circuit and the options:
// its callbacks and its start. The engines take it by reference; the Python
// bindings build it once per call. A new callback or per-run choice is a new
// member here, defaulting to the behaviour without it, so no run signature
// grows again.
#include <optional>

#include "zerkol/solver/callbacks.h"
#include "zerkol/solver/run_monitor.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/sparse/types.h"

namespace zerkol::solver {

struct RunRequest {
  // Required: time -> which switches conduct.
  SwitchScheduleFn switch_fn;
  // Optional: time -> vector added to the step's right-hand side (state size).
  BExtraFn b_extra_fn;
  // Optional: stamps smooth nonlinear devices into the Newton system.
  NonlinearRefreshFn refresh;
  // Optional: (new time, previous state) at the start of every step.
  StepObserverFn step_observer;
  // Optional: checked before every step; false ends the run early.
  ShouldContinueFn should_continue;
  // Start from the DC operating point at t_start (replaces initial_state).
  bool start_from_dc_op = false;
  // Start from this state (its length must be the state size); zeros if absent.
  std::optional<StateVector> initial_state;
  // Optional: start from this complete carried state (replaces initial_state;
  // its sizes must match the circuit's). Not owned; outlives the run.
  const CarriedState* start_carry = nullptr;
  // Optional: receives the carried state at the end of the run.
  CarriedState* end_carry = nullptr;
  // Optional: told every accepted interval and switching event as the run
  // goes (loss accounting, the period map). Not owned; outlives the run.
  RunMonitor* monitor = nullptr;
  // Ctrl-C and progress are not members: the step loops report each step's
  // time to the thread's interrupt poller (util/interrupt.h), which the
  // Python entry points install. What is recorded (record_every), edge timing
  // and damping travel with the options.
};

}  // namespace zerkol::solver
