// run_transient: the trapezoidal transient driver; after the original names,
// steady_state (periodic steady state by shooting) and its result.
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "transient_py.h"
#include "conversions.h"
#include "kernel_call.h"
#include "native_callables.h"
#include "zerkol/losses/accountant.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/solver/steady_state.h"
#include "zerkol/solver/transient.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::bindings {

NonlinearRefreshFn nonlinear_refresh(bool enable_nonlinear_refresh) {
  return enable_nonlinear_refresh ? pwl::make_combined_diode_mosfet_refresh() : NonlinearRefreshFn{};
}

namespace {

// The accountant a run feeds as its monitor (None: none), claimed for the
// call; it must have been made for this circuit as it is now.
losses::LossAccountant* counted_losses(KernelCall& call, const topology::Graph& graph, const py::object& losses) {
  if (losses.is_none()) return nullptr;
  if (!py::isinstance<losses::LossAccountant>(losses)) {
    throw py::type_error("run_transient: losses must be a LossAccountant or None, not " +
                         py::str(py::type::of(losses).attr("__name__")).cast<std::string>());
  }
  auto* accountant = losses.cast<losses::LossAccountant*>();
  accountant->check_circuit(graph, "run_transient");
  call.claim(accountant->use(), "loss accountant", "give each concurrent run its own");
  call.request.monitor = accountant;
  return accountant;
}

constexpr const char* kRunTransientDoc =
    "Run a fixed-dt transient simulation. switch_fn(t) \u2192 SwitchStateMask; b_extra_fn(t) \u2192 Vector adds to "
    "b_constant at each step. `step_observer(t, x)` (optional) is a void callback fired at the start of every step "
    "BEFORE switch_fn/b_extra_fn evaluate \u2014 use it to update Python-side controller state (PI, comparator, "
    "etc.) so the next switch_fn call reads the new duty. Set `enable_nonlinear_refresh=True` for circuits with "
    "smooth-blend IdealDiode / SH1 MOSFET branches (constructs the refresh inside the binding to avoid "
    "Python-roundtrip aliasing of sparse-matrix references). `losses` (optional) is a LossAccountant made for "
    "this circuit: the run counts its devices' losses, meters and junction temperatures over opts' grid, each "
    "accepted interval and switching event as it goes.";

solver::SimulationResult run_transient_py(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                          const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                          const SwitchFnArg& switch_fn, const BExtraFnArg& b_extra_fn,
                                          bool start_from_dc_op, bool enable_nonlinear_refresh,
                                          const StepObserverArg& step_observer,
                                          const InitialStateArg& initial_state,
                                          const ShouldContinueArg& should_continue, const ProgressArg& progress,
                                          const py::object& losses) {
  KernelCall call("run_transient", graph, pool, &cache);
  losses::LossAccountant* accountant = counted_losses(call, graph, losses);
  call.set_options(opts);
  call.set_initial_state(initial_state);
  call.set_schedule(switch_fn, b_extra_fn, start_from_dc_op);
  call.request.refresh = nonlinear_refresh(enable_nonlinear_refresh);
  call.set_observer(step_observer);
  call.set_should_continue(should_continue);
  call.set_progress(progress);
  return call.run([&](const solver::RunRequest& request, const solver::SimulationOptions& run_opts) {
    if (accountant != nullptr) accountant->start(run_opts);
    auto result = solver::run_trapezoidal(cache, graph, pool, run_opts, request);
    if (accountant != nullptr) accountant->finish();
    return result;
  });
}

constexpr const char* kSteadyStateDoc =
    "Periodic steady state of the circuit under switch_fn (and b_extra_fn and the circuit's sources), all of "
    "period `period` seconds, by shooting on the state the trapezoidal rule carries (capacitor and inductor "
    "companion history, diode flags) at t = opts.t_start; opts.t_end is not used. opts.dt must divide the "
    "period: |T - N*dt| <= 1e-9*N*dt for a whole number N. Each Newton update solves with the exact one-period "
    "Jacobian of the switch-state sequence met, halving the step while the mismatch does not fall; the search "
    "starts from initial_state (zeros if None), or one period after the DC point with start_from_dc_op. Stops when the relative "
    "mismatch is at most tol, fails (RuntimeError) when it does not fall or after max_iterations updates. "
    "The result records periods_to_record periods from the steady state (as opts.record_every keeps them).";

solver::SteadyStateResult steady_state_py(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                          const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                          const SwitchFnArg& switch_fn, double period, const BExtraFnArg& b_extra_fn,
                                          bool start_from_dc_op, const InitialStateArg& initial_state, double tol,
                                          std::uint64_t max_iterations, std::uint64_t periods_to_record) {
  KernelCall call("steady_state", graph, pool, &cache);
  call.set_options(opts);
  call.set_initial_state(initial_state);
  call.set_schedule(switch_fn, b_extra_fn, start_from_dc_op);
  solver::SteadyStateSettings settings;
  settings.period = period;
  settings.tol = tol;
  settings.max_iterations = max_iterations;
  settings.periods_to_record = periods_to_record;
  return call.run([&](const solver::RunRequest& request, const solver::SimulationOptions& run_opts) {
    return solver::steady_state(cache, graph, pool, run_opts, request, settings);
  });
}

}  // namespace

