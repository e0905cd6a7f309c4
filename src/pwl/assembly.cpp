#include "zerkol/pwl/assembly.h"

#include <algorithm>
#include <cmath>
#include <tuple>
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

namespace {

// The transient system's stamps for `mask` into s and b_constant (of length
// n, cleared); switch_of_triplet, when given, receives for every triplet the
// switch index of the Switch branch that stamped it, -1 for any other.
void stamp_pwl_system(const topology::Graph& graph, const DevicePool& pool, const topology::SwitchStateMask& mask,
                      Stamper& s, sparse::Vector& b_constant, double dt, std::vector<int>* switch_of_triplet) {
  const bool companions = dt > 0.0;
  std::size_t switch_index = 0;
  const StampFn read_as_voltage_source = describe(DeviceKind::VoltageSource).transient;

  for (const BranchRecord& br : graph.branches()) {
    // The mask bit is read before the device, as the switch index counts every Switch branch.
    const bool is_switch = br.kind == BranchKind::Switch;
    const bool on = is_switch && mask.get(switch_index);
    const DeviceDescription& d = describe(pool.kind_of(br.id));
    if (const StampFn stamp = stamp_for(d, br.kind, &DeviceDescription::transient, read_as_voltage_source)) {
      stamp(s, StampSite{graph, pool, br, &b_constant, dt, 0.0, on});
    }
    if (switch_of_triplet != nullptr) {
      switch_of_triplet->resize(s.triplets().size(), is_switch ? static_cast<int>(switch_index) : -1);
    }
    if (is_switch) ++switch_index;
  }
  if (switch_of_triplet != nullptr) switch_of_triplet->resize(s.triplets().size(), -1);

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
  if (switch_of_triplet != nullptr) switch_of_triplet->resize(s.triplets().size(), -1);
}

// Position of (row, col) among the stored entries of the compressed M; -1
// when M stores no such entry.
Eigen::Index stored_position(const sparse::SparseMatrix& M, int row, int col) {
  const int* inner = M.innerIndexPtr();
  const int* first = inner + M.outerIndexPtr()[col];
  const int* last = inner + M.outerIndexPtr()[col + 1];
  const int* it = std::lower_bound(first, last, row);
  return it != last && *it == row ? it - inner : -1;
}

}  // namespace

void assemble_pwl_system(const topology::Graph& graph, const DevicePool& pool,
                         const topology::SwitchStateMask& mask, sparse::SparseMatrix& M,
                         sparse::Vector& b_constant, double dt) {
  const int n = size_of(graph, pool);
  b_constant.setZero(n);
  Stamper s;
  stamp_pwl_system(graph, pool, mask, s, b_constant, dt, nullptr);
  M = s.matrix(n);
}

