#include "zerkol/solver/period_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "converters.h"
#include "zerkol/blockchain/block_chain.h"
#include "zerkol/pwl/pwl_cache.h"

namespace {

using namespace zerkol;
using solver::PeriodDerivative;
using solver::PeriodMap;
using solver::PeriodRun;
using solver::PeriodState;
using solver::SimulationOptions;

struct OptionSet {
  const char* name;
  bool damping;
  bool drops;
  bool edges;
  bool correction = false;
};

const OptionSet kEveryOptionOff{"every option off", false, false, false};
const OptionSet kDefaults{"damping, forward drops and edge timing", true, true, true};
const OptionSet kDampingAlone{"damping alone", true, false, false};
const OptionSet kEdgesAlone{"edge timing alone", false, false, true};
const OptionSet kDropsAlone{"forward drops alone", false, true, false};

SimulationOptions options_of(const OptionSet& set, double dt) {
  SimulationOptions opts(0.0, 0.0, dt);
  opts.enable_switching_damping = set.damping;
  opts.enable_diode_forward_drop = set.drops;
  opts.enable_switch_edge_timing = set.edges;
  opts.enable_substep_state_correction = set.correction;
  return opts;
}

// Same masks, rules and lengths, interval by interval.
bool same_sequence(const PeriodRun& a, const PeriodRun& b) {
  if (a.intervals.size() != b.intervals.size()) return false;
  for (std::size_t k = 0; k < a.intervals.size(); ++k) {
    const solver::PeriodInterval& p = a.intervals[k];
    const solver::PeriodInterval& q = b.intervals[k];
    if (!(p.mask == q.mask) || p.rule != q.rule || p.h != q.h || p.t_end != q.t_end) return false;
  }
  return true;
}

// The start of a period some way into the start-up, where every kind of
// interval of the run occurs.
PeriodState warm_start(PeriodMap& map, int periods) {
  PeriodRun run;
  map.run(nullptr, run);
  for (int k = 1; k < periods; ++k) {
    const PeriodState next = run.end;
    map.run(&next, run);
  }
  return run.end;
}

// Each column of the fixed-sequence derivative against central differences
// of the map, every entry of z moved by a part in 1e6: the map is affine
// while the sequence of masks stays (checked), so the differences are exact
// but for rounding, and a rule replayed differently from the loop (a damped
// half step, a restart, a piece, a forward drop) shows as a wrong column.
void expect_fixed_derivative(PeriodMap& map, const PeriodState& start, const std::string& where) {
  PeriodRun run, plus, minus;
  map.run(&start, run);
  PeriodDerivative d;
  map.derivative(run, d);
  const Eigen::VectorXd z = map.pack(run.start);
  ASSERT_EQ(d.phi_fixed.rows(), static_cast<Eigen::Index>(map.size())) << where;
  for (Eigen::Index j = 0; j < z.size(); ++j) {
    const double step = 1e-6 * (1.0 + std::abs(z[j]));
    Eigen::VectorXd zp = z, zm = z;
    zp[j] += step;
    zm[j] -= step;
    const PeriodState up = map.unpack(run.start, zp), down = map.unpack(run.start, zm);
    map.run(&up, plus);
    map.run(&down, minus);
    ASSERT_TRUE(same_sequence(plus, run) && same_sequence(minus, run))
        << where << ": moving " << map.names()[static_cast<std::size_t>(j)] << " changed the sequence";
    const Eigen::VectorXd moved = 0.5 * (map.pack(plus.end) - map.pack(minus.end));
    const Eigen::VectorXd predicted = d.phi_fixed.col(j) * step;
    const double scale = map.pack(run.end).lpNorm<Eigen::Infinity>();
    EXPECT_LE((moved - predicted).lpNorm<Eigen::Infinity>(), 1e-6 * moved.lpNorm<Eigen::Infinity>() + 1e-9 * scale)
        << where << ": column " << map.names()[static_cast<std::size_t>(j)];
  }
}

TEST(PeriodMap, FixedSequenceDerivativeMatchesFiniteDifferencesOnEveryConverter) {
  struct Case {
    std::function<converters::Converter()> make;
    std::vector<OptionSet> sets;
  };
  // Few steps per period keep the runs short; the LLC's restart steps after
  // its edges, without damping, let its voltages grow without bound, so
  // edge timing meets it with damping only.
  const std::vector<OptionSet> all{kEveryOptionOff, kDefaults, kDampingAlone, kEdgesAlone, kDropsAlone};
  const std::vector<OptionSet> damped_edges{kEveryOptionOff, kDefaults, kDampingAlone, kDropsAlone};
  for (const Case& k : std::vector<Case>{
           {[] { return converters::llc(false, 64); }, damped_edges},
           {[] { return converters::llc(true, 64); }, damped_edges},
           {[] { return converters::dcm_boost(64); }, all},
           {[] { return converters::dcm_flyback(64); }, all},
           {[] { return converters::bridge_rectifier(200); }, all},
           {[] { return converters::synchronous_buck(64); }, all}}) {
    const converters::Converter c = k.make();
    for (const OptionSet& set : k.sets) {
      const std::string where = c.name + ", " + set.name;
      pwl::PwlStateSpaceCache cache(c.builder.graph(), c.builder.pool());
      cache.build(c.dt());
      solver::RunRequest request;
      request.switch_fn = c.schedule;
      PeriodMap map(cache, c.builder.graph(), c.builder.pool(), options_of(set, c.dt()), request, c.steps);
      expect_fixed_derivative(map, warm_start(map, 12), where);
    }
  }
}

}  // namespace
