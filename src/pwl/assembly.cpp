#include "zerkol/pwl/assembly.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zerkol/pwl/companion.h"
#include "zerkol/pwl/waveform_overlay.h"

namespace zerkol::pwl {

using topology::BranchKind;
using topology::BranchRecord;

namespace {

int size_of(const topology::Graph& graph, const DevicePool& pool) {
  return static_cast<int>(pool.state_size(graph));
}

// The stamp of one branch in one assembly: the device's own when the device
// sits on its own category; otherwise the category's fallback, which is
// nothing except on a Source branch of the transient system, read as a
// VoltageSource.
StampFn stamp_for(const DeviceDescription& d, BranchKind category, StampFn DeviceDescription::*assembly,
                  StampFn source_fallback) {
  if (d.branch == category) return d.*assembly;
  return category == BranchKind::Source ? source_fallback : nullptr;
}

}  // namespace

void assemble_pwl_system(const topology::Graph& graph, const DevicePool& pool,
                         const topology::SwitchStateMask& mask, sparse::SparseMatrix& M,
                         sparse::Vector& b_constant, double dt) {
  const int n = size_of(graph, pool);
  b_constant.setZero(n);
  Stamper s;
  const bool companions = dt > 0.0;
  std::size_t switch_index = 0;
  const StampFn read_as_voltage_source = describe(DeviceKind::VoltageSource).transient;

  for (const BranchRecord& br : graph.branches()) {
    // The mask bit is read before the device, as the switch index counts every Switch branch.
    const bool on = br.kind == BranchKind::Switch && mask.get(switch_index++);
    const DeviceDescription& d = describe(pool.kind_of(br.id));
    if (const StampFn stamp = stamp_for(d, br.kind, &DeviceDescription::transient, read_as_voltage_source)) {
      stamp(s, StampSite{graph, pool, br, &b_constant, dt, 0.0, on});
    }
  }

  if (companions) {
    // Mutual term of each coupled pair: v_p - (2L_p/dt) i_p - (2M/dt) i_s + history.
    for (const TransformerCoupling& tc : pool.transformer_couplings()) {
      const int kp = pool.branch_var_id_for_inductor(tc.primary_branch, graph);
      const int ks = pool.branch_var_id_for_inductor(tc.secondary_branch, graph);
      const double g_m = Trapezoidal::mutual_conductance(mutual_inductance(tc.L_p, tc.L_s, tc.k), dt);
      s.add(kp, ks, -g_m);
      s.add(ks, kp, -g_m);
    }
  }

  M = s.matrix(n);
}

void assemble_dc_system(const topology::Graph& graph, const DevicePool& pool,
                        const topology::SwitchStateMask& mask, sparse::SparseMatrix& M, sparse::Vector& b,
                        double t) {
  const int n = size_of(graph, pool);
  b.setZero(n);
  Stamper s;
  std::size_t switch_index = 0;

  for (const BranchRecord& br : graph.branches()) {
    if (br.kind == BranchKind::Nonlinear) continue;  // Newton's business; not even looked up
    const bool on = br.kind == BranchKind::Switch && mask.get(switch_index++);
    const DeviceDescription& d = describe(pool.kind_of(br.id));
    if (const StampFn stamp = stamp_for(d, br.kind, &DeviceDescription::dc, nullptr)) {
      stamp(s, StampSite{graph, pool, br, &b, 0.0, t, on});
    }
  }

  M = s.matrix(n);
}

ComplexSparseMatrix assemble_reactive_matrix(const topology::Graph& graph, const DevicePool& pool) {
  const int n = size_of(graph, pool);
  Stamper s;
  for (const BranchRecord& br : graph.branches()) {
    if (br.kind != BranchKind::PassiveLinear) continue;
    const DeviceDescription& d = describe(pool.kind_of(br.id));
    if (const StampFn stamp = stamp_for(d, br.kind, &DeviceDescription::reactive, nullptr)) {
      stamp(s, StampSite{graph, pool, br, nullptr, 0.0, 0.0, false});
    }
  }
  // Mutual inductance of each coupled pair, so that the winding rows read
  // v_p - jw(L_p i_p + M i_s) = 0 like the transient companion's
  // v_p - (2/dt)(L_p i_p + M i_s) + history = 0. Without it a transformer
  // would be two unrelated inductors in a frequency sweep.
  for (const TransformerCoupling& tc : pool.transformer_couplings()) {
    const int kp = pool.branch_var_id_for_inductor(tc.primary_branch, graph);
    const int ks = pool.branch_var_id_for_inductor(tc.secondary_branch, graph);
    const double mutual = mutual_inductance(tc.L_p, tc.L_s, tc.k);
    s.add(kp, ks, -mutual);
    s.add(ks, kp, -mutual);
  }
  // Real coefficients, summed in the same order as complex numbers with a
  // zero imaginary part would be.
  std::vector<Eigen::Triplet<std::complex<double>, int>> triplets;
  triplets.reserve(s.triplets().size());
  for (const auto& t : s.triplets()) triplets.emplace_back(t.row(), t.col(), t.value());
  ComplexSparseMatrix M(n, n);
  M.setFromTriplets(triplets.begin(), triplets.end());
  return M;
}

double pwm_value(const PwmVoltageSourceParams& p, double t) {
  if (p.frequency <= 0.0) return p.v_low;
  const double period = 1.0 / p.frequency;
  double u = std::fmod((t - p.phase) / period, 1.0);
  if (u < 0.0) u += 1.0;
  return u < p.duty ? p.v_high : p.v_low;
}

double sine_value(const SineVoltageSourceParams& p, double t) {
  if (p.frequency <= 0.0) return p.v_dc;
  constexpr double two_pi = 6.283185307179586;
  return p.v_dc + p.v_amplitude * std::sin(two_pi * p.frequency * t + p.phase);
}

double pulse_value(const PulseVoltageSourceParams& p, double t) {
  if (t < p.t_start) return p.v_initial;
  double tau = t - p.t_start;
  if (p.period > 0.0) {
    tau = std::fmod(tau, p.period);
    if (tau < 0.0) tau += p.period;
  }
  if (p.rise_time > 0.0 && tau < p.rise_time) {
    return p.v_initial + (p.v_pulsed - p.v_initial) * tau / p.rise_time;
  }
  const double tau2 = tau - p.rise_time;
  if (tau2 < p.pulse_width) return p.v_pulsed;
  if (p.fall_time > 0.0 && tau2 - p.pulse_width < p.fall_time) {
    return p.v_pulsed + (p.v_initial - p.v_pulsed) * (tau2 - p.pulse_width) / p.fall_time;
  }
  return p.v_initial;
}

sparse::Vector pwm_source_rhs(const DevicePool& pool, const topology::Graph& graph, double t) {
  return WaveformOverlay(graph, pool, WaveformOverlay::kPwm).vector_at(t);
}

sparse::Vector sine_source_rhs(const DevicePool& pool, const topology::Graph& graph, double t) {
  return WaveformOverlay(graph, pool, WaveformOverlay::kSine).vector_at(t);
}

sparse::Vector pulse_source_rhs(const DevicePool& pool, const topology::Graph& graph, double t) {
  return WaveformOverlay(graph, pool, WaveformOverlay::kPulse).vector_at(t);
}

}  // namespace zerkol::pwl
