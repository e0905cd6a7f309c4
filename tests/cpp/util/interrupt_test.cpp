#include "zerkol/util/interrupt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "zerkol/analysis/ac_sweep.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/newton.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/dc_op.h"
#include "zerkol/solver/transient.h"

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

}  // namespace
