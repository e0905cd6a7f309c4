#include "zerkol/solver/edge_plan.h"

#include <cmath>
#include <limits>

namespace zerkol::solver {

using topology::SwitchStateMask;

int split_into_levels(std::uint32_t units, std::uint32_t (&lengths)[2]) {
  const std::uint32_t coarse = units - units % kUnitsPerLevel;
  const std::uint32_t fine = units - coarse;
  int count = 0;
  if (coarse > 0) lengths[count++] = coarse;
  if (fine > 0) lengths[count++] = fine;
  return count;
}

EdgePlanner::EdgePlanner(const SwitchScheduleFn& schedule, const NextEdgeFn& next_edge, double t_start, double dt)
    : schedule_(schedule),
      next_edge_(next_edge),
      dt_(dt),
      upcoming_(next_edge ? next_edge(t_start) : std::numeric_limits<double>::infinity()) {
  edges_.reserve(kMaxEdgesPerStep);
}

std::uint32_t EdgePlanner::units_from(double t_prev, double instant) const {
  const double f = (instant - t_prev) / dt_ * static_cast<double>(kUnitsPerStep);
  if (!(f > 0.0)) return 0;
  if (!(f < static_cast<double>(kUnitsPerStep))) return kUnitsPerStep;
  return static_cast<std::uint32_t>(std::floor(f + 0.5));
}

void EdgePlanner::push(double t_prev, double instant, const SwitchStateMask& mask, std::vector<StepPart>& parts) {
  if (parts.empty()) {
    parts.push_back({0, kUnitsPerStep, mask});
    return;
  }
  const std::uint32_t begin = units_from(t_prev, instant);
  StepPart& last = parts.back();
  if (begin <= last.begin) {
    // The last part shrank to nothing at this resolution: the new mask takes
    // its place (and may join the part before it).
    last.mask = mask;
    if (parts.size() >= 2 && parts[parts.size() - 2].mask == mask) parts.pop_back();
  } else if (!(last.mask == mask)) {
    parts.push_back({begin, kUnitsPerStep, mask});
  }
}

void EdgePlanner::plan(double t_prev, double t, std::vector<StepPart>& parts) {
  parts.clear();
  if (next_edge_) {
    plan_native(t_prev, t, parts);
  } else {
    plan_opaque(t_prev, t, parts);
  }
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) parts[k].end = parts[k + 1].begin;
  parts.back().end = kUnitsPerStep;
}

void EdgePlanner::plan_native(double t_prev, double t, std::vector<StepPart>& parts) {
  edges_.clear();
  bool edge_at_end = false;
  if (upcoming_ <= t) {
    double e = upcoming_;
    while (e <= t) {
      if (e > t_prev && e < t && edges_.size() < kMaxEdgesPerStep) edges_.push_back(e);
      edge_at_end = edge_at_end || e == t;
      const double next = next_edge_(e);
      // A schedule must move forward; one that does not has no further edges.
      e = next > e ? next : std::numeric_limits<double>::infinity();
    }
    upcoming_ = e;
  }
  if (edges_.empty() && in_force_known_) {
    // No edge since the previous step's last part began: its mask holds.
    push(t_prev, t_prev, in_force_, parts);
  } else {
    // Each part's mask is the schedule's in its middle, away from the
    // rounding of the instants at its ends.
    double from = t_prev;
    for (const double edge : edges_) {
      if (edge > from) {
        push(t_prev, from, schedule_(from + 0.5 * (edge - from)), parts);
        from = edge;
      }
    }
    push(t_prev, from, schedule_(from + 0.5 * (t - from)), parts);
  }
  // An edge on t itself changes the mask for the next step, which then
  // reads it afresh.
  in_force_ = parts.back().mask;
  in_force_known_ = !edge_at_end;
}

void EdgePlanner::plan_opaque(double t_prev, double t, std::vector<StepPart>& parts) {
  if (!in_force_known_) {
    in_force_ = schedule_(t_prev);
    in_force_known_ = true;
  }
  const SwitchStateMask at_t = schedule_(t);
  push(t_prev, t_prev, in_force_, parts);
  if (at_t == in_force_) return;
  const double tolerance = kEdgeBisectionTolerance * dt_;
  double lo = t_prev;
  SwitchStateMask current = in_force_;
  for (std::size_t n = 0; !(current == at_t) && n < kMaxEdgesPerStep; ++n) {
    // The first instant after lo at which the mask leaves `current`: the
    // bracket (a, b] holds it, with the mask at b known to differ.
    double a = lo;
    double b = t;
    SwitchStateMask at_b = at_t;
    while (b - a > tolerance) {
      const double mid = a + 0.5 * (b - a);
      if (!(mid > a && mid < b)) break;
      SwitchStateMask m = schedule_(mid);
      if (m == current) {
        a = mid;
      } else {
        b = mid;
        at_b = m;
      }
    }
    push(t_prev, b, at_b, parts);
    lo = b;
    current = at_b;
  }
  if (!(current == at_t)) push(t_prev, lo, at_t, parts);
  in_force_ = at_t;
}

}  // namespace zerkol::solver
