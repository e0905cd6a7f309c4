/*
 * Checks the guards that run before and during a simulation. check_circuit refuses a graph and
 * pool whose contents disagree. check_cache refuses a cache built from another circuit, or built
 * before the circuit changed. RunClaim marks the graph, pool and cache as in use: structural
 * changes and rebuilds throw while the claim lives, reads and other claims with their own cache go
 * on, and the marks go away at scope end or when the claim's check fails. BlockChain's
 * ExclusiveUse is checked the same way, refusing structural calls while still taking value writes.
 */
#include "zerkol/solver/run_claim.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "zerkol/blockchain/block_chain.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/dc_op.h"
#include "zerkol/solver/transient.h"
#include "../test_support.h"

namespace {

using zerkol::test_support::message_of;
using namespace zerkol;
using builder::CircuitBuilder;
using solver::RunClaim;
using topology::SwitchStateMask;

// Suffix shared by every refused builder call; each call prefixes its own name.
constexpr const char* kCircuitInUse =
    "this circuit is in use by a running simulation; change the circuit between runs, or give each thread its "
    "own circuit";

void rc(CircuitBuilder& b) {
  b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", 1e3);
  b.add_capacitor("C", "out", "gnd", 1e-6);
}

// Returns the thrown message, or "no exception" when the check passes.
std::string circuit_error(const CircuitBuilder& graph_of, const CircuitBuilder& pool_of) {
  return message_of<std::invalid_argument>(
      [&] { pwl::check_circuit("op", graph_of.graph(), pool_of.pool()); });
}

constexpr const char* kBelong = "op: graph and pool do not belong together: ";
constexpr const char* kFix = "; pass the graph and the pool of the same builder";

// Each pairing would index the engines' matrices with ids from the other
// circuit.
TEST(CheckCircuit, RefusesGraphAndPoolOfDifferentCircuits) {
  CircuitBuilder a, same_shape;
  rc(a);
  rc(same_shape);
  EXPECT_EQ(circuit_error(a, a), "no exception");
  // Two builders with identical calls are accepted, so the check compares contents, not which
  // builder made them.
  EXPECT_EQ(circuit_error(a, same_shape), "no exception");  // one circuit described twice

  CircuitBuilder shorter;
  shorter.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", 1e3);
  // rc has branches V, R, C; the shorter circuit stops at R, so branch 2 (C) has no device.
  EXPECT_EQ(circuit_error(a, shorter), std::string(kBelong) + "the pool holds no device for branch 2" + kFix);
  EXPECT_EQ(circuit_error(shorter, a),
            std::string(kBelong) + "the pool holds a device for branch 2, which the graph does not have" + kFix);

  CircuitBuilder other_kind;
  // Branch 0 is a resistor here but a voltage source in rc's graph.
  other_kind.add_resistor("R0", "in", "gnd", 1.0).add_resistor("R", "in", "out", 1e3);
  other_kind.add_capacitor("C", "out", "gnd", 1e-6);
  EXPECT_EQ(circuit_error(a, other_kind),
            std::string(kBelong) + "the device of branch 0 is not of the branch's kind" + kFix);

  // The gate of a level-1 MOSFET is a node of the pool's circuit only.
  CircuitBuilder gated, small;
  gated.add_mosfet_level1("M", "d", "gnd", "g", 1.0, 1.0);
  small.add_mosfet_level1("M", "d", "gnd", "d", 1.0, 1.0);
  // The pool's gate refers to node g, id 1, while the single-node graph only knows node d, id 0.
  EXPECT_EQ(circuit_error(small, gated),
            std::string(kBelong) + "the gate of branch 0 is node 1, but the graph has nodes 0..0" + kFix);
}

TEST(CheckCache, RefusesAnotherCircuitAndAStaleBuild) {
  CircuitBuilder a, b;
  rc(a);
  rc(b);
  pwl::PwlStateSpaceCache cache(a.graph(), a.pool());
  // An unbuilt cache has no matrices to compare, so it passes.
  EXPECT_NO_THROW(solver::check_cache("op", cache, a.graph(), a.pool()));  // not built: nothing to be stale
  cache.build(1e-6);
  EXPECT_NO_THROW(solver::check_cache("op", cache, a.graph(), a.pool()));
  EXPECT_EQ(message_of<std::invalid_argument>([&] { solver::check_cache("op", cache, b.graph(), b.pool()); }),
            "op: the cache was made from another graph or pool than the ones given; make the cache from this "
            "circuit's graph and pool");
  // The added resistor leaves the state size unchanged but alters the matrices, which the check
  // still detects.
  a.add_resistor("R2", "out", "gnd", 1e3);  // same state size, other matrix
  const std::string stale = "op: the circuit changed after the cache was built; call cache.build(dt) again";
  EXPECT_EQ(message_of<std::invalid_argument>([&] { solver::check_cache("op", cache, a.graph(), a.pool()); }), stale);
  // The engine entry refuses it too, rather than running the old matrices.
  const solver::SimulationOptions opts(0.0, 1e-5, 1e-6);
  const auto all_off = [](double) { return SwitchStateMask(0); };
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { solver::run_transient(cache, a.graph(), a.pool(), opts, all_off); }),
            "run_transient: the circuit changed after the cache was built; call cache.build(dt) again");
  // Rebuilding clears the staleness, and the same run is then accepted.
  cache.build(1e-6);
  EXPECT_NO_THROW(solver::run_transient(cache, a.graph(), a.pool(), opts, all_off));
}

