#include "zerkol/pwl/pwl_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "../heap_counter.h"
#include "../test_support.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/neighbour_update.h"
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/solver/transient.h"
#include "zerkol/sources/schedules.h"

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

TEST(PwlCacheBuild, EagerBuildAboveCapIsRefusedAtOnce) {
  const std::size_t cap = PwlStateSpaceCache::kMaxEagerSwitches;
  for (std::size_t n : {cap + 1, std::size_t{64}}) {
    CircuitBuilder cb;
    cb.add_resistor("R", "a", "gnd", 1.0);
    for (std::size_t i = 0; i < n; ++i) cb.add_switch(switch_name(i), "a", "gnd", 1.0, 1e-6);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    const std::string msg = message_of<std::invalid_argument>([&] { cache.build(1e-6, false); });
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
  for (const std::optional<bool> lazy : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
    EXPECT_EQ(message_of<std::invalid_argument>([&] { cache.build(1e-6, lazy); }),
              "SwitchStateMask supports at most 64 switches; got 65. Larger circuits need the (future) "
              "dynamic-bitset path.");
  }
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

// Growing the circuit drops the sub-step segments with their index: a later
// solve for the same (step, mask) assembles the grown circuit afresh.
TEST(PwlCacheSolve, SubstepSegmentsOfAGrownCircuitAreRebuilt) {
  SwitchedDivider d;
  PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
  cache.build(1e-3);
  const double h = 0.25e-3;
  Vector x;
  for (int pass = 0; pass < 3; ++pass) cache.solve_substep(mask(1, 1), Vector::Zero(3), x, h);
  d.cb.add_resistor("R2", "b", "gnd", 1.0);
  cache.build(1e-3);
  EXPECT_TRUE(cache.substep_segments().empty());
  EXPECT_EQ(cache.num_substep_segments(), 0u);
  Vector grown;
  cache.solve_substep(mask(1, 1), Vector::Zero(3), grown, h);
  const double g_c = 2.0 * 1e-3 / h;
  EXPECT_NEAR(grown[1], 10.0 / (3.0 + g_c), 1e-12);
}

// Pieces of edge-timed steps live in their own store, factorised densely for
// a small system: the same solution as the sub-step segment to rounding, and
// the sub-step store (exact commutation lengths) is left as it was.
TEST(PwlCacheSolve, PiecesSolveTheSubstepSystemFromTheirOwnStore) {
  SwitchedDivider d;
  PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
  cache.build(1e-3);
  const Vector b = Vector::LinSpaced(3, -1.0, 2.0);
  for (const double h : {0.25e-3, 1e-3 / 1024.0, 1e-3 / 1048576.0}) {
    for (const unsigned bits : {0u, 1u}) {
      Vector x_piece, x_sub;
      cache.solve_piece(mask(1, bits), b, x_piece, h);
      cache.solve_substep(mask(1, bits), b, x_sub, h);
      EXPECT_LT((x_piece - x_sub).lpNorm<Eigen::Infinity>(), 1e-12 * (1.0 + x_sub.lpNorm<Eigen::Infinity>()));
    }
  }
  EXPECT_EQ(cache.num_piece_segments(), 6u);
  std::size_t substeps = 0;
  for (const auto& [h, by_mask] : cache.substep_segments()) substeps += by_mask.size();
  EXPECT_EQ(substeps, 6u);
  EXPECT_EQ(cache.num_substep_segments(), 12u);
  Vector x_main, x_full;
  cache.solve(mask(1, 1), b, x_main);
  cache.solve_piece(mask(1, 1), b, x_full, 1e-3);
  EXPECT_EQ(x_main, x_full);  // a whole step is the main segment's solve
  EXPECT_EQ(cache.num_piece_segments(), 6u);
}

// Pieces of any length from the full-step factors: the same solution as the
// piece's own factorisation, from any starting state, on circuits with a
// grounded and a floating capacitor, inductors and coupled windings, down to
// the 2^-20 dt restart step, without factorising anything but the main
// segments, and allocation-free once each mask's update exists.
TEST(PwlCacheSolve, PiecesOfAnyLengthMatchTheirOwnFactorisation) {
  struct Case {
    const char* name;
    std::function<void(CircuitBuilder&)> make;
  };
  const Case cases[] = {
      {"divider",
       [](CircuitBuilder& cb) {
         cb.add_voltage_source("V", "a", "gnd", 10.0)
             .add_switch("S", "a", "b", 1.0, 0.25)
             .add_resistor("R", "b", "gnd", 1.0)
             .add_capacitor("C", "b", "gnd", 1e-3);
       }},
      {"floating C, L, transformer",
       [](CircuitBuilder& cb) {
         cb.add_voltage_source("V", "a", "gnd", 10.0)
             .add_switch("S", "a", "b", 1e3, 1e-6)
             .add_capacitor("Cf", "b", "c", 1e-6)
             .add_resistor("Rc", "c", "gnd", 2.0)
             .add_inductor("L", "b", "d", 1e-4)
             .add_transformer("T", "d", "gnd", "e", "gnd", 1e-3, 4e-3, 0.9)
             .add_resistor("Re", "e", "gnd", 5.0)
             .add_diode("D", "gnd", "b", 1e3, 1e-6);
       }},
  };
  const double dt = 1e-5;
  for (const Case& c : cases) {
    CircuitBuilder cb;
    c.make(cb);
    PwlStateSpaceCache cache(cb.graph(), cb.pool());
    cache.build(dt);
    ASSERT_TRUE(cache.solves_pieces_of_any_length()) << c.name;
    const auto n = static_cast<Eigen::Index>(cb.pool().state_size(cb.graph()));
    const std::size_t n_sw = cb.graph().num_switches();
    // As in a run: b holds the history of a start x0, and x0 solves the
    // piece's system but for currents r of the circuit's own size. The truth
    // is a long-double dense solve; the update must be as close to it as the
    // piece's own factorisation, or within 1e-12. (The restart step's
    // system has a condition number near 1e16.)
    using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
    using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
    const Vector x0 = Vector::LinSpaced(n, 4.0, -2.0);
    const Vector r = Vector::LinSpaced(n, -3.0, 5.0);
    for (const double h : {0.25 * dt, dt / 1024.0, 1023.0 / 1024.0 * dt, dt / 1048576.0, 3.0 * dt}) {
      for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << n_sw); ++bits) {
        const Segment& own = cache.piece_segment_for(mask(n_sw, bits), h);
        const Vector b = r - own.M * x0 - own.b_constant;
        const LongMatrix m = Eigen::MatrixXd(own.M).cast<long double>();
        const LongVector truth = m.fullPivLu().solve(LongVector(-(b + own.b_constant).cast<long double>()));
        const auto error = [&](const Vector& v) {
          return static_cast<double>((v.cast<long double>() - truth).cwiseAbs().maxCoeff());
        };
        Vector direct;
        cache.solve_piece(mask(n_sw, bits), b, direct, h);
        const double allowed = std::max(1e-12 * (1.0 + x0.lpNorm<Eigen::Infinity>() + direct.lpNorm<Eigen::Infinity>()),
                                        2.0 * error(direct));
        // The start may be x0 or an earlier pass of the event iteration.
        for (const Vector& start : {x0, Vector(2.0 * direct - x0)}) {
          Vector x = start;
          cache.solve_piece_from(mask(n_sw, bits), b, x, h);
          EXPECT_LE(error(x), allowed) << c.name << ", h = " << h << ", mask " << bits;
        }
      }
    }
    // Only the solve_piece calls above factorised pieces.
    const std::size_t pieces = cache.num_piece_segments();
    Vector x = Vector::Zero(n);
    const long allocations = zerkol::test_support::count_allocations([&] {
      for (int k = 1; k < 100; ++k) cache.solve_piece_from(mask(n_sw, 1), r, x, dt * k / 100.0);
    });
    EXPECT_EQ(allocations, 0) << c.name;
    EXPECT_EQ(cache.num_piece_segments(), pieces) << c.name;
    // A whole step is the main segment's solve.
    const Vector b = Vector::LinSpaced(n, -3.0, 5.0);
    Vector x_main;
    cache.solve(mask(n_sw, 1), b, x_main);
    cache.solve_piece_from(mask(n_sw, 1), b, x, dt);
    EXPECT_EQ(x, x_main) << c.name;
  }
}

