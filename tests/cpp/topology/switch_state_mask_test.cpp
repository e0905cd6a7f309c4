/*
 * Exercises SwitchStateMask, a sized set of switch flags held in one 64-bit word, and the topology
 * Graph, which numbers nodes and branches. The mask tests cover its text form and bit access
 * inside its size, past its size and past the word. They also cover its ordering as a map key and
 * the 64-switch limit. The graph test checks how ids are handed out and how switches are counted.
 */
#include "zerkol/topology/switch_state_mask.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "zerkol/topology/graph.h"

namespace zerkol::topology {
namespace {

// to_string prints the N low bits with the most significant first, so bit 0 is the rightmost
// digit. Bits 0 and 2 of a size-3 mask give 0b101, and bit 0 of a size-4 mask gives 0b0001. A
// size-0 mask still prints one digit.
TEST(SwitchStateMask, TextForm) {
  EXPECT_EQ(SwitchStateMask(0).to_string(), "0b0 N=0");
  SwitchStateMask m(5);
  EXPECT_EQ(m.to_string(), "0b00000 N=5");
  m.set(1, true);
  EXPECT_EQ(m.to_string(), "0b00010 N=5");
  EXPECT_TRUE(m.get(1));
  m.set(1, false);
  EXPECT_EQ(m.to_string(), "0b00000 N=5");

  SwitchStateMask three(3);
  three.set(0, true);
  three.set(2, true);
  EXPECT_EQ(three.to_string(), "0b101 N=3");
  SwitchStateMask four(4);
  four.set(0, true);
  EXPECT_EQ(four.to_string(), "0b0001 N=4");
}

// Bit 5 of a size-2 mask is kept in the word and counts toward equality, so the two masks differ
// even though their text is the same.
TEST(SwitchStateMask, BitsAboveSizeAreStoredButNotPrinted) {
  SwitchStateMask m(2);
  m.set(5, true);
  EXPECT_TRUE(m.get(5));
  EXPECT_EQ(m.to_string(), "0b00 N=2");
  EXPECT_FALSE(m == SwitchStateMask(2));
}

TEST(SwitchStateMask, SixtyFourIsTheLimit) {
  SwitchStateMask full(64);
  full.set(63, true);
  EXPECT_TRUE(full.get(63));
  EXPECT_EQ(full.bits(), std::uint64_t{1} << 63);
  try {
    SwitchStateMask too_big(65);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "SwitchStateMask supports at most 64 switches; got 65. Larger circuits need the (future) "
                 "dynamic-bitset path.");
  }
}

// The word has no bit 64 or above: get reads false, set refuses instead of
// shifting out of range.
TEST(SwitchStateMask, IndicesPastTheWordAreRejected) {
  // set_bits fills all 64 bits first, so the reads past the word show false only because the index
  // is out of range.
  SwitchStateMask m(64);
  m.set_bits(~std::uint64_t{0});
  for (std::size_t i : {64u, 65u, 127u, 1000u}) {
    EXPECT_FALSE(m.get(i)) << i;
    EXPECT_THROW(m.set(i, true), std::invalid_argument) << i;
  }
  EXPECT_EQ(m.bits(), ~std::uint64_t{0});
  try {
    m.set(64, false);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "SwitchStateMask::set: switch index 64 is out of range (a mask holds at most 64 switches)");
  }
}

// Size is compared first, so a (size 2) sorts before b (size 3) even though their bits are equal.
// With equal sizes the words are compared as unsigned integers, so 0b01 sorts before 0b10.
TEST(SwitchStateMask, OrdersBySizeThenBits) {
  SwitchStateMask a(2), b(3), c(2);
  a.set_bits(0b01);
  b.set_bits(0b01);
  c.set_bits(0b10);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a < c);
  EXPECT_FALSE(c < a);
  std::map<SwitchStateMask, int> keys{{a, 1}, {b, 2}, {c, 3}};
  EXPECT_EQ(keys.size(), 3u);
  SwitchStateMask high(64);
  high.set_bits(std::uint64_t{1} << 63);
  SwitchStateMask low(64);
  low.set_bits(1);
  EXPECT_TRUE(low < high);  // compared as unsigned
}

// Node and branch ids are handed out in order from 0 and kept separately. Ground is -1, and only
// branches of kind Switch count toward num_switches.
TEST(Graph, IdsAndSwitchCount) {
  Graph g;
  EXPECT_EQ(g.add_node("a"), 0);
  EXPECT_EQ(g.add_node("b"), 1);
  EXPECT_EQ(g.add_branch(0, -1, BranchKind::Switch), 0);      // a diode, say
  EXPECT_EQ(g.add_branch(0, 1, BranchKind::PassiveLinear), 1);
  EXPECT_EQ(g.add_branch(1, -1, BranchKind::Switch), 2);
  EXPECT_EQ(g.num_nodes(), 2);
  EXPECT_EQ(g.num_branches(), 3u);
  EXPECT_EQ(g.num_switches(), 2u);
  EXPECT_EQ(Graph::ground(), -1);
  EXPECT_EQ(g.branches()[0].to, -1);
  EXPECT_EQ(g.nodes()[1].name, "b");
  EXPECT_EQ(Graph().num_switches(), 0u);
}

}  // namespace
}  // namespace zerkol::topology
