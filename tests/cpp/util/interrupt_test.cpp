#include "zerkol/util/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include "zerkol/analysis/ac_sweep.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/newton.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/bdf1.h"
#include "zerkol/solver/dc_op.h"
#include "zerkol/solver/steady_state.h"
#include "zerkol/solver/transient.h"
#include "zerkol/sources/schedules.h"
#include "zerkol/util/interruptible.h"

namespace {

using namespace zerkol;
using builder::CircuitBuilder;
using topology::SwitchStateMask;

struct Interrupted : std::exception {};

// Lets `budget` polls pass, then throws at every poll from then on.
class CountingPoller final : public util::InterruptPoller {
 public:
  explicit CountingPoller(std::uint64_t budget) : budget_(budget) {}
  void poll() override {
    ++polls;
    if (polls > budget_) throw Interrupted{};
  }
  std::uint64_t polls = 0;

 private:
  std::uint64_t budget_;
};

constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

CircuitBuilder divider() {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "gnd", 10.0).add_resistor("R1", "in", "out", 1e3);
  b.add_resistor("R2", "out", "gnd", 1e3).add_capacitor("C", "out", "gnd", 1e-6);
  return b;
}

TEST(Interrupt, NoPollerMeansNoEffectAndScopesNest) {
  EXPECT_NO_THROW(util::poll_interrupt());
  CountingPoller outer(kEndless), inner(kEndless);
  {
    const util::InterruptScope a(outer);
    util::poll_interrupt();
    {
      const util::InterruptScope b(inner);
      util::poll_interrupt();
    }
    util::poll_interrupt();
  }
  util::poll_interrupt();
  EXPECT_EQ(outer.polls, 2u);
  EXPECT_EQ(inner.polls, 1u);
}

// Every loop whose length the caller's limit sets polls once per pass, so an
// endless limit still ends at the poller's word.
TEST(Interrupt, SourceSteppingPollsEveryStep) {
  const CircuitBuilder b = divider();
  CountingPoller poller(1000);
  const util::InterruptScope scope(poller);
  EXPECT_THROW(pwl::source_stepping_dc(b.graph(), b.pool(), SwitchStateMask(0), {kEndless}, 0.0), Interrupted);
  EXPECT_EQ(poller.polls, 1001u);
}

TEST(Interrupt, PseudoTransientPollsEveryIteration) {
  const CircuitBuilder b = divider();
  CountingPoller poller(50);
  const util::InterruptScope scope(poller);
  // A residual tolerance of 0 is never met.
  const pwl::PseudoTransientConfig pt{1.0, 1e10, kEndless, 0.0};
  EXPECT_THROW(pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), SwitchStateMask(0),
                                                pwl::DCStrategy::PseudoTransient, 0.0, pt, {10}),
               Interrupted);
  EXPECT_EQ(poller.polls, 51u);
}

TEST(Interrupt, NewtonPollsEveryIteration) {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "gnd", 5.0).add_resistor("R", "in", "a", 10.0);
  b.add_nonlinear_diode("D", "a", "gnd", models::IdealDiode::Params{});
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(0.0);
  const pwl::Segment& segment = cache.segment_for(SwitchStateMask(0));
  const auto n = static_cast<Eigen::Index>(segment.state_size);
  CountingPoller poller(40);
  const util::InterruptScope scope(poller);
  // Tolerances of 0 are never met.
  EXPECT_THROW(pwl::solve_with_newton(segment, pwl::make_combined_diode_mosfet_refresh(), b.graph(), b.pool(),
                                      StateVector::Zero(n), 0.0, 0.0, StateVector::Zero(n), kEndless, false, false),
               Interrupted);
  EXPECT_EQ(poller.polls, 41u);
}

