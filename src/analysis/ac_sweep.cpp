/*
 * Computes a circuit's small-signal frequency response at one fixed switch state by modified nodal
 * analysis. run_mna_sweep builds the real conductance matrix G for the given mask and the complex
 * reactive matrix C. For each frequency it forms A = G + jωC, factorises A with sparse LU and
 * solves A x = e, where e is a unit excitation in row input_state_idx. H[k] is the entry of x at
 * output_node_idx. Any failure throws, so a result is returned only when every frequency solved.
 */
#include "zerkol/analysis/ac_sweep.h"

#include <Eigen/SparseLU>
#include <stdexcept>

#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/circuit_check.h"
#include "zerkol/sparse/types.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::analysis {

MnaSweepResult run_mna_sweep(const topology::Graph& graph, const pwl::DevicePool& pool,
                             const topology::SwitchStateMask& mask, const std::vector<double>& freqs,
                             std::size_t input_state_idx, std::size_t output_node_idx) {
  using Complex = std::complex<double>;
  using ComplexVector = Eigen::VectorX<Complex>;
  pwl::check_circuit("run_mna_sweep", graph, pool);

  sparse::SparseMatrix G;
  sparse::Vector b_unused;
  // Only G is kept; the right-hand side filled here is dropped because the sweep drives the system
  // with its own unit vector e.
  pwl::assemble_dc_system(graph, pool, mask, G, b_unused, 0.0);
  G.makeCompressed();

  // n counts the MNA unknowns, and both indices are 0-based rows of the solution, so with n = 3 an
  // index of 3 is refused.
  const auto n = static_cast<std::size_t>(G.rows());
  if (n < 1) throw std::runtime_error("run_mna_sweep: empty MNA matrix");
  if (input_state_idx >= n || output_node_idx >= n) {
    throw std::runtime_error("run_mna_sweep: input/output index out of range");
  }

  const pwl::ComplexSparseMatrix G_c = G.cast<Complex>();
  const pwl::ComplexSparseMatrix C = pwl::assemble_reactive_matrix(graph, pool);

  MnaSweepResult result;
  result.freqs = freqs;
  result.H.assign(freqs.size(), Complex(0.0, 0.0));

  // Built once: every frequency is solved against the same excitation, a 1 in the input row and 0
  // elsewhere.
  ComplexVector e = ComplexVector::Zero(static_cast<Eigen::Index>(n));
  e[static_cast<Eigen::Index>(input_state_idx)] = Complex(1.0, 0.0);

  for (std::size_t k = 0; k < freqs.size(); ++k) {
    util::poll_interrupt();
    const double f = freqs[k];
    // Angular frequency ω = 2πf; for example f = 50 gives ω ≈ 314.16 rad/s.
    const double omega = 6.283185307179586 * f;
    const pwl::ComplexSparseMatrix A = G_c + Complex(0.0, omega) * C;

    // A new solver is built for each frequency, and both the pattern analysis and the numeric
    // factorisation run again each time.
    Eigen::SparseLU<pwl::ComplexSparseMatrix, Eigen::COLAMDOrdering<int>> lu;
    lu.analyzePattern(A);
    lu.factorize(A);
    if (lu.info() != Eigen::Success) {
      throw std::runtime_error("run_mna_sweep: complex factorisation failed at f=" + util::fmt_fixed(f));
    }
    const ComplexVector x = lu.solve(e);
    // The library's solve status only repeats the factorisation's; an
    // overflowing solution (inf or nan, e.g. from subnormal conductances) is
    // a failed solve too, never a response.
    if (lu.info() != Eigen::Success || !x.allFinite()) {
      throw std::runtime_error("run_mna_sweep: complex solve failed at f=" + util::fmt_fixed(f));
    }
    // Because the excitation is 1, the output entry of x is itself the transfer value at this
    // frequency.
    result.H[k] = x[static_cast<Eigen::Index>(output_node_idx)];
  }
  return result;
}

}  // namespace zerkol::analysis
