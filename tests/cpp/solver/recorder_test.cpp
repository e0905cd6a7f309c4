/*
 * Checks decimated recording at two levels. The first level is the rule in SimulationOptions for
 * which grid points survive a given record_every, and a ResultRecorder fed by hand that keeps
 * exactly those points. The second level is every engine, run once in full and again decimated,
 * with the decimated rows compared to the full run's rows. The point count, the first and last
 * points, the summed event iterations and the commutation events must all agree. An early stop and
 * a record_every of 0 are covered as well.
 */
#include "zerkol/solver/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "../test_support.h"
#include "zerkol/blockchain/block_chain.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/bdf1.h"
#include "zerkol/solver/transient.h"

namespace {

using namespace zerkol;
using solver::SimulationOptions;
using solver::SimulationResult;
using topology::SwitchStateMask;

// ------------------------------------------------------------ point counts

struct CountCase {
  std::string name;
  double t_end;  // grid 0, 1, ..., floor(t_end) with dt = 1
  // The record_every value under test.
  std::uint64_t every;
  // Number of points the rule must keep; 0 marks options that valid() must reject.
  std::size_t kept;
};
// Lets gtest print the case by name instead of dumping its bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class RecordedPointCount : public ::testing::TestWithParam<CountCase> {};

// Kept points are index 0, each multiple of every, and the last grid index even when it is not a
// multiple.
TEST_P(RecordedPointCount, StartEveryKthAndLast) {
  const CountCase& c = GetParam();
  SimulationOptions o(0.0, c.t_end, 1.0);
  o.record_every = c.every;
  // For example, t_end 10 with every 3 keeps indices 0, 3, 6, 9 and the last, 10, so 5 points.
  EXPECT_EQ(o.recorded_point_count(), c.kept);
  // Validity follows the count alone: a record_every of 0 keeps nothing, so valid() is false.
  EXPECT_EQ(o.valid(), c.kept > 0);
  if (!o.valid()) return;
  // The recorder keeps exactly that many points, at the indices the rule names.
  SimulationResult r;
  solver::ResultRecorder rec(o, 1, r);
  const std::size_t n = o.expected_step_count();
  // Each step i is offered at time i with state i and one event iteration, so the state identifies
  // which step a kept row came from and the iteration total can be counted.
  for (std::size_t i = 0; i < n; ++i) rec.point(i, static_cast<double>(i), StateVector::Constant(1, 1.0 * i), 1);
  rec.finish(StateVector::Constant(1, n - 1.0));
  ASSERT_EQ(r.num_steps(), c.kept);
  ASSERT_EQ(r.states.size(), c.kept);
  EXPECT_EQ(r.times.front(), 0.0);
  // The final grid point is kept whatever every is, so the last time is n - 1.
  EXPECT_EQ(r.times.back(), static_cast<double>(n - 1));
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < r.num_steps(); ++j) {
    // With dt = 1 the time is the grid index.
    const auto i = static_cast<std::size_t>(r.times[j]);
    EXPECT_TRUE(i % c.every == 0 || i == n - 1) << i;
    EXPECT_EQ(r.states[j][0], r.times[j]);
    total += r.event_iteration_count[j];
  }
  // Iterations of skipped steps are folded into a kept point, not dropped, so the total over kept
  // rows equals one per step.
  EXPECT_EQ(total, n);  // every step's iteration lands in exactly one kept point
}

