#include "zerkol/solver/edge_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "zerkol/sources/schedules.h"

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

// An edge exactly on the grid point t leaves the step ending there under the
// mask from before it (the empty last part carries the mask after it), and
// the next step starts from the mask after it, however the schedule rounds
// at t.
TEST(EdgePlan, AnEdgeAtTheGridPointLeavesTheWholeStepToTheMaskBeforeIt) {
  Pulse pulse{2e-6, 5e-6};
  const SwitchScheduleFn schedule = pulse.schedule();
  const NextEdgeFn next_edge = pulse.next_edge();
  EdgePlanner planner(schedule, next_edge, 0.0, 1e-6);
  std::vector<StepPart> parts;
  planner.plan(1e-6, 2e-6, parts);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].mask, bits(0));
  EXPECT_EQ(parts[0].end, kUnitsPerStep);
  EXPECT_EQ(parts[1].begin, kUnitsPerStep);
  EXPECT_EQ(parts[1].mask, bits(1));
  planner.plan(2e-6, 3e-6, parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].mask, bits(1));
}

// A schedule whose own reading near an edge disagrees with the instant it
// reports (its carrier rounds the other way) still ends every step with the
// mask after the edge: masks are read between edges, never next to one.
TEST(EdgePlan, MasksComeFromBetweenEdgesNotFromTheScheduleNearAnEdge) {
  const double dt = 1e-6;
  for (const double offset : {0.0, 1e-21, -1e-21, 0.37e-6, 0.9999999e-6}) {
    // On over [on, off), but read as still off up to 1e-15 s after `on` and
    // already off 1e-15 s before `off`.
    const double on = 2e-6 + offset;
    const double off = on + 2.5e-6;
    const SwitchScheduleFn schedule = [on, off](double t) { return bits(t >= on + 1e-15 && t < off - 1e-15); };
    const NextEdgeFn next_edge = [on, off](double t) {
      return t < on ? on : t < off ? off : std::numeric_limits<double>::infinity();
    };
    EdgePlanner planner(schedule, next_edge, 0.0, dt);
    std::vector<StepPart> parts;
    double on_units = 0;
    for (int i = 1; i <= 8; ++i) {
      planner.plan((i - 1) * dt, i * dt, parts);
      for (const auto& p : parts) {
        if (p.mask == bits(1)) on_units += p.end - p.begin;
      }
    }
    // 2.5 steps on, each edge within half a unit.
    EXPECT_NEAR(on_units, 2.5 * kUnitsPerStep, 1.0) << offset;
    EXPECT_EQ(parts.back().mask, bits(0)) << offset;
  }
}

// A schedule that switches far faster than the step is refused, naming the
// frequency and the step, instead of walking its edges for ever.
TEST(EdgePlan, AScheduleFasterThanTheStepCanResolveIsRefused) {
  const SwitchScheduleFn schedule = sources::make_pwm_switch_fn(1e15, 0.5, 0, 1);
  EdgePlanner planner(schedule, *schedule_next_edge(schedule), 0.0, 1e-7, "run_transient");
  std::vector<StepPart> parts;
  try {
    planner.plan(0.0, 1e-7, parts);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("run_transient: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("dt=1e-07"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Hz"), std::string::npos) << msg;
  }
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

// ------------------------------------------- the built-in schedules, planned

namespace adversarial {

struct Schedule {
  const char* name;
  std::uint64_t switches;
  // The schedule with its carrier delayed by `phase` seconds, period T.
  SwitchScheduleFn (*make)(double T, double phase);
};

SwitchScheduleFn pwm(double T, double phase) { return sources::make_pwm_switch_fn(1.0 / T, 0.5, 0, 1, phase); }
SwitchScheduleFn pair(double T, double phase) {
  return sources::make_dead_time_pwm_pair_fn(1.0 / T, 0.3137, 0, 1, 2, 0.02 * T, phase);
}
SwitchScheduleFn sine_pair(double T, double phase) {
  return sources::make_spwm_pair_fn(1.0 / T, 1.0 / (20 * T), 0.8, 0, 1, 2, 0.01 * T, phase, 0.3);
}
SwitchScheduleFn three_phase(double T, double phase) {
  return sources::make_three_phase_spwm_fn(1.0 / T, 1.0 / (20 * T), 0.9, sources::ThreePhaseLegIndices{0, 1, 2, 3, 4, 5},
                                           6, 0.01 * T, 0.2, phase);
}
SwitchScheduleFn phase_shift(double T, double phase) {
  return sources::make_phase_shift_full_bridge_fn(1.0 / T, 1.1, 0, 1, 2, 3, 4, 0.02 * T, phase);
}
SwitchScheduleFn npc(double T, double phase) {
  return sources::make_npc_leg_spwm_fn(1.0 / T, 1.0 / (20 * T), 0.9, 0, 1, 2, 3, 4, 0.01 * T, phase, 0.4);
}

}  // namespace adversarial

