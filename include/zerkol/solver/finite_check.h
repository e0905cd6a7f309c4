#pragma once
// The engines' guard against a run that "succeeds" with infinities or NaN: a
// state with a non-finite entry stops the run with a message naming the time,
// the offending entry and, where one is to blame, the component value.
#include "zerkol/pwl/device_pool.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"

namespace zerkol::solver {

// Called on every recorded point: one vectorised pass over x, no allocation
// while x is finite. Throws std::runtime_error
// "{operation}: the solution is not finite at t={%f}: {entry} = {value} ..."
// naming the largest offending entry (an infinite one before a NaN), how many
// entries are affected and what to check; dt is the run's step, used to name
// companion coefficients that overflow.
void require_finite_state(const char* operation, double t, const StateVector& x, const topology::Graph& graph,
                          const pwl::DevicePool& pool, double dt);

// For a caller-supplied starting state. Throws std::invalid_argument
// "{operation}: initial_state has a non-finite entry: {entry} = {value}; ...".
void require_finite_initial_state(const char* operation, const StateVector& x, const topology::Graph& graph,
                                  const pwl::DevicePool& pool);

}  // namespace zerkol::solver
