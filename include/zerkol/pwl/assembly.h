#pragma once
// MNA assembly. Every assembly produces M and b with M*x + b = 0, so a linear
// solve gives x = -M^-1 b. Rows 0..N-1 are node current balances, the rest are
// branch constitutive equations of voltage-type sources and inductors.
#include <complex>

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
