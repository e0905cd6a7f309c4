// Further analysis entry points: the small-signal MNA sweep, the BDF1
// transient and the transient driven natively by a block chain.
#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <vector>

#include "transient_py.h"
#include "kernel_call.h"
#include "native_callables.h"
#include "zerkol/analysis/ac_sweep.h"
#include "zerkol/blockchain/block_chain.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/bdf1.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/solver/transient.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::bindings {

namespace {

// Help text registered for run_transient_bdf1 in register_analysis_runs. It is shown only to
// Python users and plays no part in choosing the solver.
constexpr const char* kBdf1Doc =
    "BDF1 (implicit Euler) transient simulation. Use when the trapezoidal path rings on stiff problems \u2014 "
    "BDF1 is L-stable (adds artificial damping that kills numerical oscillation). Slower than trap because it "
    "assembles + factors per step; intended for ROBUSTNESS over speed.";

// Help text for run_transient_with_chain. This entry point takes no step_observer argument: the
// observer it describes is the one built from the chain with make_step_observer below.
constexpr const char* kWithChainDoc =
    "Run transient with a BlockChain as the per-step observer. The chain's step is invoked directly in C++ each "
    "step \u2014 no Python interpreter cost per step. Equivalent to `run_transient(..., "
    "step_observer=chain.make_step_observer(dt))` but ~10x faster on chains with > 5 blocks.";

// Takes the builder rather than a cache, graph and pool. The KernelCall gets the builder's own
// graph and pool, and the solver is given the builder itself, so both work on the same circuit.
solver::SimulationResult run_transient_bdf1_py(const builder::CircuitBuilder& builder,
                                               const solver::SimulationOptions& opts, const SwitchFnArg& switch_fn,
                                               const BExtraFnArg& b_extra_fn, bool start_from_dc_op,
                                               const StepObserverArg& step_observer, const ProgressArg& progress) {
  // Every setter runs before call.run. The lambda then receives the request and options that run
  // supplies and forwards them unchanged, together with the builder, to run_backward_euler.
  KernelCall call("run_transient_bdf1", builder.graph(), builder.pool());
  call.set_options(opts);
  call.set_schedule(switch_fn, b_extra_fn, start_from_dc_op);
  call.set_observer(step_observer);
  call.set_progress(progress);
  return call.run([&](const solver::RunRequest& request, const solver::SimulationOptions& run_opts) {
    return solver::run_backward_euler(builder, run_opts, request);
  });
}

// The parameter order must match the py::arg list in register_analysis_runs, because pybind11
// pairs those names with these parameters by position.
solver::SimulationResult run_transient_with_chain_py(
    const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
    const solver::SimulationOptions& opts, const SwitchFnArg& switch_fn, blockchain::BlockChain& chain,
    double chain_dt, const BExtraFnArg& b_extra_fn, bool start_from_dc_op, bool enable_nonlinear_refresh,
    const InitialStateArg& initial_state, const ShouldContinueArg& should_continue, const ProgressArg& progress) {
  // Unlike the BDF1 call, the KernelCall here is also given the cache's address alongside graph
  // and pool.
  KernelCall call("run_transient_with_chain", graph, pool, &cache);
  // Registers the chain's use field with the call under the label "chain", together with the
  // advice to give each thread its own chain.
  call.claim(chain.use, "chain", "give each thread its own chain");
  call.set_options(opts);
  call.set_initial_state(initial_state);
  call.set_schedule(switch_fn, b_extra_fn, start_from_dc_op);
  // The refresh mode is written directly into the request after conversion by nonlinear_refresh.
  // The default False goes through the same conversion.
  call.request.refresh = nonlinear_refresh(enable_nonlinear_refresh);
  // The chain's own observer, called natively each step. It refers to the
  // chain without owning it; the `chain` argument keeps it alive for the call.
  call.request.step_observer = chain.make_step_observer(chain_dt);
  call.set_should_continue(should_continue);
  call.set_progress(progress);
  // Trapezoidal stepping over the given cache. The chain observer stored in call.request above
  // travels in the request this lambda forwards.
  return call.run([&](const solver::RunRequest& request, const solver::SimulationOptions& run_opts) {
    return solver::run_trapezoidal(cache, graph, pool, run_opts, request);
  });
}

}  // namespace

// Registers two names: the result type first, then the function that returns it.
void register_sweep(py::module_& m) {
  {
    using analysis::MnaSweepResult;
    // Both properties return the members by value. Each read on the Python side therefore converts
    // a fresh copy, and changing the returned object does not change the result.
    py::class_<MnaSweepResult>(
        m, "MnaSweepKernelResult",
        "Kernel-side MNA AC sweep result. `freqs` and `H` are parallel arrays; `H` is complex.")
        .def_property_readonly("freqs", [](const MnaSweepResult& r) { return r.freqs; })
        .def_property_readonly("H", [](const MnaSweepResult& r) { return r.H; });
  }

  m.def(
      "run_mna_sweep_kernel",
      [](const topology::Graph& graph, const pwl::DevicePool& pool, const topology::SwitchStateMask& mask,
         const std::vector<double>& freqs, std::size_t input_state_idx, std::size_t output_node_idx) {
        // Unlike the transient runs, this call sets no options, schedule, observer or progress.
        // run is given a lambda with no parameters and yields whatever run_mna_sweep returns.
        KernelCall call("run_mna_sweep", graph, pool);
        // The mask is copied into a local owned by this call. The sweep reads that copy, so later
        // changes to the Python-side mask cannot reach it.
        const topology::SwitchStateMask mask_copy = mask;
        return call.run([&] {
          return analysis::run_mna_sweep(graph, pool, mask_copy, freqs, input_state_idx, output_node_idx);
        });
      },
      "Direct kernel AC sweep via complex sparse LU at each frequency. Returns a MnaSweepKernelResult with "
      "parallel freqs/H arrays.",
      py::arg("graph"), py::arg("pool"), py::arg("mask"), py::arg("freqs"), py::arg("input_state_idx"),
      py::arg("output_node_idx"));
}

// Registers the two transient entry points. Only the leading arguments without defaults are
// required; the two booleans default to False and every optional hook defaults to None.
void register_analysis_runs(py::module_& m) {
  m.def("run_transient_bdf1", &run_transient_bdf1_py, kBdf1Doc, py::arg("builder"), py::arg("opts"),
        py::arg("switch_fn"), py::arg("b_extra_fn") = py::none(), py::arg("start_from_dc_op") = false,
        py::arg("step_observer") = py::none(), py::arg("progress") = py::none());

  // chain and chain_dt have no default. The chain is bound by reference, so the chain that gets
  // stepped is the caller's own Python object, not a copy.
  m.def("run_transient_with_chain", &run_transient_with_chain_py, kWithChainDoc, py::arg("cache"),
        py::arg("graph"), py::arg("pool"), py::arg("opts"), py::arg("switch_fn"), py::arg("chain"),
        py::arg("chain_dt"), py::arg("b_extra_fn") = py::none(), py::arg("start_from_dc_op") = false,
        py::arg("enable_nonlinear_refresh") = false, py::arg("initial_state") = py::none(),
        py::arg("should_continue") = py::none(), py::arg("progress") = py::none());
}

}  // namespace zerkol::bindings
