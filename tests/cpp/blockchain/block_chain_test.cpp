/*
 * Tests a chain of steps that read InputRef values from a shared ChainContext (channels, time, dt,
 * an optional state vector) and write named channels. A chain is driven through
 * make_step_observer, which runs the steps in the order they were added at each call and then
 * appends registered recordings. bind_nodes turns named node inputs into state indices, and reset
 * restores block state and clears channels, b_extra and recorded data while keeping registered
 * names. make_b_extra_fn and make_chain_switch_fn read the chain's current state each time they
 * are called, turning it into a state vector or a switch mask.
 */
#include "zerkol/blockchain/block_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zerkol/blockchain/blocks.h"
#include "zerkol/thermal/power_injection.h"
#include "../heap_counter.h"

namespace zb = zerkol::blockchain;
using zb::InputRef;
using zerkol::StateVector;

namespace {

// The vector's length is the number of listed values, and they are copied in order, so vec({1, 2})
// has size 2.
StateVector vec(std::initializer_list<double> values) {
  StateVector x(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double v : values) x[i++] = v;
  return x;
}

// Runs the observer over `steps` steps of length dt starting at dt.
void run(zb::BlockChain& chain, int steps, double dt, const StateVector& x = StateVector::Zero(4)) {
  const auto observer = chain.make_step_observer(dt);
  // The first call is at t = dt, not 0, so run(ch, 3, 1e-3) samples at 1e-3, 2e-3 and 3e-3. The
  // same x is passed to every step.
  for (int n = 1; n <= steps; ++n) observer(n * dt, x);
}

}  // namespace

TEST(BlockChain, InputRefEvaluation) {
  zb::ChainContext ctx;
  ctx.channels["u"] = 2.5;
  ctx.t = 0.125;
  ctx.dt = 1e-6;
  const StateVector x = vec({10, 11, 12});
  EXPECT_EQ(InputRef::const_value(4.0).evaluate(ctx), 4.0);
  EXPECT_EQ(InputRef::channel("u").evaluate(ctx), 2.5);
  EXPECT_EQ(InputRef::channel("absent").evaluate(ctx), 0.0);
  EXPECT_EQ(ctx.channels.count("absent"), 0u);  // reading does not create it
  EXPECT_EQ(InputRef::time().evaluate(ctx), 0.125);
  EXPECT_EQ(InputRef::dt().evaluate(ctx), 1e-6);
  // With ctx.x still null, every node read returns 0.0.
  EXPECT_EQ(InputRef::node_idx(2).evaluate(ctx), 0.0);  // no state vector yet
  ctx.x = &x;
  EXPECT_EQ(InputRef::node_idx(2).evaluate(ctx), 12.0);
  // Index 3 equals the size of the three-element x, so it is out of range and reads 0.0.
  EXPECT_EQ(InputRef::node_idx(3).evaluate(ctx), 0.0);
  EXPECT_EQ(InputRef::node_idx(-1).evaluate(ctx), 0.0);  // ground
  EXPECT_EQ(InputRef::node("out").evaluate(ctx), 0.0);   // unresolved
  const InputRef n = InputRef::node("out");
  EXPECT_EQ(n.kind, InputRef::Kind::Node);
  EXPECT_EQ(n.node_index, -1);
  EXPECT_EQ(InputRef::node_idx(7).name, "");
}

