#pragma once
// Time-varying voltage sources (PWM, sine, pulse) on the right-hand side.
// The transient matrix stamps these sources at value 0, so its factorisation
// never depends on time; subtracting value(t) in a source's current row makes
// that row read v_a - v_c = value(t). The step loop and the per-family
// overlay vectors (pwm_source_rhs, ... in assembly.h) both use this record.
#include <cstdint>
#include <utility>
#include <vector>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"

namespace zerkol::pwl {

class WaveformOverlay {
 public:
  // Families to collect, or-ed together.
  static constexpr unsigned kPwm = 1u;
  static constexpr unsigned kSine = 2u;
  static constexpr unsigned kPulse = 4u;
  static constexpr unsigned kAll = kPwm | kSine | kPulse;

  WaveformOverlay() = default;
  // Lists the rows once, walking the Source branches in order. Pool lookups
  // throw std::out_of_range.
  WaveformOverlay(const topology::Graph& graph, const DevicePool& pool, unsigned families = kAll);

  // b[row] -= value(t) for every listed source: PWM rows, then sine, then
  // pulse. Allocates nothing.
  void add_to(double t, sparse::Vector& b) const;
  // The same on a zero vector of the circuit's state size.
  sparse::Vector vector_at(double t) const;

  bool empty() const { return pwm_.empty() && sine_.empty() && pulse_.empty(); }

 private:
  Eigen::Index size_ = 0;
  std::vector<std::pair<int, PwmVoltageSourceParams>> pwm_;
  std::vector<std::pair<int, SineVoltageSourceParams>> sine_;
  std::vector<std::pair<int, PulseVoltageSourceParams>> pulse_;
};

}  // namespace zerkol::pwl
