// run_transient: the trapezoidal transient driver; after the original names,
// steady_state (periodic steady state by shooting) and its result.
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "transient_py.h"
#include "conversions.h"
#include "kernel_call.h"
#include "native_callables.h"
#include "zerkol/blockchain/block_chain.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/solver/small_signal.h"
#include "zerkol/solver/steady_state.h"
#include "zerkol/solver/transient.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::bindings {

// Turns the Python flag into the refresh that the request carries: the combined diode and MOSFET
// refresh when the flag is true, and an empty function object when it is false.
NonlinearRefreshFn nonlinear_refresh(bool enable_nonlinear_refresh) {
  // The refresh is created here in C++, so it never passes through a Python callable.
  return enable_nonlinear_refresh ? pwl::make_combined_diode_mosfet_refresh() : NonlinearRefreshFn{};
}

// Shared body of the trapezoidal runs. `operation` names the run in claim and circuit errors.
// `accountant` is optional: with nullptr no loss accounting is attached and the run is a plain
// run_transient.
solver::SimulationResult run_transient_counted(const char* operation, const pwl::PwlStateSpaceCache& cache,
                                               const topology::Graph& graph, const pwl::DevicePool& pool,
                                               const solver::SimulationOptions& opts, const SwitchFnArg& switch_fn,
                                               const BExtraFnArg& b_extra_fn, bool start_from_dc_op,
                                               bool enable_nonlinear_refresh, const StepObserverArg& step_observer,
                                               const InitialStateArg& initial_state,
                                               const ShouldContinueArg& should_continue, const ProgressArg& progress,
                                               losses::LossAccountant* accountant) {
  // The cache pointer is passed so the call can check and claim it along with graph and pool.
  KernelCall call(operation, graph, pool, &cache);
  if (accountant != nullptr) {
    // The accountant is checked against this circuit before it is claimed, so a mismatched
    // accountant fails before anything is held.
    accountant->check_circuit(graph, operation);
    // The claim makes a second concurrent run using the same accountant fail, with a message
    // naming the loss accountant and the remedy, instead of letting both runs write into it.
    call.claim(accountant->use(), "loss accountant", "give each concurrent run its own");
    // As the request's monitor, the accountant sees the run's steps through the request itself.
    call.request.monitor = accountant;
  }
  // These setters only fill in the request. None of them runs the engine; that happens in call.run
  // below.
  call.set_options(opts);
  call.set_initial_state(initial_state);
  // start_from_dc_op is passed together with the schedule, so the DC start is worked out under the
  // same switch function.
  call.set_schedule(switch_fn, b_extra_fn, start_from_dc_op);
  // Built from the flag on every call, so runs never share a refresh object.
  call.request.refresh = nonlinear_refresh(enable_nonlinear_refresh);
  call.set_observer(step_observer);
  call.set_should_continue(should_continue);
  call.set_progress(progress);
  // The lambda uses the request and options that call.run hands it rather than `opts`, so the
  // accountant starts with exactly the options the solver sees.
  return call.run([&](const solver::RunRequest& request, const solver::SimulationOptions& run_opts) {
    // start is called immediately before the solve and finish immediately after it. If
    // run_trapezoidal throws, finish is skipped and the exception leaves through call.run.
    if (accountant != nullptr) accountant->start(run_opts);
    auto result = solver::run_trapezoidal(cache, graph, pool, run_opts, request);
    if (accountant != nullptr) accountant->finish();
    return result;
  });
}

