#pragma once
// MNA assembly. Every assembly produces M and b with M*x + b = 0, so a linear
// solve gives x = -M^-1 b. Rows 0..N-1 are node current balances, the rest are
// branch constitutive equations of voltage-type sources and inductors.
#include <complex>
#include <cstdint>
#include <vector>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::pwl {

using ComplexSparseMatrix = Eigen::SparseMatrix<std::complex<double>, Eigen::ColMajor, int>;

// Trapezoidal companions at step dt (dt <= 0: static-only, no C/L/coupling
// stamps). b_constant holds only time-independent sources.
void assemble_pwl_system(const topology::Graph& graph, const DevicePool& pool,
                         const topology::SwitchStateMask& mask, sparse::SparseMatrix& M,
                         sparse::Vector& b_constant, double dt);
// The transient system of assemble_pwl_system for every switch state at
// once. A switch stamps a conductance whether on or off, so every mask's
// matrix has one pattern; each stored entry is the sum of its stamps in
// assembly order, and fill() sums again, in that order, only the entries a
// switch reaches: bit for bit assemble_pwl_system's matrix for the mask, with
// the same b_constant.
class SwitchedAssembly {
 public:
  SwitchedAssembly(const topology::Graph& graph, const DevicePool& pool, double dt);

  // False when a Switch branch's stamp changes the right-hand side or the
  // pattern with its state; the masks must then be assembled one by one.
  bool patchable() const { return patchable_; }
  // Every switch off (the pattern of every mask), and b_constant.
  const sparse::SparseMatrix& matrix() const { return matrix_; }
  const sparse::Vector& b_constant() const { return b_constant_; }
  // M's values for the mask; M has matrix()'s pattern (a copy of it, or a
  // matrix filled before). Requires patchable().
  void fill(const topology::SwitchStateMask& mask, sparse::SparseMatrix& M) const;

  // Turning switch i on adds delta * u u^T to the matrix, u = e_a - e_c
  // (c = -1: u = e_a): a rank-one change, for the solves that update a
  // neighbouring switch state's factors. `valid` is false for a stamp of
  // another form.
  struct SwitchChange {
    int a = -1;
    int c = -1;
    double delta = 0.0;
    bool valid = false;
  };
  const std::vector<SwitchChange>& switch_changes() const { return changes_; }

 private:
  struct Entry {
    Eigen::Index position;  // in the compressed value array
    std::uint32_t first_term;
    std::uint32_t term_count;
  };
  struct Term {
    double off;
    double on;
    int switch_index;  // -1: the same value in every mask
  };
  void find_rank_one_changes(std::size_t n_sw, const std::vector<Eigen::Triplet<double, int>>& t_off,
                             const std::vector<Eigen::Triplet<double, int>>& t_on, const std::vector<int>& switch_of);

  sparse::SparseMatrix matrix_;
  sparse::Vector b_constant_;
  std::vector<Entry> entries_;
  std::vector<Term> terms_;
  std::vector<SwitchChange> changes_;
  bool patchable_ = false;
};

// DC system at time t: capacitors open, inductors shorted (1e-12 series term),
// time-varying sources evaluated at t.
void assemble_dc_system(const topology::Graph& graph, const DevicePool& pool,
                        const topology::SwitchStateMask& mask, sparse::SparseMatrix& M, sparse::Vector& b,
                        double t);
// Coefficients of j*omega: +C pattern for capacitors, -L on inductor rows and
// -M between the windings of each coupled pair (k clamped to [0, 1]).
// Saturable inductors are left out (their inductance depends on the current).
ComplexSparseMatrix assemble_reactive_matrix(const topology::Graph& graph, const DevicePool& pool);

double pwm_value(const PwmVoltageSourceParams& p, double t);
double sine_value(const SineVoltageSourceParams& p, double t);
double pulse_value(const PulseVoltageSourceParams& p, double t);

// Length-n vectors with -value(t) in the current row of every source of that
// waveform family (the transient matrix stamps these sources at value 0).
sparse::Vector pwm_source_rhs(const DevicePool& pool, const topology::Graph& graph, double t);
sparse::Vector sine_source_rhs(const DevicePool& pool, const topology::Graph& graph, double t);
sparse::Vector pulse_source_rhs(const DevicePool& pool, const topology::Graph& graph, double t);

}  // namespace zerkol::pwl
