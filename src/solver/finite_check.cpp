/*
 * Turns a state vector that is not finite, or that exceeds a magnitude bound, into an exception
 * whose message names the offending entry by its circuit label. find_offender scans once, counting
 * non-finite entries and picking one to report, and describe_offender prints that entry along with
 * the count. Checks during a run throw std::runtime_error, while a bad initial state throws
 * std::invalid_argument. Each check returns without throwing when nothing is wrong.
 */
#include "zerkol/solver/finite_check.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "zerkol/pwl/diagnostics.h"
#include "zerkol/util/format.h"

namespace zerkol::solver {

namespace {

using util::fmt;

// index stays -1 when the scan finds no non-finite entry; count is the number of non-finite
// entries.
struct Offender {
  Eigen::Index index = -1;
  std::uint64_t count = 0;
};

// An infinite entry is the largest; among NaNs (no magnitude) the first.
Offender find_offender(const StateVector& x) {
  Offender o;
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    if (std::isfinite(x[i])) continue;
    ++o.count;
    // E.g. for [nan, 1, inf, -inf], index 0 is taken first and then replaced by 2, the first
    // infinite entry; the later -inf keeps 2 because x[2] is already infinite; count ends at 3.
    if (o.index < 0 || (std::isinf(x[i]) && !std::isinf(x[o.index]))) o.index = i;
  }
  return o;
}

std::string describe_offender(const StateVector& x, const Offender& o, const topology::Graph& graph,
                              const pwl::DevicePool& pool) {
  const double value = x[o.index];
  // A NaN prints as "nan" whatever its sign bit.
  std::string text = pwl::state_entry_label(graph, pool, o.index) + " = " + (std::isnan(value) ? "nan" : fmt(value));
  // The tally is added only when more than one entry is bad, e.g. "(3 of 4 entries are not
  // finite)".
  if (o.count > 1) text += " (" + fmt(o.count) + " of " + fmt(static_cast<std::int64_t>(x.size())) + " entries are not finite)";
  return text;
}

}  // namespace

void require_finite_state(const char* operation, double t, const StateVector& x, const topology::Graph& graph,
                          const pwl::DevicePool& pool, double dt, double finite_at) {
  if (all_entries_finite(x)) return;
  const Offender o = find_offender(x);
  // The scan found no non-finite entry, so there is nothing to report and no throw.
  if (o.index < 0) return;
  std::string msg = std::string(operation) + ": the solution is not finite at t=" + util::fmt_fixed(t);
  // A NaN finite_at means no earlier finite time is known, so the note is left out.
  if (!std::isnan(finite_at)) {
    msg += " (only recorded points are checked; it was finite at t=" + util::fmt_fixed(finite_at) + ")";
  }
  msg += ": " + describe_offender(x, o, graph, pool);
  // A diagnosis from the component values at this dt is preferred; the generic hint is used only
  // when that diagnosis is empty.
  const std::string culprit = pwl::describe_unusable_values(graph, pool, dt);
  if (!culprit.empty()) {
    msg += "; " + culprit;
  } else {
    msg += "; check the values returned by b_extra_fn and the step observer's injections, the initial state, "
           "and component values that are zero or huge (a resistance, inductance or capacitance of 0)";
  }
  throw std::runtime_error(msg);
}

void require_bounded_state(const char* operation, double t, const StateVector& x, double bound,
                           const topology::Graph& graph, const pwl::DevicePool& pool) {
  Eigen::Index largest = 0;
  // The empty check comes first because maxCoeff needs at least one entry; the comparison is
  // strict, so an entry equal to bound passes.
  if (x.size() == 0 || !(x.cwiseAbs().maxCoeff(&largest) > bound)) return;
  throw std::runtime_error(std::string(operation) + ": the solution exceeds max_abs_state=" + fmt(bound) +
                           " at t=" + util::fmt_fixed(t) + ": " + pwl::state_entry_label(graph, pool, largest) +
                           " = " + fmt(x[largest]) +
                           "; the run diverges (a stiff mode the integration rule does not damp, or a component "
                           "value far off): turn on enable_switching_damping, check the circuit's values, or raise "
                           "max_abs_state if such values are real");
}

void require_finite_initial_state(const char* operation, const StateVector& x, const topology::Graph& graph,
                                  const pwl::DevicePool& pool) {
  if (all_entries_finite(x)) return;
  const Offender o = find_offender(x);
  if (o.index < 0) return;
  throw std::invalid_argument(std::string(operation) + ": initial_state has a non-finite entry: " +
                              describe_offender(x, o, graph, pool) + "; give a finite value for every entry");
}

}  // namespace zerkol::solver