// Every add_* wires its inputs and outputs in the documented order: the
// chain's outputs equal the block's own update with the same inputs.
TEST(BlockChain, AddMethodsWireInputsAndOutputsInOrder) {
  const double a = 0.7, b = -1.3, c = 2.1, t = 3.7e-6, dt = 1e-6;
  const auto K = InputRef::const_value;
  zb::BlockChain ch;
  ch.add_gain(3.0, K(a), "gain");
  ch.add_subtract(K(a), K(b), "sub");
  ch.add_sum(1.5, -2.0, 4.0, K(a), K(b), K(c), "sum");
  ch.add_math_block("div", K(a), K(b), "div");
  ch.add_pi_controller(2.0, 30.0, -5.0, 5.0, K(a), K(b), InputRef::dt(), "pi");
  ch.add_pid_controller(2.0, 30.0, 0.5, 1e-6, -5.0, 5.0, K(a), K(b), InputRef::dt(), "pid");
  ch.add_first_order_lpf(2e-6, K(a), InputRef::dt(), "lpf");
  ch.add_integrator(4.0, -1.0, 1.0, K(a), InputRef::dt(), "int");
  ch.add_differentiator(0.0, InputRef::time(), InputRef::dt(), "diff");
  ch.add_limiter(-1.0, 0.5, K(a), "lim");
  ch.add_moving_average(2, InputRef::time(), "avg");
  ch.add_pwm_generator(1e5, 0.25, K(0.6), InputRef::time(), "pwm");
  ch.add_svm(2.0, K(a), K(b), "sa", "sb", "sc");
  ch.add_clarke(K(a), K(b), K(c), "al", "be", "ze");
  ch.add_inverse_clarke(K(a), K(b), K(c), "ia", "ib", "ic");
  ch.add_park(K(a), K(b), K(c), "pd", "pq");
  ch.add_inverse_park(K(a), K(b), K(c), "ipa", "ipb");
  ch.add_pll(60.0, 10.0, 100.0, K(a), K(b), InputRef::dt(), "th", "om", "fr");
  // Each add_* call adds exactly one step and one reset hook, including blocks with two or three
  // outputs, which gives 18 for 18 calls.
  EXPECT_EQ(ch.size(), 18u);
  EXPECT_EQ(ch.resets.size(), 18u);

  const auto observer = ch.make_step_observer(dt);
  // Two calls make the stateful blocks (pi, pid, lpf, int, diff, avg, pll) advance twice. The
  // reference loop below repeats the same two steps with the same dt.
  observer(t - dt, StateVector());
  observer(t, StateVector());

  // Reference blocks fed the same two steps; keep their last outputs.
  zb::PIController pi{2.0, 30.0, -5.0, 5.0};
  zb::PIDController pid;
  pid.Kp = 2.0, pid.Ki = 30.0, pid.Kd = 0.5, pid.tau_d = 1e-6, pid.output_min = -5.0, pid.output_max = 5.0;
  zb::FirstOrderLowPass lpf{2e-6};
  zb::Integrator integ{4.0, -1.0, 1.0};
  zb::Differentiator diff;
  zb::MovingAverageFilter avg;
  avg.window = 2;
  zb::PLL pll{60.0, 10.0, 100.0};
  double y_pi = 0, y_pid = 0, y_lpf = 0, y_int = 0, y_diff = 0, y_avg = 0;
  std::array<double, 3> y_pll{};
  for (double tt : {t - dt, t}) {
    y_pi = pi.update(a, b, dt);
    y_pid = pid.update(a, b, dt);
    y_lpf = lpf.update(a, dt);
    y_int = integ.update(a, dt);
    y_diff = diff.update(tt, dt);
    y_avg = avg.update(tt);
    y_pll = pll.update(a, b, dt);
  }
  // The modulator and the transforms keep no state, so a single update gives the value the chain
  // must hold.
  const auto svm = zb::SpaceVectorModulator{2.0}.update(a, b);
  const auto cl = zb::ClarkeTransform{}.update(a, b, c);
  const auto icl = zb::InverseClarkeTransform{}.update(a, b, c);
  const auto pk = zb::ParkTransform{}.update(a, b, c);
  const auto ipk = zb::InverseParkTransform{}.update(a, b, c);
  const std::vector<std::pair<std::string, double>> expected = {
      {"gain", 3.0 * a}, {"sub", a - b}, {"sum", 1.5 * a - 2.0 * b + 4.0 * c}, {"div", a / b},
      {"pi", y_pi}, {"pid", y_pid}, {"lpf", y_lpf}, {"int", y_int}, {"diff", y_diff}, {"lim", 0.5},
      {"avg", y_avg}, {"pwm", zb::PwmGenerator{1e5, 0.25}.update(0.6, t)},
      {"sa", svm[0]}, {"sb", svm[1]}, {"sc", svm[2]}, {"al", cl[0]}, {"be", cl[1]}, {"ze", cl[2]},
      {"ia", icl[0]}, {"ib", icl[1]}, {"ic", icl[2]}, {"pd", pk[0]}, {"pq", pk[1]}, {"ipa", ipk[0]},
      {"ipb", ipk[1]}, {"th", y_pll[0]}, {"om", y_pll[1]}, {"fr", y_pll[2]}};
  for (const auto& [name, y] : expected) EXPECT_EQ(ch.get_channel(name), y) << name;
  // There are 28 expected names, and no extra channel may appear, including for any intermediate
  // value.
  EXPECT_EQ(ch.ctx.channels.size(), expected.size());
  // Spot values that do not lean on the reference blocks.
  EXPECT_DOUBLE_EQ(ch.get_channel("diff"), 1.0);  // d(t)/dt
  // A window of 2 over the inputs t - dt and t has the mean t - dt/2.
  EXPECT_DOUBLE_EQ(ch.get_channel("avg"), t - dt / 2);
}