// Where the update would be large or there is no step, the cache says so and
// solve_piece_from refuses; so do bad steps and lengths.
TEST(PwlCacheSolve, PiecesOfAnyLengthRefuseWhatTheyCannotServe) {
  CircuitBuilder ladder;
  ladder.add_voltage_source("V", "n0", "gnd", 1.0).add_switch("S", "n0", "n1", 1.0, 1e-6);
  const auto named = [](const char* stem, int k) {
    std::string name = stem;
    name += std::to_string(k);
    return name;
  };
  for (int k = 1; k <= 17; ++k) {
    ladder.add_capacitor(named("C", k), named("n", k), "gnd", 1e-6)
        .add_resistor(named("R", k), named("n", k), named("n", k + 1), 1.0);
  }
  ladder.add_resistor("Rend", "n18", "gnd", 1.0);
  PwlStateSpaceCache big(ladder.graph(), ladder.pool());
  big.build(1e-6);
  EXPECT_FALSE(big.solves_pieces_of_any_length());
  const auto n = static_cast<Eigen::Index>(ladder.pool().state_size(ladder.graph()));
  Vector x = Vector::Zero(n);
  EXPECT_THROW(big.solve_piece_from(mask(1, 1), Vector::Zero(n), x, 1e-7), std::logic_error);

  SwitchedDivider d;
  PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
  cache.build(0.0);
  EXPECT_FALSE(cache.solves_pieces_of_any_length());
  cache.build(1e-3);
  EXPECT_TRUE(cache.solves_pieces_of_any_length());
  Vector y = Vector::Zero(3);
  for (const double h : {0.0, -1e-4, std::nan("")}) {
    EXPECT_THROW(cache.solve_piece_from(mask(1, 1), Vector::Zero(3), y, h), std::invalid_argument) << h;
  }
  Vector short_x = Vector::Zero(2);
  EXPECT_THROW(cache.solve_piece_from(mask(1, 1), Vector::Zero(3), short_x, 1e-4), std::invalid_argument);
  EXPECT_THROW(cache.solve_piece_from(mask(1, 1), Vector::Zero(2), y, 1e-4), std::invalid_argument);
  EXPECT_THROW(cache.solve_piece_from(mask(2, 1), Vector::Zero(3), y, 1e-4), std::out_of_range);
}

