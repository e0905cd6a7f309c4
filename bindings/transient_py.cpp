// run_transient: the trapezoidal transient driver.
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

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

void set_schedule_and_injection(solver::RunRequest& request, const SwitchFnArg& switch_fn,
                                const BExtraFnArg& b_extra_fn, bool start_from_dc_op) {
  request.switch_fn = to_switch_fn(switch_fn);
  request.b_extra_fn = to_b_extra_fn(b_extra_fn);
  request.start_from_dc_op = start_from_dc_op;
}

void set_initial_state(solver::RunRequest& request, const InitialStateArg& initial_state) {
  if (!initial_state.is_none()) request.initial_state = initial_state.cast<StateVector>();
}

NonlinearRefreshFn nonlinear_refresh(bool enable_nonlinear_refresh) {
  return enable_nonlinear_refresh ? pwl::make_combined_diode_mosfet_refresh() : NonlinearRefreshFn{};
}

solver::SimulationResult run_trapezoidal_released(const pwl::PwlStateSpaceCache& cache,
                                                  const topology::Graph& graph, const pwl::DevicePool& pool,
                                                  const solver::SimulationOptions& opts,
                                                  const solver::RunRequest& request) {
  // Copied while the lock is held: another thread may write the caller's options.
  const solver::SimulationOptions opts_copy = opts;
  return call_without_lock([&] { return solver::run_trapezoidal(cache, graph, pool, opts_copy, request); });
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
  solver::RunRequest request;
  set_initial_state(request, initial_state);
  set_schedule_and_injection(request, switch_fn, b_extra_fn, start_from_dc_op);
  request.refresh = nonlinear_refresh(enable_nonlinear_refresh);
  // The observer runs at the start of every step on both paths, so it also
  // carries the periodic check for Ctrl-C.
  request.step_observer =
      with_signal_check(with_progress_report(to_step_observer(step_observer), progress, opts.t_start, opts.t_end));
  request.should_continue = to_should_continue(should_continue);
  return run_trapezoidal_released(cache, graph, pool, opts, request);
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
