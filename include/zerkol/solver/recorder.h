#pragma once
// What a run keeps of the grid points it computes.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "zerkol/solver/simulation_options.h"
#include "zerkol/sparse/types.h"

namespace zerkol::solver {

// Fills a result with the points a run is asked to keep. The engines report
// every grid point they compute; the recorder keeps the start point, every
// record_every-th point and the last grid point, sums the event iterations of
// the skipped steps into the next kept point, and on an early stop keeps the
// last computed point too. Room for every kept point is reserved up front, so
// recording allocates nothing.
class ResultRecorder {
 public:
  // Throws std::invalid_argument unless opts.valid().
  ResultRecorder(const SimulationOptions& opts, Eigen::Index state_size, SimulationResult& result);

  // Grid point i (0 is t_start) reached state x after `iterations` event
  // iterations; points arrive in increasing order. Returns false when the
  // point is kept and x has an entry that is infinite or NaN (the check rides
  // on the row copy) or larger in magnitude than opts.max_abs_state; a point
  // not kept is not checked.
  bool point(std::size_t i, double t, const Eigen::Ref<const StateVector>& x, std::uint64_t iterations) {
    pending_iterations_ += iterations;
    if (i == next_kept_ || i == last_index_) {
      next_kept_ += every_;
      return keep(t, x);
    }
    skipped_t_ = t;
    skipped_ = true;
    return true;
  }
  // The run ended; x is the state of the last point reported. Keeps that
  // point when it was skipped (a run stopped early); false as for point().
  bool finish(const Eigen::Ref<const StateVector>& x) { return !skipped_ || keep(skipped_t_, x); }

  // After a false return: the time of the point that is not finite, and the
  // kept point before it when the points between went unchecked
  // (record_every > 1; NaN otherwise, or when there is none).
  double last_kept_time() const { return result_.times.back(); }
  double checked_before() const {
    const auto& times = result_.times;
    return every_ > 1 && times.size() >= 2 ? times[times.size() - 2] : std::numeric_limits<double>::quiet_NaN();
  }

 private:
  bool keep(double t, const Eigen::Ref<const StateVector>& x) {
    result_.times.push_back(t);
    const bool finite = result_.states.push_back_checking_finite(x);
    result_.event_iteration_count.push_back(pending_iterations_);
    pending_iterations_ = 0;
    skipped_ = false;
    return finite && (!bounded_ || x.size() == 0 || !(x.cwiseAbs().maxCoeff() > bound_));
  }

  SimulationResult& result_;
  double bound_;
  bool bounded_;  // max_abs_state is finite
  std::size_t every_;
  std::size_t last_index_;
  std::size_t next_kept_ = 0;
  std::uint64_t pending_iterations_ = 0;
  double skipped_t_ = 0.0;
  bool skipped_ = false;
};

}  // namespace zerkol::solver