// Samples are taken only once at least one name is registered. A registered name that no block
// writes is recorded as 0.0 on each step.
TEST(BlockChain, EmptyChainRecordsTimeAndZeroOnlyWhenANameIsRegistered) {
  zb::BlockChain ch;
  run(ch, 3, 1e-3);
  EXPECT_TRUE(ch.get_recording_times().empty());
  ch.record_channel("v", 100);
  run(ch, 3, 1e-3);
  EXPECT_EQ(ch.get_recording_times(), (std::vector<double>{1e-3, 2e-3, 3e-3}));
  EXPECT_EQ(ch.get_channel_history("v"), (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_TRUE(ch.get_channel_history("never").empty());
  EXPECT_EQ(ch.get_channel("v"), 0.0);
  EXPECT_TRUE(ch.ctx.channels.empty());  // get_channel does not create
}

// Steps run in the order they were added. "early" reads "late" before it is written in the same
// step, so it sees the previous step's value, or 0 when the channel is absent. For t = 1, 2, 3:
// late is 1, 2, 3, early is 0, 2, 4, and fresh is 10, 20, 30.
TEST(BlockChain, ChannelsFlowForwardAndLagBackward) {
  zb::BlockChain ch;
  ch.add_gain(2.0, InputRef::channel("late"), "early");  // reads a channel written after it
  ch.add_gain(1.0, InputRef::time(), "late");
  ch.add_gain(10.0, InputRef::channel("late"), "fresh");
  ch.record_channel("early");
  ch.record_channel("fresh");
  run(ch, 3, 1.0);
  EXPECT_EQ(ch.get_channel_history("early"), (std::vector<double>{0.0, 2.0, 4.0}));
  EXPECT_EQ(ch.get_channel_history("fresh"), (std::vector<double>{10.0, 20.0, 30.0}));
}

// All channels share one list of times. A name registered after two steps holds samples only from
// its registration on, so its history is shorter than the times.
TEST(BlockChain, RecordingsRegisteredLateAreShorterAndClearKeepsNames) {
  zb::BlockChain ch;
  ch.add_gain(1.0, InputRef::time(), "t");
  ch.record_channel("t");
  run(ch, 2, 0.5);
  ch.record_channel("late");
  ch.record_channel("t");  // registering again keeps the history
  const auto observer = ch.make_step_observer(0.5);
  observer(1.5, StateVector());
  EXPECT_EQ(ch.get_recording_times(), (std::vector<double>{0.5, 1.0, 1.5}));
  EXPECT_EQ(ch.get_channel_history("t"), (std::vector<double>{0.5, 1.0, 1.5}));
  EXPECT_EQ(ch.get_channel_history("late"), (std::vector<double>{0.0}));
  // Clearing empties the times and histories but keeps the names registered, so the next observer
  // call starts appending to them again.
  ch.clear_recordings();
  EXPECT_TRUE(ch.get_recording_times().empty());
  EXPECT_TRUE(ch.get_channel_history("t").empty());
  observer(2.0, StateVector());
  EXPECT_EQ(ch.get_channel_history("late"), (std::vector<double>{0.0}));
  EXPECT_EQ(ch.get_channel_history("t"), (std::vector<double>{2.0}));
  EXPECT_EQ(ch.get_channel("t"), 2.0);  // block state and channels survive a clear
}

// The integrator uses the observer's dt of 0.25, not the 1e-6 gap between the t values. Two steps
// of 1.0 * 0.25 give 0.5, and ctx.x is back to null after each call.
TEST(BlockChain, ObserverUsesItsOwnDtAndForgetsTheStateAfterwards) {
  zb::BlockChain ch;
  ch.add_integrator(1.0, -1e9, 1e9, InputRef::const_value(1.0), InputRef::dt(), "y");
  const auto observer = ch.make_step_observer(0.25);
  const StateVector x = vec({1, 2});
  observer(1e-6, x);
  observer(2e-6, x);
  EXPECT_EQ(ch.get_channel("y"), 0.5);
  EXPECT_EQ(ch.ctx.x, nullptr);
}

// The lookup is asked once per distinct name, as the sorted list {"in", "out"} shows even though
// "out" is used by two blocks. node_idx inputs are already resolved and are never asked.
TEST(BlockChain, BindNodesResolvesNamedNodeInputs) {
  zb::BlockChain ch;
  ch.add_gain(2.0, InputRef::node("out"), "g");
  ch.add_gain(3.0, InputRef::node("out"), "g2");
  // Node inputs of other blocks are resolved too; pre-resolved ones are not asked for.
  ch.add_subtract(InputRef::node("in"), InputRef::node_idx(0), "s");
  std::vector<std::string> asked;
  const zb::NodeIdOfFn ids = [&asked](const std::string& name) {
    asked.push_back(name);
    return name == "out" ? 2 : name == "in" ? 1 : -1;
  };
  const StateVector x = vec({5, 7, 11});
  auto observer = ch.make_step_observer(1.0);
  observer(0.0, x);
  EXPECT_EQ(ch.get_channel("g"), 0.0);  // unresolved reads 0.0
  // While "in" is unresolved it reads 0, so s = 0 - x[0] = -5.
  EXPECT_EQ(ch.get_channel("s"), -5.0);
  ch.bind_nodes(ids);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"in", "out"}));
  observer(1.0, x);
  // Once "out" maps to 2, g = 2 * 11 = 22 and g2 = 3 * 11 = 33.
  EXPECT_EQ(ch.get_channel("g"), 22.0);
  EXPECT_EQ(ch.get_channel("g2"), 33.0);
  EXPECT_EQ(ch.get_channel("s"), 7.0 - 5.0);
  // The indices survive a reset and can be overwritten by another binding.
  ch.reset();
  observer(2.0, x);
  EXPECT_EQ(ch.get_channel("g"), 22.0);
  // Binding again overwrites the stored indices. With every name mapped to 0, g = 2 * x[0] = 10.
  ch.bind_nodes([](const std::string&) { return 0; });
  observer(3.0, x);
  EXPECT_EQ(ch.get_channel("g"), 10.0);
}