// Every built-in schedule at dt = T/N computed in floating point (so the
// carrier's edges fall on grid points within rounding), at carrier delays
// of 0, +-dt, an ulp either side of a grid point and an arbitrary one: in
// every period, each switch is on for as long as the schedule holds it on,
// to within the placement resolution. The truth is the schedule sampled
// finely over the period, away from the planner.
TEST(EdgePlan, BuiltInSchedulesKeepEveryPeriodsOnTimeAtAdversarialSteps) {
  using adversarial::Schedule;
  const Schedule schedules[] = {{"pwm", 1, adversarial::pwm},
                                {"dead-time pair", 2, adversarial::pair},
                                {"sine pair", 2, adversarial::sine_pair},
                                {"three-phase", 6, adversarial::three_phase},
                                {"phase-shift bridge", 4, adversarial::phase_shift},
                                {"NPC leg", 4, adversarial::npc}};
  const double T = 1.0 / 200e3;
  constexpr int kPeriods = 5;
  constexpr int kSamples = 20000;  // per period, for the truth
  for (const Schedule& s : schedules) {
    for (const int N : {7, 10, 13, 200, 999, 1000}) {
      const double dt = T / N;
      const double grid = 3 * dt;  // a grid point in the first period
      for (const double phase : {0.0, dt, -dt, std::nextafter(grid, 0.0), std::nextafter(grid, 1.0), 0.123456789 * T}) {
        const SwitchScheduleFn schedule = s.make(T, phase);
        const NextEdgeFn* next_edge = schedule_next_edge(schedule);
        ASSERT_NE(next_edge, nullptr) << s.name;
        EdgePlanner planner(schedule, *next_edge, 0.0, dt);
        std::vector<std::vector<double>> planned(s.switches, std::vector<double>(kPeriods, 0.0));
        std::vector<StepPart> parts;
        const auto steps = static_cast<std::size_t>(std::ceil(kPeriods * T / dt));
        for (std::size_t i = 1; i <= steps; ++i) {
          const double t_prev = static_cast<double>(i - 1) * dt;
          planner.plan(t_prev, static_cast<double>(i) * dt, parts);
          for (const StepPart& p : parts) {
            // The part's span, cut at period boundaries.
            double a = t_prev + p.begin * (dt / kUnitsPerStep);
            const double b = t_prev + p.end * (dt / kUnitsPerStep);
            while (a < b) {
              const auto k = static_cast<std::size_t>(std::floor(a / T + 1e-12));
              if (k >= static_cast<std::size_t>(kPeriods)) break;
              const double end = std::min(b, (static_cast<double>(k) + 1.0) * T);
              for (std::uint64_t sw = 0; sw < s.switches; ++sw) {
                if (p.mask.get(sw)) planned[sw][k] += end - a;
              }
              a = end;
            }
          }
        }
        for (int k = 0; k < kPeriods; ++k) {
          std::vector<int> on(s.switches, 0);
          for (int j = 0; j < kSamples; ++j) {
            const SwitchStateMask m = schedule((k + (j + 0.5) / kSamples) * T);
            for (std::uint64_t sw = 0; sw < s.switches; ++sw) on[sw] += m.get(sw) ? 1 : 0;
          }
          for (std::uint64_t sw = 0; sw < s.switches; ++sw) {
            const double truth = on[sw] * (T / kSamples);
            // Two edges a period, each placed within half a unit, plus the
            // sampling's own resolution.
            EXPECT_NEAR(planned[sw][static_cast<std::size_t>(k)], truth, dt / kUnitsPerStep + 2.0 * T / kSamples)
                << s.name << " N=" << N << " phase=" << phase << " period " << k << " switch " << sw;
          }
        }
      }
    }
  }
}
