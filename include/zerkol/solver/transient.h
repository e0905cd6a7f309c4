#pragma once
// Fixed-step trapezoidal transient over the PWL state-space cache: one
// right-hand side and one cached solve per step, with ideal-diode event
// iteration, commutation timing, optional two-sub-step correction, optional
// Newton refinement of smooth nonlinear devices and an optional DC start.
// It is the step loop of step_loop.h with the trapezoidal rule over the cache.
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/callbacks.h"
#include "zerkol/solver/run_request.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/solver/step_loop.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"

namespace zerkol::solver {

// Each step, in order: should_continue(), step_observer(t, x_prev),
// switch_fn(t), b_extra_fn(t), the solve (switch_fn(t) again on every event
// pass), the optional sub-step correction, the history update, the record.
// A cache with dt() <= 0 selects the quasi-static path (a static solve per
// point, no history, should_continue not consulted).
//
// Throws std::invalid_argument for invalid options, a missing switch_fn, a
// cache built for another dt, an empty circuit, an initial_state or a
// b_extra_fn result whose length is not the state size, an initial_state
// with a non-finite entry; std::runtime_error when the diode event
// iteration does not settle, a solve fails (a Newton failure names the
// step's time) or a recorded point is not finite;
// std::out_of_range for a mask the cache has no segment for. Exceptions of
// the callbacks propagate unchanged; no partial result is returned then.
SimulationResult run_trapezoidal(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                 const pwl::DevicePool& pool, const SimulationOptions& opts,
                                 const RunRequest& request);

// What the trapezoidal engine sets in the shared loop, for a caller that runs
// the loop over its own view of the cache (the periodic steady state).
const EngineProfile& trapezoidal_profile();

// The same with the request's members spelled out.
SimulationResult run_transient(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn = {},
                               bool start_from_dc_op = false, const NonlinearRefreshFn& refresh = {},
                               const StepObserverFn& step_observer = {}, const StateVector* initial_state = nullptr,
                               const ShouldContinueFn& should_continue = {});

}  // namespace zerkol::solver