// A lookup result of -1 raises runtime_error naming the node, and exceptions from the lookup pass
// through unchanged. An empty function throws only when it is called, which an empty chain never
// does.
TEST(BlockChain, BindNodesErrors) {
  zb::BlockChain ch;
  ch.add_gain(1.0, InputRef::node("gnd"), "g");
  try {
    ch.bind_nodes([](const std::string& name) { return name == "gnd" ? -1 : 0; });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "BlockChain::bind_nodes: unknown node 'gnd'");
  }
  EXPECT_THROW(ch.bind_nodes([](const std::string&) -> std::int32_t { throw std::out_of_range("lookup"); }),
               std::out_of_range);
  EXPECT_THROW(ch.bind_nodes(zb::NodeIdOfFn{}), std::bad_function_call);
  zb::BlockChain empty;
  EXPECT_NO_THROW(empty.bind_nodes(zb::NodeIdOfFn{}));  // nothing to resolve, nothing asked
}

// The bad op throws before anything is stored. Size, resets and node_refs stay as they were, even
// though the failed call had a named node input.
TEST(BlockChain, UnknownMathOpLeavesTheChainUnchanged) {
  zb::BlockChain ch;
  ch.add_math_block("mul", InputRef::const_value(2), InputRef::const_value(3), "m");
  try {
    ch.add_math_block("exp", InputRef::node("n"), InputRef::const_value(0), "bad");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown MathBlock op: exp (valid ops: add, sub, mul, div, abs, neg, sqrt, pow2)");
  }
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.resets.size(), 1u);
  EXPECT_TRUE(ch.node_refs.empty());
}

