#pragma once
// Callback types shared by the engines. An absent callback is an empty
// std::function.
#include <functional>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol {

// time -> which switches conduct.
using SwitchScheduleFn = std::function<topology::SwitchStateMask(double)>;
// time -> vector added to the right-hand side (length = state size).
using BExtraFn = std::function<StateVector(double)>;
// (new time, previous state), called at the start of every step.
using StepObserverFn = std::function<void(double, const StateVector&)>;
// false ends a run early.
using ShouldContinueFn = std::function<bool()>;

// A schedule whose mask depends on the time alone, as the built-in schedules'
// do. An engine that finds one inside a SwitchScheduleFn evaluates it once per
// step and reuses that mask on every pass of the step: calling it again with
// the same t could only return the same mask.
struct TimeOnlySchedule {
  SwitchScheduleFn fn;
  topology::SwitchStateMask operator()(double t) const { return fn(t); }
};
// The schedule inside `fn` when fn holds a TimeOnlySchedule, else nullptr.
inline const SwitchScheduleFn* time_only_schedule(const SwitchScheduleFn& fn) {
  const auto* schedule = fn.target<TimeOnlySchedule>();
  return schedule != nullptr ? &schedule->fn : nullptr;
}
// (x, J, F, graph, pool) -> largest device current; clears J and F, then
// stamps every smooth nonlinear device's current into F and its partial
// derivatives into J (residual sign convention M*x + b + F = 0).
using NonlinearRefreshFn = std::function<double(const StateVector& x, sparse::SparseMatrix& J,
                                                StateVector& F, const topology::Graph& graph,
                                                const pwl::DevicePool& pool)>;

}  // namespace zerkol