namespace {

// Python docstring of run_transient.
constexpr const char* kRunTransientDoc =
    "Run a fixed-dt transient simulation. switch_fn(t) \u2192 SwitchStateMask; b_extra_fn(t) \u2192 Vector adds to "
    "b_constant at each step. `step_observer(t, x)` (optional) is a void callback fired at the start of every step "
    "BEFORE switch_fn/b_extra_fn evaluate \u2014 use it to update Python-side controller state (PI, comparator, "
    "etc.) so the next switch_fn call reads the new duty. Set `enable_nonlinear_refresh=True` for circuits with "
    "smooth-blend IdealDiode / SH1 MOSFET branches (constructs the refresh inside the binding to avoid "
    "Python-roundtrip aliasing of sparse-matrix references).";

// The Python entry point: the same run with no loss accountant.
solver::SimulationResult run_transient_py(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                          const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                          const SwitchFnArg& switch_fn, const BExtraFnArg& b_extra_fn,
                                          bool start_from_dc_op, bool enable_nonlinear_refresh,
                                          const StepObserverArg& step_observer,
                                          const InitialStateArg& initial_state,
                                          const ShouldContinueArg& should_continue, const ProgressArg& progress) {
  // The operation name "run_transient" appears in the errors raised for this entry point.
  return run_transient_counted("run_transient", cache, graph, pool, opts, switch_fn, b_extra_fn, start_from_dc_op,
                               enable_nonlinear_refresh, step_observer, initial_state, should_continue, progress,
                               nullptr);
}

// Python docstring of steady_state.
constexpr const char* kSteadyStateDoc =
    "Periodic steady state of the circuit under switch_fn (and b_extra_fn, the circuit's sources and `chain`), "
    "all of period `period` seconds, by shooting on the state a run carries (capacitor and inductor companion "
    "history; with a chain, its controllers' and filters' states and the points it reads; diode flags along) "
    "at t = opts.t_start; opts.t_end is not used, every other option is taken as a run takes it. opts.dt must "
    "divide the period: |T - N*dt| <= 1e-9*N*dt for a whole number N. Each Newton update solves with the "
    "derivative of the period map, including how the diodes' commutation instants move with the state, "
    "halving the step while the mismatch does not fall; when no "
    "step falls, a few periods are simulated and Newton starts again. The search starts from initial_state "
    "(zeros if None), or the DC point with start_from_dc_op. Stops when the relative mismatch is at most tol; "
    "fails (RuntimeError, naming the slowest mode of the period map) when the map has a mode that does not "
    "decay or after max_iterations updates. With `chain`, its pass runs at the start of every step with dt = "
    "opts.dt (as run_transient_with_chain with chain_dt = opts.dt) and the chain is left in the steady state. "
    "The result records periods_to_record periods from the steady state (as opts.record_every keeps them).";

// chain arrives as an optional reference, so Python None becomes an empty optional and any other
// argument must be a BlockChain instance.
solver::SteadyStateResult steady_state_py(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                          const pwl::DevicePool& pool, const solver::SimulationOptions& opts,
                                          const SwitchFnArg& switch_fn, double period, const BExtraFnArg& b_extra_fn,
                                          bool start_from_dc_op, const InitialStateArg& initial_state, double tol,
                                          std::uint64_t max_iterations, std::uint64_t periods_to_record,
                                          std::optional<std::reference_wrapper<blockchain::BlockChain>> chain_arg) {
  // From here on a null pointer stands for "no chain", both for the claim below and in the
  // settings.
  blockchain::BlockChain* chain = chain_arg ? &chain_arg->get() : nullptr;
  KernelCall call("steady_state", graph, pool, &cache);
  // The chain's use count is claimed for the whole search. Another run that already holds the
  // chain makes this call fail; this run holding it makes the other fail.
  if (chain != nullptr) call.claim(chain->use, "chain", "give each thread its own chain");
  call.set_options(opts);
  call.set_initial_state(initial_state);
  call.set_schedule(switch_fn, b_extra_fn, start_from_dc_op);
  // The search parameters go into their own settings struct rather than into the request, because
  // the shooting search needs them and the request does not carry them.
  solver::SteadyStateSettings settings;
  settings.period = period;
  settings.tol = tol;
  settings.max_iterations = max_iterations;
  settings.periods_to_record = periods_to_record;
  // The chain pointer in the settings is what lets the solver include the chain's states in the
  // shooting. With nullptr the search covers only the circuit's state.
  settings.chain = chain;
  // The solver receives the options as call.run passes them on, so the t_start that the shooting
  // is anchored at comes from there.
  return call.run([&](const solver::RunRequest& request, const solver::SimulationOptions& run_opts) {
    return solver::steady_state(cache, graph, pool, run_opts, request, settings);
  });
}

// What is perturbed, from the Python arguments: an injection vector, or
// edges as (switch index, turn-on shift, turn-off shift) in seconds per unit.
using EdgeArg = std::tuple<std::uint64_t, double, double>;
// Builds the perturbation input from exactly one of the two optional arguments.
solver::SmallSignalInput small_signal_input(const char* op, const std::optional<StateVector>& injection,
                                            const std::optional<std::vector<EdgeArg>>& edges, const std::string& name) {
  // Equal has_value() results mean both are given or both are None. For example,
  // small_signal_model(..., injection=None, edges=None) fails here with ValueError.
  if (injection.has_value() == edges.has_value()) {
    throw std::invalid_argument(std::string(op) + ": give either injection (a right-hand-side vector) or edges "
                                                  "(switch index, turn-on shift, turn-off shift), not both or neither");
  }
  solver::SmallSignalInput input;
  input.name = name;
  // For an injection, the vector is copied into input.b and the kind is left as the struct
  // initialises it.
  if (injection) {
    input.b = *injection;
  } else {
    // For edges, the kind is set to EdgeShift and each tuple becomes one edge record, in the given
    // order. Repeated switch indices are kept as separate entries.
    input.kind = solver::SmallSignalInput::Kind::EdgeShift;
    for (const auto& [idx, on, off] : *edges) input.edges.push_back({idx, on, off});
  }
  return input;
}

// The steady-state settings shared by small_signal_model and injection_response. Unlike
// steady_state, it sets no recorded periods and no chain.
solver::SteadyStateSettings small_signal_settings(double period, double tol, std::uint64_t max_iterations) {
  solver::SteadyStateSettings settings;
  settings.period = period;
  settings.tol = tol;
  settings.max_iterations = max_iterations;
  return settings;
}

// Python docstring of small_signal_model.
constexpr const char* kSmallSignalDoc =
    "Small-signal model over one period at the periodic steady state of the circuit under switch_fn (and "
    "b_extra_fn and its sources), all of period `period`: x_(k+1) = Phi x_k + Gamma u. The input u is either "
    "`injection`, the right-hand side of a unit input (M x + b = 0: -1 in a voltage source's row for its value, "
    "-1 in a node's row for a current into it), entering every solve of the period, or `edges`: (switch index, "
    "turn-on shift, turn-off shift), the seconds that switch's edges move later per unit of u (a duty: "
    "(i, 0, period)). `outputs` has one row per output, a linear function of the state. The steady state is "
    "searched as steady_state searches it (tol, max_iterations). Evaluate the response with "
    "SmallSignalModel.response(frequencies).";

// Python docstring of injection_response.
constexpr const char* kInjectionDoc =
    "Brute-force frequency response: for each frequency, the input (as small_signal_model takes it) as the "
    "sinusoid amplitude*cos(2 pi f t) (edges: each moved by its shift times the sinusoid at its unmoved "
    "instant), the periodic steady state over the common period of the switching and the sinusoid (each "
    "frequency moved to the nearest p/(n T) with the smallest n within frequency_tolerance, n <= max_periods), "
    "and the component of each output at f by Fourier integration, per unit of the input. Returns "
    "(frequencies measured at, switching periods per common period, responses: frequencies x outputs).";

// Registers the model type before the functions that return it, so small_signal_model's result
// converts to SmallSignalModel.
void register_small_signal(py::module_& m) {
  using solver::SmallSignalModel;
  // No constructor is exposed, so models come only from small_signal_model.
  py::class_<SmallSignalModel>(m, "SmallSignalModel",
                               "Small-signal model of a switching converter over one period at its periodic "
                               "steady state (from small_signal_model).")
      .def_readonly("period", &SmallSignalModel::period, "The switching period T, seconds.")
      .def_readonly("phi", &SmallSignalModel::phi,
                    "d z(T) / d z(0) at the steady state (z: the capacitors' and inductors' voltage and current "
                    "the rule carries), diode commutation instants moving with the state.")
      .def_readonly("gamma", &SmallSignalModel::gamma,
                    "d z(T) / d u, one column per place the input enters the period (input_times).")
      .def_readonly("input_times", &SmallSignalModel::input_times,
                    "Where in the period each column of gamma enters, seconds from the period's start.")
      .def_readonly("largest_multiplier", &SmallSignalModel::largest_multiplier,
                    "The largest |eigenvalue| of phi: how much of a disturbance is left after a period.")
      .def_readonly("moving_instants", &SmallSignalModel::moving_instants,
                    "Diode commutations whose instants move with the state.")
      .def_property_readonly(
          "state", [](const SmallSignalModel& r) { return numpy_copy(r.steady.start.x); },
          "The state at the start of a steady-state period (the operating point), a new float64 array.")
      .def(
          "response",
          [](const SmallSignalModel& model, const std::vector<double>& frequencies) {
            // The lock is released for the whole frequency sweep. frequencies has already been
            // converted to a C++ vector and model is only read.
            const ReleasedLock released;
            return solver::frequency_response(model, frequencies);
          },
          py::arg("frequencies"),
          "Each output's response per unit of the input at each frequency (hertz), a complex array "
          "frequencies x outputs: the baseband term of the harmonic transfer function, what a sinusoid on the "
          "input puts into the output at its own frequency.");

  // The model is built under the given schedule with no initial state and start_from_dc_op false.
  m.def(
      "small_signal_model",
      [](const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
         const solver::SimulationOptions& opts, const SwitchFnArg& switch_fn, double period,
         const Eigen::MatrixXd& outputs, const std::optional<StateVector>& injection,
         const std::optional<std::vector<EdgeArg>>& edges, const std::string& name, const BExtraFnArg& b_extra_fn,
         double tol, std::uint64_t max_iterations) {
        // The operation name used in errors is "frequency_response", not the Python name
        // small_signal_model.
        KernelCall call("frequency_response", graph, pool, &cache);
        call.set_options(opts);
        // Passing false here, with no call to set_initial_state, means the steady-state search
        // starts from whatever the request defaults to.
        call.set_schedule(switch_fn, b_extra_fn, false);
        // The input is validated after the circuit has been claimed. A call with both or neither
        // of injection and edges therefore still performs the claim before raising.
        const solver::SmallSignalInput input = small_signal_input("frequency_response", injection, edges, name);
        const solver::SteadyStateSettings settings = small_signal_settings(period, tol, max_iterations);
        // Both the search settings and the input are captured by reference and used inside the
        // solver call.
        return call.run([&](const solver::RunRequest& request, const solver::SimulationOptions& run_opts) {
          return solver::small_signal_model(cache, graph, pool, run_opts, request, settings, input, outputs);
        });
      },
      kSmallSignalDoc, py::arg("cache"), py::arg("graph"), py::arg("pool"), py::arg("opts"), py::arg("switch_fn"),
      py::arg("period"), py::arg("outputs"), py::arg("injection") = py::none(), py::arg("edges") = py::none(),
      py::arg("name") = "the input", py::arg("b_extra_fn") = py::none(), py::arg("tol") = 1e-9,
      py::arg("max_iterations") = 50);

  // Brute-force counterpart of small_signal_model. It takes the same input arguments plus a
  // frequency list and sweep settings.
  m.def(
      "injection_response",
      [](const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
         const solver::SimulationOptions& opts, const SwitchFnArg& switch_fn, double period,
         const Eigen::MatrixXd& outputs, const std::vector<double>& frequencies,
         const std::optional<StateVector>& injection, const std::optional<std::vector<EdgeArg>>& edges,
         const std::string& name, double amplitude, std::uint64_t max_periods, double frequency_tolerance,
         const BExtraFnArg& b_extra_fn, double tol, std::uint64_t max_iterations) {
        // Errors from this call name "ac_sweep_by_injection".
        KernelCall call("ac_sweep_by_injection", graph, pool, &cache);
        call.set_options(opts);
        call.set_schedule(switch_fn, b_extra_fn, false);
        const solver::SmallSignalInput input = small_signal_input("ac_sweep_by_injection", injection, edges, name);
        const solver::SteadyStateSettings settings = small_signal_settings(period, tol, max_iterations);
        // Only the three sweep fields are set; every other field of InjectionSettings keeps its
        // default.
        solver::InjectionSettings injection_settings;
        injection_settings.amplitude = amplitude;
        injection_settings.max_periods = max_periods;
        injection_settings.frequency_tolerance = frequency_tolerance;
        // The sweep is kept as a named value so that its three parts can be split into the tuple
        // below.
        const solver::InjectionSweep sweep =
            call.run([&](const solver::RunRequest& request, const solver::SimulationOptions& run_opts) {
              return solver::injection_sweep(cache, graph, pool, run_opts, request, settings, input, outputs,
                                             frequencies, injection_settings);
            });
        // The three members are converted by the STL and Eigen casters included above and returned
        // in the order (frequencies, periods, response) that the docstring promises.
        return py::make_tuple(sweep.frequencies, sweep.periods, sweep.response);
      },
      kInjectionDoc, py::arg("cache"), py::arg("graph"), py::arg("pool"), py::arg("opts"), py::arg("switch_fn"),
      py::arg("period"), py::arg("outputs"), py::arg("frequencies"), py::arg("injection") = py::none(),
      py::arg("edges") = py::none(), py::arg("name") = "the input", py::arg("amplitude") = 1e-3,
      py::arg("max_periods") = 1000, py::arg("frequency_tolerance") = 1e-2, py::arg("b_extra_fn") = py::none(),
      py::arg("tol") = 1e-9, py::arg("max_iterations") = 50);
}

}  // namespace