TEST(RunClaim, RefusesStructuralChangesWhileHeldAndAllowsThemAfter) {
  CircuitBuilder b;
  rc(b);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  cache.build(1e-6);
  {
    // The claim lasts until the closing brace; every refusal below depends on it being alive.
    const RunClaim claim("run", b.graph(), b.pool(), &cache);
    EXPECT_EQ(message_of<std::runtime_error>([&] { b.add_resistor("R2", "out", "gnd", 1.0); }),
              std::string("CircuitBuilder::add_resistor: ") + kCircuitInUse);
    EXPECT_EQ(message_of<std::runtime_error>([&] { b.node("fresh"); }),
              std::string("CircuitBuilder::node: ") + kCircuitInUse);
    // Looking up an existing node is allowed, while node() with a new name would add one and is
    // refused.
    EXPECT_EQ(b.node("out"), 1);  // looking up a node changes nothing
    EXPECT_EQ(message_of<std::runtime_error>([&] { cache.build(1e-6); }),
              "PwlStateSpaceCache::build: this cache is in use by a running simulation; give each thread its own "
              "cache");
    // A second claim on the same cache is refused, even for the same graph and pool.
    EXPECT_EQ(message_of<std::runtime_error>([&] { RunClaim second("run", b.graph(), b.pool(), &cache); }),
              "run: this cache is in use by a running simulation; give each thread its own cache");
    // Reads of the circuit by another run (its own cache, or none) go on.
    pwl::PwlStateSpaceCache other(b.graph(), b.pool());
    // A claim with a different cache on the same graph and pool is accepted, as is a DC operating
    // point that only reads.
    EXPECT_NO_THROW(RunClaim reader("run", b.graph(), b.pool(), &other));
    EXPECT_NO_THROW(pwl::compute_dc_op(b.graph(), b.pool(), SwitchStateMask(0), 0.0));
  }
  // Once the claim is gone, the builder takes changes again: 3 branches become 4, and the cache
  // rebuilds.
  EXPECT_EQ(b.num_branches(), 3);
  b.add_resistor("R2", "out", "gnd", 1.0);
  cache.build(1e-6);
  EXPECT_EQ(b.num_branches(), 4);
}

TEST(RunClaim, ACheckThatFailsLeavesNothingMarked) {
  CircuitBuilder a, b;
  rc(a);
  rc(b);
  pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
  // The cache belongs to b, so the claim's check throws before anything is marked, and no stale
  // mark is left to block later runs.
  EXPECT_THROW(RunClaim("run", a.graph(), a.pool(), &cache), std::invalid_argument);
  EXPECT_FALSE(a.graph().use().in_use());
  EXPECT_FALSE(a.pool().use().in_use());
  EXPECT_FALSE(cache.use().in_use());
}

TEST(BlockChainUse, StructuralCallsRefuseWhileMarkedAndValueWritesStayAllowed) {
  blockchain::BlockChain chain;
  chain.add_gain(2.0, blockchain::InputRef::channel("in"), "out");
  const std::string in_use = ": this chain is in use by a running simulation; give each thread its own chain";
  {
    // The mark holds for this block and is released at its end.
    const util::ExclusiveUse run(chain.use, "run", "chain", "give each thread its own chain");
    EXPECT_EQ(message_of<std::runtime_error>([&] { chain.add_gain(1.0, blockchain::InputRef::const_value(1), "y"); }),
              "BlockChain::add_gain" + in_use);
    EXPECT_EQ(message_of<std::runtime_error>([&] { chain.record_channel("out"); }),
              "BlockChain::record_channel" + in_use);
    EXPECT_EQ(message_of<std::runtime_error>([&] { chain.reset(); }), "BlockChain::reset" + in_use);
    EXPECT_EQ(message_of<std::runtime_error>([&] { chain.clear_recordings(); }),
              "BlockChain::clear_recordings" + in_use);
    EXPECT_EQ(message_of<std::runtime_error>([&] { chain.bind_nodes([](const std::string&) { return 0; }); }),
              "BlockChain::bind_nodes" + in_use);
    // Value writes are not structural, so they go on under the mark.
    chain.set_channel("in", 3.0);
    chain.set_b_extra(0, 1.0);
    chain.make_step_observer(1e-6)(0.0, StateVector::Zero(1));
    // The observer evaluates the gain: 2 times the input 3 gives 6.
    EXPECT_EQ(chain.get_channel("out"), 6.0);
    EXPECT_EQ(chain.size(), 1u);
  }
  chain.add_gain(1.0, blockchain::InputRef::const_value(1), "y");
  EXPECT_EQ(chain.size(), 2u);
}

}  // namespace