// Steps that never recur (exact commutation instants) each cost a segment;
// the store keeps the most recently used kMaxSubstepSegments of them, and a
// dropped one is rebuilt to the same solution.
TEST(PwlCacheSolve, SubstepSegmentsAreBoundedLeastRecentlyUsedFirst) {
  SwitchedDivider d;
  PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
  cache.build(1e-3);
  constexpr std::size_t bound = PwlStateSpaceCache::kMaxSubstepSegments;
  const Vector b = Vector::Zero(3);
  auto step_of = [](std::size_t k) { return 1e-3 * static_cast<double>(k + 1) / (bound + 101); };
  Vector first, again, x;
  cache.solve_substep(mask(1, 1), b, first, step_of(0));
  for (std::size_t k = 1; k < bound + 100; ++k) {
    cache.solve_substep(mask(1, k % 2), b, x, step_of(k));
    ASSERT_LE(cache.num_substep_segments(), bound);
  }
  EXPECT_EQ(cache.num_substep_segments(), bound);
  std::size_t held = 0;
  for (const auto& [h, by_mask] : cache.substep_segments()) held += by_mask.size();
  EXPECT_EQ(held, bound);
  EXPECT_EQ(cache.substep_segments().count(step_of(0)), 0u);  // the oldest went first
  EXPECT_EQ(cache.substep_segments().count(step_of(bound + 99)), 1u);
  cache.solve_substep(mask(1, 1), b, again, step_of(0));
  EXPECT_EQ(again, first);
  EXPECT_EQ(cache.num_substep_segments(), bound);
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

// ------------------------------------------------------------- lazy builds

using zerkol::SwitchScheduleFn;
using zerkol::solver::SimulationOptions;
using zerkol::solver::SimulationResult;

CircuitBuilder parallel_switches(std::size_t n) {
  CircuitBuilder cb;
  cb.add_resistor("R", "a", "gnd", 1.0);
  for (std::size_t i = 0; i < n; ++i) cb.add_switch(switch_name(i), "a", "gnd", 1.0, 1e-6);
  return cb;
}

struct ModeCase {
  std::size_t switches;
  std::optional<bool> lazy;
  std::size_t max_segments;
  bool builds_lazily;
};

class PwlCacheMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PwlCacheMode, UnsetLazyIsEagerOnlyWhenEveryMaskIsKept) {
  const ModeCase c = GetParam();
  const CircuitBuilder cb = parallel_switches(c.switches);
  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  cache.build(1e-6, c.lazy, c.max_segments);
  EXPECT_EQ(cache.lazy(), c.builds_lazily);
  EXPECT_EQ(cache.num_segments(), c.builds_lazily ? 0u : std::size_t{1} << c.switches);
  EXPECT_EQ(cache.segments_built(), cache.num_segments());
  EXPECT_EQ(cache.max_segments(), c.builds_lazily ? c.max_segments : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PwlCacheMode,
    ::testing::Values(ModeCase{2, {}, 0, false}, ModeCase{2, {}, 4, false},  // a bound that holds all 4
                      ModeCase{2, {}, 3, true}, ModeCase{2, true, 0, true}, ModeCase{2, false, 0, false},
                      ModeCase{PwlStateSpaceCache::kMaxEagerSwitches + 1, {}, 0, true},
                      ModeCase{PwlStateSpaceCache::kMaxEagerSwitches + 1, true, 5, true}, ModeCase{64, {}, 0, true},
                      ModeCase{0, true, 0, true}));

TEST(PwlCacheBuild, EagerBuildRefusesABoundBelowTheMaskCount) {
  const CircuitBuilder cb = parallel_switches(2);
  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  EXPECT_EQ(message_of<std::invalid_argument>([&] { cache.build(1e-6, false, 3); }),
            "PwlStateSpaceCache::build: an eager build keeps all 4 switch states, more than max_segments = 3; "
            "build lazily or raise max_segments");
  EXPECT_FALSE(cache.lazy());
  EXPECT_TRUE(cache.segments().empty());
}

TEST(PwlCacheLazy, SegmentIsBuiltOnFirstUseKeptAndEqualToTheEagerOne) {
  SwitchedDivider d;
  PwlStateSpaceCache eager(d.cb.graph(), d.cb.pool());
  PwlStateSpaceCache lazy(d.cb.graph(), d.cb.pool());
  eager.build(1e-3);
  lazy.build(1e-3, true);
  EXPECT_TRUE(lazy.segments().empty());
  const Vector b = Vector::LinSpaced(3, -1.0, 2.0);
  Vector x_eager, x_lazy;
  for (std::uint64_t bits : {1u, 1u, 0u, 1u, 0u}) {
    eager.solve(mask(1, bits), b, x_eager);
    lazy.solve(mask(1, bits), b, x_lazy);
    EXPECT_EQ(x_eager, x_lazy);
  }
  EXPECT_EQ(lazy.num_segments(), 2u);
  EXPECT_EQ(lazy.segments_built(), 2u);
  const Segment& seg = lazy.segment_for(mask(1, 1));
  EXPECT_EQ(&seg, &lazy.segments().at(mask(1, 1)));
  EXPECT_EQ(lazy.segments_built(), 2u);
  // Sub-steps at the cache's step are main lookups, built lazily too.
  lazy.build(1e-3, true);
  lazy.solve_substep(mask(1, 0), b, x_lazy, 1e-3);
  EXPECT_EQ(cached_bits(lazy), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(lazy.substep_segments().empty());
}

TEST(PwlCacheLazy, MasksTheCircuitDoesNotHaveAreNotBuilt) {
  const CircuitBuilder cb = parallel_switches(2);
  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  cache.build(0.25, true);
  EXPECT_EQ(message_of<std::out_of_range>([&] { cache.segment_for(mask(3, 0b001)); }),
            "PwlStateSpaceCache: no segment built for mask 0b001 N=3 (dt=0.25): the mask is 3 switches wide but the "
            "circuit has 2 switches; make masks with SwitchStateMask(graph.num_switches)");
  const std::string beyond = message_of<std::out_of_range>([&] { cache.segment_for(mask(2, 0b100)); });
  EXPECT_EQ(beyond.rfind("PwlStateSpaceCache: no segment built for mask ", 0), 0u) << beyond;
  EXPECT_TRUE(cache.segments().empty());
}

// The Gray-order fixture with mask 0b110 singular: an eager build stops
// there; a lazy run stops when its schedule first asks for it.
TEST(PwlCacheLazy, SingularSegmentMetInARunFailsAsTheEagerBuildDoes) {
  CircuitBuilder cb;
  cb.add_resistor("R", "a", "gnd", 1.0)
      .add_switch("S0", "a", "gnd", 1000.0, 0.0)
      .add_switch("S1", "a", "gnd", -0.5, 0.0)
      .add_switch("S2", "a", "gnd", -0.5, 0.0);
  PwlStateSpaceCache eager(cb.graph(), cb.pool());
  const std::string eager_msg = message_of<std::runtime_error>([&] { eager.build(0.5, false); });
  EXPECT_EQ(eager_msg, "PwlStateSpaceCache: numerically singular for mask 0b110 N=3 (dt=0.5): " +
                           undetermined_voltage("a"));

  PwlStateSpaceCache lazy(cb.graph(), cb.pool());
  lazy.build(0.5, true);
  const SwitchScheduleFn schedule = [](double t) { return mask(3, t < 1.2 ? 0b001 : 0b110); };
  const std::string run_msg = message_of<std::runtime_error>(
      [&] { zerkol::solver::run_transient(lazy, cb.graph(), cb.pool(), SimulationOptions(0.0, 3.0, 0.5), schedule); });
  EXPECT_EQ(run_msg, eager_msg);
  EXPECT_EQ(cached_bits(lazy), std::vector<std::uint64_t>{0b001});  // the singular one is not kept
  EXPECT_EQ(message_of<std::runtime_error>([&] { lazy.segment_for(mask(3, 0b110)); }), eager_msg);
}

// 10 V source, two switches in parallel from a to b, 1 ohm from b to ground:
// v_b = 10 G / (G + 1) with G the conductance of the switches in their states.
struct TwoSwitchDivider {
  CircuitBuilder cb;
  TwoSwitchDivider() {
    cb.add_voltage_source("V", "a", "gnd", 10.0)
        .add_switch("S0", "a", "b", 4.0, 0.25)
        .add_switch("S1", "a", "b", 2.0, 0.5)
        .add_resistor("R", "b", "gnd", 1.0);
  }
  static double v_b(std::uint64_t bits) {
    const double g = ((bits & 1u) ? 4.0 : 0.25) + ((bits & 2u) ? 2.0 : 0.5);
    return 10.0 * g / (g + 1.0);
  }
};

TEST(PwlCacheLazy, BoundedCacheDropsTheLeastRecentlyUsedSegment) {
  TwoSwitchDivider d;
  PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
  cache.build(1e-3, true, 2);
  const Vector b = Vector::Zero(3);
  Vector x;
  struct Step {
    std::uint64_t bits;
    std::vector<std::uint64_t> held;
    std::uint64_t built;
  };
  const std::vector<Step> steps = {{0, {0}, 1},    {1, {0, 1}, 2}, {0, {0, 1}, 2}, {2, {0, 2}, 3},
                                   {3, {2, 3}, 4}, {0, {0, 3}, 5}, {3, {0, 3}, 5}, {1, {1, 3}, 6}};
  for (const Step& s : steps) {
    cache.solve(mask(2, s.bits), b, x);
    EXPECT_NEAR(x[1], TwoSwitchDivider::v_b(s.bits), 1e-12) << s.bits;
    EXPECT_EQ(cached_bits(cache), s.held) << s.bits;
    EXPECT_EQ(cache.segments_built(), s.built) << s.bits;
  }
  // A held segment stays where it is while other held masks are looked up.
  const Segment* held = &cache.segment_for(mask(2, 3));
  cache.segment_for(mask(2, 1));
  EXPECT_EQ(&cache.segment_for(mask(2, 3)), held);

  // A bound of one: every change of mask rebuilds, and the memo never
  // outlives the segment it points to.
  cache.build(1e-3, true, 1);
  for (std::uint64_t bits : {0u, 1u, 1u, 0u, 3u, 0u}) {
    cache.solve(mask(2, bits), b, x);
    EXPECT_NEAR(x[1], TwoSwitchDivider::v_b(bits), 1e-12) << bits;
    EXPECT_EQ(cached_bits(cache), std::vector<std::uint64_t>{bits});
  }
  EXPECT_EQ(cache.segments_built(), 5u);
}

TEST(PwlCacheLazy, LookupsOfHeldSegmentsDoNotAllocate) {
  TwoSwitchDivider d;
  for (std::size_t bound : {std::size_t{0}, std::size_t{2}}) {
    PwlStateSpaceCache cache(d.cb.graph(), d.cb.pool());
    cache.build(1e-3, true, bound);
    Vector b = Vector::Zero(3);
    Vector x(3);
    cache.solve(mask(2, 0), b, x);
    cache.solve(mask(2, 3), b, x);
    const long allocations = zerkol::test_support::count_allocations([&] {
      for (int step = 0; step < 100; ++step) {
        b[1] = -0.01 * step;
        cache.solve(mask(2, step % 5 < 3 ? 0 : 3), b, x);
      }
    });
    EXPECT_EQ(allocations, 0) << "bound " << bound;
  }
}

// ------------------------------------------ whole runs: lazy against eager

int branch_named(const CircuitBuilder& cb, const std::string& name) {
  for (int id = 0; id < cb.num_branches(); ++id) {
    if (cb.name_of(id) == name) return id;
  }
  return -1;
}

// Three-phase two-level inverter on a star RL load: six MOSFETs with body
// diodes, 12 switch bits (each MOSFET at an even index, its diode after it).
CircuitBuilder two_level_inverter() {
  CircuitBuilder cb;
  cb.add_voltage_source("Vdc", "p", "gnd", 400.0);
  for (const std::string leg : {"a", "b", "c"}) {
    cb.add_mosfet_with_body_diode("Q" + leg + "h", "p", leg).add_mosfet_with_body_diode("Q" + leg + "l", leg, "gnd");
  }
  for (const std::string leg : {"a", "b", "c"}) {
    cb.add_resistor("R" + leg, leg, "x" + leg, 10.0).add_inductor("L" + leg, "x" + leg, "star", 10e-3);
  }
  return cb;
}

SwitchScheduleFn two_level_schedule(const CircuitBuilder&) {
  return zerkol::sources::make_three_phase_spwm_fn(10e3, 50.0, 0.8, {0, 2, 4, 6, 8, 10}, 12, 1e-6);
}

// Buck converter with a freewheeling diode (2 bits).
CircuitBuilder diode_buck() {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "in", "gnd", 48.0)
      .add_mosfet("Q", "in", "sw")
      .add_diode("D", "gnd", "sw", 1000.0, 1e-9, 0.0)
      .add_inductor("L", "sw", "out", 100e-6)
      .add_capacitor("C", "out", "gnd", 100e-6)
      .add_resistor("R", "out", "gnd", 5.0);
  return cb;
}

// The same buck with a smooth diode solved by Newton (1 bit).
CircuitBuilder smooth_diode_buck() {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "in", "gnd", 48.0)
      .add_mosfet("Q", "in", "sw")
      .add_nonlinear_diode("D", "gnd", "sw", {0.65, 0.05, 1e-8, 15.0})
      .add_inductor("L", "sw", "out", 100e-6)
      .add_capacitor("C", "out", "gnd", 100e-6)
      .add_resistor("R", "out", "gnd", 5.0);
  return cb;
}