// EveryAtTheLimit checks that UINT64_MAX keeps only the start and the last point. SinglePoint has
// t_end 0.5, so the grid is just index 0, which is both the start and the last point.
INSTANTIATE_TEST_SUITE_P(
    Rule, RecordedPointCount,
    ::testing::Values(CountCase{"EveryPoint", 10.0, 1, 11}, CountCase{"LastOnTheGrid", 10.0, 5, 3},
                      CountCase{"LastOffTheGrid", 10.0, 3, 5},  // 0 3 6 9 10
                      CountCase{"EveryEqualsLastIndex", 10.0, 10, 2}, CountCase{"EveryBeyondTheRun", 10.0, 1000, 2},
                      CountCase{"EveryAtTheLimit", 10.0, UINT64_MAX, 2},
                      CountCase{"SinglePoint", 0.5, 7, 1}, CountCase{"ZeroIsInvalid", 10.0, 0, 0}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

TEST(ResultRecorder, RefusesInvalidOptions) {
  SimulationResult r;
  // The default options fail valid(), and the recorder's constructor throws rather than recording
  // under them.
  EXPECT_THROW(solver::ResultRecorder(SimulationOptions(), 1, r), std::invalid_argument);
}

// ----------------------------------------------- decimation in every engine

// A run of one engine with the given options and stop callback; every call
// builds its own circuit state, so runs are independent.
using EngineRun = std::function<SimulationResult(const SimulationOptions&, const ShouldContinueFn&)>;

struct EngineCase {
  std::string name;
  SimulationOptions window;
  EngineRun run;
  // False for an engine that never calls the stop callback; the early-stop test skips it.
  bool consults_should_continue = true;
};
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

// Half-wave rectifier into an RC load: diode events every half period, so
// event iterations and commutations occur between kept points.
struct RectifierRig {
  builder::CircuitBuilder b;
  std::unique_ptr<pwl::PwlStateSpaceCache> cache;
  // quasi_static builds the cache with dt 0, trapezoidal with the run's own dt.
  explicit RectifierRig(double cache_dt) {
    b.add_sine_voltage_source("V", "in", "0", 0.0, 10.0, 1e3, 0.3)
        .add_diode("D", "in", "out", 1.0, 1e-6, 0.2)
        .add_resistor("R", "out", "0", 10.0)
        .add_capacitor("C", "out", "0", 20e-6);
    cache = std::make_unique<pwl::PwlStateSpaceCache>(b.graph(), b.pool());
    cache->build(cache_dt);
  }
  SimulationResult run(const SimulationOptions& o, const ShouldContinueFn& cont) const {
    // The schedule returns the same one-bit mask at every time, so only the diode's events change
    // the topology.
    return solver::run_transient(*cache, b.graph(), b.pool(), o, [](double) { return SwitchStateMask(1); }, {},
                                 false, {}, {}, nullptr, cont);
  }
};

SimulationOptions window(double t_end, double dt, bool substep = false) {
  SimulationOptions o(0.0, t_end, dt);
  o.enable_substep_state_correction = substep;
  return o;
}

SimulationResult trapezoidal(const SimulationOptions& o, const ShouldContinueFn& cont) {
  // A fresh rig per call keeps runs from sharing any cache or circuit state.
  return RectifierRig(o.dt).run(o, cont);
}

SimulationResult quasi_static(const SimulationOptions& o, const ShouldContinueFn& cont) {
  return RectifierRig(0.0).run(o, cont);
}

// Buck converter regulated by a PI loop in a native block chain: the chain's
// observer and schedule drive the run, as run_transient_with_chain does.
SimulationResult chain_driven(const SimulationOptions& o, const ShouldContinueFn& cont) {
  builder::CircuitBuilder b;
  b.add_voltage_source("Vin", "in", "0", 24.0)
      .add_switch("S_hi", "in", "sw", 1e3, 1e-9)
      .add_switch("S_lo", "sw", "0", 1e3, 1e-9)
      .add_inductor("L", "sw", "out", 47e-6)
      .add_capacitor("C", "out", "0", 47e-6)
      .add_resistor("R", "out", "0", 5.0);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(o.dt);
  blockchain::BlockChain chain;
  using blockchain::InputRef;
  // The PI block reads a constant 12 and node out and writes channel duty, which the PWM block
  // turns into gate.
  chain.add_pi_controller(0.02, 200.0, 0.0, 0.95, InputRef::const_value(12.0), InputRef::node("out"),
                          InputRef::dt(), "duty");
  chain.add_pwm_generator(50e3, 0.0, InputRef::channel("duty"), InputRef::time(), "gate");
  // gate_lo is 1 - gate, so the low switch conducts when the high one is off.
  chain.add_math_block("sub", InputRef::const_value(1.0), InputRef::channel("gate"), "gate_lo");
  // Node references such as InputRef::node("out") are resolved through the builder's ids before
  // the observer is made.
  chain.bind_nodes([&b](const std::string& name) { return b.node_id_of(name); });
  const auto observer = chain.make_step_observer(o.dt);
  // gate drives switch bit 0 (S_hi) and gate_lo bit 1 (S_lo) of a two-switch mask.
  const auto schedule = blockchain::make_chain_switch_fn(chain, 2, {{"gate", 0}, {"gate_lo", 1}});
  return solver::run_transient(cache, b.graph(), b.pool(), o, schedule, {}, false, {}, observer, nullptr, cont);
}

// RC low-pass behind a switch toggled at 2 kHz, integrated by backward Euler.
SimulationResult bdf1(const SimulationOptions& o, const ShouldContinueFn& cont) {
  builder::CircuitBuilder b;
  b.add_voltage_source("V", "in", "0", 5.0)
      .add_switch("S", "in", "mid", 1e3, 1e-9)
      .add_resistor("R", "mid", "out", 100.0)
      .add_capacitor("C", "out", "0", 1e-6)
      .add_resistor("Rl", "out", "0", 1e3);
  const auto schedule = [](double t) {
    SwitchStateMask m(1);
    // On for the first half of each 0.5 ms period.
    m.set(0, std::fmod(t * 2e3, 1.0) < 0.5);
    return m;
  };
  // The backward-Euler engine takes the builder itself and builds no shared cache here.
  return solver::run_transient_bdf1(b, o, schedule, {}, false, {}, cont);
}

class DecimatedRecording : public ::testing::TestWithParam<EngineCase> {};

// Kept rows are the full run's rows at the same grid indices, bit for bit;
// each kept point's iteration count sums the steps since the previous one;
// the commutation events are all kept.
TEST_P(DecimatedRecording, KeptRowsAreTheFullRunsRows) {
  const EngineCase& c = GetParam();
  const SimulationResult full = c.run(c.window, {});
  const std::size_t n = c.window.expected_step_count();
  // The full run keeps every step, giving the reference rows.
  ASSERT_EQ(full.num_steps(), n);
  // n - 1 keeps only the start and the last point; 5000 reaches past the 300-step windows, and in
  // the chain window it equals the last index.
  for (const std::uint64_t every : {std::uint64_t{2}, std::uint64_t{7}, std::uint64_t{n - 1}, std::uint64_t{5000}}) {
    SimulationOptions o = c.window;
    o.record_every = every;
    const SimulationResult dec = c.run(o, {});
    ASSERT_EQ(dec.num_steps(), o.recorded_point_count()) << every;
    ASSERT_EQ(dec.states.size(), dec.num_steps());
    ASSERT_EQ(dec.event_iteration_count.size(), dec.num_steps());
    std::size_t previous = 0;
    for (std::size_t j = 0; j < dec.num_steps(); ++j) {
      // Row j comes from index j * every, except the final row, which comes from n - 1. With every
      // 7 and 301 points, the rows are 0, 7, ..., 294 and then 300.
      const std::size_t i = j == dec.num_steps() - 1 ? n - 1 : j * every;
      ASSERT_EQ(dec.times[j], full.times[i]) << every << " " << j;
      ASSERT_EQ(dec.states[j], full.states[i]) << every << " " << j;
      // The first row carries only step 0's count. Each later row sums the full counts over the
      // half-open range (previous, i].
      const std::uint64_t since = j == 0 ? full.event_iteration_count[0]
                                         : std::accumulate(full.event_iteration_count.begin() + previous + 1,
                                                           full.event_iteration_count.begin() + i + 1,
                                                           std::uint64_t{0});
      ASSERT_EQ(dec.event_iteration_count[j], since) << every << " " << j;
      previous = i;
    }
    // Commutation events are recorded whole, whatever record_every is.
    ASSERT_EQ(dec.commutation_events.size(), full.commutation_events.size());
    for (std::size_t e = 0; e < full.commutation_events.size(); ++e) {
      EXPECT_EQ(dec.commutation_events[e].t_estimated, full.commutation_events[e].t_estimated);
      EXPECT_EQ(dec.commutation_events[e].branch_id, full.commutation_events[e].branch_id);
      EXPECT_EQ(dec.commutation_events[e].new_state, full.commutation_events[e].new_state);
    }
  }
}

// A run stopped early keeps the last point it computed.
TEST_P(DecimatedRecording, EarlyStopKeepsTheLastComputedPoint) {
  const EngineCase& c = GetParam();
  if (!c.consults_should_continue) GTEST_SKIP() << "this path does not consult should_continue";
  const SimulationResult full = c.run(c.window, {});
  SimulationOptions o = c.window;
  o.record_every = 7;
  int calls = 0;
  // The callback is consulted once per step and is true for its first 50 calls, so steps 1 to 50
  // run before the stop.
  const SimulationResult dec = c.run(o, [&calls] { return ++calls <= 50; });  // steps 1..50 run
  // Eight multiples of 7 (0 to 49) plus the stopping step 50.
  ASSERT_EQ(dec.num_steps(), 9u);                                                // 0, 7, ..., 49, 50
  EXPECT_EQ(dec.times.back(), full.times[50]);
  EXPECT_EQ(dec.states.back(), full.states[50]);
  EXPECT_EQ(dec.event_iteration_count.back(), full.event_iteration_count[50]);
  // Row 7 sits at index 49, the last multiple before the stop.
  EXPECT_EQ(dec.states[7], full.states[49]);
}

TEST_P(DecimatedRecording, RecordEveryZeroIsRefused) {
  const EngineCase& c = GetParam();
  SimulationOptions o = c.window;
  o.record_every = 0;
  const std::string message = test_support::message_of<std::invalid_argument>([&] { c.run(o, {}); });
  // The engine refuses the options with a message naming the zero value.
  EXPECT_NE(message.find("record_every is 0"), std::string::npos) << message;
}

// Each window of 3e-3 s at 1e-5 s is 300 steps, the chain window 5000, and the Bdf1 window 200.
INSTANTIATE_TEST_SUITE_P(
    Engines, DecimatedRecording,
    ::testing::Values(EngineCase{"Trapezoidal", window(3e-3, 1e-5), trapezoidal},
                      EngineCase{"TrapezoidalSubsteps", window(3e-3, 1e-5, true), trapezoidal},
                      EngineCase{"QuasiStatic", window(3e-3, 1e-5), quasi_static, false},
                      EngineCase{"ChainDriven", window(1e-3, 2e-7), chain_driven},
                      EngineCase{"Bdf1", window(2e-3, 1e-5), bdf1}),
    [](const ::testing::TestParamInfo<EngineCase>& info) { return info.param.name; });

// The fixtures exercise what decimation must carry across skipped steps.
TEST(DecimatedRecording, RectifierRunHasEventsBetweenKeptPoints) {
  // Guards against a vacuous decimation test: the substep rectifier run must actually have event
  // iterations and commutations between points.
  const SimulationResult full = trapezoidal(window(3e-3, 1e-5, true), {});
  EXPECT_GT(std::accumulate(full.event_iteration_count.begin(), full.event_iteration_count.end(), std::uint64_t{0}),
            2u);
  EXPECT_GT(full.commutation_events.size(), 2u);
}

}  // namespace
