#include "zerkol/pwl/pwl_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "../heap_counter.h"
#include "../test_support.h"
#include "zerkol/builder/circuit_builder.h"

namespace {

using zerkol::test_support::message_of;

using zerkol::builder::CircuitBuilder;
using zerkol::pwl::PwlStateSpaceCache;
using zerkol::pwl::Segment;
using zerkol::sparse::Vector;
using zerkol::topology::SwitchStateMask;

SwitchStateMask mask(std::size_t n, std::uint64_t bits) {
  SwitchStateMask m(n);
  m.set_bits(bits);
  return m;
}

std::string switch_name(std::size_t i) {
  std::string name = "S";
  name += std::to_string(i);
  return name;
}

// What a singular segment says about an undetermined node voltage or branch
// current.
std::string undetermined_voltage(const std::string& node) {
  return "the voltage of node '" + node +
         "' is undetermined: connect to the rest of the circuit or to ground (a large resistor will do); an open "
         "switch, a capacitor at dt = 0 or a current source alone does not fix a voltage";
}
std::string undetermined_current(const std::string& branch) {
  return "the current of " + branch +
         " is undetermined: a loop of voltage sources, inductors or closed switches, or an inductor at dt = 0; add "
         "a series resistance or remove one of them";
}

std::vector<std::uint64_t> cached_bits(const PwlStateSpaceCache& cache) {
  std::vector<std::uint64_t> out;
  for (const auto& [m, seg] : cache.segments()) out.push_back(m.bits());
  return out;
}

TEST(PwlCacheBuild, CircuitWithoutSwitchesHasOneSegment) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 1.0).add_resistor("R", "a", "gnd", 1.0);
  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  EXPECT_EQ(cache.dt(), 0.0);
  EXPECT_TRUE(cache.segments().empty());
  cache.build(1e-6);
  EXPECT_EQ(cache.dt(), 1e-6);
  ASSERT_EQ(cache.segments().size(), 1u);
  EXPECT_EQ(cache.segments().begin()->first.to_string(), "0b0 N=0");
  EXPECT_EQ(cache.segments().begin()->second.state_size, 2u);
}

// n switches from node a to ground next to a 1 S resistor; the switches of
// `singular` have g_on = -1/|singular| and g_off = 0, the others g_on = 1000.
// The node conductance is zero for exactly that one mask, so the build stops
// there and the masks built before it show the enumeration order.
struct GrayCase {
  std::size_t n;
  std::uint64_t singular;
  std::vector<std::uint64_t> built_before;  // sorted, as the map keeps them
};

class PwlCacheGrayOrder : public ::testing::TestWithParam<GrayCase> {};

TEST_P(PwlCacheGrayOrder, StopsAtSingularMaskKeepingEarlierSegments) {
  const GrayCase c = GetParam();
  CircuitBuilder cb;
  cb.add_resistor("R", "a", "gnd", 1.0);
  const double members = static_cast<double>(__builtin_popcountll(c.singular));
  for (std::size_t i = 0; i < c.n; ++i) {
    const bool in = (c.singular >> i) & 1u;
    cb.add_switch(switch_name(i), "a", "gnd", in ? -1.0 / members : 1000.0, 0.0);
  }
  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  const std::string msg = message_of<std::runtime_error>([&] { cache.build(0.5); });
  EXPECT_EQ(msg, "PwlStateSpaceCache: numerically singular for mask " + mask(c.n, c.singular).to_string() +
                     " (dt=0.5): " + undetermined_voltage("a"));
  EXPECT_EQ(cached_bits(cache), c.built_before);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, PwlCacheGrayOrder,
    ::testing::Values(GrayCase{2, 0b11, {0b00, 0b01}},              // 00 01 [11]
                      GrayCase{2, 0b10, {0b00, 0b01, 0b11}},        // 00 01 11 [10]
                      GrayCase{3, 0b110, {0b000, 0b001, 0b010, 0b011}},  // 000 001 011 010 [110]
                      GrayCase{3, 0b100, {0b000, 0b001, 0b010, 0b011, 0b101, 0b110, 0b111}}));

