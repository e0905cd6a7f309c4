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
// lengths besides the full step, however
// many edges a run meets, and a cached system factorises each of them once.
//
// Edge placement: each switching instant moves to the nearest unit, at most
// dt / (2 * kUnitsPerStep) = dt / 2048 away; two instants closer than a unit
// may merge (a pulse narrower than dt / 1024 can vanish), and the mask after
// the later one holds from there.
//
// Masks come from the edges, never from the schedule read near one: the mask
// after a native schedule's edge is read in the middle of the interval up to
// its next reported edge (however far away, in this step or a later one), so
// an edge on a grid point, an ulp before or after it, or a schedule that
// rounds its own carrier differently from the reported instant all end with
// the mask the schedule holds after the edge. An opaque schedule's edge is
// bisected and its mask is the one read past the edge.
#include <cstdint>
#include <limits>
#include <vector>

#include "zerkol/solver/callbacks.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::solver {

constexpr std::uint32_t kUnitsPerStep = 1024;
constexpr std::uint32_t kUnitsPerLevel = 32;
// An opaque schedule's edge is bisected until its bracket is this fraction of
// dt wide (far below a unit, so the bisection adds no error of its own).
constexpr double kEdgeBisectionTolerance = 1e-6;
// More edges than this in one step (a schedule switching far faster than the
// step can resolve) end the run with an error that names the frequency.
constexpr std::size_t kMaxEdgesPerStep = 256;

// Part [begin, end) of a step, in units from the step's start, with the
// schedule's mask over it (the diodes' bits as the schedule gives them).
struct StepPart {
  std::uint32_t begin;
  std::uint32_t end;
  topology::SwitchStateMask mask;
  double at;  // the instant it starts: the step's start, or the (last) edge placed at `begin`
};

// Lengths, in units, of the solves that integrate a part of `units` units
// (1 <= units <= kUnitsPerStep) with factorised pieces: one or two, coarse
// first. Returns the count.
int split_into_levels(std::uint32_t units, std::uint32_t (&lengths)[2]);

class EdgePlanner {
 public:
  // `next_edge` empty: the schedule is opaque and its edges are bisected.
  // Both callables must outlive the planner. `operation` prefixes the
  // planner's messages.
  EdgePlanner(const SwitchScheduleFn& schedule, const NextEdgeFn& next_edge, double t_start, double dt,
              const char* operation = "run_transient");

  // Plans the step (t_prev, t] into `parts` (at least one; covering
  // [0, kUnitsPerStep) in order, neighbours with different masks; the last
  // may be empty when an edge rounds to t, and then carries the mask after
  // it into the next step). A native schedule's edges in (t_prev, t] come
  // from next_edge, each with the mask after it (see above). An opaque
  // schedule is read at t and, when that differs from the mask in force at
  // the end of the previous step, bisected; its pulses narrower than a step
  // are not seen. Throws std::invalid_argument when the schedule changes
  // more than kMaxEdgesPerStep times in the step.
  void plan(double t_prev, double t, std::vector<StepPart>& parts);

 private:
  void plan_native(double t_prev, double t, std::vector<StepPart>& parts);
  void plan_opaque(double t_prev, double t, std::vector<StepPart>& parts);
  // Appends a part that starts at `instant`, merging it with the last part
  // when the masks agree or the last part is empty at this resolution.
  void push(double t_prev, double instant, const topology::SwitchStateMask& mask, std::vector<StepPart>& parts);
  std::uint32_t units_from(double t_prev, double instant) const;
  // A native schedule's next edge after `after`, strictly later, or
  // +infinity.
  double edge_after(double after) const;
  // The native schedule's mask over (from, to), `to` its next edge after
  // `from` (+infinity for none), read in the middle.
  topology::SwitchStateMask mask_between(double from, double to) const;
  [[noreturn]] void throw_too_many_edges(double t_prev, double t) const;

  const SwitchScheduleFn& schedule_;
  const NextEdgeFn& next_edge_;
  double dt_;
  const char* operation_;
  // Native schedule: its first edge not yet planned, with the mask over the
  // interval that ends there. Opaque schedule: the mask read at the end of
  // the previous step.
  double upcoming_ = std::numeric_limits<double>::infinity();
  bool in_force_known_ = false;
  topology::SwitchStateMask in_force_;
};

}  // namespace zerkol::solver
