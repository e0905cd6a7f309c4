#include "zerkol/pwl/newton.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "zerkol/pwl/diagnostics.h"
#include "zerkol/sparse/direct_solver.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::pwl {

namespace {

using util::fmt;

// Damping starts at 1e-6, grows tenfold on each rejected or unfactorisable attempt, and halves on
// acceptance, never below 1e-12. The solve aborts once damping passes 1e8. The value carries over
// from one iteration to the next.
constexpr double kLambdaInit = 1e-6;
constexpr double kLambdaGrowth = 10.0;
constexpr double kLambdaLimit = 1e8;
constexpr double kLambdaShrink = 0.5;
constexpr double kLambdaFloor = 1e-12;
constexpr double kLmAcceptFactor = 1.0001;  // on the 2-norm of the residual
constexpr int kLmAttempts = 30;
// The line search tries step lengths 1, 1/2, and so on down to 1/128.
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

constexpr const char* kNewtonHint =
    "try enable_newton_line_search or enable_newton_lm, a smaller dt, or a larger max_newton_iterations";

}  // namespace

NewtonFailure::NewtonFailure(const std::string& summary, const std::string& where, const std::string& when)
    : std::runtime_error(compose(summary, when, where)), summary_(summary), where_(where) {}

NewtonFailure NewtonFailure::at_time(double t) const {
  // The message is fixed when the exception is built, so adding the time means building a new
  // failure with the same summary and location.
  return NewtonFailure(summary_, where_, "at t=" + util::fmt_fixed(t));
}

std::string NewtonFailure::compose(const std::string& summary, const std::string& when, const std::string& where) {
  std::string text = summary + ";";
  if (!when.empty()) text += " " + when;
  if (!where.empty()) text += (when.empty() ? " " : ", ") + where;
  // With summary S, when T and where W, the text reads "S; T, W; hint". With neither, it reads "S;
  // hint".
  return text + (when.empty() && where.empty() ? " " : "; ") + kNewtonHint;
}

std::string describe_newton_residual(const topology::Graph& graph, const DevicePool& pool,
                                     const sparse::Vector& r) {
  if (r.size() == 0) return {};
  // The first NaN wins outright; otherwise the largest magnitude wins, with the earliest row kept
  // on ties.
  Eigen::Index worst = 0;
  for (Eigen::Index i = 0; i < r.size(); ++i) {
    if (std::isnan(r[i])) {
      worst = i;
      break;
    }
    if (std::abs(r[i]) > std::abs(r[worst])) worst = i;
  }
  // Indices from num_nodes on are not node rows, so no device list is built for them.
  if (worst >= graph.num_nodes()) {
    return "the largest residual is in the row of " + state_entry_label(graph, pool, worst);
  }
  std::string text = "the largest residual is at " + state_entry_label(graph, pool, worst);
  std::string devices;
  const int node = static_cast<int>(worst);
  // A nonlinear branch is named if either terminal touches the node, or, for level-1 MOSFETs and
  // IGBTs, if the gate does.
  for (const auto& br : graph.branches()) {
    if (br.kind != topology::BranchKind::Nonlinear) continue;
    bool touches = br.from == node || br.to == node;
    const DeviceKind kind = pool.kind_of(br.id);
    if (kind == DeviceKind::MosfetLevel1) touches = touches || pool.mosfet_level1_gate_node(br.id) == node;
    if (kind == DeviceKind::IgbtLevel1) touches = touches || pool.igbt_level1_gate_node(br.id) == node;
    if (touches) devices += (devices.empty() ? "" : ", ") + branch_label(graph, br.id);
  }
  // The verb is "connects" for a single device and "connect" for a comma-separated list.
  if (!devices.empty()) text += ", where " + devices + " connect" + (devices.find(',') == std::string::npos ? "s" : "");
  return text;
}

bool newton_converged(double residual_inf, double step_inf, const NewtonOptions& options) {
  // A step of exactly zero passes the step test, which is how the LM path tests the residual
  // alone.
  return residual_inf < options.tol_res && (step_inf == 0.0 || step_inf < options.tol_dx);
}

StateVector solve_with_newton(const Segment& segment, const NonlinearRefreshFn& refresh,
                              const topology::Graph& graph, const DevicePool& pool, const StateVector& x0,
                              double tol_dx, double tol_res, const StateVector& b,
                              std::uint64_t max_iterations, bool line_search, bool levenberg_marquardt) {
  return solve_with_newton(segment, refresh, graph, pool, x0, b,
                           NewtonOptions{tol_dx, tol_res, max_iterations, line_search, levenberg_marquardt});
}

