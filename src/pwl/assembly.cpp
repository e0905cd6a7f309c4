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

// Collects matrix contributions as (row, column, value) triplets; duplicates
// are summed when the matrix is formed, so the matrix is exactly the sum of
// the stamps. Any entry with a ground (negative) index is dropped while the
// rest of its stamp still applies.
template <typename Scalar>
class Stamper {
 public:
  void add(int row, int col, Scalar value) {
    if (row < 0 || col < 0) return;
    triplets_.emplace_back(row, col, value);
  }

  // Conductance g between a and c: current g*(v_a - v_c) leaves a and enters c.
  void conductance(int a, int c, double g) {
    add(a, a, g);
    add(a, c, -g);
    add(c, a, -g);
    add(c, c, g);
  }

  // Branch current unknown k flowing a -> c: it leaves node a and enters node c
  // (columns), and its row starts with v_a - v_c.
  void branch_incidence(int a, int c, int k) {
    add(a, k, 1.0);
    add(c, k, -1.0);
    add(k, a, 1.0);
    add(k, c, -1.0);
  }

  Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int> matrix(int n) const {
    Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int> M(n, n);
    M.setFromTriplets(triplets_.begin(), triplets_.end());
    return M;
  }

 private:
  std::vector<Eigen::Triplet<Scalar, int>> triplets_;
};

// b(a) -= I, b(c) += I: a current I leaving node a through the source and
// entering node c (M*x + b = 0, node rows sum the currents leaving the node).
void stamp_current_source(sparse::Vector& b, int a, int c, double I) {
  if (a >= 0) b[a] -= I;
  if (c >= 0) b[c] += I;
}

// Row k: v_a - v_c - gain*(v_p - v_q) = 0.
void stamp_vcvs(Stamper<double>& s, const DevicePool& pool, const topology::Graph& graph,
                const BranchRecord& br) {
  const double gain = pool.vcvs_params(br.id).gain;
  const auto [p, q] = pool.vcvs_input_nodes(br.id);
  const int k = pool.branch_var_id_for_source(br.id, graph);
  s.branch_incidence(br.from, br.to, k);
  s.add(k, p, -gain);
  s.add(k, q, gain);
}

// Conductance of a Switch-kind branch for the mask; other device kinds on a
// Switch branch contribute nothing.
void stamp_switch_branch(Stamper<double>& s, const DevicePool& pool, const BranchRecord& br, bool on) {
  switch (pool.kind_of(br.id)) {
    case DeviceKind::Switch: {
      const auto& p = pool.switch_params(br.id);
      s.conductance(br.from, br.to, on ? p.g_on : p.g_off);
      break;
    }
    case DeviceKind::Diode: {
      const auto& p = pool.diode_params(br.id);  // V_th belongs to the event logic
      s.conductance(br.from, br.to, on ? p.g_on : p.g_off);
      break;
    }
    default:
      break;
  }
}

int size_of(const topology::Graph& graph, const DevicePool& pool) {
  return static_cast<int>(pool.state_size(graph));
}

}  // namespace