// b_extra maps row indices to values. The returned function builds a length-n vector from the keys
// in [0, n) and ignores its time argument.
TEST(BlockChain, BExtraFunctionKeepsRowsInsideTheStateAndPersistsUntilReset) {
  zb::BlockChain ch;
  ch.b_extra[0] = 1.5;
  ch.b_extra[3] = -2.0;
  ch.b_extra[4] = 9.0;   // == n: dropped
  ch.b_extra[-1] = 9.0;  // dropped
  const auto fn = ch.make_b_extra_fn(4);
  EXPECT_EQ(fn(0.0), vec({1.5, 0.0, 0.0, -2.0}));
  EXPECT_EQ(fn(123.0), vec({1.5, 0.0, 0.0, -2.0}));
  // A negative length gives an empty vector instead of throwing.
  EXPECT_EQ(ch.make_b_extra_fn(-3)(0.0).size(), 0);
  ch.reset();
  // The function reads b_extra at each call, so the existing fn sees the reset.
  EXPECT_EQ(fn(0.0), StateVector::Zero(4));
}

// A bit is set when its channel's value is above 0.5: exactly 0.5 is off, and 0.5000001 is on. A
// missing channel counts as off, and bit indices outside [0, size) are ignored.
TEST(BlockChain, ChainSwitchFunction) {
  zb::BlockChain ch;
  const auto fn = zb::make_chain_switch_fn(
      ch, 4, {{"half", 0}, {"above", 1}, {"above", 3}, {"missing", 2}, {"above", 4}, {"above", 64}, {"above", -1}});
  EXPECT_EQ(fn(0.0), zerkol::topology::SwitchStateMask(4));
  ch.set_channel("half", 0.5);
  ch.set_channel("above", 0.5000001);
  const auto m = fn(0.0);
  EXPECT_EQ(m.size(), 4u);
  // Only "above" sets bits, at 1 and 3, which gives 0b1010.
  EXPECT_EQ(m.bits(), 0b1010u);  // indices 4, 64 and -1 name no switch of the mask
  const auto wide = zb::make_chain_switch_fn(ch, 64, {{"above", 63}, {"above", 64}, {"above", 100}});
  // 64 switches is the widest accepted mask, with bit 63 as its top.
  EXPECT_EQ(wide(0.0).bits(), 1ull << 63);
  const auto too_wide = zb::make_chain_switch_fn(ch, 65, {});
  // An oversize mask is rejected when the function is called, not when it is built, and it fails
  // the same way on each call.
  EXPECT_THROW(too_wide(0.0), std::invalid_argument);
  EXPECT_THROW(too_wide(0.0), std::invalid_argument);
}

// After three steps of dt = 1 the integrator holds 3. After reset a single step gives 1, and the
// window-3 average has seen only that one sample.
TEST(BlockChain, ResetRestoresBlocksAndDropsRunData) {
  zb::BlockChain ch;
  ch.add_integrator(1.0, -10.0, 10.0, InputRef::const_value(1.0), InputRef::dt(), "y");
  ch.add_moving_average(3, InputRef::channel("y"), "avg");
  ch.record_channel("y");
  ch.b_extra[1] = 4.0;
  run(ch, 3, 1.0);
  EXPECT_EQ(ch.get_channel("y"), 3.0);
  ch.reset();
  EXPECT_TRUE(ch.ctx.channels.empty());
  EXPECT_TRUE(ch.b_extra.empty());
  EXPECT_TRUE(ch.get_recording_times().empty());
  EXPECT_TRUE(ch.get_channel_history("y").empty());
  EXPECT_EQ(ch.recordings.count("y"), 1u);  // still registered
  run(ch, 1, 1.0);
  EXPECT_EQ(ch.get_channel("y"), 1.0);    // the integrator restarted from 0
  EXPECT_EQ(ch.get_channel("avg"), 1.0);  // the average forgot its samples
  EXPECT_EQ(ch.get_channel_history("y"), (std::vector<double>{1.0}));
}

// A null reset adds no reset hook. A null step is accepted when added and throws bad_function_call
// only when the observer runs it.
TEST(BlockChain, AddStepSkipsEmptyResetsAndEmptyStepsFail) {
  zb::BlockChain ch;
  int calls = 0;
  ch.add_step([&calls](zb::ChainContext&) { ++calls; }, nullptr);
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_TRUE(ch.resets.empty());
  run(ch, 2, 1.0);
  EXPECT_EQ(calls, 2);
  ch.add_step(nullptr, [] {});
  EXPECT_THROW(run(ch, 1, 1.0), std::bad_function_call);
}

