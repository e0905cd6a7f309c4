#include "zerkol/solver/simulation_options.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "zerkol/util/format.h"

namespace zerkol::solver {

bool SimulationOptions::valid() const { return window_valid() && record_every > 0; }

bool SimulationOptions::window_valid() const {
  return std::isfinite(t_start) && std::isfinite(t_end) && std::isfinite(dt) && dt > 0.0 && t_start < t_end;
}

std::size_t SimulationOptions::expected_step_count() const {
  if (!valid()) return 0;
  // The 1e-9 guard keeps an end point that is a whole number of steps up to
  // rounding, e.g. (0, 0.3, 0.1) -> 4 points.
  const double steps = std::floor((t_end - t_start) / dt + 1e-9);
  // A window of more steps than a size_t can count (2^64 and up) saturates
  // rather than overflowing the conversion; reserving that many points then
  // fails cleanly. Every double below 2^64 converts exactly, and the largest
  // one (2^64 - 2048) leaves room for the + 1.
  if (!(steps < 18446744073709551616.0)) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(steps) + 1;
}

std::size_t SimulationOptions::recorded_point_count() const {
  const std::size_t n = expected_step_count();
  if (n == 0) return 0;
  const std::size_t last = n - 1;
  // Grid indices 0, k, 2k, ... up to the last one, plus the last one itself
  // when it is not a multiple of k. A k beyond the size_t range keeps only
  // the two ends.
  const std::size_t k = record_every > last ? (last == 0 ? 1 : last) : static_cast<std::size_t>(record_every);
  return last / k + 1 + (last % k != 0 ? 1 : 0);
}

void require_resolved_steps(const char* operation, const SimulationOptions& opts) {
  // Far from 0 the spacing of doubles reaches the step: the grid's times
  // repeat or jump, and so do the schedules' and sources' values.
  constexpr double kResolution = 1e-6;
  const double advance = (opts.t_start + opts.dt) - opts.t_start;
  if (std::abs(advance - opts.dt) <= kResolution * opts.dt) return;
  throw std::invalid_argument(std::string(operation) + ": t_start = " + util::fmt(opts.t_start) +
                              " s is too large for dt = " + util::fmt(opts.dt) + " s: t_start + dt advances the time by " +
                              util::fmt(advance) +
                              " s, so the grid's times cannot be told apart; start the window nearer t = 0 (shift the "
                              "schedules and sources by their phase instead)");
}

}  // namespace zerkol::solver