SwitchScheduleFn buck_schedule(const CircuitBuilder& cb) {
  return zerkol::sources::make_pwm_switch_fn(50e3, 0.4, 0, cb.graph().num_switches());
}

struct RunCase {
  const char* name;
  CircuitBuilder (*circuit)();
  SwitchScheduleFn (*schedule)(const CircuitBuilder&);
  double t_end;
  bool substeps;  // sub-step correction: segments for partial steps too
  bool newton;    // smooth devices: the engine holds a segment during Newton
  std::size_t bound;
};

class PwlCacheLazyRun : public ::testing::TestWithParam<RunCase> {};

SimulationResult run_with(const PwlStateSpaceCache& cache, const CircuitBuilder& cb, const RunCase& c,
                          std::size_t* most_held = nullptr) {
  SimulationOptions opts(0.0, c.t_end, 1e-6);
  opts.enable_substep_state_correction = c.substeps;
  opts.enable_newton_line_search = c.newton;
  const zerkol::NonlinearRefreshFn refresh =
      c.newton ? zerkol::pwl::make_combined_diode_mosfet_refresh() : zerkol::NonlinearRefreshFn{};
  zerkol::StepObserverFn observer;
  if (most_held != nullptr) {
    observer = [&cache, most_held](double, const Vector&) {
      *most_held = std::max(*most_held, cache.num_segments());
    };
  }
  SimulationResult r = zerkol::solver::run_transient(cache, cb.graph(), cb.pool(), opts, c.schedule(cb), {}, false,
                                                     refresh, observer);
  if (most_held != nullptr) *most_held = std::max(*most_held, cache.num_segments());
  return r;
}

