#pragma once
// Small-signal frequency response for one switch state: at every frequency
// solve (G + j*omega*C) x = e, with G the DC matrix (capacitors open,
// inductors shorted, switches by the mask), C the reactive coefficients and e
// a unit excitation of one state-vector row.
#include <complex>
#include <cstddef>
#include <vector>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::analysis {

struct MnaSweepResult {
  std::vector<double> freqs;                // Hz, in the requested order
  std::vector<std::complex<double>> H;      // x[output_node_idx] per frequency
};

// Exciting a voltage source's current row sets that source to 1 + 0j, so H
// at a node row is the node voltage per unit input.
//
// Throws std::runtime_error for a circuit without unknowns, an index not
// below the state size, or a frequency at which the complex system cannot be
// factorised or its solution is not finite (no partial result). Pool and
// assembly errors propagate.
MnaSweepResult run_mna_sweep(const topology::Graph& graph, const pwl::DevicePool& pool,
                             const topology::SwitchStateMask& mask, const std::vector<double>& freqs,
                             std::size_t input_state_idx, std::size_t output_node_idx);

}  // namespace zerkol::analysis
