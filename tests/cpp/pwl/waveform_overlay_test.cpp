#include "zerkol/pwl/waveform_overlay.h"

#include <gtest/gtest.h>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/assembly.h"

namespace {

using namespace zerkol;

// One source of each family plus a constant source: the engine's overlay of
// all three families subtracts each value in its own row, adds onto what b
// already holds, and equals the sum of the three per-family vectors.
TEST(WaveformOverlay, AllFamiliesAddOntoTheRightHandSideInPlace) {
  builder::CircuitBuilder b;
  b.add_voltage_source("V", "v", "0", 7.0)
      .add_pulse_voltage_source("U", "u", "0", 0.0, 3.0, 1e-5, 2e-5, 5e-5, 1e-6, 2e-6)
      .add_pwm_voltage_source("P", "p", "0", 5.0, -1.0, 1e4, 0.3, 1e-6)
      .add_sine_voltage_source("S", "s", "0", 0.1, 2.0, 5e3, 0.25)
      .add_resistor("R", "v", "u", 1.0);
  const auto& pool = b.pool();
  const auto& graph = b.graph();
  const pwl::WaveformOverlay overlay(graph, pool);
  const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
  for (const double t : {0.0, 1.05e-5, 3.3e-5, 7.7e-5}) {
    StateVector rhs = StateVector::LinSpaced(n, 1.0, static_cast<double>(n));
    const StateVector before = rhs;
    const double* storage = rhs.data();
    overlay.add_to(t, rhs);
    EXPECT_EQ(rhs.data(), storage);
    const StateVector sum = pwl::pwm_source_rhs(pool, graph, t) + pwl::sine_source_rhs(pool, graph, t) +
                            pwl::pulse_source_rhs(pool, graph, t);
    EXPECT_TRUE((rhs - before).isApprox(sum, 1e-12)) << t;
    const StateVector alone = overlay.vector_at(t);
    EXPECT_EQ(alone, sum) << t;
    // Rows: 4 nodes, then the sources' currents in insertion order V, U, P, S.
    EXPECT_EQ(alone[4], 0.0);  // the constant source is in b_constant, not here
    EXPECT_EQ(alone[5], -pwl::pulse_value(pool.pulse_voltage_source_params(1), t));
    EXPECT_EQ(alone[6], -pwl::pwm_value(pool.pwm_voltage_source_params(2), t));
    EXPECT_EQ(alone[7], -pwl::sine_value(pool.sine_voltage_source_params(3), t));
    EXPECT_EQ(alone.head(4), StateVector::Zero(4));
  }
  EXPECT_FALSE(overlay.empty());
  EXPECT_TRUE(pwl::WaveformOverlay(graph, pool, 0).empty());
}

}  // namespace
