#include "zerkol/solver/dc_op.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/circuit_check.h"
#include "zerkol/sparse/direct_solver.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::pwl {

using topology::SwitchStateMask;
using util::fmt;

namespace {

// The DC system of one mask, factorised once.
struct FactoredDcSystem {
  sparse::SparseMatrix M;
  sparse::Vector b;
  std::unique_ptr<sparse::SparseLuSolver> solver;
};

// Assemble, analyse and factorise; a failure throws the caller's message with
// the mask text appended.
FactoredDcSystem factor_dc_system(const topology::Graph& graph, const DevicePool& pool,
                                  const SwitchStateMask& mask, double t, const char* structural_prefix,
                                  const char* numerical_prefix) {
  FactoredDcSystem sys;
  assemble_dc_system(graph, pool, mask, sys.M, sys.b, t);
  sys.M.makeCompressed();
  sys.solver = std::make_unique<sparse::SparseLuSolver>();
  if (!sys.solver->analyze(sys.M)) throw std::runtime_error(structural_prefix + mask.to_string());
  if (!sys.solver->factorize(sys.M)) throw std::runtime_error(numerical_prefix + mask.to_string());
  return sys;
}

// Infinity norm that skips NaN entries (0 for an empty vector).
double max_abs_ignoring_nan(const StateVector& v) {
  double r = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double a = std::abs(v[i]);
    if (a > r) r = a;  // false for NaN
  }
  return r;
}

}  // namespace

StateVector compute_dc_op(const topology::Graph& graph, const DevicePool& pool, const SwitchStateMask& mask,
                          double t, const StateVector* b_extra) {
  check_circuit("compute_dc_op", graph, pool);
  auto sys = factor_dc_system(graph, pool, mask, t, "compute_dc_op: DC matrix structurally singular for mask ",
                              "compute_dc_op: DC matrix numerically singular for mask ");
  if (b_extra != nullptr) {
    if (b_extra->size() != sys.b.size()) {
      throw std::invalid_argument("compute_dc_op: b_extra has length " + util::fmt(b_extra->size()) +
                                  " but the state size is " + util::fmt(sys.b.size()));
    }
    sys.b += *b_extra;
  }
  StateVector x;
  sys.solver->solve(-sys.b, x);  // M x + b = 0
  return x;
}

StateVector source_stepping_dc(const topology::Graph& graph, const DevicePool& pool, const SwitchStateMask& mask,
                               const SourceSteppingConfig& config, double t) {
  check_circuit("source_stepping_dc", graph, pool);
  auto sys = factor_dc_system(graph, pool, mask, t, "source_stepping_dc: matrix structurally singular for mask ",
                              "source_stepping_dc: matrix numerically singular for mask ");
  StateVector x = StateVector::Zero(sys.b.size());
  StateVector rhs(sys.b.size());
  // Homotopy in the source amplitude alpha = i/n_steps, reusing the one
  // factorisation; the system is linear, so the last step is the alpha = 1 solution.
  for (std::uint64_t i = 1; i <= config.n_steps; ++i) {
    util::poll_interrupt();
    const double alpha = static_cast<double>(i) / static_cast<double>(config.n_steps);
    rhs = -alpha * sys.b;
    sys.solver->solve(rhs, x);
  }
  return x;
}

