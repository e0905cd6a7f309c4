#pragma once
// What a run reports to a native monitor as it goes: every interval it
// accepts and every switching event. Loss accounting integrates over the
// intervals and prices the events; the period map replays the intervals
// with their own rules. A run without a monitor reports nothing and pays
// nothing.
#include "zerkol/pwl/companion.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::solver {

// One accepted interval (t_begin, t_end]: a full step, a part of one (split
// at a switching instant or a commutation), or one backward-Euler half step
// of a damped one. h is the length the companions were built for (t_end -
// t_begin up to rounding); the rule is the one its companions follow; mask is
// the switch state it was solved in, the diodes' bits included. The pointers
// are valid during the call only.
struct AcceptedInterval {
  double t_begin;
  double t_end;
  double h;
  pwl::IntegrationRule rule;
  const topology::SwitchStateMask* mask;
  const StateVector* x_begin;
  const StateVector* x_end;
};

class RunMonitor {
 public:
  virtual ~RunMonitor() = default;
  // Called once per accepted interval, in order, before the next begins.
  virtual void on_interval(const AcceptedInterval& interval) { (void)interval; }
  // Called for each switching event (simulation_options.h), once the values
  // it carries are known: a schedule edge's after the first interval past
  // it, before that interval's on_interval.
  virtual void on_event(const SwitchingEvent& event) { (void)event; }
};

}  // namespace zerkol::solver
