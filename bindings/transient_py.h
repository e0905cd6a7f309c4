#pragma once
// The trapezoidal run as the Python entry points start it; shared by
// run_transient and run_transient_with_chain, which differ only in where the
// step observer comes from.
#include <pybind11/numpy.h>
#include <pybind11/typing.h>

#include "bindings.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/callbacks.h"
#include "zerkol/solver/run_request.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::bindings {

// Python-side types of the callback parameters, as the signatures show them.
using SwitchFnArg = py::typing::Optional<py::typing::Callable<topology::SwitchStateMask(double)>>;
using BExtraFnArg = py::typing::Optional<py::typing::Callable<py::array_t<double>(double)>>;
using StepObserverArg = py::typing::Optional<py::typing::Callable<void(double, py::array_t<double>)>>;
using ShouldContinueArg = py::typing::Optional<py::typing::Callable<bool()>>;
using ProgressArg = py::typing::Optional<py::typing::Callable<void(float)>>;
// Taken as a plain object and converted inside the call: anything that is not
// a float vector fails with the cast error, after the overload has matched.
using InitialStateArg = py::typing::Optional<py::array_t<double>>;

// Each entry point fills one run request, with the lock held: each Python
// callable takes the lock back for its own calls, the module's native
// callables run without it. The observer goes through with_signal_check,
// which carries the Ctrl-C check.
//
// The schedule, the injection and the DC start, which every entry point takes.
void set_schedule_and_injection(solver::RunRequest& request, const SwitchFnArg& switch_fn,
                                const BExtraFnArg& b_extra_fn, bool start_from_dc_op);
// initial_state (None leaves the request without one); the cast error for
// anything that is not a float vector.
void set_initial_state(solver::RunRequest& request, const InitialStateArg& initial_state);
// The kernel's combined refresh of smooth nonlinear devices when asked, built
// natively: the refresh writes into sparse matrices that must not make a round
// trip through Python.
NonlinearRefreshFn nonlinear_refresh(bool enable_nonlinear_refresh);

// Releases the lock for the whole engine call. The request is destroyed by
// the caller, with the lock held again.
solver::SimulationResult run_trapezoidal_released(const pwl::PwlStateSpaceCache& cache,
                                                  const topology::Graph& graph, const pwl::DevicePool& pool,
                                                  const solver::SimulationOptions& opts,
                                                  const solver::RunRequest& request);

}  // namespace zerkol::bindings
