#include "zerkol/pwl/newton.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "zerkol/sparse/direct_solver.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::pwl {

namespace {

using util::fmt;

constexpr double kLambdaInit = 1e-6;
constexpr double kLambdaGrowth = 10.0;
constexpr double kLambdaLimit = 1e8;
constexpr double kLambdaShrink = 0.5;
constexpr double kLambdaFloor = 1e-12;
constexpr double kLmAcceptFactor = 1.0001;  // on the 2-norm of the residual
constexpr int kLmAttempts = 30;
constexpr int kLineSearchTrials = 8;
constexpr double kLineSearchShrink = 0.5;

// max |v_i|, 0 for an empty vector; a NaN entry makes the norm NaN so that no
// tolerance test can pass on it.
double inf_norm(const sparse::Vector& v) {
  double m = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double a = std::abs(v[i]);
    if (std::isnan(a)) return a;
    m = std::max(m, a);
  }
  return m;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

StateVector solve_with_newton(const Segment& segment, const NonlinearRefreshFn& refresh,
                              const topology::Graph& graph, const DevicePool& pool, const StateVector& x0,
                              double tol_dx, double tol_res, const StateVector& b,
                              std::uint64_t max_iterations, bool line_search, bool levenberg_marquardt) {
  const auto n = static_cast<Eigen::Index>(segment.state_size);
  if (b.size() != n) {
    throw std::invalid_argument("solve_with_newton: b has length " + fmt(static_cast<std::int64_t>(b.size())) +
                                " but the segment's state size is " + fmt(static_cast<std::int64_t>(n)));
  }
  // The refresh indexes x, J and F by the graph's node ids: a circuit that
  // has grown since the segment was assembled would stamp past their ends.
  const std::size_t circuit_size = pool.state_size(graph);
  if (circuit_size != segment.state_size) {
    throw std::invalid_argument("solve_with_newton: the segment's state size is " +
                                fmt(static_cast<std::int64_t>(n)) + " but the circuit's state size is " +
                                fmt(static_cast<std::uint64_t>(circuit_size)));
  }
  const sparse::SparseMatrix& M = segment.M;
  const sparse::Vector& b_constant = segment.b_constant;

  StateVector x = x0.size() == n ? x0 : StateVector::Zero(n);
  sparse::SparseMatrix J(n, n);
  sparse::Vector F = sparse::Vector::Zero(n);
  double lambda = kLambdaInit;

  if (max_iterations == 0) {
    const double inf = std::numeric_limits<double>::infinity();
    fail("solve_with_newton: failed to converge after 0 iterations (||dx||_inf = " + fmt(inf) +
         ", ||residual||_inf = " + fmt(inf) + ")");
  }

  // Residual of a trial point with its own freshly stamped Jacobian.
  auto trial_residual = [&](const StateVector& x_t) {
    sparse::SparseMatrix J_t(n, n);
    sparse::Vector F_t = sparse::Vector::Zero(n);
    refresh(x_t, J_t, F_t, graph, pool);
    sparse::Vector r_t = M * x_t + b_constant + b + F_t;
    return r_t;
  };

  sparse::Vector dx(n);
  for (std::uint64_t k = 1;; ++k) {
    const std::uint64_t iter = k - 1;  // iterations already completed
    util::poll_interrupt();

    refresh(x, J, F, graph, pool);
    J.makeCompressed();
    sparse::SparseMatrix A = M;
    if (J.nonZeros() > 0) A = M + J;
    A.makeCompressed();

    // Measured before the step: convergence needs both a small step and a
    // small residual at the point the step was taken from.
    const sparse::Vector r = M * x + b_constant + b + F;
    const double r_inf = inf_norm(r);
    double alpha = 1.0;

    if (!levenberg_marquardt) {
      sparse::SparseLuSolver solver;
      if (!solver.analyze(A)) fail("solve_with_newton: combined matrix is structurally singular at iter " + fmt(iter));
      if (!solver.factorize(A)) fail("solve_with_newton: combined matrix is numerically singular at iter " + fmt(iter));
      solver.solve(-r, dx);
      if (line_search) {
        bool accepted = false;
        double a = 1.0;
        for (int trial = 0; trial < kLineSearchTrials; ++trial) {
          if (inf_norm(trial_residual(x + a * dx)) < r_inf) {
            accepted = true;
            break;
          }
          a *= kLineSearchShrink;
        }
        alpha = accepted ? a : 1.0;  // no trial helped: take the full step anyway
      }
    } else {
      if (tol_res > r_inf) return x;
      const double r_two = r.norm();
      sparse::SparseMatrix I(n, n);
      I.setIdentity();
      bool accepted = false;
      for (int attempt = 0; attempt < kLmAttempts; ++attempt) {
        sparse::SparseMatrix A_lambda = A + lambda * I;
        A_lambda.makeCompressed();
        sparse::SparseLuSolver solver;
        if (!solver.analyze(A_lambda) || !solver.factorize(A_lambda)) {
          lambda *= kLambdaGrowth;
          if (lambda > kLambdaLimit) fail("solve_with_newton (LM): factor failed at \u03bb = " + fmt(lambda));
          continue;
        }
        solver.solve(-r, dx);
        if (trial_residual(x + dx).norm() <= kLmAcceptFactor * r_two) {
          accepted = true;
          lambda = std::max(kLambdaFloor, lambda * kLambdaShrink);
          break;
        }
        lambda *= kLambdaGrowth;
        if (lambda > kLambdaLimit) fail("solve_with_newton (LM): \u03bb exceeded limit at iter " + fmt(iter));
      }
      if (!accepted) fail("solve_with_newton (LM): no improving step at iter " + fmt(iter));
    }

    x += alpha * dx;
    const double step_inf = inf_norm(alpha * dx);
    if (step_inf < tol_dx && r_inf < tol_res) return x;
    if (k == max_iterations) {
      fail("solve_with_newton: failed to converge after " + fmt(max_iterations) + " iterations (||dx||_inf = " +
           fmt(step_inf) + ", ||residual||_inf = " + fmt(r_inf) + ")");
    }
  }
}

}  // namespace zerkol::pwl
