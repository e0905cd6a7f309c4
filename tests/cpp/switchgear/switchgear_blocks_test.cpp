#include "zerkol/switchgear/switchgear_blocks.h"

#include <gtest/gtest.h>

#include <vector>

namespace zb = zerkol::blockchain;
namespace zsg = zerkol::switchgear;
using zb::InputRef;
using zerkol::StateVector;

namespace {

struct ThyristorStep {
  double gate, current, out;
};

// Feeds gate and current through channels, one observer call per row.
void expect_thyristor_sequence(double i_holding, const std::vector<ThyristorStep>& rows) {
  zb::BlockChain ch;
  zsg::add_thyristor_to_chain(ch, InputRef::channel("g"), InputRef::channel("i"), "on", i_holding);
  const auto observer = ch.make_step_observer(1e-6);
  for (std::size_t n = 0; n < rows.size(); ++n) {
    ch.set_channel("g", rows[n].gate);
    ch.set_channel("i", rows[n].current);
    observer(n * 1e-6, StateVector());
    EXPECT_EQ(ch.get_channel("on"), rows[n].out) << "row " << n;
  }
}

}  // namespace

TEST(SwitchgearBlocks, ThyristorLatchesAndDropsOut) {
  expect_thyristor_sequence(0.1, {{0.6, 0.0, 1.0},   // fires
                                  {0.6, 0.0, 0.0},   // no current: drops out, not re-fired this step
                                  {0.6, 0.0, 1.0},   // fires again
                                  {0.0, 2.0, 1.0},   // current flows: latched without gate
                                  {0.0, -2.0, 1.0},  // either direction
                                  {0.0, 0.05, 0.0},  // below holding current
                                  {0.5, 2.0, 0.0}}); // gate must exceed 0.5
  expect_thyristor_sequence(0.0, {{1.0, 0.0, 1.0}, {0.0, 1e-12, 1.0}, {0.0, 0.5e-12, 0.0}});
}

TEST(SwitchgearBlocks, ThyristorResetTurnsItOff) {
  zb::BlockChain ch;
  zsg::add_thyristor_to_chain(ch, InputRef::channel("g"), InputRef::const_value(5.0), "on", 0.1);
  const auto observer = ch.make_step_observer(1e-6);
  ch.set_channel("g", 1.0);
  observer(0.0, StateVector());
  ch.reset();  // drops the gate channel too
  observer(1e-6, StateVector());
  EXPECT_EQ(ch.get_channel("on"), 0.0);
}

TEST(SwitchgearBlocks, FuseBlowsWhenTheIntegralReachesTheThreshold) {
  // 10 A into 100 A^2 s: blows one second after the first evaluation.
  zb::BlockChain ch;
  zsg::add_fuse_to_chain(ch, InputRef::const_value(10.0), 100.0, "ok", true);
  ch.record_channel("ok");
  const auto observer = ch.make_step_observer(0.25);
  for (int n = 0; n <= 6; ++n) observer(n * 0.25, StateVector());
  EXPECT_EQ(ch.get_channel_history("ok"), (std::vector<double>{1, 1, 1, 1, 0, 0, 0}));
  ch.reset();
  observer(2.0, StateVector());  // first evaluation after reset: only records the time
  observer(2.5, StateVector());
  EXPECT_EQ(ch.get_channel_history("ok"), (std::vector<double>{1, 1}));
}

TEST(SwitchgearBlocks, FuseCreatedBlownIsIntactAfterReset) {
  zb::BlockChain ch;
  zsg::add_fuse_to_chain(ch, InputRef::const_value(0.0), 1.0, "ok", false);
  const auto observer = ch.make_step_observer(1.0);
  observer(0.0, StateVector());
  EXPECT_EQ(ch.get_channel("ok"), 0.0);
  ch.reset();
  observer(1.0, StateVector());
  EXPECT_EQ(ch.get_channel("ok"), 1.0);
}

TEST(SwitchgearBlocks, NamedNodeInputsAreBound) {
  zb::BlockChain ch;
  zsg::add_thyristor_to_chain(ch, InputRef::const_value(1.0), InputRef::node("k"), "on", 0.5);
  ch.bind_nodes([](const std::string&) { return 1; });
  StateVector x = StateVector::Zero(2);
  x[1] = 3.0;
  const auto observer = ch.make_step_observer(1.0);
  observer(0.0, x);
  ch.set_channel("on", 0.0);
  x[1] = 0.0;
  observer(1.0, x);  // the current it reads now is 0: drops out
  EXPECT_EQ(ch.get_channel("on"), 0.0);
  x[1] = 3.0;
  observer(2.0, x);  // refires
  observer(3.0, x);  // and holds on the bound node's 3 A
  EXPECT_EQ(ch.get_channel("on"), 1.0);
}
