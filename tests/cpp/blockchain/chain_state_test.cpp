#include "zerkol/blockchain/chain_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../test_support.h"
#include "zerkol/switchgear/switchgear_blocks.h"

namespace {

using namespace zerkol;
using blockchain::BlockChain;
using blockchain::ChainStates;
using blockchain::InputRef;

// Every kind of block that carries a state, fed by a node and by a channel
// that a later step writes (so it carries the previous pass's value).
void build(BlockChain& chain) {
  chain.add_first_order_lpf(1e-4, InputRef::node_idx(0), InputRef::dt(), "f");
  chain.add_sum(1.0, 0.5, 0.0, InputRef::channel("f"), InputRef::channel("late"), InputRef::const_value(0.0), "s");
  chain.add_pi_controller(0.5, 200.0, -10.0, 10.0, InputRef::const_value(1.0), InputRef::channel("s"),
                          InputRef::dt(), "u");
  chain.add_pid_controller(0.1, 50.0, 1e-5, 1e-5, -10.0, 10.0, InputRef::const_value(1.0), InputRef::channel("s"),
                           InputRef::dt(), "w");
  chain.add_integrator(3.0, -5.0, 5.0, InputRef::channel("u"), InputRef::dt(), "i");
  chain.add_differentiator(0.3, InputRef::channel("i"), InputRef::dt(), "d");
  chain.add_moving_average(5, InputRef::channel("d"), "m");
  chain.add_pll(50.0, 20.0, 200.0, InputRef::channel("m"), InputRef::channel("s"), InputRef::dt(), "theta", "omega",
                "freq");
  chain.add_gain(-0.25, InputRef::channel("theta"), "late");
}

std::vector<double> run(BlockChain& chain, int from, int to) {
  std::vector<double> out;
  for (int k = from; k < to; ++k) {
    StateVector x(1);
    x[0] = std::sin(0.01 * k) + 0.3;
    chain.run_steps(1e-5 * k, 1e-5, x);
    for (const char* name : {"u", "w", "i", "d", "m", "theta", "late"}) out.push_back(chain.get_channel(name));
  }
  return out;
}

// A chain restored from a snapshot continues as if it had not stopped, and
// its values written into a snapshot and read back are the same numbers.
TEST(ChainStates, ASnapshotContinuesTheChainExactly) {
  BlockChain whole, split;
  build(whole);
  build(split);
  const std::vector<double> expected = run(whole, 0, 60);
  run(split, 0, 30);
  ChainStates states(split, "test");
  const ChainStates::Snapshot middle = states.save();
  run(split, 30, 45);  // something else happens in between
  states.restore(middle);
  const std::vector<double> rest = run(split, 30, 60);
  EXPECT_EQ(rest, std::vector<double>(expected.begin() + static_cast<long>(rest.size()), expected.end()));

  // The values shot on: the continuous block states, the moving average's
  // window, and the channel read before it is written; the node the chain
  // reads.
  const std::vector<std::string> names = states.names();
  const std::vector<std::string> expected_names = {
      "low-pass filter 'f': output", "PI controller 'u': integral", "PI controller 'u': last error",
      "PID controller 'w': integral", "PID controller 'w': last measurement",
      "PID controller 'w': filtered derivative", "integrator 'i': output", "differentiator 'd': last input",
      "differentiator 'd': filtered output", "moving average 'm': sample 0", "moving average 'm': sample 1",
      "moving average 'm': sample 2", "moving average 'm': sample 3", "moving average 'm': sample 4",
      "PLL 'theta': angle", "PLL 'theta': integral", "channel 'late'"};
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(states.angles()[14], true);
  EXPECT_EQ(states.state_reads(), std::vector<int>{0});
  std::vector<double> values(states.size()), again(states.size());
  states.values_of(middle, values.data());
  ChainStates::Snapshot written = middle;
  states.set_values(written, values.data());
  states.values_of(written, again.data());
  EXPECT_EQ(values, again);
  // Written back, the moving average's sum is formed afresh: equal but for
  // rounding.
  states.restore(written);
  const std::vector<double> rewritten = run(split, 30, 60);
  ASSERT_EQ(rewritten.size(), rest.size());
  for (std::size_t k = 0; k < rest.size(); ++k) EXPECT_NEAR(rewritten[k], rest[k], 1e-12 * (1.0 + std::abs(rest[k])));
}

TEST(ChainStates, RefusesStepsWhoseStateNeedNotRepeat) {
  BlockChain chain;
  chain.add_gain(1.0, InputRef::node_idx(0), "g");
  switchgear::add_fuse_to_chain(chain, InputRef::channel("g"), 1.0, "intact", true);
  EXPECT_EQ(test_support::message_of<std::invalid_argument>([&] { ChainStates(chain, "op"); }),
            "op: the chain's step 1 (a fuse) carries a state that need not repeat from one period to the next (a "
            "thyristor latches, a fuse blows, a motor's angle grows); shoot on chains of control blocks (gains, "
            "sums, limiters, PI and PID controllers, filters, integrators, PWM generators, transforms, PLLs), or "
            "simulate the start-up instead");
}

}  // namespace