void expect_same_run(const SimulationResult& a, const SimulationResult& b) {
  EXPECT_EQ(a.times, b.times);
  ASSERT_EQ(a.states.size(), b.states.size());
  for (std::size_t k = 0; k < a.states.size(); ++k) ASSERT_EQ(a.states[k], b.states[k]) << "step " << k;
  EXPECT_EQ(a.event_iteration_count, b.event_iteration_count);
  ASSERT_EQ(a.commutation_events.size(), b.commutation_events.size());
  for (std::size_t k = 0; k < a.commutation_events.size(); ++k) {
    EXPECT_EQ(a.commutation_events[k].t_estimated, b.commutation_events[k].t_estimated);
    EXPECT_EQ(a.commutation_events[k].branch_id, b.commutation_events[k].branch_id);
    EXPECT_EQ(a.commutation_events[k].new_state, b.commutation_events[k].new_state);
  }
}

TEST_P(PwlCacheLazyRun, LazyAndBoundedRunsEqualTheEagerRunBitForBit) {
  const RunCase c = GetParam();
  const CircuitBuilder cb = c.circuit();
  PwlStateSpaceCache eager(cb.graph(), cb.pool());
  PwlStateSpaceCache lazy(cb.graph(), cb.pool());
  PwlStateSpaceCache bounded(cb.graph(), cb.pool());
  eager.build(1e-6, false);
  lazy.build(1e-6, true);
  bounded.build(1e-6, true, c.bound);

  const SimulationResult reference = run_with(eager, cb, c);
  expect_same_run(run_with(lazy, cb, c), reference);
  std::size_t most_held = 0;
  expect_same_run(run_with(bounded, cb, c, &most_held), reference);

  // The run visits more masks than the bound holds, so segments were dropped
  // and rebuilt; the lazy cache built only what the run visited.
  EXPECT_GT(lazy.num_segments(), c.bound);
  EXPECT_LE(lazy.num_segments(), eager.num_segments());
  EXPECT_EQ(lazy.segments_built(), lazy.num_segments());
  EXPECT_LE(most_held, c.bound);
  EXPECT_GT(bounded.segments_built(), lazy.num_segments());
}

