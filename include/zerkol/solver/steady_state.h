#pragma once
// Periodic steady state by shooting on the period map (period_map.h).
//
// Under a schedule (and sources, and a control chain) of period T, the run
// over one period maps the state carried at the start of a period, z, to the
// same state one period later, P(z). Newton on z - P(z) = 0 solves
// (I - Phi) dz = P(z) - z with Phi the map's derivative: where every
// switching instant stays put, the fixed-sequence derivative lands on the
// periodic solution in one step; where instants move with the state (diode
// commutations), the
// derivative with their sensitivities guides the steps across sequences,
// and once a step leaves the sequence unchanged the fixed-sequence
// derivative finishes.
//
// Globalisation: each Newton step is tried whole, then halved (1, 1/2, 1/4,
// 1/8) while the mismatch does not fall. When none falls, a few periods are
// simulated from the iterate (the circuit's own transient, which makes
// progress wherever the steady state is stable) and Newton starts again.
// The search fails when the map has a mode that does not decay (a factor of
// 1 or more per period: no periodic steady state to fall towards), or after
// max_iterations; the message names the slowest mode and its factor.
//
// Mismatch: ||P(z) - z|| relative to the state's scale, taken separately for
// the carried voltages, the carried currents and each value of the chain
// (infinity norms; each kind's scale is its largest magnitude in z or P(z),
// at least 1e-12), the largest of them; angles compared modulo 2 pi.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zerkol/blockchain/block_chain.h"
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
  // A control chain whose pass runs at the start of every step, before the
  // request's observer (its states are shot on with the circuit's); null
  // for none. Not owned; outlives the call.
  blockchain::BlockChain* chain = nullptr;
};

struct SteadyStateResult {
  CarriedState start;  // at the start of a steady-state period (t_start + k*T)
  std::uint64_t iterations = 0;         // Newton updates taken
  std::uint64_t periods_simulated = 0;  // one-period runs of the search, damped trials included
  std::uint64_t jacobian_sweeps = 0;    // homogeneous passes over a period's solves
  std::uint64_t jacobian_columns = 0;   // columns per pass: the length of z
  std::uint64_t brute_force_periods = 0;  // periods simulated when no Newton step made the mismatch fall
  std::uint64_t moving_instants = 0;     // switching instants that move with the state, in the last pass
  // The chain's values shot on, at `start` (names as ChainStates gives them).
  std::vector<std::string> chain_names;
  std::vector<double> chain_values;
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
// b_extra_fn, the circuit's sources and settings.chain, which must repeat
// with period T too) over the trapezoidal cache, with every option of opts
// as a run takes it. The grid is t_start + i*dt as in run_trapezoidal;
// opts.t_end is not used. The search starts from one period run from the
// request's start (zeros, initial_state or the DC point).
//
// Throws std::invalid_argument for invalid options or settings, a cache built
// for another dt, a missing switch_fn, a request with a Newton refresh or a
// circuit with saturable inductors (the period map is then not piecewise
// affine), a source whose period does not divide T, a chain step whose
// state cannot be shot on; std::runtime_error when the mismatch does not
// fall (naming it before and after and the slowest mode) or is not below
// tol after max_iterations, and the errors of the runs (prefixed
// "steady_state:").
SteadyStateResult steady_state(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const RunRequest& request, const SteadyStateSettings& settings);

}  // namespace zerkol::solver
