#include "zerkol/solver/bdf1.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/circuit_check.h"
#include "zerkol/solver/dc_op.h"
#include "zerkol/solver/recorder.h"
#include "zerkol/sparse/direct_solver.h"
#include "zerkol/util/format.h"

namespace zerkol::solver {

namespace {

using pwl::DeviceKind;
using topology::BranchKind;

double node_voltage(const StateVector& x, int node) { return node < 0 ? 0.0 : x[node]; }

double branch_voltage(const StateVector& x, const Bdf1HistoryEntry& e) {
  return node_voltage(x, e.node_a) - node_voltage(x, e.node_b);
}

std::vector<Bdf1HistoryEntry> build_history(const topology::Graph& graph, const pwl::DevicePool& pool) {
  std::vector<Bdf1HistoryEntry> entries;
  for (const auto& br : graph.branches()) {
    if (br.kind != BranchKind::PassiveLinear) continue;
    const DeviceKind kind = pool.kind_of(br.id);
    if (kind == DeviceKind::Capacitor) {
      entries.push_back({Bdf1HistoryEntry::kCapacitor, br.from, br.to, -1, pool.capacitor_params(br.id).C, 0.0, 0.0});
    } else if (kind == DeviceKind::Inductor) {
      entries.push_back({Bdf1HistoryEntry::kInductor, br.from, br.to, pool.branch_var_id_for_inductor(br.id, graph),
                         pool.inductor_params(br.id).L, 0.0, 0.0});
    }
  }
  return entries;
}

std::vector<Bdf1CouplingEntry> build_couplings(const topology::Graph& graph, const pwl::DevicePool& pool) {
  std::vector<Bdf1CouplingEntry> couplings;
  for (const auto& c : pool.transformer_couplings()) {
    const double k = std::clamp(c.k, 0.0, 1.0);
    couplings.push_back({pool.branch_var_id_for_inductor(c.primary_branch, graph),
                         pool.branch_var_id_for_inductor(c.secondary_branch, graph), k * std::sqrt(c.L_p * c.L_s)});
  }
  return couplings;
}

// (a,a), (a,c), (c,a), (c,c) in this order, ground entries skipped; a branch
// from a node to itself then sums to the same rounding as every other stamp.
void stamp_conductance(sparse::SparseMatrix& M, int a, int c, double g) {
  if (a >= 0) M.coeffRef(a, a) += g;
  if (a >= 0 && c >= 0) {
    M.coeffRef(a, c) -= g;
    M.coeffRef(c, a) -= g;
  }
  if (c >= 0) M.coeffRef(c, c) += g;
}

// Backward-Euler companions on top of the DC system (capacitors open,
// inductors shorted by v_a - v_c - 1e-12*i = 0):
//   capacitor: i = (C/dt)(v - v_prev)  -> conductance C/dt, history current
//              C*v_prev/dt leaving node_b towards node_a;
//   inductor:  v = (L/dt)(i - i_prev) + sum over couplings (M/dt)(i_o - i_o,prev);
//              the +1e-12 cancels the DC series term so the diagonal is -L/dt.
void add_companions(sparse::SparseMatrix& M, const std::vector<Bdf1HistoryEntry>& entries,
                    const std::vector<Bdf1CouplingEntry>& couplings, double dt) {
  for (const auto& e : entries) {
    if (e.kind == Bdf1HistoryEntry::kCapacitor) {
      stamp_conductance(M, e.node_a, e.node_b, e.value / dt);
    } else {
      M.coeffRef(e.var, e.var) += 1e-12;
      M.coeffRef(e.var, e.var) -= e.value / dt;
    }
  }
  for (const auto& c : couplings) {
    M.coeffRef(c.var_p, c.var_s) -= c.mutual / dt;
    M.coeffRef(c.var_s, c.var_p) -= c.mutual / dt;
  }
}

// x_prev holds the winding currents of the last accepted point (the i_prev
// of the inductor entries).
void fill_history(sparse::Vector& h, const std::vector<Bdf1HistoryEntry>& entries,
                  const std::vector<Bdf1CouplingEntry>& couplings, const StateVector& x_prev, double dt) {
  h.setZero();
  for (const auto& e : entries) {
    if (e.kind == Bdf1HistoryEntry::kCapacitor) {
      const double q = e.value * e.v_prev / dt;
      if (e.node_a >= 0) h[e.node_a] -= q;
      if (e.node_b >= 0) h[e.node_b] += q;
    } else {
      h[e.var] += (e.value / dt) * e.i_prev;
    }
  }
  for (const auto& c : couplings) {
    h[c.var_p] += (c.mutual / dt) * x_prev[c.var_s];
    h[c.var_s] += (c.mutual / dt) * x_prev[c.var_p];
  }
}

void advance_history(std::vector<Bdf1HistoryEntry>& entries, const StateVector& x, double dt) {
  for (auto& e : entries) {
    const double v = branch_voltage(x, e);
    if (e.kind == Bdf1HistoryEntry::kCapacitor) {
      e.i_prev = (v - e.v_prev) * e.value / dt;
      e.v_prev = v;
    } else {
      e.v_prev = v;
      e.i_prev = x[e.var];
    }
  }
}

}  // namespace

SimulationResult run_transient_bdf1(const builder::CircuitBuilder& builder, const SimulationOptions& given_opts,
                                    const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                                    bool start_from_dc_op, const StepObserverFn& step_observer,
                                    const ShouldContinueFn& should_continue) {
  // A copy: a callback that writes the caller's options must not move the run's time axis.
  const SimulationOptions opts = given_opts;
  if (!opts.valid()) {
    throw std::invalid_argument(opts.window_valid() ? "run_transient_bdf1: invalid SimulationOptions (record_every "
                                                         "is 0; keep every point with 1, every k-th with k)"
                                                       : "run_transient_bdf1: invalid SimulationOptions");
  }
  if (!switch_fn) throw std::invalid_argument("run_transient_bdf1: switch_fn is required");

  const topology::Graph& graph = builder.graph();
  const pwl::DevicePool& pool = builder.pool();
  pwl::check_circuit("run_transient_bdf1", graph, pool);
  const double dt = opts.dt;
  const std::size_t n = opts.expected_step_count();

  const std::size_t S = pool.state_size(graph);
  SimulationResult result;
  ResultRecorder recorder(opts, static_cast<Eigen::Index>(S), result);
  StateVector x = StateVector::Zero(static_cast<Eigen::Index>(S));
  std::vector<Bdf1HistoryEntry> history = build_history(graph, pool);
  const std::vector<Bdf1CouplingEntry> couplings = build_couplings(graph, pool);

  if (start_from_dc_op) {
    x = pwl::compute_dc_op(graph, pool, switch_fn(opts.t_start), opts.t_start);
    for (auto& e : history) {
      if (e.kind == Bdf1HistoryEntry::kCapacitor) {
        e.v_prev = branch_voltage(x, e);
        e.i_prev = 0.0;
      } else {
        e.v_prev = 0.0;
        e.i_prev = x[e.var];
      }
    }
  }

  recorder.point(0, opts.t_start, x, 0);
  if (step_observer) step_observer(opts.t_start, x);

  sparse::SparseMatrix M;
  sparse::Vector b;
  sparse::Vector h(static_cast<Eigen::Index>(S));
  sparse::Vector r(static_cast<Eigen::Index>(S));
  for (std::size_t i = 1; i < n; ++i) {
    if (should_continue && !should_continue()) break;
    const double t = static_cast<double>(i) * dt + opts.t_start;
    if (step_observer) step_observer(t, x);
    const topology::SwitchStateMask mask = switch_fn(t);

    pwl::assemble_dc_system(graph, pool, mask, M, b, t);
    // The state, history and companions keep the size the run started with;
    // a circuit grown by a callback would read them past their ends.
    if (static_cast<std::size_t>(b.size()) != S) {
      throw std::invalid_argument("run_transient_bdf1: the circuit's state size changed from " +
                                  util::fmt(static_cast<std::uint64_t>(S)) + " to " +
                                  util::fmt(static_cast<std::uint64_t>(b.size())) + " during the run");
    }
    add_companions(M, history, couplings, dt);
    M.makeCompressed();

    fill_history(h, history, couplings, x, dt);
    r = h + b;
    if (b_extra_fn) {
      const StateVector extra = b_extra_fn(t);
      if (static_cast<std::size_t>(extra.size()) != S) {
        throw std::invalid_argument("run_transient_bdf1: b_extra_fn returned a vector of length " +
                                    util::fmt(static_cast<std::uint64_t>(extra.size())) +
                                    ", expected the state size " + util::fmt(static_cast<std::uint64_t>(S)));
      }
      r += extra;
    }

    sparse::SparseLuSolver solver;
    if (!solver.analyze(M)) {
      throw std::runtime_error("run_transient_bdf1: structurally singular at t=" + util::fmt_fixed(t));
    }
    if (!solver.factorize(M)) {
      throw std::runtime_error("run_transient_bdf1: numerically singular at t=" + util::fmt_fixed(t));
    }
    r = -r;
    solver.solve(r, x);

    advance_history(history, x, dt);
    recorder.point(i, t, x, 0);
  }
  recorder.finish(x);
  return result;
}

}  // namespace zerkol::solver