TEST(PwlCacheBuild, TwoSwitchesGiveFourSegments) {
  CircuitBuilder cb;
  cb.add_resistor("R", "a", "gnd", 1.0).add_switch("S0", "a", "gnd", 1.0, 0.5).add_switch("S1", "a", "gnd", 2.0,
                                                                                             0.5);
  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  cache.build(1e-3);
  EXPECT_EQ(cached_bits(cache), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  for (const auto& [m, seg] : cache.segments()) EXPECT_EQ(m.size(), 2u);
  // A rebuild replaces the segments for the new step.
  cache.build(2e-3);
  EXPECT_EQ(cache.dt(), 2e-3);
  EXPECT_EQ(cache.segments().size(), 4u);
}

TEST(PwlCacheBuild, SingularCircuitsNameTheFirstMask) {
  // A node without any element: the first mask (all off) already fails.
  CircuitBuilder floating;
  floating.add_resistor("R", "a", "gnd", 1.0).add_switch("S", "a", "gnd", 1.0, 1e-3).node("lonely");
  PwlStateSpaceCache c1(floating.graph(), floating.pool());
  EXPECT_EQ(message_of<std::runtime_error>([&] { c1.build(1e-6); }),
            "PwlStateSpaceCache: numerically singular for mask 0b0 N=1 (dt=1e-06): " + undetermined_voltage("lonely"));

  // Static-only build: an inductor's current row is empty.
  CircuitBuilder inductive;
  inductive.add_resistor("R", "a", "gnd", 1.0).add_inductor("L", "a", "gnd", 1e-3);
  PwlStateSpaceCache c2(inductive.graph(), inductive.pool());
  EXPECT_EQ(message_of<std::runtime_error>([&] { c2.build(0.0); }),
            "PwlStateSpaceCache: numerically singular for mask 0b0 N=0 (dt=0): " + undetermined_current("L"));
  EXPECT_NO_THROW(c2.build(1e-6));

  // No unknowns at all: nothing to analyse.
  CircuitBuilder empty;
  PwlStateSpaceCache c3(empty.graph(), empty.pool());
  EXPECT_EQ(message_of<std::runtime_error>([&] { c3.build(1.0); }),
            "PwlStateSpaceCache: structurally singular for mask 0b0 N=0 (dt=1)");
}

// An unusable value is refused before any factorisation, naming the
// component; without the check R = 0 factorised into infinities and a run
// "succeeded" with -inf states.
TEST(PwlCacheBuild, UnusableValuesAreRefusedNamingTheComponent) {
  CircuitBuilder shorted;
  shorted.add_voltage_source("V", "a", "gnd", 1.0).add_resistor("R1", "a", "gnd", 0.0);
  PwlStateSpaceCache c1(shorted.graph(), shorted.pool());
  EXPECT_EQ(message_of<std::runtime_error>([&] { c1.build(1e-6); }),
            "PwlStateSpaceCache: non-finite values for mask 0b0 N=0 (dt=1e-06): R1: R = 0 gives an infinite "
            "conductance; use a small positive resistance (e.g. 1e-6) or join the two nodes");
  EXPECT_TRUE(c1.segments().empty());

  // L = 0 stamps a finite matrix (a short) but an infinite companion: the
  // history would turn the first step into NaN.
  CircuitBuilder no_inductance;
  no_inductance.add_voltage_source("V", "a", "gnd", 1.0).add_inductor("L1", "a", "b", 0.0).add_resistor("R", "b", "gnd", 1.0);
  PwlStateSpaceCache c2(no_inductance.graph(), no_inductance.pool());
  const auto error = c2.build_segment(SwitchStateMask(0), 1e-6);
  ASSERT_TRUE(std::holds_alternative<zerkol::pwl::SegmentError>(error));
  EXPECT_EQ(std::get<zerkol::pwl::SegmentError>(error).reason, zerkol::pwl::SegmentError::Reason::NonFinite);
  EXPECT_EQ(message_of<std::runtime_error>([&] { c2.build(1e-6); }).rfind(
                "PwlStateSpaceCache: non-finite values for mask 0b0 N=0 (dt=1e-06): L1: L = 0 gives an infinite "
                "companion conductance dt/(2L) at dt = 1e-06", 0),
            0u);
  // A static build has no companion to overflow (and leaves the inductor's
  // current undetermined, as any inductor at dt = 0).
  const auto static_error = c2.build_segment(SwitchStateMask(0), 0.0);
  ASSERT_TRUE(std::holds_alternative<zerkol::pwl::SegmentError>(static_error));
  EXPECT_EQ(std::get<zerkol::pwl::SegmentError>(static_error).reason,
            zerkol::pwl::SegmentError::Reason::NumericallySingular);

  // A non-finite switch value is refused already for the first mask, which
  // does not even use it: no segment is factorised with it around.
  CircuitBuilder hard_on;
  hard_on.add_voltage_source("V", "a", "gnd", 1.0).add_resistor("R", "a", "b", 1.0).add_mosfet("M1", "b", "gnd", 0.0);
  PwlStateSpaceCache c3(hard_on.graph(), hard_on.pool());
  EXPECT_EQ(message_of<std::runtime_error>([&] { c3.build(1e-6); }),
            "PwlStateSpaceCache: non-finite values for mask 0b0 N=1 (dt=1e-06): M1: g_on = inf is not finite; a "
            "conductance is 1/R: an on-resistance of 0 gives g_on = inf");
}

TEST(PwlCacheBuild, SwitchCountAboveCapIsRefusedAtOnce) {
  const std::size_t cap = PwlStateSpaceCache::kMaxEagerSwitches;
  for (std::size_t n : {cap + 1, std::size_t{64}}) {
    CircuitBuilder cb;
    cb.add_resistor("R", "a", "gnd", 1.0);
    for (std::size_t i = 0; i < n; ++i) cb.add_switch(switch_name(i), "a", "gnd", 1.0, 1e-6);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    const std::string msg = message_of<std::invalid_argument>([&] { cache.build(1e-6); });
    EXPECT_EQ(msg.rfind("PwlStateSpaceCache::build: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(std::to_string(n) + " switches"), std::string::npos) << msg;
    EXPECT_NE(msg.find("cap of " + std::to_string(cap)), std::string::npos) << msg;
    EXPECT_TRUE(cache.segments().empty());
  }
}

TEST(PwlCacheBuild, MoreThan64SwitchesKeepTheMaskMessage) {
  CircuitBuilder cb;
  cb.add_resistor("R", "a", "gnd", 1.0);
  for (int i = 0; i < 65; ++i) cb.add_switch(switch_name(i), "a", "gnd", 1.0, 1e-6);
  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  EXPECT_EQ(message_of<std::invalid_argument>([&] { cache.build(1e-6); }),
            "SwitchStateMask supports at most 64 switches; got 65. Larger circuits need the (future) "
            "dynamic-bitset path.");
}

TEST(PwlCacheLookup, MissingMasksThrowOutOfRange) {
  CircuitBuilder cb;
  cb.add_resistor("R", "a", "gnd", 1.0).add_switch("S0", "a", "gnd", 1.0, 0.5).add_switch("S1", "a", "gnd", 1.0,
                                                                                             0.5);
  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  Vector x;
  const Vector b = Vector::Zero(1);
  EXPECT_EQ(message_of<std::out_of_range>([&] { cache.solve(mask(2, 0), b, x); }),
            "PwlStateSpaceCache: no segment built for mask 0b00 N=2 (dt=0): the cache is empty; call build(dt) "
            "before a run");
  cache.build(0.25);
  EXPECT_NO_THROW(cache.segment_for(mask(2, 0b01)));
  // Same bits, another switch count: another key.
  EXPECT_EQ(message_of<std::out_of_range>([&] { cache.segment_for(mask(3, 0b01)); }),
            "PwlStateSpaceCache: no segment built for mask 0b001 N=3 (dt=0.25): the mask is 3 switches wide but the "
            "circuit has 2 switches; make masks with SwitchStateMask(graph.num_switches)");
}

// 10 V source -> switch (1 S on, 0.25 S off) -> node b -> 1 ohm to ground, and
// a capacitor on b for the step-size dependence.
struct SwitchedDivider {
  CircuitBuilder cb;
  SwitchedDivider() {
    cb.add_voltage_source("V", "a", "gnd", 10.0)
        .add_switch("S", "a", "b", 1.0, 0.25)
        .add_resistor("R", "b", "gnd", 1.0)
        .add_capacitor("C", "b", "gnd", 1e-3);
  }
};

TEST(PwlCacheSolve, SolvesEachMaskAgainstClosedForm) {
  SwitchedDivider d;
  PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
  const double dt = 1e-3;
  cache.build(dt);
  const double g_c = 2.0 * 1e-3 / dt;  // capacitor companion conductance
  Vector b = Vector::Zero(3);
  b[1] = -0.5;  // history current 0.5 A into node b (b(b) -= I_eq)
  for (auto [bits, g_sw] : {std::pair{0u, 0.25}, std::pair{1u, 1.0}}) {
    Vector x;
    cache.solve(mask(1, bits), b, x);
    const double v_b = (g_sw * 10.0 + 0.5) / (g_sw + 1.0 + g_c);
    EXPECT_NEAR(x[0], 10.0, 1e-12);
    EXPECT_NEAR(x[1], v_b, 1e-12);
    EXPECT_NEAR(x[2], -g_sw * (10.0 - v_b), 1e-12);
  }
}

TEST(PwlCacheSolve, SubstepAtCacheStepIsTheMainSolve) {
  SwitchedDivider d;
  PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
  cache.build(1e-3);
  const Vector b = Vector::LinSpaced(3, -1.0, 2.0);
  Vector x_main, x_sub;
  cache.solve(mask(1, 1), b, x_main);
  cache.solve_substep(mask(1, 1), b, x_sub, 1e-3);
  EXPECT_EQ(x_main, x_sub);
  EXPECT_TRUE(cache.substep_segments().empty());
}

TEST(PwlCacheSolve, SubstepSegmentsAreBuiltOncePerStepAndMask) {
  SwitchedDivider d;
  PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
  cache.build(1e-3);
  const double h = 0.25e-3;
  const Vector b = Vector::Zero(3);
  Vector x;
  cache.solve_substep(mask(1, 1), b, x, h);
  const double g_c = 2.0 * 1e-3 / h;
  EXPECT_NEAR(x[1], 10.0 / (2.0 + g_c), 1e-12);
  ASSERT_EQ(cache.substep_segments().size(), 1u);
  const Segment* first = &cache.substep_segments().at(h).at(mask(1, 1));
  cache.solve_substep(mask(1, 1), b, x, h);
  EXPECT_EQ(cache.substep_segments().at(h).size(), 1u);
  EXPECT_EQ(&cache.substep_segments().at(h).at(mask(1, 1)), first);
  // The sub-step segments survive a rebuild of the main map.
  cache.build(2e-3);
  EXPECT_EQ(cache.substep_segments().size(), 1u);
}

TEST(PwlCacheSolve, SingularSubstepSegmentReportsItsStep) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 1.0).add_inductor("L", "a", "b", 1e-3).add_resistor("R", "b", "gnd", 1.0);
  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  cache.build(1e-6);
  Vector x;
  EXPECT_EQ(message_of<std::runtime_error>([&] { cache.solve_substep(SwitchStateMask(0), Vector::Zero(4), x, 0.0); }),
            "PwlStateSpaceCache: numerically singular for mask 0b0 N=0 (dt=0): " + undetermined_current("L"));
}

TEST(PwlCacheSolve, SteadyStateSolvesDoNotAllocate) {
  SwitchedDivider d;
  PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
  cache.build(1e-3);
  Vector b = Vector::Zero(3);
  Vector x(3);
  // First use sizes the scratch vectors and builds the sub-step segment.
  cache.solve(mask(1, 1), b, x);
  cache.solve_substep(mask(1, 0), b, x, 0.5e-3);

  const long allocations = zerkol::test_support::count_allocations([&] {
    for (int step = 0; step < 100; ++step) {
      b[1] = -0.01 * step;
      cache.solve(mask(1, step % 2), b, x);
      cache.solve_substep(mask(1, 0), b, x, 0.5e-3);
    }
  });
  EXPECT_EQ(allocations, 0);
}

}  // namespace