SwitchedAssembly::SwitchedAssembly(const topology::Graph& graph, const DevicePool& pool, double dt) {
  const int n = size_of(graph, pool);
  const std::size_t n_sw = graph.num_switches();
  // Every switch off, then every switch on: the same stamps in the same order
  // with each switch's conductance in its two states.
  topology::SwitchStateMask off(n_sw);
  topology::SwitchStateMask on(n_sw);
  for (std::size_t i = 0; i < n_sw; ++i) on.set(i, true);
  Stamper s_off;
  Stamper s_on;
  std::vector<int> switch_of;
  sparse::Vector b_on;
  b_constant_.setZero(n);
  b_on.setZero(n);
  stamp_pwl_system(graph, pool, off, s_off, b_constant_, dt, &switch_of);
  stamp_pwl_system(graph, pool, on, s_on, b_on, dt, nullptr);
  matrix_ = s_off.matrix(n);
  matrix_.makeCompressed();

  const auto& t_off = s_off.triplets();
  const auto& t_on = s_on.triplets();
  // A switch that changes the right-hand side or the pattern with its state
  // cannot be patched; such a circuit is assembled mask by mask.
  if (t_off.size() != t_on.size() || !(b_on.array() == b_constant_.array()).all()) return;
  std::vector<Eigen::Index> position(t_off.size());
  for (std::size_t k = 0; k < t_off.size(); ++k) {
    if (t_off[k].row() != t_on[k].row() || t_off[k].col() != t_on[k].col()) return;
    position[k] = stored_position(matrix_, t_off[k].row(), t_off[k].col());
    if (position[k] < 0) return;
  }
  // Per stored entry, its terms in triplet order (the order in which the
  // assembly sums duplicates); only entries with a switch term are kept.
  std::vector<std::vector<std::size_t>> terms_of(static_cast<std::size_t>(matrix_.nonZeros()));
  for (std::size_t k = 0; k < t_off.size(); ++k) terms_of[static_cast<std::size_t>(position[k])].push_back(k);
  for (std::size_t p = 0; p < terms_of.size(); ++p) {
    const auto& terms = terms_of[p];
    const bool switched = std::any_of(terms.begin(), terms.end(), [&](std::size_t k) { return switch_of[k] >= 0; });
    if (!switched) continue;
    entries_.push_back({static_cast<Eigen::Index>(p), static_cast<std::uint32_t>(terms_.size()),
                        static_cast<std::uint32_t>(terms.size())});
    for (const std::size_t k : terms) terms_.push_back({t_off[k].value(), t_on[k].value(), switch_of[k]});
  }
  find_rank_one_changes(n_sw, t_off, t_on, switch_of);
  patchable_ = true;
}

void SwitchedAssembly::find_rank_one_changes(std::size_t n_sw, const std::vector<Eigen::Triplet<double, int>>& t_off,
                                             const std::vector<Eigen::Triplet<double, int>>& t_on,
                                             const std::vector<int>& switch_of) {
  // Switch i turned on adds the sum of its terms' changes; it is
  // delta * u u^T with u = e_a - e_c when those changes are +delta on the
  // diagonal at a and c and -delta between them (a conductance stamp).
  changes_.assign(n_sw, SwitchChange{});
  std::vector<std::vector<std::tuple<int, int, double>>> deltas(n_sw);
  for (std::size_t k = 0; k < t_off.size(); ++k) {
    if (switch_of[k] < 0) continue;
    deltas[static_cast<std::size_t>(switch_of[k])].emplace_back(t_off[k].row(), t_off[k].col(),
                                                                t_on[k].value() - t_off[k].value());
  }
  for (std::size_t i = 0; i < n_sw; ++i) {
    int a = -1, c = -1;
    for (const auto& [row, col, d] : deltas[i]) {
      if (row == col && a < 0) a = row;
      else if (row == col && row != a && c < 0) c = row;
    }
    if (a < 0) continue;
    double delta = 0.0;
    bool form = true;
    for (const auto& [row, col, d] : deltas[i]) {
      const bool diagonal = row == col && (row == a || row == c);
      const bool between = c >= 0 && ((row == a && col == c) || (row == c && col == a));
      if (!diagonal && !between) form = false;
      if (diagonal && delta == 0.0) delta = d;
      if ((diagonal && d != delta) || (between && d != -delta)) form = false;
    }
    if (form && delta != 0.0 && std::isfinite(delta)) changes_[i] = SwitchChange{a, c, delta, true};
  }
}

void SwitchedAssembly::fill(const topology::SwitchStateMask& mask, sparse::SparseMatrix& M) const {
  double* values = M.valuePtr();
  std::copy(matrix_.valuePtr(), matrix_.valuePtr() + matrix_.nonZeros(), values);
  for (const Entry& e : entries_) {
    const Term* term = terms_.data() + e.first_term;
    const auto value_of = [&mask](const Term& t) { return t.switch_index >= 0 && mask.get(static_cast<std::size_t>(t.switch_index)) ? t.on : t.off; };
    double sum = value_of(term[0]);
    for (std::uint32_t k = 1; k < e.term_count; ++k) sum = sum + value_of(term[k]);
    values[e.position] = sum;
  }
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
