/*
 * Checks the two thermal injections added to a BlockChain. Running the chain's step observer at a
 * time and state makes each injection write minus its power into the b_extra row it targets, and,
 * when its name is not empty, store the power in a channel. make_b_extra_fn then returns those
 * rows as a vector. Neither injection registers a reset.
 */
#include "zerkol/thermal/power_injection.h"

#include <gtest/gtest.h>

namespace zb = zerkol::blockchain;
namespace zt = zerkol::thermal;
using zb::InputRef;
using zerkol::StateVector;

TEST(ThermalInjection, PowerEntersTheJunctionRowWithTheRightHandSideSign) {
  zb::BlockChain ch;
  zt::add_thermal_power_injection_to_chain(ch, InputRef::const_value(5.0), 2, "p");
  zt::add_resistive_power_injection_to_chain(ch, 0.5, InputRef::node_idx(1), 0, "");
  EXPECT_TRUE(ch.resets.empty());  // stateless, no reset supplied
  StateVector x = StateVector::Zero(3);
  x[1] = -4.0;
  ch.make_step_observer(1e-6)(0.0, x);
  EXPECT_EQ(ch.b_extra.at(2), -5.0);
  EXPECT_EQ(ch.b_extra.at(0), -8.0);  // 0.5 * 4^2
  EXPECT_EQ(ch.get_channel("p"), 5.0);
  EXPECT_EQ(ch.ctx.channels.size(), 1u);  // an empty channel name writes nothing
  EXPECT_EQ(ch.make_b_extra_fn(3)(0.0), (StateVector(3) << -8.0, 0.0, -5.0).finished());
}

// Both injections target row 1 and run in the order they were added, so the second value, 2.0,
// replaces 5.0 instead of adding to it.
TEST(ThermalInjection, LaterInjectionIntoTheSameRowWins) {
  zb::BlockChain ch;
  zt::add_thermal_power_injection_to_chain(ch, InputRef::const_value(5.0), 1, "");
  zt::add_thermal_power_injection_to_chain(ch, InputRef::const_value(2.0), 1, "");
  ch.make_step_observer(1e-6)(0.0, StateVector::Zero(2));
  EXPECT_EQ(ch.b_extra.at(1), -2.0);
}