StateVector solve_with_newton(const Segment& segment, const NonlinearRefreshFn& refresh,
                              const topology::Graph& graph, const DevicePool& pool, const StateVector& x0,
                              const StateVector& b, const NewtonOptions& options) {
  const std::uint64_t max_iterations = options.max_iterations;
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
  // r: the residual of the failing iteration, to say where it is largest.
  const auto fail = [&](const std::string& summary, const sparse::Vector* r) {
    throw NewtonFailure(summary, r != nullptr ? describe_newton_residual(graph, pool, *r) : std::string());
  };

  // An x0 of the wrong length is replaced by zeros rather than refused.
  StateVector x = x0.size() == n ? x0 : StateVector::Zero(n);
  sparse::SparseMatrix J(n, n);
  sparse::Vector F = sparse::Vector::Zero(n);
  double lambda = kLambdaInit;

  // Zero iterations cannot converge, so the solve fails at once and reports infinite norms.
  if (max_iterations == 0) {
    const double inf = std::numeric_limits<double>::infinity();
    fail("solve_with_newton: failed to converge after 0 iterations (||dx||_inf = " + fmt(inf) +
             ", ||residual||_inf = " + fmt(inf) + ")",
         nullptr);
  }

  // Residual of a trial point with its own freshly stamped Jacobian.
  auto trial_residual = [&](const StateVector& x_t) {
    // The trial is stamped into its own J_t and F_t, so the iterate's J and F stay untouched.
    sparse::SparseMatrix J_t(n, n);
    sparse::Vector F_t = sparse::Vector::Zero(n);
    refresh(x_t, J_t, F_t, graph, pool);
    sparse::Vector r_t = M * x_t + b_constant + b + F_t;
    return r_t;
  };

  sparse::Vector dx(n);
  // k counts iterations from 1, so it equals max_iterations on the last allowed one.
  for (std::uint64_t k = 1;; ++k) {
    const std::uint64_t iter = k - 1;  // iterations already completed
    util::poll_interrupt();

    refresh(x, J, F, graph, pool);
    // J is compressed before the sum. When the refresh stamped nothing, A is just M.
    J.makeCompressed();
    sparse::SparseMatrix A = M;
    if (J.nonZeros() > 0) A = M + J;
    A.makeCompressed();

    // Measured before the step: convergence needs both a small step and a
    // small residual at the point the step was taken from.
    const sparse::Vector r = M * x + b_constant + b + F;
    const double r_inf = inf_norm(r);
    double alpha = 1.0;

    if (!options.levenberg_marquardt) {
      sparse::SparseLuSolver solver;
      if (!solver.analyze(A)) fail("solve_with_newton: combined matrix is structurally singular at iter " + fmt(iter), &r);
      if (!solver.factorize(A)) fail("solve_with_newton: combined matrix is numerically singular at iter " + fmt(iter), &r);
      // The Newton step solves (M + J) dx = -r.
      solver.solve(-r, dx);
      if (options.line_search) {
        bool accepted = false;
        double a = 1.0;
        for (int trial = 0; trial < kLineSearchTrials; ++trial) {
          // The first length whose trial residual has a smaller inf-norm than the current one is
          // accepted.
          if (inf_norm(trial_residual(x + a * dx)) < r_inf) {
            accepted = true;
            break;
          }
          a *= kLineSearchShrink;
        }
        alpha = accepted ? a : 1.0;  // no trial helped: take the full step anyway
      }
    } else {
      // LM returns before factorising when the residual alone already meets tol_res.
      if (newton_converged(r_inf, 0.0, options)) return x;  // keeping x_k is the first LM candidate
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
          if (lambda > kLambdaLimit) fail("solve_with_newton (LM): factor failed at \u03bb = " + fmt(lambda), &r);
          continue;
        }
        solver.solve(-r, dx);
        // The test uses the 2-norm and accepts a trial residual up to 1.0001 times the current
        // one, so a step that barely changes the residual still passes.
        if (trial_residual(x + dx).norm() <= kLmAcceptFactor * r_two) {
          accepted = true;
          // Success relaxes the damping for the next iteration, which starts from this smaller
          // lambda.
          lambda = std::max(kLambdaFloor, lambda * kLambdaShrink);
          break;
        }
        lambda *= kLambdaGrowth;
        // Starting from 1e-6, the fifteenth tenfold growth gives 1e9 and ends the solve.
        if (lambda > kLambdaLimit) fail("solve_with_newton (LM): \u03bb exceeded limit at iter " + fmt(iter), &r);
      }
      if (!accepted) fail("solve_with_newton (LM): no improving step at iter " + fmt(iter), &r);
    }

    // The step is applied before the test, so a converged return includes the last step. The test
    // judges the residual from before the step and the size of the step actually taken, alpha dx.
    x += alpha * dx;
    const double step_inf = inf_norm(alpha * dx);
    if (newton_converged(r_inf, step_inf, options)) return x;
    // This check comes after the convergence test, so the last allowed iteration can still
    // succeed.
    if (k == max_iterations) {
      fail("solve_with_newton: failed to converge after " + fmt(max_iterations) + " iterations (||dx||_inf = " +
               fmt(step_inf) + ", ||residual||_inf = " + fmt(r_inf) + ")",
           &r);
    }
  }
}

}  // namespace zerkol::pwl