TEST(Interrupt, AcSweepPollsEveryFrequency) {
  const CircuitBuilder b = divider();
  const std::vector<double> freqs(100, 1e3);
  CountingPoller poller(10);
  const util::InterruptScope scope(poller);
  EXPECT_THROW(analysis::run_mna_sweep(b.graph(), b.pool(), SwitchStateMask(0), freqs, 2, 1), Interrupted);
  EXPECT_EQ(poller.polls, 11u);
}

// The automatic strategy discards each failed attempt; an interruption inside
// one must still end the call, because every attempt starts with a poll.
TEST(Interrupt, AutoStrategyDoesNotSwallowAnInterruption) {
  CircuitBuilder b;
  // A node held only by a capacitor: the DC matrix is singular, so every
  // attempt fails at once.
  b.add_voltage_source("V", "in", "gnd", 1.0).add_capacitor("C", "in", "float", 1e-6);
  CountingPoller poller(0);
  const util::InterruptScope scope(poller);
  EXPECT_THROW(pwl::compute_dc_op_with_strategy(b.graph(), b.pool(), SwitchStateMask(0), pwl::DCStrategy::Auto, 0.0,
                                                {1.0, 1e10, 500, 1e-7}, {10}),
               Interrupted);
  EXPECT_EQ(poller.polls, 1u);
}

// A diode that flips on every pass: blocking, its voltage -0.5 V is above
// V_th = -1 V, so it turns on; conducting, it turns off again. With an endless
// limit only the poll at each repeated pass ends the step.
TEST(Interrupt, EventIterationPollsEveryRepeatedPass) {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "gnd", -0.5).add_resistor("R", "in", "a", 1.0);
  b.add_diode("D", "a", "gnd", 1.0, 1e-9, -1.0);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(1e-6);
  solver::SimulationOptions opts(0.0, 1e-5, 1e-6);
  opts.max_event_iterations = kEndless;
  CountingPoller poller(100);
  const util::InterruptScope scope(poller);
  EXPECT_THROW(solver::run_transient(cache, b.graph(), b.pool(), opts, [](double) { return SwitchStateMask(1); }),
               Interrupted);
  EXPECT_EQ(poller.polls, 101u);
}

// Lets `budget` polls pass, then throws; remembers the times the step loops
// report.
class StepPoller final : public util::InterruptPoller {
 public:
  explicit StepPoller(std::uint64_t budget = kEndless) : budget_(budget) {}
  void poll() override { count(); }
  void poll_step(double t) override {
    times.push_back(t);
    count();
  }
  std::uint64_t polls = 0;
  std::vector<double> times;

 private:
  void count() {
    if (++polls > budget_) throw Interrupted{};
  }
  std::uint64_t budget_;
};