TEST(BlockChain, PwmGeneratorWithDeadTimeAndComplementaryOutput) {
  const auto K = InputRef::const_value;
  zb::BlockChain ch;
  ch.add_pwm_generator(1e4, 0.1, K(0.3), InputRef::time(), "plain");
  ch.add_pwm_generator(1e4, 0.1, K(0.3), InputRef::time(), "hi", 5e-6, "lo");
  ch.add_pwm_generator(1e4, 0.1, K(0.3), InputRef::time(), "hi_only", 5e-6);
  const auto observer = ch.make_step_observer(1e-6);
  const zb::ComplementaryPwmGenerator pair{1e4, 0.1, 5e-6};
  int both_off = 0;
  for (int n = 0; n < 400; ++n) {
    const double t = n * 1e-6 + 0.3e-6;
    observer(t, StateVector());
    const auto y = pair.update(0.3, t);
    EXPECT_EQ(ch.get_channel("plain"), (zb::PwmGenerator{1e4, 0.1}.update(0.3, t))) << t;
    EXPECT_EQ(ch.get_channel("hi"), y[0]) << t;
    EXPECT_EQ(ch.get_channel("lo"), y[1]) << t;
    EXPECT_EQ(ch.get_channel("hi_only"), y[0]) << t;
    both_off += ch.get_channel("hi") == 0.0 && ch.get_channel("lo") == 0.0 ? 1 : 0;
  }
  // 400 samples at 1 us cover four 100 us periods. Each period has two 5 us gaps with both outputs
  // off, so 10 samples per period give 40.
  EXPECT_EQ(both_off, 40);  // two dead intervals of 5 us per 100 us period, 4 periods
  // The channels are plain, hi, lo and hi_only.
  EXPECT_EQ(ch.ctx.channels.size(), 4u);  // no channel for an unnamed complement
}

// After 100 warm-up steps the chain, its recording and the switch function must run without heap
// allocation.
TEST(BlockChain, StepsAllocateNothingOnceChannelsExist) {
  zb::BlockChain ch;
  ch.add_pll(50.0, 50.0, 500.0, InputRef::node_idx(0), InputRef::node_idx(1), InputRef::dt(), "th", "w", "f");
  ch.add_park(InputRef::node_idx(0), InputRef::node_idx(1), InputRef::channel("th"), "d", "q");
  ch.add_pi_controller(0.1, 10.0, -1.0, 1.0, InputRef::const_value(0.0), InputRef::channel("q"), InputRef::dt(),
                       "u");
  ch.add_moving_average(50, InputRef::channel("u"), "u_avg");
  ch.add_svm(1.0, InputRef::channel("d"), InputRef::channel("q"), "da", "db", "dc");
  ch.add_pwm_generator(1e4, 0.0, InputRef::channel("da"), InputRef::time(), "gate");
  zerkol::thermal::add_thermal_power_injection_to_chain(ch, InputRef::channel("u"), 1, "p");
  const int steps = 2000;
  ch.record_channel("u_avg", steps + 1);
  const auto observer = ch.make_step_observer(1e-5);
  const auto switch_fn = zb::make_chain_switch_fn(ch, 2, {{"gate", 0}});
  StateVector x = vec({1.0, 0.0});
  // The first step creates the channels and the injection row; the moving
  // average's ring reaches its size within a window.
  for (int n = 0; n < 100; ++n) observer(n * 1e-5, x);
  std::uint64_t on = 0;
  // Only the steps n = 100..2000 are measured. The warm-up calls above are outside the count.
  const long allocations = zerkol::test_support::count_allocations([&] {
    for (int n = 100; n <= steps; ++n) {
      observer(n * 1e-5, x);
      on += switch_fn(n * 1e-5).bits();
    }
  });
  EXPECT_EQ(allocations, 0);
  // 100 warm-up samples plus 1901 measured samples give steps + 1 = 2001 entries.
  EXPECT_EQ(ch.get_channel_history("u_avg").size(), static_cast<std::size_t>(steps + 1));
  // A nonzero sum shows that "gate" went above 0.5 on at least one step.
  EXPECT_GT(on, 0u);
}
