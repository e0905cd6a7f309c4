#pragma once
// What the run entry points share besides their KernelCall (kernel_call.h):
// the Python-side types of their callback parameters and the Newton refresh.
#include <pybind11/numpy.h>
#include <pybind11/typing.h>

#include "bindings.h"
#include "zerkol/losses/accountant.h"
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

// The kernel's combined refresh of smooth nonlinear devices when asked, built
// natively: the refresh writes into sparse matrices that must not make a round
// trip through Python.
NonlinearRefreshFn nonlinear_refresh(bool enable_nonlinear_refresh);

// run_transient, and with a loss accountant (null: none) as the run's
// monitor: checked against the circuit, claimed for the call, started on the
// options' grid and finished after the run. `operation` prefixes messages.
solver::SimulationResult run_transient_counted(const char* operation, const pwl::PwlStateSpaceCache& cache,
                                               const topology::Graph& graph, const pwl::DevicePool& pool,
                                               const solver::SimulationOptions& opts, const SwitchFnArg& switch_fn,
                                               const BExtraFnArg& b_extra_fn, bool start_from_dc_op,
                                               bool enable_nonlinear_refresh, const StepObserverArg& step_observer,
                                               const InitialStateArg& initial_state,
                                               const ShouldContinueArg& should_continue, const ProgressArg& progress,
                                               losses::LossAccountant* accountant);

}  // namespace zerkol::bindings