INSTANTIATE_TEST_SUITE_P(
    Circuits, PwlCacheLazyRun,
    ::testing::Values(RunCase{"TwoLevelInverter", two_level_inverter, two_level_schedule, 2e-3, false, false, 4},
                      RunCase{"DiodeBuckWithSubsteps", diode_buck, buck_schedule, 0.3e-3, true, false, 1},
                      RunCase{"SmoothDiodeBuckNewton", smooth_diode_buck, buck_schedule, 0.2e-3, false, true, 1}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// Three-level neutral-point-clamped inverter on a star RL load. A 600 V
// source charges the split link p-o-gnd; per phase k four MOSFETs with body
// diodes (s1 p-x1k, s2 x1k-k, s3 k-x2k, s4 x2k-gnd) and the clamp diodes
// o->x1k and x2k->o: 10 bits per phase (s1..s4 at 10k + 0, 2, 4, 6, each
// followed by its body diode; clamps at 10k + 8, 9), 30 in all.
struct Npc {
  static constexpr double kVdc = 600.0, kR = 5.0, kL = 5e-3, kM = 0.8, kF = 50.0;
  CircuitBuilder cb;
  Npc() {
    cb.add_voltage_source("Vdc", "in", "gnd", kVdc)
        .add_resistor("Rdc", "in", "p", 0.01)
        .add_capacitor("C1", "p", "o", 2e-3)
        .add_capacitor("C2", "o", "gnd", 2e-3)
        .add_resistor("Rb1", "p", "o", 10e3)
        .add_resistor("Rb2", "o", "gnd", 10e3);
    for (const std::string k : {"a", "b", "c"}) {
      cb.add_mosfet_with_body_diode("S1" + k, "p", "x1" + k)
          .add_mosfet_with_body_diode("S2" + k, "x1" + k, k)
          .add_mosfet_with_body_diode("S3" + k, k, "x2" + k)
          .add_mosfet_with_body_diode("S4" + k, "x2" + k, "gnd")
          .add_diode("D5" + k, "o", "x1" + k, 1000.0, 1e-9, 0.7)
          .add_diode("D6" + k, "x2" + k, "o", 1000.0, 1e-9, 0.7);
    }
    for (const std::string k : {"a", "b", "c"}) {
      cb.add_resistor("R" + k, k, "y" + k, kR).add_inductor("L" + k, "y" + k, "star", kL);
    }
  }
  SwitchScheduleFn schedule() const {
    std::vector<SwitchScheduleFn> legs;
    for (std::uint64_t k = 0; k < 3; ++k) {
      const double lag = -2.0 * std::numbers::pi / 3.0 * static_cast<double>(k);
      legs.push_back(zerkol::sources::make_npc_leg_spwm_fn(5e3, kF, kM, 10 * k, 10 * k + 2, 10 * k + 4, 10 * k + 6,
                                                           30, 0.0, 0.0, lag));
    }
    return zerkol::sources::make_combined_switch_fn(30, std::move(legs));
  }
};

TEST(PwlCacheLazy, NpcInverterOf30BitsRunsOnTheMasksItVisits) {
  Npc npc;
  const auto& g = npc.cb.graph();
  const auto& pool = npc.cb.pool();
  ASSERT_EQ(g.num_switches(), 30u);
  PwlStateSpaceCache cache(g, pool);
  cache.build(2e-6, std::nullopt, 0, false);  // lazy by default at 30 bits; every state factorised
  ASSERT_TRUE(cache.lazy());
  EXPECT_EQ(cache.num_segments(), 0u);
  const SimulationOptions opts(0.0, 2.0 / Npc::kF, 2e-6);
  const SimulationResult r = zerkol::solver::run_transient(cache, g, pool, opts, npc.schedule());
  EXPECT_GT(cache.num_segments(), 10u);
  EXPECT_LT(cache.num_segments(), 2000u);  // of 2^30

  // Phase a against the neutral point sits on the three levels.
  const int a = npc.cb.node_id_of("a"), o = npc.cb.node_id_of("o");
  std::vector<int> at_level(3, 0);
  for (const auto& x : r.states) {
    const double v = x[a] - x[o];
    for (int level = -1; level <= 1; ++level) {
      if (std::abs(v - level * Npc::kVdc / 2.0) < 0.03 * Npc::kVdc) ++at_level[level + 1];
    }
  }
  const int on_levels = at_level[0] + at_level[1] + at_level[2];
  EXPECT_GT(on_levels, static_cast<int>(0.99 * static_cast<double>(r.states.size())));
  for (int n : at_level) EXPECT_GT(n, static_cast<int>(r.states.size()) / 10);

  // Fundamental of each phase current over the second period: the star point
  // takes the common mode, so |I1| = M (Vdc/2) / |R + j w L|.
  const double w = 2.0 * std::numbers::pi * Npc::kF;
  const double expected = Npc::kM * Npc::kVdc / 2.0 / std::hypot(Npc::kR, w * Npc::kL);
  const std::size_t period = r.states.size() / 2;
  for (const std::string k : {"a", "b", "c"}) {
    const int row = pool.branch_var_id_for_inductor(branch_named(npc.cb, "L" + k), g);
    double re = 0.0, im = 0.0;
    for (std::size_t s = r.states.size() - period; s < r.states.size(); ++s) {
      re += r.states[s][row] * std::cos(w * r.times[s]);
      im += r.states[s][row] * std::sin(w * r.times[s]);
    }
    const double amplitude = 2.0 * std::hypot(re, im) / static_cast<double>(period);
    EXPECT_NEAR(amplitude / expected, 1.0, 0.02) << "phase " << k;
  }

  // A bound far below the masks visited: same run, never more held.
  PwlStateSpaceCache bounded(g, pool);
  bounded.build(2e-6, true, 8, false);
  std::size_t most_held = 0;
  const zerkol::StepObserverFn observer = [&](double, const Vector&) {
    most_held = std::max(most_held, bounded.num_segments());
  };
  expect_same_run(zerkol::solver::run_transient(bounded, g, pool, opts, npc.schedule(), {}, false, {}, observer), r);
  EXPECT_LE(std::max(most_held, bounded.num_segments()), 8u);

  // The default above 18 switches: states refactorised in a neighbour's
  // pivot order or updated from its factors, the same run to rounding.
  PwlStateSpaceCache updated(g, pool);
  updated.build(2e-6);
  ASSERT_TRUE(updated.neighbour_updates());
  const SimulationResult u = zerkol::solver::run_transient(updated, g, pool, opts, npc.schedule());
  ASSERT_EQ(u.states.size(), r.states.size());
  double largest = 0.0, difference = 0.0;
  for (std::size_t k = 0; k < r.states.size(); ++k) {
    largest = std::max(largest, r.states[k].lpNorm<Eigen::Infinity>());
    difference = std::max(difference, (u.states[k] - r.states[k]).lpNorm<Eigen::Infinity>());
  }
  // Rounding moves a diode's commutation estimate by a hair, and the run on
  // with it: the states agree to a few parts in 10^6 of the largest.
  EXPECT_LT(difference, 1e-5 * largest);
}

// An arm of half-bridge cells in series: per cell k, S_u from x_k to c_k, S_l
// from x_k to x_{k+1} and the cell capacitor from c_k to x_{k+1}; the arm
// feeds an R-L load from a DC link. A cell switched in or out is two
// switches; every capacitor is a reactive unknown pair.
// stem + k, built by appending (GCC 12 warns on the temporaries of "x" + s).
std::string named(const char* stem, int k) {
  std::string name = stem;
  name += std::to_string(k);
  return name;
}

CircuitBuilder cell_arm(int cells) {
  CircuitBuilder cb;
  cb.add_voltage_source("Vdc", "x0", "gnd", 100.0 * cells);
  for (int k = 0; k < cells; ++k) {
    cb.add_switch(named("Su", k), named("x", k), named("c", k), 1e3, 1e-6)
        .add_switch(named("Sl", k), named("x", k), named("x", k + 1), 1e3, 1e-6)
        .add_capacitor(named("C", k), named("c", k), named("x", k + 1), 2e-3);
  }
  cb.add_inductor("Larm", named("x", cells), "out", 1e-3).add_resistor("R", "out", "gnd", 4.0 * cells);
  return cb;
}

// The mask with cells [0, inserted) inserted (S_u on) and the rest bypassed.
SwitchStateMask cells_inserted(int cells, int inserted, int also = -1) {
  SwitchStateMask m(2 * static_cast<std::size_t>(cells));
  for (int k = 0; k < cells; ++k) {
    const bool in = k < inserted || k == also;
    m.set(2 * static_cast<std::size_t>(k) + (in ? 0 : 1), true);
  }
  return m;
}

// A resistive mesh (every node pair, so its factors fill in and a
// factorisation costs far more than a solve) with switches across it: states
// met one or two switches from a factorised one are solved by an update.
CircuitBuilder switched_mesh(int nodes, int switches) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "n0", "gnd", 10.0);
  for (int i = 0; i < nodes; ++i) {
    for (int j = i + 1; j < nodes; ++j) {
      cb.add_resistor(named("R", i * nodes + j), named("n", i), named("n", j), 1.0 + (i * 7 + j * 3) % 11);
    }
    if (i > 0) cb.add_capacitor(named("C", i), named("n", i), "gnd", 1e-6 * i);
  }
  for (int k = 0; k < switches; ++k) {
    cb.add_switch(switch_name(static_cast<std::size_t>(k)), named("n", k % nodes),
                  k < nodes ? std::string("gnd") : named("n", (k * 7 + 3) % nodes), 5.0 + k, 1e-3);
  }
  return cb;
}

