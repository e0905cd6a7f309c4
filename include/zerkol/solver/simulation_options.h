#pragma once
// Options of a fixed-step transient run and the records it returns.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "zerkol/solver/state_rows.h"
#include "zerkol/sparse/types.h"

namespace zerkol::solver {

struct SimulationOptions {
  double t_start = 0.0;
  double t_end = 0.0;
  double dt = 0.0;
  std::uint64_t max_event_iterations = 16;
  std::uint64_t max_newton_iterations = 50;
  double tol_newton_dx = 1e-9;
  double tol_newton_res = 1e-9;
  bool enable_newton_line_search = false;
  bool enable_newton_lm = false;
  bool enable_substep_state_correction = false;
  // Keep every k-th grid point (grid index divisible by k), with the start
  // point and the last point of the run always kept; 1 keeps them all, 0 is
  // not valid. A long run then holds only what is read back.
  std::uint64_t record_every = 1;
  // Trapezoidal engines: a step (or part of one) that starts under another
  // switch-state mask than the one before it, by a schedule edge or a diode
  // commutation, is integrated as two backward-Euler half steps, so the stiff
  // modes a switching event excites decay instead of flipping sign every
  // step. The trapezoidal rule then resumes from the half steps' history.
  bool enable_switching_damping = false;
  // Every switched diode conducts as i = g_on*(v - V_th): V_th is its forward
  // voltage as well as its turn-on threshold. It turns off when that current
  // reaches zero, so commutation events mark the real turn-on and turn-off.
  bool enable_diode_forward_drop = false;
  // Gate edges between grid points are kept where the schedule puts them: a
  // step in which the schedule's mask changes is integrated in sub-steps split
  // at each switching instant (step_loop.h). Off: the mask at each grid point
  // holds over the whole step ending there.
  bool enable_switch_edge_timing = false;
  // Trapezoidal engines: the first step (with switch-edge timing, its first
  // eighth) is taken as backward-Euler half steps, so the capacitor
  // currents and inductor voltages the trapezoidal rule carries on with are
  // the circuit's own at t_start rather than zeros (a current source
  // charging a capacitor is then exact from the first step). A run that
  // continues a carried state keeps its history.
  bool enable_consistent_start = false;
  // A recorded state with an entry larger than this in magnitude stops the
  // run with an error naming the time, the entry and its value, as a
  // non-finite state does: a run that diverges is not a result. Infinite
  // (no bound) by default; not NaN.
  double max_abs_state = std::numeric_limits<double>::infinity();

  SimulationOptions() = default;
  SimulationOptions(double t_start_, double t_end_, double dt_) : t_start(t_start_), t_end(t_end_), dt(dt_) {}

  // window_valid() and record_every > 0.
  bool valid() const;
  // All three window values finite, dt > 0, t_start < t_end.
  bool window_valid() const;
  // floor((t_end - t_start)/dt + 1e-9) + 1 grid points (t_start included);
  // 0 when not valid.
  std::size_t expected_step_count() const;
  // How many of the grid points a complete run records: the start point,
  // every record_every-th point and the last one; 0 when not valid.
  std::size_t recorded_point_count() const;
};

// Throws std::invalid_argument "<operation>: t_start = ... is too large for
// dt = ..." when the grid's times cannot be told apart well enough: when
// t_start + dt does not advance the time by dt within 1e-6 of a step (the
// resolution to which switching instants are placed). Valid options assumed.
void require_resolved_steps(const char* operation, const SimulationOptions& opts);

struct CommutationEvent {
  double t_estimated;  // inside [t_prev, t] of its step
  int branch_id;
  bool new_state;      // conducting at the end of the step
};

// A switching device starts or stops conducting: a switch at a schedule edge
// (at its exact instant under switch-edge timing, else at the start of the
// grid step that takes the new mask), or a switched diode at its commutation
// estimate (the start of the interval that changed it when its voltage gave
// none). Voltage and current are the device's, from its first terminal to its
// second (anode to cathode): v_blocking while it blocks (just before a
// turn-on, just after a turn-off), i_conducting while it conducts (just after
// a turn-on, just before a turn-off). "Just after" is the end of the first
// interval solved after the instant.
struct SwitchingEvent {
  double t;
  int branch_id;
  bool turn_on;
  bool by_schedule;  // a schedule edge; false for a diode's own commutation
  double v_blocking;
  double i_conducting;
  friend bool operator==(const SwitchingEvent&, const SwitchingEvent&) = default;
};

struct SimulationResult {
  std::vector<double> times;
  StateRows states;  // one contiguous row per recorded point
  // Per recorded point: the event iterations of the steps since the
  // previous recorded point (just that step's when every point is kept).
  std::vector<std::uint64_t> event_iteration_count;
  std::vector<CommutationEvent> commutation_events;
  // Per kept point, the switch-state mask in force over the step that ends
  // there (its last part's, the diodes' bits included; for the start point,
  // the one its first step starts under): bit i is switch index i.
  std::vector<std::uint64_t> masks;
  // Per kept point, one row: the current of every switching device (the
  // Switch-kind branches, switches and switched diodes, in switch-index
  // order: g_on or g_off times its voltage as the mask had it, less the
  // forward drop of a conducting diode when the run gives diodes one), then
  // of every capacitor in branch order (the current the integration rule
  // carries at that point; 0 at the start of a run from rest). Each from the
  // device's first terminal to its second. device_current_branches names the
  // branch of each column.
  StateRows device_currents;
  std::vector<int> device_current_branches;
  // Every turn-on and turn-off of a switching device, in the order met
  // (run_monitor.h tells what each field holds).
  std::vector<SwitchingEvent> switching_events;

  std::size_t num_steps() const { return times.size(); }
};

}  // namespace zerkol::solver
