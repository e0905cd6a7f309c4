#pragma once
// Planning a step (t_prev, t] in which the switch schedule's mask changes, so
// that each part of the step is integrated with the mask in force over it.
//
// Sub-step lengths are whole units of dt / kUnitsPerStep. When the system
// solves a piece of any length from its full-step factors
// (PwlStateSpaceCache::solve_piece_from) and the run solves linearly, a part
// is one solve. Otherwise a part of n units is integrated as at most two
// solves: the largest multiple of kUnitsPerLevel in it (a coarse level), then
// the remainder (a fine level). Per switch state there are then at most
// (kUnitsPerStep / kUnitsPerLevel - 1) + (kUnitsPerLevel - 1) = 62 sub-step
// lengths besides the full step (63 with the restart step below), however
// many edges a run meets, and a cached system factorises each of them once.
//
// Edge placement: each switching instant moves to the nearest unit, at most
// dt / (2 * kUnitsPerStep) = dt / 2048 away; two instants closer than a unit
// may merge (a pulse narrower than dt / 1024 can vanish).
#include <cstdint>
#include <vector>

#include "zerkol/solver/callbacks.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::solver {

constexpr std::uint32_t kUnitsPerStep = 1024;
constexpr std::uint32_t kUnitsPerLevel = 32;
// Under the trapezoidal rule, a part whose mask differs from the one before
// it starts with a step this fraction of dt long (step_loop.cpp, restart),
// so at most one more segment per switch state.
constexpr double kRestartStepFraction = 1.0 / 1048576.0;
// An opaque schedule's edge is bisected until its bracket is this fraction of
// dt wide (far below a unit, so the bisection adds no error of its own).
constexpr double kEdgeBisectionTolerance = 1e-6;
// More edges than this in one step (a schedule chattering faster than the
// unit can resolve) are not searched for.
constexpr std::size_t kMaxEdgesPerStep = 256;

// Part [begin, end) of a step, in units from the step's start, with the
// schedule's mask over it (the diodes' bits as the schedule gives them).
struct StepPart {
  std::uint32_t begin;
  std::uint32_t end;
  topology::SwitchStateMask mask;
};

// Lengths, in units, of the solves that integrate a part of `units` units
// (1 <= units <= kUnitsPerStep) with factorised pieces: one or two, coarse
// first. Returns the count.
int split_into_levels(std::uint32_t units, std::uint32_t (&lengths)[2]);

class EdgePlanner {
 public:
  // `next_edge` empty: the schedule is opaque and its edges are bisected.
  // Both callables must outlive the planner.
  EdgePlanner(const SwitchScheduleFn& schedule, const NextEdgeFn& next_edge, double t_start, double dt);

  // Plans the step (t_prev, t] into `parts` (at least one; covering
  // [0, kUnitsPerStep) in order, neighbours with different masks; the last
  // may be empty when an edge rounds to t). A native schedule's edges come
  // from next_edge and each part's mask from the schedule in the part's
  // middle, so an edge on t itself, however the schedule rounds there,
  // belongs to the next step. An opaque schedule is read at t and, when that
  // differs from the mask in force at the end of the previous step, bisected;
  // its pulses narrower than a step are not seen.
  void plan(double t_prev, double t, std::vector<StepPart>& parts);

 private:
  void plan_native(double t_prev, double t, std::vector<StepPart>& parts);
  void plan_opaque(double t_prev, double t, std::vector<StepPart>& parts);
  // Appends a part that starts at `instant`, merging it with the last part
  // when the masks agree or the last part is empty at this resolution.
  void push(double t_prev, double instant, const topology::SwitchStateMask& mask, std::vector<StepPart>& parts);
  std::uint32_t units_from(double t_prev, double instant) const;

  const SwitchScheduleFn& schedule_;
  const NextEdgeFn& next_edge_;
  double dt_;
  double upcoming_;  // the native schedule's first candidate edge not yet planned
  // The mask over the end of the previous step, while it is known to hold.
  bool in_force_known_ = false;
  topology::SwitchStateMask in_force_;
  std::vector<double> edges_;
};

}  // namespace zerkol::solver