TEST(PwlCacheNeighbours, StatesSolvedFromANeighbourMatchTheirOwnFactors) {
  const CircuitBuilder cb = switched_mesh(24, 26);
  const auto& g = cb.graph();
  PwlStateSpaceCache updated(g, cb.pool());
  PwlStateSpaceCache own(g, cb.pool());
  updated.build(1e-6);  // 26 switches: lazy, with neighbour updates
  own.build(1e-6, true, 0, false);
  ASSERT_TRUE(updated.neighbour_updates());
  ASSERT_FALSE(own.neighbour_updates());
  const auto n = static_cast<Eigen::Index>(cb.pool().state_size(g));
  const Vector b = Vector::LinSpaced(n, -3.0, 5.0);
  Vector x_updated, x_own;
  // A walk that turns one or two switches at a time.
  std::uint64_t bits = 0b1010;
  for (int step = 0; step < 40; ++step) {
    bits ^= std::uint64_t{1} << (step * 5 % 26);
    if (step % 3 == 0) bits ^= std::uint64_t{1} << (step * 11 % 26);
    updated.solve(mask(26, bits), b, x_updated);
    own.solve(mask(26, bits), b, x_own);
    EXPECT_LT((x_updated - x_own).lpNorm<Eigen::Infinity>(), 1e-11 * x_own.lpNorm<Eigen::Infinity>()) << step;
  }
  EXPECT_GT(updated.segments_updated(), 10u);
  EXPECT_LT(updated.segments_updated(), updated.segments_built());
}