// Registers the steady-state result type, then steady_state, then the small-signal bindings.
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
            // history is one tuple per entry of the stored companion history, in its stored order.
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
                    "Passes of the period map's derivative over a period's solves, one per Newton update tried.")
      .def_readonly("jacobian_columns", &SteadyStateResult::jacobian_columns,
                    "Columns of each pass: two per capacitor and inductor, one per state of the chain and per "
                    "point it reads.")
      .def_readonly("steps_per_period", &SteadyStateResult::steps_per_period, "period / dt.")
      .def_readonly("mismatch", &SteadyStateResult::mismatch,
                    "Relative mismatch of the steady-state period: ||z(T) - z(0)|| over the state's scale, "
                    "voltages and currents apart (the larger).")
      .def_readonly("mismatch_history", &SteadyStateResult::mismatch_history,
                    "Relative mismatch after each one-period run of the search, in order.")
      .def_readonly("brute_force_periods", &SteadyStateResult::brute_force_periods,
                    "Periods simulated from an iterate when no Newton step made the mismatch fall (included in "
                    "periods_simulated).")
      .def_readonly("moving_instants", &SteadyStateResult::moving_instants,
                    "Diode commutations whose instants move with the state, in the last derivative taken.")
      .def_property_readonly(
          "chain_states",
          [](const SteadyStateResult& r) {
            // Builds the dict from the parallel vectors chain_names and chain_values by index. If
            // two names are the same, the later value replaces the earlier one.
            py::dict out;
            // The loop bound is the number of names.
            for (std::size_t k = 0; k < r.chain_names.size(); ++k) out[py::str(r.chain_names[k])] = r.chain_values[k];
            return out;
          },
          "The chain's states at the start of a steady-state period, by name (e.g. \"PI controller 'u': "
          "integral\"); empty without a chain.")
      .def_property_readonly(
          "waveform", [](const SteadyStateResult& r) -> const solver::SimulationResult& { return r.waveform; },
          py::return_value_policy::reference_internal,
          "The recorded steady-state periods as a SimulationResult (shares this result's memory and keeps it "
          "alive).");

  // The default chain=None maps to an empty optional, so a steady_state call without a chain
  // claims no chain.
  m.def("steady_state", &steady_state_py, kSteadyStateDoc, py::arg("cache"), py::arg("graph"), py::arg("pool"),
        py::arg("opts"), py::arg("switch_fn"), py::arg("period"), py::arg("b_extra_fn") = py::none(),
        py::arg("start_from_dc_op") = false, py::arg("initial_state") = py::none(), py::arg("tol") = 1e-9,
        py::arg("max_iterations") = 50, py::arg("periods_to_record") = 1, py::arg("chain") = py::none());
  // Small-signal registration runs from here, so one call to register_steady_state also adds
  // SmallSignalModel, small_signal_model and injection_response.
  register_small_signal(m);
}

// Registers only run_transient; the other runs built on run_transient_counted supply their own
// operation name and accountant.
void register_transient(py::module_& m) {
  // The defaults of None for the callables, initial_state and progress reach run_transient_counted
  // unchanged through the argument types.
  m.def("run_transient", &run_transient_py, kRunTransientDoc, py::arg("cache"), py::arg("graph"), py::arg("pool"),
        py::arg("opts"), py::arg("switch_fn"), py::arg("b_extra_fn") = py::none(),
        py::arg("start_from_dc_op") = false, py::arg("enable_nonlinear_refresh") = false,
        py::arg("step_observer") = py::none(), py::arg("initial_state") = py::none(),
        py::arg("should_continue") = py::none(), py::arg("progress") = py::none());
}

}  // namespace zerkol::bindings
