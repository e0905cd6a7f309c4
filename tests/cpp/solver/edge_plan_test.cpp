#include "zerkol/solver/edge_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace zerkol;
using solver::EdgePlanner;
using solver::kUnitsPerStep;
using zerkol::NextEdgeFn;
using solver::StepPart;
using topology::SwitchStateMask;

SwitchStateMask bits(std::uint64_t word) {
  SwitchStateMask m(2);
  m.set_bits(word);
  return m;
}

// Switch 0 on over [on, off) and off elsewhere, with its two edges.
struct Pulse {
  double on;
  double off;
  int calls = 0;
  SwitchScheduleFn schedule() {
    return [this](double t) {
      ++calls;
      return bits(t >= on && t < off ? 1 : 0);
    };
  }
  NextEdgeFn next_edge() const {
    return [on = on, off = off](double t) {
      if (t < on) return on;
      if (t < off) return off;
      return std::numeric_limits<double>::infinity();
    };
  }
};

std::uint32_t nearest_unit(double fraction) {
  return static_cast<std::uint32_t>(std::floor(fraction * kUnitsPerStep + 0.5));
}

TEST(EdgePlan, PartsSplitIntoAtMostTwoRecurringLengths) {
  struct Case {
    std::uint32_t units;
    std::vector<std::uint32_t> lengths;
  };
  const Case cases[] = {{1, {1}}, {31, {31}}, {32, {32}}, {33, {32, 1}}, {700, {672, 28}}, {1023, {992, 31}},
                        {1024, {1024}}};
  for (const auto& c : cases) {
    std::uint32_t lengths[2] = {0, 0};
    const int n = solver::split_into_levels(c.units, lengths);
    EXPECT_EQ(std::vector<std::uint32_t>(lengths, lengths + n), c.lengths) << c.units;
  }
  // Every length a part can need is one of 31 coarse or 31 fine levels.
  std::vector<bool> seen(kUnitsPerStep + 1, false);
  for (std::uint32_t u = 1; u < kUnitsPerStep; ++u) {
    std::uint32_t lengths[2];
    const int n = solver::split_into_levels(u, lengths);
    for (int k = 0; k < n; ++k) seen[lengths[k]] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 62);
}

// A native schedule reports a pulse that starts and ends inside one step;
// the parts put it where it is, to the nearest unit.
TEST(EdgePlan, NativeEdgesPlaceAPulseNarrowerThanAStep) {
  const double dt = 1e-6;
  Pulse pulse{3.3e-6 + 0.25e-6, 3.3e-6 + 0.6e-6};
  const SwitchScheduleFn schedule = pulse.schedule();
  const NextEdgeFn next_edge = pulse.next_edge();
  EdgePlanner planner(schedule, next_edge, 0.0, dt);
  std::vector<StepPart> parts;
  // A step before the pulse is one part.
  planner.plan(2.3e-6, 3.3e-6, parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].mask, bits(0));
  planner.plan(3.3e-6, 4.3e-6, parts);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].begin, 0u);
  EXPECT_EQ(parts[0].end, nearest_unit(0.25));
  EXPECT_EQ(parts[1].end, nearest_unit(0.6));
  EXPECT_EQ(parts[2].end, kUnitsPerStep);
  EXPECT_EQ(parts[0].mask, bits(0));
  EXPECT_EQ(parts[1].mask, bits(1));
  EXPECT_EQ(parts[2].mask, bits(0));
  planner.plan(4.3e-6, 5.3e-6, parts);
  EXPECT_EQ(parts.size(), 1u);
}

// An edge exactly on the grid point t belongs to the next step: the step
// ending there keeps the mask from before it over its whole length, however
// the schedule rounds at t.
TEST(EdgePlan, AnEdgeAtTheGridPointLeavesTheWholeStepToTheMaskBeforeIt) {
  Pulse pulse{2e-6, 5e-6};
  const SwitchScheduleFn schedule = pulse.schedule();
  const NextEdgeFn next_edge = pulse.next_edge();
  EdgePlanner planner(schedule, next_edge, 0.0, 1e-6);
  std::vector<StepPart> parts;
  planner.plan(1e-6, 2e-6, parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].mask, bits(0));
  EXPECT_EQ(parts[0].end, kUnitsPerStep);
  planner.plan(2e-6, 3e-6, parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].mask, bits(1));
}

// An opaque schedule is bisected only when its mask at t differs from the
// one in force; the edge lands within a unit of where it is.
TEST(EdgePlan, OpaqueScheduleIsBisectedToItsEdge) {
  const double dt = 1e-6;
  struct Case {
    double fraction;  // of the step at which the switch turns on
  };
  for (const Case c : {Case{0.1}, Case{0.5}, Case{0.3137}, Case{0.9999}}) {
    Pulse pulse{7e-6 + c.fraction * dt, 1.0};
    const SwitchScheduleFn schedule = pulse.schedule();
    const NextEdgeFn none;
    EdgePlanner planner(schedule, none, 0.0, dt);
    std::vector<StepPart> parts;
    planner.plan(6e-6, 7e-6, parts);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(pulse.calls, 2);  // the mask in force at the start, the mask at t
    planner.plan(7e-6, 8e-6, parts);
    EXPECT_LE(pulse.calls, 2 + 1 + 20);  // the mask at t, then log2(1e6) halvings
    // An edge that rounds to t leaves an empty last part that carries the
    // new mask into the next step.
    ASSERT_EQ(parts.size(), 2u) << c.fraction;
    EXPECT_EQ(parts[0].mask, bits(0));
    EXPECT_EQ(parts[1].mask, bits(1));
    EXPECT_EQ(parts[0].end, nearest_unit(c.fraction)) << c.fraction;
  }
}

// Two edges of an opaque schedule in one step (off -> on -> other) are both
// found; a pulse that ends inside the step it started in is not seen.
TEST(EdgePlan, OpaqueScheduleFindsEachChangeButNotAReturnToTheMaskInForce) {
  const double dt = 1e-6;
  const SwitchScheduleFn staircase = [](double t) {
    return bits(t < 1.2e-6 ? 0 : t < 1.7e-6 ? 1 : 3);
  };
  const NextEdgeFn none;
  EdgePlanner planner(staircase, none, 0.0, dt);
  std::vector<StepPart> parts;
  planner.plan(1e-6, 2e-6, parts);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].begin, nearest_unit(0.2));
  EXPECT_EQ(parts[2].begin, nearest_unit(0.7));
  EXPECT_EQ(parts[1].mask, bits(1));
  EXPECT_EQ(parts[2].mask, bits(3));

  Pulse narrow{3.2e-6, 3.4e-6};
  const SwitchScheduleFn schedule = narrow.schedule();
  EdgePlanner blind(schedule, none, 0.0, dt);
  blind.plan(3e-6, 4e-6, parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].mask, bits(0));
}

}  // namespace
