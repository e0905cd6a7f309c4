/*
 * Sets up the recorder that fills a SimulationResult: it keeps the state bound, a flag that is set
 * only when that bound is finite, a recording stride and the last step index, then reserves room
 * for the recorded points.
 */
#include "zerkol/solver/recorder.h"

#include <cmath>
#include <stdexcept>

namespace zerkol::solver {

ResultRecorder::ResultRecorder(const SimulationOptions& opts, Eigen::Index state_size, SimulationResult& result)
    : result_(result),
      bound_(opts.max_abs_state),
      bounded_(std::isfinite(opts.max_abs_state)),
      every_(opts.record_every > opts.expected_step_count() ? opts.expected_step_count()
                                                            : static_cast<std::size_t>(opts.record_every)),
      last_index_(opts.expected_step_count() - 1) {
  // The engines check the options first; an invalid record would make
  // last_index_ wrap around.
  if (!opts.valid()) throw std::invalid_argument("ResultRecorder: SimulationOptions are not valid; check them first");
  const std::size_t kept = opts.recorded_point_count();
  result_.times.reserve(kept);
  result_.states.reserve(kept, state_size);
  result_.event_iteration_count.reserve(kept);
}

}  // namespace zerkol::solver