// A switch that carries nearly all the current between its nodes, turned
// off: D^-1 and U^T W cancel to a few digits, and the update is refused.
// The same switch turned on, or the arm's cells, update well.
TEST(PwlCacheNeighbours, UpdatesThatWouldLoseDigitsOrCostMoreAreRefused) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "in", "gnd", 48.0)
      .add_switch("S", "in", "sw", 1e3, 1e-6)
      .add_switch("Sx", "sw", "gnd", 1e-3, 1e-6)
      .add_inductor("L", "sw", "out", 22e-6)
      .add_resistor("R", "out", "gnd", 1.0);
  const double dt = 1e-6;
  const zerkol::pwl::SwitchedAssembly assembly(cb.graph(), cb.pool(), dt);
  zerkol::sparse::SharedLuAnalysis analysis;
  ASSERT_TRUE(analysis.analyze(assembly.matrix()));
  const auto factors_of_mask = [&](std::uint64_t bits) {
    zerkol::sparse::SparseMatrix M = assembly.matrix();
    assembly.fill(mask(2, bits), M);
    auto lu = std::make_shared<zerkol::sparse::SparseLuSolver>();
    EXPECT_TRUE(lu->factorize_with(analysis, M));
    return lu;
  };
  using zerkol::pwl::NeighbourUpdateSolver;
  const double plenty = 1e12;
  EXPECT_EQ(NeighbourUpdateSolver::make(factors_of_mask(0b01), mask(2, 0b01), mask(2, 0b00), assembly, analysis, plenty),
            nullptr);
  EXPECT_NE(NeighbourUpdateSolver::make(factors_of_mask(0b00), mask(2, 0b00), mask(2, 0b01), assembly, analysis, plenty),
            nullptr);
  // A set-up dearer than the factorisation it would save.
  EXPECT_EQ(NeighbourUpdateSolver::make(factors_of_mask(0b00), mask(2, 0b00), mask(2, 0b01), assembly, analysis, 1.0),
            nullptr);

  const int cells = 10;
  const CircuitBuilder arm = cell_arm(cells);
  const zerkol::pwl::SwitchedAssembly arm_assembly(arm.graph(), arm.pool(), dt);
  zerkol::sparse::SharedLuAnalysis arm_analysis;
  ASSERT_TRUE(arm_analysis.analyze(arm_assembly.matrix()));
  zerkol::sparse::SparseMatrix M = arm_assembly.matrix();
  arm_assembly.fill(cells_inserted(cells, 0), M);
  auto base = std::make_shared<zerkol::sparse::SparseLuSolver>();
  ASSERT_TRUE(base->factorize_with(arm_analysis, M));
  const std::size_t most = NeighbourUpdateSolver::kMaxUpdateRank / 2;  // two switches a cell
  EXPECT_NE(NeighbourUpdateSolver::make(base, cells_inserted(cells, 0), cells_inserted(cells, static_cast<int>(most)),
                                        arm_assembly, arm_analysis, plenty),
            nullptr);
  EXPECT_EQ(NeighbourUpdateSolver::make(base, cells_inserted(cells, 0),
                                        cells_inserted(cells, static_cast<int>(most) + 1), arm_assembly, arm_analysis,
                                        plenty),
            nullptr);

  // A state in force long enough is factorised once its solves have cost
  // more than a factorisation, and solves on with its own factors: the
  // state's solve to the factors' roundoff throughout.
  const SwitchStateMask held = cells_inserted(cells, 0, 7);
  const auto update =
      NeighbourUpdateSolver::make(base, cells_inserted(cells, 0), held, arm_assembly, arm_analysis,
                                  50.0 * base->solve_operations());
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->rank(), 2u);
  zerkol::sparse::SparseMatrix held_matrix = arm_assembly.matrix();
  arm_assembly.fill(held, held_matrix);
  const Eigen::MatrixXd dense_held(held_matrix);
  const Vector b = Vector::LinSpaced(held_matrix.rows(), -1.0, 3.0);
  const Vector c = Vector::LinSpaced(held_matrix.rows(), 2.0, 0.5);
  const Vector truth = dense_held.partialPivLu().solve(-(b + c));
  Vector x;
  int solves = 0;
  for (; solves < 2000 && !update->factorised(); ++solves) {
    update->solve_negated_sum(b, c, x);
    ASSERT_LT((x - truth).lpNorm<Eigen::Infinity>(), 1e-11 * truth.lpNorm<Eigen::Infinity>()) << solves;
  }
  EXPECT_TRUE(update->factorised());
  EXPECT_GT(solves, 10);
  update->solve_negated_sum(b, c, x);
  EXPECT_LT((x - truth).lpNorm<Eigen::Infinity>(), 1e-11 * truth.lpNorm<Eigen::Infinity>());
}

// Where the reactive unknowns are too many for pieces from the full-step
// factors, a piece is the mask's main matrix with the companions for its
// length, refactorised: the system assembled for that length, to rounding.
TEST(PwlCacheNeighbours, PiecesOfManyReactiveUnknownsAreTheirAssembledSystems) {
  const int cells = 12;
  const CircuitBuilder cb = cell_arm(cells);
  const auto& g = cb.graph();
  for (const bool updates : {false, true}) {
    PwlStateSpaceCache cache(g, cb.pool());
    cache.build(1e-6, true, 0, updates);
    ASSERT_FALSE(cache.solves_pieces_of_any_length());
    const auto n = static_cast<Eigen::Index>(cb.pool().state_size(g));
    const Vector b = Vector::LinSpaced(n, 1.0, -2.0);
    for (const double h : {1e-6 / 1048576.0, 1e-6 * 37.0 / 1024.0, 1e-6 * 0.75}) {
      for (const int inserted : {3, 4, 9}) {
        const SwitchStateMask m = cells_inserted(cells, inserted);
        zerkol::sparse::SparseMatrix expected;
        Vector b_constant;
        zerkol::pwl::assemble_pwl_system(g, cb.pool(), m, expected, b_constant, h);
        const Eigen::MatrixXd dense_expected(expected);
        const Segment& piece = cache.piece_segment_for(m, h);
        EXPECT_LT((Eigen::MatrixXd(piece.M) - dense_expected).lpNorm<Eigen::Infinity>(),
                  1e-14 * dense_expected.lpNorm<Eigen::Infinity>());
        Vector x;
        cache.solve_piece(m, b, x, h);
        const Vector truth = dense_expected.partialPivLu().solve(-(b + b_constant));
        // The restart piece's companions (2C/h ~ 4e9 S against 1e-6 S off)
        // leave about 1e-9 of the solution to the rounding of any LU.
        EXPECT_LT((x - truth).lpNorm<Eigen::Infinity>(), 1e-8 * truth.lpNorm<Eigen::Infinity>())
            << "h " << h << " cells " << inserted;
      }
    }
  }
}

}  // namespace
