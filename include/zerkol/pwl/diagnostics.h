#pragma once
// Plain-language diagnosis of a circuit that cannot be solved: which
// component value is not usable, which nodes or branch currents a singular
// system leaves undetermined. Used on failure paths only, so nothing here is
// tuned for speed.
#include <string>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"

namespace zerkol::pwl {

// The component name of a branch ("R1"), or "branch 3" when it has none.
std::string branch_label(const topology::Graph& graph, int branch_id);

// What a state-vector entry holds: "node 'out'", "the current of V1" (a
// voltage-type source) or "the current of L1" (an inductor winding).
std::string state_entry_label(const topology::Graph& graph, const DevicePool& pool, Eigen::Index index);

// Every component whose values make a stamp, a companion coefficient for the
// step h (h <= 0: no companions) or a source value non-finite, one clause each
// joined by "; ", e.g. "R1: R = 0 gives an infinite conductance; use a small
// positive resistance". Empty when every value is usable.
std::string describe_unusable_values(const topology::Graph& graph, const DevicePool& pool, double h);

// The nodes and branch currents that a singular matrix M leaves undetermined,
// with what usually causes it, e.g. "node 'b', node 'c' float: connect them
// to the rest of the circuit or to ground (a large resistor will do)". Empty
// when nothing specific is found.
std::string describe_singular_system(const topology::Graph& graph, const DevicePool& pool,
                                     const sparse::SparseMatrix& M);

// Entries of a system whose matrix or right-hand side is not finite, named by
// row/column, for when describe_unusable_values finds no culprit.
std::string describe_non_finite_system(const topology::Graph& graph, const DevicePool& pool,
                                       const sparse::SparseMatrix& M, const sparse::Vector& b);

}  // namespace zerkol::pwl