// Every engine's loop hands every 16th step's time to the poller, on its
// plain path (a native schedule, no callback), on its general path (an
// observer), on the quasi-static path (a cache without a step, whose start
// point is a step of its own) and in the backward-Euler engine.
TEST(Interrupt, StepLoopsPollEverySixteenthStepWithItsTime) {
  const CircuitBuilder b = divider();
  pwl::PwlStateSpaceCache stepped(b.graph(), b.pool()), quasi_static(b.graph(), b.pool());
  stepped.build(1e-6);
  quasi_static.build(0.0);
  const solver::SimulationOptions opts(0.0, 1e-4, 1e-6);
  const SwitchScheduleFn native = sources::make_pwm_switch_fn(0.0, 0.5, 0, 0);
  struct Case {
    const char* name;
    std::function<solver::SimulationResult()> run;
    std::size_t first_step;  // grid index of the loop's first step
  };
  const std::vector<Case> cases = {
      {"plain", [&] { return solver::run_transient(stepped, b.graph(), b.pool(), opts, native); }, 1},
      {"general",
       [&] {
         return solver::run_transient(stepped, b.graph(), b.pool(), opts, native, {}, false, {},
                                      [](double, const StateVector&) {});
       },
       1},
      {"quasi-static", [&] { return solver::run_transient(quasi_static, b.graph(), b.pool(), opts, native); }, 0},
      {"backward Euler", [&] { return solver::run_transient_bdf1(b, opts, native); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepPoller poller;
    const util::InterruptScope scope(poller);
    const solver::SimulationResult result = c.run();
    ASSERT_EQ(result.times.size(), 101u);
    std::vector<double> expected;
    for (std::size_t k = c.first_step + 15; k < result.times.size(); k += 16) expected.push_back(result.times[k]);
    EXPECT_EQ(poller.times, expected);
    EXPECT_EQ(poller.polls, expected.size());
  }
  // A poller that throws ends the run at that step.
  StepPoller stop_at_two(2);
  const util::InterruptScope scope(stop_at_two);
  EXPECT_THROW(solver::run_transient(stepped, b.graph(), b.pool(), opts, native), Interrupted);
  EXPECT_EQ(stop_at_two.times.size(), 3u);
}

// The periodic steady state polls in the steps of its period runs and at
// every interval of each pass of the period map's derivative: an RC under a
// square wave (nothing switches, so a period is its 100 grid steps).
TEST(Interrupt, SteadyStatePollsInItsRunsAndItsJacobianPass) {
  CircuitBuilder b;
  b.add_pwm_voltage_source("V", "in", "gnd", 1.0, 0.0, 1e4, 0.5).add_resistor("R", "in", "out", 100.0);
  b.add_capacitor("C", "out", "gnd", 1e-7);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(1e-6);
  solver::RunRequest request;
  request.switch_fn = [](double) { return SwitchStateMask(0); };
  solver::SteadyStateSettings settings;
  settings.period = 1e-4;
  StepPoller poller;
  solver::SteadyStateResult res;
  {
    const util::InterruptScope scope(poller);
    res = solver::steady_state(cache, b.graph(), b.pool(), solver::SimulationOptions(0.0, 0.0, 1e-6), request,
                               settings);
  }
  ASSERT_GE(res.jacobian_sweeps, 1u);
  // The periods simulated and the recorded one, every 16th step of each.
  EXPECT_EQ(poller.times.size(), (res.periods_simulated + 1) * (100u / 16u));
  EXPECT_EQ(poller.polls - poller.times.size(), res.jacobian_sweeps * 100u);  // the passes
}

// An eager build factorises every switch state (up to 2^18): one poll each.
TEST(Interrupt, EagerCacheBuildPollsEverySwitchState) {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "gnd", 1.0);
  for (int k = 0; k < 4; ++k) {
    const std::string id = std::to_string(k);  // one suffix: GCC 12 misreads "S" + to_string(k) (-Wrestrict)
    const std::string node = std::string("n").append(id);
    b.add_switch(std::string("S").append(id), "in", node, 1e3, 1e-9)
        .add_resistor(std::string("R").append(id), node, "gnd", 1.0);
  }
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  CountingPoller poller(5);
  const util::InterruptScope scope(poller);
  EXPECT_THROW(cache.build(1e-6, false), Interrupted);
  EXPECT_EQ(poller.polls, 6u);
  EXPECT_FALSE(cache.built());
}

// A computation that cannot poll runs on a helper thread while the caller
// polls: an interruption returns at once, and the helper finishes on its own.
TEST(Interrupt, RunInterruptiblyReturnsAtTheFirstPollThatThrows) {
  EXPECT_EQ(util::run_interruptibly([] { return 42; }), 42);  // no poller: runs here
  {
    StepPoller poller;
    const util::InterruptScope scope(poller);
    EXPECT_EQ(util::run_interruptibly([] { return std::this_thread::get_id(); }) == std::this_thread::get_id(),
              false);
  }
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  StepPoller poller(3);
  {
    const util::InterruptScope scope(poller);
    EXPECT_THROW(util::run_interruptibly([release, finished] {
                   while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                   finished->store(true);
                   return 0;
                 }),
                 Interrupted);
  }
  EXPECT_EQ(poller.polls, 4u);
  EXPECT_FALSE(finished->load());
  release->store(true);
  while (!finished->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
