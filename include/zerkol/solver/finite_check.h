#pragma once
// The engines' guard against a run that "succeeds" with infinities or NaN: a
// state with a non-finite entry stops the run with a message naming the time,
// the offending entry and, where one is to blame, the component value.
#include <cstdint>
#include <cstring>
#include <limits>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"

namespace zerkol::solver {

// True when no entry of x is infinite or NaN. Inline and branch-free over the
// entries: x * 0 is +-0 for a finite x and NaN otherwise, so OR-ing the bit
// patterns of the products sets the exponent bits exactly when some entry is
// not finite. Multiplication and integer OR vectorise without reassociating
// any floating-point sum. The engines check recorded states as they copy
// them (StateRows::push_back_checking_finite); this serves given states.
inline bool all_entries_finite(const StateVector& x) {
  constexpr std::uint64_t kExponentBits = 0x7ff0000000000000ULL;
  const double* data = x.data();
  const Eigen::Index n = x.size();
  std::uint64_t seen = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double product = data[i] * 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &product, sizeof bits);
    seen |= bits;
  }
  return (seen & kExponentBits) != kExponentBits;
}

// Called for a point whose check failed: no allocation while x is finite.
// Throws std::runtime_error
// "{operation}: the solution is not finite at t={%f}: {entry} = {value} ..."
// naming the largest offending entry (an infinite one before a NaN), how many
// entries are affected and what to check; dt is the run's step, used to name
// companion coefficients that overflow. A run that checks only its recorded
// points passes the last checked time at which the state was finite as
// finite_at, and the message says the values went bad after it.
void require_finite_state(const char* operation, double t, const StateVector& x, const topology::Graph& graph,
                          const pwl::DevicePool& pool, double dt,
                          double finite_at = std::numeric_limits<double>::quiet_NaN());

// For a recorded state that is finite: throws std::runtime_error
// "{operation}: the solution exceeds max_abs_state={bound} at t={%f}: {entry}
// = {value}; ..." naming the largest entry, when some |entry| > bound.
void require_bounded_state(const char* operation, double t, const StateVector& x, double bound,
                           const topology::Graph& graph, const pwl::DevicePool& pool);

// For a caller-supplied starting state. Throws std::invalid_argument
// "{operation}: initial_state has a non-finite entry: {entry} = {value}; ...".
void require_finite_initial_state(const char* operation, const StateVector& x, const topology::Graph& graph,
                                  const pwl::DevicePool& pool);

}  // namespace zerkol::solver
