#pragma once
// Periodic steady state by shooting.
//
// Under a schedule (and sources) of period T, a trapezoidal run over one
// period maps the state the run carries at the start of a period, z, to the
// same state one period later, P(z). That state is the rule's memory: the
// companion history of every capacitor and inductor (branch voltage and
// current at the last accepted point), with the diodes' conduction flags as
// its discrete part. The node voltages and branch currents of a grid point
// follow from it and the step's switch state, so they are not shot on.
//
// While the sequence of switch states over the period stays the same, P is
// affine, P(z) = Phi z + c, and Phi is exact from the period's own solves: the
// columns of the identity pushed through the same factorised segments with no
// sources (one homogeneous solve per column per step). Newton on
// z - P(z) = 0, i.e. (I - Phi) dz = P(z) - z, then lands on the periodic
// solution in one step. When the diodes change the sequence between
// iterates, it iterates, halving the step while the mismatch does not fall.
//
// Mismatch: ||P(z) - z|| relative to the state's scale, taken separately for
// the carried voltages and the carried currents (infinity norms; each kind's
// scale is its largest magnitude in z or P(z), at least 1e-12 V or A), the
// larger of the two.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/run_request.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/topology/graph.h"

namespace zerkol::solver {

struct SteadyStateSettings {
  double period = 0.0;  // T, seconds: a whole number of steps dt
  double tol = 1e-9;    // on the relative mismatch
  std::uint64_t max_iterations = 50;    // Newton updates
  std::uint64_t periods_to_record = 1;  // recorded from the steady state; 0 records nothing
};

struct SteadyStateResult {
  CarriedState start;  // at the start of a steady-state period (t_start + k*T)
  std::uint64_t iterations = 0;         // Newton updates taken
  std::uint64_t periods_simulated = 0;  // one-period runs of the search, damped trials included
  std::uint64_t jacobian_sweeps = 0;    // homogeneous passes over a period's solves
  std::uint64_t jacobian_columns = 0;   // columns per pass: two per capacitor and inductor
  std::uint64_t steps_per_period = 0;
  double mismatch = 0.0;                // of `start`'s period
  std::vector<double> mismatch_history;  // after each one-period run, in order
  SimulationResult waveform;  // periods_to_record periods from `start`, as opts.record_every keeps them
};

// T / dt as a whole number of steps N: accepted when |T - N*dt| <= 1e-9 * N*dt
// (rounding of T or dt, not a fraction of a step). Throws
// std::invalid_argument naming both when dt does not divide T, or either is
// not finite and positive.
std::uint64_t steps_per_period(double period, double dt);

// The periodic steady state of the circuit under request.switch_fn (and
// b_extra_fn and the circuit's sources, which must have period T too) over
// the trapezoidal cache. The grid is t_start + i*dt as in run_trapezoidal;
// opts.t_end is not used. The search starts from one period run from the
// request's start (zeros, initial_state or the DC point).
//
// Throws std::invalid_argument for invalid options or settings, a cache built
// for another dt, a missing switch_fn, a request with a Newton refresh or a
// circuit with saturable inductors (the period map is then not piecewise
// affine); std::runtime_error when the mismatch does not fall (naming it
// before and after) or is not below tol after max_iterations, and the errors
// of the runs (prefixed "steady_state:").
SteadyStateResult steady_state(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const RunRequest& request, const SteadyStateSettings& settings);

}  // namespace zerkol::solver