void register_steady_state(py::module_& m) {
  using solver::SteadyStateResult;
  // No constructor: instances come only from steady_state.
  py::class_<SteadyStateResult>(m, "SteadyStateResult",
                                "Outcome of steady_state: the state at the start of a steady-state period, the "
                                "search's figures and the recorded steady-state periods.")
      .def_property_readonly(
          "state", [](const SteadyStateResult& r) { return numpy_copy(r.start.x); },
          "State vector at the start of a steady-state period (t = opts.t_start), a new float64 array.")
      .def_property_readonly(
          "history",
          [](const SteadyStateResult& r) {
            py::list out;
            for (const auto& e : r.start.history) out.append(py::make_tuple(e.branch_id, e.v_prev, e.i_prev));
            return out;
          },
          "Companion history there, one (branch_id, voltage, current) per capacitor and inductor in branch "
          "order: what the trapezoidal rule carries into the period (a capacitor's current included).")
      .def_property_readonly(
          "diodes_on", [](const SteadyStateResult& r) { return std::vector<bool>(r.start.diodes_on); },
          "Conduction flag of every switched diode there, in branch order.")
      .def_readonly("iterations", &SteadyStateResult::iterations, "Newton updates taken.")
      .def_readonly("periods_simulated", &SteadyStateResult::periods_simulated,
                    "One-period runs of the search, damped trials included (the recorded periods are not).")
      .def_readonly("jacobian_sweeps", &SteadyStateResult::jacobian_sweeps,
                    "Homogeneous passes over a period's solves, one per Newton update.")
      .def_readonly("jacobian_columns", &SteadyStateResult::jacobian_columns,
                    "Columns of each pass: two per capacitor and inductor.")
      .def_readonly("steps_per_period", &SteadyStateResult::steps_per_period, "period / dt.")
      .def_readonly("mismatch", &SteadyStateResult::mismatch,
                    "Relative mismatch of the steady-state period: ||z(T) - z(0)|| over the state's scale, "
                    "voltages and currents apart (the larger).")
      .def_readonly("mismatch_history", &SteadyStateResult::mismatch_history,
                    "Relative mismatch after each one-period run of the search, in order.")
      .def_property_readonly(
          "waveform", [](const SteadyStateResult& r) -> const solver::SimulationResult& { return r.waveform; },
          py::return_value_policy::reference_internal,
          "The recorded steady-state periods as a SimulationResult (shares this result's memory and keeps it "
          "alive).");

  m.def("steady_state", &steady_state_py, kSteadyStateDoc, py::arg("cache"), py::arg("graph"), py::arg("pool"),
        py::arg("opts"), py::arg("switch_fn"), py::arg("period"), py::arg("b_extra_fn") = py::none(),
        py::arg("start_from_dc_op") = false, py::arg("initial_state") = py::none(), py::arg("tol") = 1e-9,
        py::arg("max_iterations") = 50, py::arg("periods_to_record") = 1);
}

void register_transient(py::module_& m) {
  m.def("run_transient", &run_transient_py, kRunTransientDoc, py::arg("cache"), py::arg("graph"), py::arg("pool"),
        py::arg("opts"), py::arg("switch_fn"), py::arg("b_extra_fn") = py::none(),
        py::arg("start_from_dc_op") = false, py::arg("enable_nonlinear_refresh") = false,
        py::arg("step_observer") = py::none(), py::arg("initial_state") = py::none(),
        py::arg("should_continue") = py::none(), py::arg("progress") = py::none(), py::arg("losses") = py::none());
}

}  // namespace zerkol::bindings
