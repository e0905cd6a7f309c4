// run_transient: the trapezoidal transient driver.
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <optional>

#include "transient_py.h"
#include "native_callables.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/run_claim.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/solver/transient.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::bindings {

solver::SimulationResult run_trapezoidal(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                         const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                         const SwitchFnArg& switch_fn, const BExtraFnArg& b_extra_fn,
                                         bool start_from_dc_op, bool enable_nonlinear_refresh,
                                         StepObserverFn step_observer,
                                         const InitialStateArg& initial_state,
                                         const ShouldContinueArg& should_continue,
                                         const ProgressArg& progress) {
  std::optional<StateVector> initial;
  if (!initial_state.is_none()) initial = initial_state.cast<StateVector>();
  // Converted with the lock held; each Python callable takes the lock back
  // for its own calls, the module's native callables run without it.
  const SwitchScheduleFn switch_native = to_switch_fn(switch_fn);
  const BExtraFn b_extra_native = to_b_extra_fn(b_extra_fn);
  const ShouldContinueFn should_continue_native = to_should_continue(should_continue);
  // The observer runs at the start of every step on both paths, so it also
  // carries the periodic check for Ctrl-C.
  const StepObserverFn observer_native =
      with_signal_check(with_progress_report(std::move(step_observer), progress, opts.t_start, opts.t_end));
  // Built natively: the refresh writes into sparse matrices that must not
  // make a round trip through Python.
  const NonlinearRefreshFn refresh =
      enable_nonlinear_refresh ? pwl::make_combined_diode_mosfet_refresh() : NonlinearRefreshFn{};

  return call_without_lock([&] {
    return solver::run_transient(cache, graph, pool, opts, switch_native, b_extra_native, start_from_dc_op, refresh,
                                 observer_native, initial ? &*initial : nullptr, should_continue_native);
  });
}

namespace {

constexpr const char* kRunTransientDoc =
    "Run a fixed-dt transient simulation. switch_fn(t) \u2192 SwitchStateMask; b_extra_fn(t) \u2192 Vector adds to "
    "b_constant at each step. `step_observer(t, x)` (optional) is a void callback fired at the start of every step "
    "BEFORE switch_fn/b_extra_fn evaluate \u2014 use it to update Python-side controller state (PI, comparator, "
    "etc.) so the next switch_fn call reads the new duty. Set `enable_nonlinear_refresh=True` for circuits with "
    "smooth-blend IdealDiode / SH1 MOSFET branches (constructs the refresh inside the binding to avoid "
    "Python-roundtrip aliasing of sparse-matrix references).";

solver::SimulationResult run_transient_py(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                          const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                          const SwitchFnArg& switch_fn, const BExtraFnArg& b_extra_fn,
                                          bool start_from_dc_op, bool enable_nonlinear_refresh,
                                          const StepObserverArg& step_observer,
                                          const InitialStateArg& initial_state,
                                          const ShouldContinueArg& should_continue, const ProgressArg& progress) {
  const solver::RunClaim claim("run_transient", graph, pool, &cache);
  const auto observed = claim_observed("run_transient", step_observer);
  return run_trapezoidal(cache, graph, pool, opts, switch_fn, b_extra_fn, start_from_dc_op, enable_nonlinear_refresh,
                         to_step_observer(step_observer), initial_state, should_continue, progress);
}

}  // namespace

void register_transient(py::module_& m) {
  m.def("run_transient", &run_transient_py, kRunTransientDoc, py::arg("cache"), py::arg("graph"), py::arg("pool"),
        py::arg("opts"), py::arg("switch_fn"), py::arg("b_extra_fn") = py::none(),
        py::arg("start_from_dc_op") = false, py::arg("enable_nonlinear_refresh") = false,
        py::arg("step_observer") = py::none(), py::arg("initial_state") = py::none(),
        py::arg("should_continue") = py::none(), py::arg("progress") = py::none());
}

}  // namespace zerkol::bindings