StateVector pseudo_transient_solve(const Segment& segment, const NonlinearRefreshFn& refresh,
                                   const topology::Graph& graph, const DevicePool& pool, const StateVector& x0,
                                   double dt_init, double dt_max, double tol_res, const StateVector& b_extra,
                                   std::uint64_t max_iters) {
  const Eigen::Index S = static_cast<Eigen::Index>(segment.state_size);
  const sparse::SparseMatrix& M = segment.M;
  if (M.rows() != S || M.cols() != S || segment.b_constant.size() != S || b_extra.size() != S) {
    throw std::invalid_argument("pseudo_transient_solve: segment matrix " + fmt(M.rows()) + "x" +
                                fmt(M.cols()) + ", b_constant of length " + fmt(segment.b_constant.size()) +
                                " and b_extra of length " + fmt(b_extra.size()) +
                                " do not match the state size " + fmt(S));
  }

  StateVector x = x0.size() == S ? x0 : StateVector::Zero(S);
  sparse::SparseMatrix J_nl(S, S);
  StateVector F_nl = StateVector::Zero(S);
  double tau = dt_init;
  double last_norm = std::numeric_limits<double>::infinity();

  const auto residual = [&](const StateVector& at) -> StateVector {
    if (refresh) refresh(at, J_nl, F_nl, graph, pool);
    J_nl.makeCompressed();
    return segment.b_constant + M * at + b_extra + F_nl;
  };

  // Pseudo-time damping. The node rows 0..N-1 are current balances: a
  // pseudo-capacitance to ground adds +1/tau there. The branch rows N..S-1
  // (voltage-type sources, inductors) are voltage equations v_a - v_c - ... = 0:
  // a pseudo-inductance in series adds -1/tau. The damped system
  // [G + I/tau, B; B^T, -(D + I/tau)] keeps the energy of the pseudo dynamics
  // falling, so every backward-Euler step contracts, and it tends to the plain
  // Newton step as tau grows. (+1/tau on the branch rows would make the source
  // loops unstable and the iteration diverge.)
  const Eigen::Index num_nodes = std::min<Eigen::Index>(graph.num_nodes(), S);
  sparse::SparseMatrix damping(S, S);
  const auto set_damping = [&](double t) {
    damping.setIdentity();
    for (Eigen::Index i = 0; i < S; ++i) damping.coeffRef(i, i) = i < num_nodes ? 1.0 / t : -1.0 / t;
  };

  for (std::uint64_t iter = 1; iter <= max_iters; ++iter) {
    util::poll_interrupt();
    const StateVector F = residual(x);
    const double r = max_abs_ignoring_nan(F);
    if (tol_res > r) return x;

    set_damping(tau);
    sparse::SparseMatrix J_pt = J_nl.nonZeros() > 0 ? sparse::SparseMatrix(M + J_nl) : M;
    J_pt = J_pt + damping;
    J_pt.makeCompressed();

    sparse::SparseLuSolver solver;
    if (!solver.analyze(J_pt)) {
      throw std::runtime_error("pseudo_transient_solve: J_pt is structurally singular at iter " + fmt(iter - 1));
    }
    if (!solver.factorize(J_pt)) {
      tau = std::max(0.1 * tau, 1e-12);
      continue;
    }
    StateVector dx;
    solver.solve(-F, dx);
    x += dx;

    const double r_new = max_abs_ignoring_nan(residual(x));
    if (r_new > 5.0 * r) {
      x -= dx;
      tau = std::max(0.1 * tau, 1e-12);
    } else {
      tau = std::min(dt_max, r_new < 0.95 * r ? tau * 3.0 : tau * 1.3);
    }
    last_norm = r;
  }
  throw std::runtime_error("pseudo_transient_solve: failed to converge after " + fmt(max_iters) +
                           " iterations (last ||F||_inf = " + fmt(last_norm) + ")");
}

namespace detail {

StateVector pseudo_transient_dc(const topology::Graph& graph, const DevicePool& pool, const SwitchStateMask& mask,
                                const PseudoTransientConfig& config, double t) {
  check_circuit("pseudo_transient_dc", graph, pool);
  // The factorisation only checks that the DC matrix is regular.
  auto sys = factor_dc_system(graph, pool, mask, t, "pseudo_transient_dc: matrix structurally singular for mask ",
                              "pseudo_transient_dc: matrix numerically singular for mask ");
  const Eigen::Index S = sys.b.size();
  Segment segment;
  segment.M = std::move(sys.M);
  segment.b_constant = std::move(sys.b);
  segment.solver = std::move(sys.solver);
  segment.state_size = static_cast<std::size_t>(S);
  const NonlinearRefreshFn no_devices = [](const StateVector&, sparse::SparseMatrix&, StateVector&,
                                           const topology::Graph&, const DevicePool&) { return 0.0; };
  return pseudo_transient_solve(segment, no_devices, graph, pool, StateVector::Zero(S), config.dt_init,
                                config.dt_max, config.tol_res, StateVector::Zero(S), config.max_iters);
}

}  // namespace detail

StateVector compute_dc_op_with_strategy(const topology::Graph& graph, const DevicePool& pool,
                                        const SwitchStateMask& mask, DCStrategy strategy, double t_eval,
                                        const PseudoTransientConfig& pt_config,
                                        const SourceSteppingConfig& ss_config) {
  check_circuit("compute_dc_op_with_strategy", graph, pool);
  switch (strategy) {
    case DCStrategy::Naive:
      return compute_dc_op(graph, pool, mask, t_eval);
    case DCStrategy::PseudoTransient:
      return detail::pseudo_transient_dc(graph, pool, mask, pt_config, t_eval);
    case DCStrategy::SourceStepping:
      return source_stepping_dc(graph, pool, mask, ss_config, t_eval);
    case DCStrategy::Auto:
      // Each failure is discarded; only the last fallback's reaches the caller.
      // An interruption is not a failure: each attempt starts with a poll, so
      // a caught one ends the call there.
      try {
        return compute_dc_op(graph, pool, mask, t_eval);
      } catch (const std::exception&) {
      }
      util::poll_interrupt();
      try {
        return detail::pseudo_transient_dc(graph, pool, mask, pt_config, t_eval);
      } catch (const std::exception&) {
      }
      util::poll_interrupt();
      return source_stepping_dc(graph, pool, mask, ss_config, t_eval);
  }
  throw std::runtime_error("compute_dc_op_with_strategy: unknown strategy enum value");
}

}  // namespace zerkol::pwl
