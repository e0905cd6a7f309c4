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

// Converts the callables with the lock held, adds the Ctrl-C check to the
// observer, builds the combined nonlinear refresh natively when asked, then
// releases the lock for the whole engine call.
solver::SimulationResult run_trapezoidal(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                         const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                         const SwitchFnArg& switch_fn, const BExtraFnArg& b_extra_fn,
                                         bool start_from_dc_op, bool enable_nonlinear_refresh,
                                         StepObserverFn step_observer,
                                         const InitialStateArg& initial_state,
                                         const ShouldContinueArg& should_continue,
                                         const ProgressArg& progress);

}  // namespace zerkol::bindings
