// Heap use of a transient step on the linear path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "../heap_counter.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/transient.h"

namespace {

using namespace zerkol;

TEST(TransientAllocations, LinearStepAllocatesNothingWhileRecording) {
  // Synchronous buck converter with a diode across the high side (checked at
  // every step; reverse-biased throughout, so no commutation event is
  // recorded), plus a sine-driven resistor, so the step also evaluates a
  // waveform overlay.
  builder::CircuitBuilder b;
  b.add_voltage_source("Vin", "in", "0", 48.0)
      .add_switch("S_hi", "in", "sw", 1e3, 1e-9)
      .add_switch("S_lo", "sw", "0", 1e3, 1e-9)
      .add_diode("D", "sw", "in", 1e3, 1e-9)
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 1.0)
      .add_sine_voltage_source("Vs", "aux", "0", 0.0, 1.0, 50.0)
      .add_resistor("Ra", "aux", "0", 10.0);
  const double dt = 1e-7;
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  const SwitchScheduleFn pwm = [](double t) {
    topology::SwitchStateMask m(3);
    m.set_bits(std::fmod(t * 1e5, 1.0) < 0.25 ? 0b001u : 0b010u);
    return m;
  };
  // The same schedule marked as depending on the time alone: the loop's
  // plain path.
  const SwitchScheduleFn time_only_pwm = TimeOnlySchedule{pwm};

  // Every point recorded, and one in 10 (the last one kept besides), on the
  // general and the plain path.
  for (const SwitchScheduleFn* schedule : {&pwm, &time_only_pwm}) {
    for (const std::uint64_t every : {std::uint64_t{1}, std::uint64_t{10}}) {
      auto allocations_for = [&](std::size_t steps) {
        solver::SimulationOptions opts(0.0, static_cast<double>(steps) * dt, dt);
        opts.record_every = every;
        std::size_t recorded = 0;
        const long used = test_support::count_allocations(
            [&] { recorded = solver::run_transient(cache, b.graph(), b.pool(), opts, *schedule).num_steps(); });
        EXPECT_EQ(recorded, opts.recorded_point_count());
        return used;
      };
      allocations_for(10);  // warm-up
      const std::size_t N = 2000;
      const long single = allocations_for(N);
      const long twice = allocations_for(2 * N);
      // The result is reserved once; a step adds nothing. Only the log of
      // switching events grows with the run, doubling its capacity (twice
      // the steps: one more doubling; a step that allocated would add
      // thousands).
      EXPECT_LE(twice - single, 1) << "record_every " << every << (schedule == &pwm ? "" : ", time-only schedule");
    }
  }
}

// A damped step (two backward-Euler half steps, diode events in each) and the
// forward drops' right-hand side allocate nothing either: a buck with a
// switched diode, every edge and commutation damped.
TEST(TransientAllocations, DampedStepsWithForwardDropsAllocateNothing) {
  builder::CircuitBuilder b;
  b.add_voltage_source("Vin", "in", "0", 48.0)
      .add_switch("S", "in", "sw", 1e3, 1e-9)
      .add_diode("D", "0", "sw", 1e3, 1e-9, 0.7)
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 1.0);
  const double dt = 2e-7;
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  const SwitchScheduleFn pwm = [](double t) {
    topology::SwitchStateMask m(2);
    m.set_bits(std::fmod(t * 1e5, 1.0) < 0.3 ? 0b01u : 0b00u);
    return m;
  };
  auto allocations_for = [&](std::size_t steps) {
    solver::SimulationOptions opts(0.0, static_cast<double>(steps) * dt, dt);
    opts.enable_switching_damping = true;
    opts.enable_diode_forward_drop = true;
    std::size_t events = 0;
    const long used = test_support::count_allocations([&] {
      events = solver::run_transient(cache, b.graph(), b.pool(), opts, pwm).commutation_events.size();
    });
    return std::pair{used, events};
  };
  allocations_for(10);  // warm-up
  const auto [single, events_single] = allocations_for(2000);
  const auto [twice, events_twice] = allocations_for(4000);
  ASSERT_GT(events_twice, events_single);  // the longer run commutates more often
  // Only the logs of commutations and switching events grow (amortised
  // doubling: a few allocations; a step that allocated would add hundreds).
  EXPECT_LE(twice - single, 12);
}

}  // namespace