void assemble_pwl_system(const topology::Graph& graph, const DevicePool& pool,
                         const topology::SwitchStateMask& mask, sparse::SparseMatrix& M,
                         sparse::Vector& b_constant, double dt) {
  const int n = size_of(graph, pool);
  b_constant.setZero(n);
  Stamper<double> s;
  const bool companions = dt > 0.0;
  std::size_t switch_index = 0;

  for (const BranchRecord& br : graph.branches()) {
    const int a = br.from;
    const int c = br.to;
    switch (br.kind) {
      case BranchKind::PassiveLinear:
        switch (pool.kind_of(br.id)) {
          case DeviceKind::Resistor:
            s.conductance(a, c, pool.resistor_params(br.id).G);
            break;
          case DeviceKind::Capacitor:
            // Trapezoidal companion: i = (2C/dt)(v - v_prev) - i_prev; the
            // history current goes into b each step.
            if (companions) s.conductance(a, c, Trapezoidal::capacitor_conductance(pool.capacitor_params(br.id).C, dt));
            break;
          case DeviceKind::Inductor:
            // Row k: v - (2L/dt) i + history = 0.
            if (companions) {
              const double L = pool.inductor_params(br.id).L;
              const int k = pool.branch_var_id_for_inductor(br.id, graph);
              s.branch_incidence(a, c, k);
              s.add(k, k, Trapezoidal::inductor_diagonal(L, dt));
            }
            break;
          default:
            break;
        }
        break;

      case BranchKind::Source:
        switch (pool.kind_of(br.id)) {
          case DeviceKind::CurrentSource:
            stamp_current_source(b_constant, a, c, pool.current_source_params(br.id).I);
            break;
          case DeviceKind::PWMVoltageSource:
          case DeviceKind::SineVoltageSource:
          case DeviceKind::PulseVoltageSource:
            // Stamped at value 0: the value is overlaid on b every step, so the
            // factorisation does not depend on time.
            s.branch_incidence(a, c, pool.branch_var_id_for_source(br.id, graph));
            break;
          case DeviceKind::VCVS:
            stamp_vcvs(s, pool, graph, br);
            break;
          default: {
            // Row k: v_a - v_c - V = 0.
            const double V = pool.voltage_source_params(br.id).V;
            const int k = pool.branch_var_id_for_source(br.id, graph);
            s.branch_incidence(a, c, k);
            b_constant[k] -= V;
            break;
          }
        }
        break;

      case BranchKind::Switch:
        stamp_switch_branch(s, pool, br, mask.get(switch_index));
        ++switch_index;
        break;

      case BranchKind::Nonlinear:
        // The Newton refresh stamps these devices; a saturable inductor keeps a
        // tiny diagonal so its current row is never empty.
        if (pool.kind_of(br.id) == DeviceKind::SaturableInductor) {
          const int k = pool.branch_var_id_for_inductor(br.id, graph);
          s.add(k, k, 1e-12);
        }
        break;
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
  Stamper<double> s;
  std::size_t switch_index = 0;

  // Row k of a voltage-type source: v_a - v_c - value = 0.
  const auto voltage_source = [&](const BranchRecord& br, double value) {
    const int k = pool.branch_var_id_for_source(br.id, graph);
    s.branch_incidence(br.from, br.to, k);
    b[k] -= value;
  };

  for (const BranchRecord& br : graph.branches()) {
    const int a = br.from;
    const int c = br.to;
    switch (br.kind) {
      case BranchKind::PassiveLinear:
        switch (pool.kind_of(br.id)) {
          case DeviceKind::Resistor:
            s.conductance(a, c, pool.resistor_params(br.id).G);
            break;
          case DeviceKind::Inductor: {
            // Short circuit with a 1e-12 series term: v_a - v_c - 1e-12*i = 0.
            const int k = pool.branch_var_id_for_inductor(br.id, graph);
            s.branch_incidence(a, c, k);
            s.add(k, k, -1e-12);
            break;
          }
          default:
            break;  // capacitors are open at DC
        }
        break;

      case BranchKind::Source:
        switch (pool.kind_of(br.id)) {
          case DeviceKind::VoltageSource:
            voltage_source(br, pool.voltage_source_params(br.id).V);
            break;
          case DeviceKind::PWMVoltageSource:
            voltage_source(br, pwm_value(pool.pwm_voltage_source_params(br.id), t));
            break;
          case DeviceKind::SineVoltageSource:
            voltage_source(br, sine_value(pool.sine_voltage_source_params(br.id), t));
            break;
          case DeviceKind::PulseVoltageSource:
            voltage_source(br, pulse_value(pool.pulse_voltage_source_params(br.id), t));
            break;
          case DeviceKind::CurrentSource:
            stamp_current_source(b, a, c, pool.current_source_params(br.id).I);
            break;
          case DeviceKind::VCVS:
            stamp_vcvs(s, pool, graph, br);
            break;
          default:
            break;
        }
        break;

      case BranchKind::Switch:
        stamp_switch_branch(s, pool, br, mask.get(switch_index));
        ++switch_index;
        break;

      case BranchKind::Nonlinear:
        break;
    }
  }

  M = s.matrix(n);
}

ComplexSparseMatrix assemble_reactive_matrix(const topology::Graph& graph, const DevicePool& pool) {
  const int n = size_of(graph, pool);
  Stamper<std::complex<double>> s;
  for (const BranchRecord& br : graph.branches()) {
    if (br.kind != BranchKind::PassiveLinear) continue;
    switch (pool.kind_of(br.id)) {
      case DeviceKind::Capacitor: {
        const double C = pool.capacitor_params(br.id).C;
        s.add(br.from, br.from, C);
        s.add(br.from, br.to, -C);
        s.add(br.to, br.from, -C);
        s.add(br.to, br.to, C);
        break;
      }
      case DeviceKind::Inductor: {
        const int k = pool.branch_var_id_for_inductor(br.id, graph);
        s.add(k, k, -pool.inductor_params(br.id).L);
        break;
      }
      default:
        break;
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
  return s.matrix(n);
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
