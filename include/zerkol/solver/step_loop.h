#pragma once
// The step loop: one fixed-step transient loop for every engine.
//
// Design
// ------
// A run is the loop below over three parts:
//  * The integration rule (pwl/companion.h): trapezoidal or backward Euler. It
//    supplies the companion of each reactive device once: capacitor, inductor,
//    coupled windings and saturable inductor, matrix side and history side.
//    CompanionHistory and the saturable wrapper (run_state.h) apply it to the
//    run's devices; the loop itself contains no companion formula.
//  * The step system (StepSystem): where a step's linear part M, b_constant
//    comes from. The trapezoidal engine reads segments factorised once per
//    switch state from the PWL cache (transient.cpp); the backward-Euler
//    engine assembles its static part at each step's time and factorises it
//    every step (bdf1.cpp).
//  * The engine profile (EngineProfile): the few deliberate differences
//    between the engines, each a named field, set in one place per engine.
//
// One grid step from t_prev to t = i*dt + t_start:
//   should_continue() -> step_observer(t, x_prev) -> the step's intervals
//   -> record(t, x).
// A step is one interval (t_prev, t] or, with switch-edge timing and a
// schedule whose mask changes inside it (edge_plan.h), the planned parts,
// each with the mask in force over it, cut into pieces of recurring lengths.
// Every interval, whatever its origin, goes through integrate():
//   b = history(h) + b_extra(t) + waveform overlay(t)
//   -> the event iteration (the only one: DC start and quasi-static points
//      use it too): { mask = schedule with the diodes' own bits; forward
//      drops of conducting diodes added to b in place; x = solve, or Newton
//      with the refresh (smooth devices, saturable inductors); diode flags
//      from x } until the flags settle
//   -> commutation estimates -> optional re-integration at the earliest one
//   -> accept(): the history update (the only one), the interval's rule and
//      switching events told to the RunMonitor, the devices' currents.
// An interval is integrated with trapezoidal companions, or as two
// backward-Euler half steps (damping after a change of mask or a diode
// change; the first eighth of a step after a schedule edge with edge
// timing; a consistent start); accept() records which, so the steady state
// replays the run's own rules. A system whose step is <= 0 runs the
// quasi-static variant: a static solve per point, no history.
//
// Nothing is a separate fast path: where the system's segments depend on
// the mask alone, integrate() keeps the segment of an unchanged mask and
// the history keeps its coefficients per interval length, so a step with
// nothing to do (no edge, no diode change, no callback) is the history
// update and one cached solve whatever options are on.
//
// Where a new feature plugs in:
//  * Something told of every accepted interval (losses, the period map): a
//    RunMonitor in the request.
//  * Decimated recording: record() is the one place a point is stored.
//  * Ctrl-C and progress: the poller beside should_continue, called once per
//    step, never from the hot loop of an edge walk.
//  * Lazy or bounded segment stores: StepSystem::solve / segment are the only
//    lookups, so another store is another StepSystem.
//  * Periodic steady state: the loop over one period from an initial_state is
//    the map that shooting iterates (RunRequest::initial_state seeds the
//    history).
#include "zerkol/pwl/companion.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/run_request.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::solver {

// What an engine does differently from the shared loop, on purpose.
struct EngineProfile {
  const char* name;  // prefix of the loop's messages, e.g. "run_transient"
  pwl::IntegrationRule rule;
  // The diodes' bits come from the schedule's mask as is: no diode event
  // state, no event iteration, no commutation estimates (so every recorded
  // iteration count is 0 and no commutation event is recorded).
  bool diodes_follow_schedule;
  // The schedule is read once per step and that mask serves the solve; with
  // diode events the schedule is read again on every pass of the iteration.
  bool schedule_once_per_step;
  // The observer receives the engine's state vector itself instead of the
  // copy of the previous point (both hold the same values).
  bool observer_sees_engine_state;
  // Smooth nonlinear devices (nonlinear diode, level-1 MOSFET and IGBT) are
  // stamped by the kernel's own refresh when the request brings none.
  bool stamps_smooth_devices;
  // Middle of the b_extra length message: "...of length N<phrase>S".
  const char* b_extra_size_phrase;
};

// Where the linear part of a step comes from. x = -M^-1 (b_constant + b).
class StepSystem {
 public:
  virtual ~StepSystem() = default;
  // The companions' step of the full-step system; <= 0 selects the
  // quasi-static path.
  virtual double step() const = 0;
  // True when the system stamps the time-varying voltage sources at value 0,
  // so the loop adds their values to b (pwl/waveform_overlay.h); false when it
  // evaluates them itself at the step's time.
  virtual bool overlays_waveforms() const = 0;
  // True when segment(mask, t) depends on the mask alone and stays valid
  // until a lookup of another mask, and solve(mask, t, b, x) is that
  // segment's solve of -(b + b_constant): the loop may then keep the segment
  // of an unchanged mask and solve with it directly.
  virtual bool segments_follow_mask() const { return false; }
  // Full step ending at t.
  virtual void solve(const topology::SwitchStateMask& mask, double t, const StateVector& b, StateVector& x) = 0;
  // Part of a step, ending at t, with companions for the part's length h.
  virtual void solve_substep(const topology::SwitchStateMask& mask, double t, const StateVector& b,
                             StateVector& x, double h) = 0;
  // M and b_constant of the full step ending at t, for the Newton solve.
  virtual const pwl::Segment& segment(const topology::SwitchStateMask& mask, double t) = 0;
  // The same for a part of a step of length h, ending at t.
  virtual const pwl::Segment& substep_segment(const topology::SwitchStateMask& mask, double t, double h) = 0;
  // A piece of an edge-timed step (its lengths recur, see edge_plan.h): as
  // solve_substep / substep_segment unless the system keeps such pieces
  // apart.
  virtual void solve_piece(const topology::SwitchStateMask& mask, double t, const StateVector& b, StateVector& x,
                           double h) {
    solve_substep(mask, t, b, x, h);
  }
  virtual const pwl::Segment& piece_segment(const topology::SwitchStateMask& mask, double t, double h) {
    return substep_segment(mask, t, h);
  }
  // True when solve_piece serves a piece of any length without factorising
  // it, so that a part of an edge-timed step is one piece; solve_piece then
  // reads x on entry as a state near the solution (the piece's start).
  virtual bool solves_pieces_of_any_length() const { return false; }
};

// Runs the loop. The options are copied at the start, so a callback that
// changes the caller's options does not reach the running loop. The caller
// validates the options and the request; the loop throws
// std::invalid_argument for an initial_state or b_extra result of the wrong
// length, std::runtime_error when the diode events do not settle, and lets the
// errors of the system, the Newton solver and the callbacks through.
SimulationResult run_step_loop(const EngineProfile& profile, StepSystem& system, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const RunRequest& request);

}  // namespace zerkol::solver
