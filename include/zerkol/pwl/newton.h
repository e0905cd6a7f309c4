#pragma once
// Newton iteration for one transient step with smooth nonlinear devices:
// find x with r(x) = M x + b_constant + b + F(x) = 0 on A = M + J(x).
//
// Convergence, one test for both modes: an iteration measures the residual r
// at its starting point x_k, then moves by s = alpha*dx (plain Newton: the
// Newton step, alpha from the optional line search; Levenberg-Marquardt: first
// the empty step s = 0, i.e. keeping x_k, then the damped step). The point
// reached is returned when ||r(x_k)||_inf < tol_res and ||s||_inf < tol_dx
// (an empty step always passes the step test). Both norms are strict, and a
// NaN in either fails the test.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/callbacks.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"

namespace zerkol::pwl {

// A failed Newton solve: the fixed summary ("solve_with_newton: failed to
// converge after ..."), then where the residual is largest and which smooth
// device connects there, then what to try. A transient engine rethrows it
// with at_time(t), which puts the step's time after the summary.
class NewtonFailure : public std::runtime_error {
 public:
  NewtonFailure(const std::string& summary, const std::string& where, const std::string& when = {});
  NewtonFailure at_time(double t) const;

 private:
  static std::string compose(const std::string& summary, const std::string& when, const std::string& where);
  std::string summary_;
  std::string where_;
};

// Where the largest |r| entry is ("node 'a', where D1 connects", "the
// current of Lsat"), naming the smooth devices on that node. Empty for an
// empty r.
std::string describe_newton_residual(const topology::Graph& graph, const DevicePool& pool,
                                     const sparse::Vector& r);

struct NewtonOptions {
  double tol_dx = 1e-9;
  double tol_res = 1e-9;
  std::uint64_t max_iterations = 50;
  // Backtracking: 8 halvings, falls back to the full step.
  bool line_search = false;
  bool levenberg_marquardt = false;
};

// The convergence test above.
bool newton_converged(double residual_inf, double step_inf, const NewtonOptions& options);

// x0 of the wrong length is replaced by zeros. refresh must be non-empty
// (std::bad_function_call otherwise). Only M, b_constant and state_size of the
// segment are read. Throws NewtonFailure (a std::runtime_error) on a singular
// combined matrix, on LM failure or when max_iterations pass without
// convergence (max_iterations = 0 always throws); std::invalid_argument when b, or the
// circuit's state size pool.state_size(graph), differs from the segment's
// state size.
StateVector solve_with_newton(const Segment& segment, const NonlinearRefreshFn& refresh,
                              const topology::Graph& graph, const DevicePool& pool, const StateVector& x0,
                              const StateVector& b, const NewtonOptions& options);

// The same with the options spelled out.
StateVector solve_with_newton(const Segment& segment, const NonlinearRefreshFn& refresh,
                              const topology::Graph& graph, const DevicePool& pool, const StateVector& x0,
                              double tol_dx, double tol_res, const StateVector& b,
                              std::uint64_t max_iterations, bool line_search, bool levenberg_marquardt);

}  // namespace zerkol::pwl
