#include "zerkol/solver/edge_plan.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "zerkol/util/format.h"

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

EdgePlanner::EdgePlanner(const SwitchScheduleFn& schedule, const NextEdgeFn& next_edge, double t_start, double dt,
                         const char* operation)
    : schedule_(schedule), next_edge_(next_edge), dt_(dt), operation_(operation) {
  if (next_edge_) {
    upcoming_ = edge_after(t_start);
    in_force_ = mask_between(t_start, upcoming_);
    in_force_known_ = true;
  }
}

double EdgePlanner::edge_after(double after) const {
  const double next = next_edge_(after);
  // A schedule must move forward; one that does not has no further edges.
  return next > after ? next : std::numeric_limits<double>::infinity();
}

SwitchStateMask EdgePlanner::mask_between(double from, double to) const {
  // Without a further edge the mask holds for ever after `from`: a step past
  // it is clear of the rounding there.
  return schedule_(to < std::numeric_limits<double>::infinity() ? from + 0.5 * (to - from) : from + dt_);
}

void EdgePlanner::throw_too_many_edges(double t_prev, double t) const {
  const double frequency = 0.5 * static_cast<double>(kMaxEdgesPerStep) / dt_;
  throw std::invalid_argument(std::string(operation_) + ": the switch schedule changes state more than " +
                              util::fmt(static_cast<std::int64_t>(kMaxEdgesPerStep)) + " times in the step from t=" +
                              util::fmt(t_prev) + " to t=" + util::fmt(t) + " (dt=" + util::fmt(dt_) +
                              " s): it switches at " + util::fmt(frequency) +
                              " Hz or more, which the step cannot resolve; lower the switching frequency or the step");
}

std::uint32_t EdgePlanner::units_from(double t_prev, double instant) const {
  const double f = (instant - t_prev) / dt_ * static_cast<double>(kUnitsPerStep);
  if (!(f > 0.0)) return 0;
  if (!(f < static_cast<double>(kUnitsPerStep))) return kUnitsPerStep;
  return static_cast<std::uint32_t>(std::floor(f + 0.5));
}

void EdgePlanner::push(double t_prev, double instant, const SwitchStateMask& mask, std::vector<StepPart>& parts) {
  if (parts.empty()) {
    parts.push_back({0, kUnitsPerStep, mask, instant});
    return;
  }
  const std::uint32_t begin = units_from(t_prev, instant);
  StepPart& last = parts.back();
  if (begin <= last.begin) {
    // The last part shrank to nothing at this resolution: the new mask takes
    // its place (and may join the part before it).
    last.mask = mask;
    last.at = instant;
    if (parts.size() >= 2 && parts[parts.size() - 2].mask == mask) parts.pop_back();
  } else if (!(last.mask == mask)) {
    parts.push_back({begin, kUnitsPerStep, mask, instant});
  }
  // An edge that rounds to the step's end leaves an empty last part with the
  // mask after it, which the next step starts from.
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
  push(t_prev, t_prev, in_force_, parts);
  std::size_t edges = 0;
  while (upcoming_ <= t) {
    if (++edges > kMaxEdgesPerStep) throw_too_many_edges(t_prev, t);
    const double edge = upcoming_;
    upcoming_ = edge_after(edge);
    in_force_ = mask_between(edge, upcoming_);
    push(t_prev, edge, in_force_, parts);
  }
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
