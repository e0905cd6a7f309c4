#pragma once
// DC operating point for one switch-state mask at one evaluation time.
#include <cstdint>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/callbacks.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::pwl {

enum class DCStrategy : int { Naive = 0, PseudoTransient = 1, SourceStepping = 2, Auto = 3 };

struct PseudoTransientConfig {
  double dt_init;
  double dt_max;
  std::uint64_t max_iters;
  double tol_res;
};

struct SourceSteppingConfig {
  std::uint64_t n_steps;
};

// One assembly, one factorisation, one solve. b_extra, when given, is added
// to the system's b (M*x + b + b_extra = 0) and must have the state size.
StateVector compute_dc_op(const topology::Graph& graph, const DevicePool& pool,
                          const topology::SwitchStateMask& mask, double t, const StateVector* b_extra = nullptr);

// Damped Newton on the pseudo dynamics of r(x) = M x + b_constant + b_extra + F(x).
StateVector pseudo_transient_solve(const Segment& segment, const NonlinearRefreshFn& refresh,
                                   const topology::Graph& graph, const DevicePool& pool, const StateVector& x0,
                                   double dt_init, double dt_max, double tol_res, const StateVector& b_extra,
                                   std::uint64_t max_iters);

StateVector source_stepping_dc(const topology::Graph& graph, const DevicePool& pool,
                               const topology::SwitchStateMask& mask, const SourceSteppingConfig& config,
                               double t);

StateVector compute_dc_op_with_strategy(const topology::Graph& graph, const DevicePool& pool,
                                        const topology::SwitchStateMask& mask, DCStrategy strategy, double t_eval,
                                        const PseudoTransientConfig& pt_config,
                                        const SourceSteppingConfig& ss_config);

namespace detail {
StateVector pseudo_transient_dc(const topology::Graph& graph, const DevicePool& pool,
                                const topology::SwitchStateMask& mask, const PseudoTransientConfig& config,
                                double t);
}  // namespace detail

}  // namespace zerkol::pwl
