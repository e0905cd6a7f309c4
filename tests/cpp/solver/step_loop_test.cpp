#include "zerkol/solver/step_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/bdf1.h"
#include "zerkol/solver/transient.h"

namespace {

using namespace zerkol;
using builder::CircuitBuilder;
using solver::RunRequest;
using solver::SimulationOptions;
using topology::SwitchStateMask;

CircuitBuilder rc() {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "0", 1.0).add_resistor("R", "in", "out", 1e3).add_capacitor("C", "out", "0", 1e-6);
  return b;
}

// The loop works on a copy of the options taken at the start: an observer
// that edits the caller's record (as a Python controller may) does not move
// the time grid or the window of the running loop, for either rule.
TEST(StepLoop, OptionsAreCopiedAtTheStartOfARun) {
  const CircuitBuilder b = rc();
  const double dt = 1e-5;
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  for (const bool trapezoidal : {true, false}) {
    SimulationOptions opts(0.0, 1e-4, dt);
    RunRequest request;
    request.switch_fn = [](double) { return SwitchStateMask(0); };
    request.step_observer = [&opts](double, const StateVector&) {
      opts.dt *= 2.0;
      opts.t_start += 1.0;
      opts.max_newton_iterations = 0;
    };
    const auto res = trapezoidal ? solver::run_trapezoidal(cache, b.graph(), b.pool(), opts, request)
                                 : solver::run_backward_euler(b, opts, request);
    ASSERT_EQ(res.num_steps(), 11u);
    for (std::size_t k = 0; k < res.num_steps(); ++k) EXPECT_EQ(res.times[k], static_cast<double>(k) * dt);
  }
}

// The request and the spelled-out arguments reach the same loop.
TEST(StepLoop, RequestEqualsTheSpelledOutArguments) {
  const CircuitBuilder b = rc();
  const double dt = 1e-5;
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(dt);
  const SimulationOptions opts(0.0, 2e-4, dt);
  const StateVector x0 = (StateVector(3) << 1.0, 0.25, -0.75e-3).finished();
  std::vector<double> seen_a, seen_b;
  RunRequest request;
  request.switch_fn = [](double) { return SwitchStateMask(0); };
  request.b_extra_fn = [](double t) { return (StateVector(3) << 0.0, -1e-3 * t, 0.0).finished(); };
  request.step_observer = [&seen_a](double t, const StateVector&) { seen_a.push_back(t); };
  request.initial_state = x0;
  const auto a = solver::run_trapezoidal(cache, b.graph(), b.pool(), opts, request);
  const auto c = solver::run_transient(cache, b.graph(), b.pool(), opts, request.switch_fn, request.b_extra_fn, false,
                                       {}, [&seen_b](double t, const StateVector&) { seen_b.push_back(t); }, &x0);
  EXPECT_EQ(a.times, c.times);
  ASSERT_EQ(a.states.size(), c.states.size());
  for (std::size_t k = 0; k < a.states.size(); ++k) EXPECT_EQ(a.states[k], c.states[k]);
  EXPECT_EQ(seen_a, seen_b);
}

}  // namespace
