/*
 * Collects the PWM, sine and pulse voltage sources chosen by the families bitmask, each paired
 * with its branch-variable row. add_to subtracts every collected source's value at time t from
 * that row of b; vector_at applies the same to a zero vector sized to the pool's state.
 */
#include "zerkol/pwl/waveform_overlay.h"

#include "zerkol/pwl/assembly.h"

namespace zerkol::pwl {

WaveformOverlay::WaveformOverlay(const topology::Graph& graph, const DevicePool& pool, unsigned families)
    : size_(static_cast<Eigen::Index>(pool.state_size(graph))) {
  for (const auto& br : graph.branches()) {
    if (br.kind != topology::BranchKind::Source) continue;
    switch (pool.kind_of(br.id)) {
      case DeviceKind::PWMVoltageSource:
        // A family whose bit is clear in families is skipped, so sources of that kind never reach
        // b.
        if (families & kPwm) {
          pwm_.emplace_back(pool.branch_var_id_for_source(br.id, graph), pool.pwm_voltage_source_params(br.id));
        }
        break;
      case DeviceKind::SineVoltageSource:
        if (families & kSine) {
          sine_.emplace_back(pool.branch_var_id_for_source(br.id, graph), pool.sine_voltage_source_params(br.id));
        }
        break;
      case DeviceKind::PulseVoltageSource:
        if (families & kPulse) {
          pulse_.emplace_back(pool.branch_var_id_for_source(br.id, graph), pool.pulse_voltage_source_params(br.id));
        }
        break;
      default:
        break;
    }
  }
}

void WaveformOverlay::add_to(double t, sparse::Vector& b) const {
  // Entries are accumulated with -=, so values from earlier sources are kept.
  for (const auto& [row, p] : pwm_) b[row] -= pwm_value(p, t);
  for (const auto& [row, p] : sine_) b[row] -= sine_value(p, t);
  for (const auto& [row, p] : pulse_) b[row] -= pulse_value(p, t);
}

sparse::Vector WaveformOverlay::vector_at(double t) const {
  sparse::Vector rhs = sparse::Vector::Zero(size_);
  add_to(t, rhs);
  return rhs;
}

}  // namespace zerkol::pwl
