#include "zerkol/solver/bdf1.h"

#include <stdexcept>

#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/circuit_check.h"
#include "zerkol/pwl/companion.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/solver/step_loop.h"
#include "zerkol/sparse/direct_solver.h"
#include "zerkol/util/format.h"

namespace zerkol::solver {

namespace {

using pwl::BackwardEuler;
using pwl::DeviceKind;

// The BDF1 engine is the shared step loop with the backward-Euler rule. Its
// deliberate differences from the trapezoidal engine are these fields and
// the AssembledSystem below (its own assembly of the static part, every
// step):
//  * the diodes follow their bits in the schedule's mask as is (no event
//    iteration, no commutation estimates, so every point records 0 event
//    passes and no commutation event is recorded);
//  * the schedule is read once per step;
//  * the observer receives the engine's own state vector;
//  * smooth nonlinear devices are always stamped (there is no refresh
//    argument), through the Newton solve with backward-Euler companions.
constexpr EngineProfile kBackwardEuler{
    .name = "run_transient_bdf1",
    .rule = pwl::IntegrationRule::BackwardEuler,
    .diodes_follow_schedule = true,
    .schedule_once_per_step = true,
    .observer_sees_engine_state = true,
    .stamps_smooth_devices = true,
    .b_extra_size_phrase = ", expected the state size ",
};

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

// The static part is the DC system at the step's time (capacitors open,
// inductors shorted by v_a - v_c - 1e-12*i = 0, time-varying sources at
// their value), assembled and factorised every step; the backward-Euler
// companions go on top. No PWL cache: nothing is kept between steps.
class AssembledSystem final : public StepSystem {
 public:
  AssembledSystem(const topology::Graph& graph, const pwl::DevicePool& pool, double dt)
      : graph_(graph),
        pool_(pool),
        dt_(dt),
        state_size_(pool.state_size(graph)),
        layout_(CompanionHistory::build(graph, pool, pwl::IntegrationRule::BackwardEuler)) {
    segment_.state_size = state_size_;
  }

  double step() const override { return dt_; }
  bool overlays_waveforms() const override { return false; }

  void solve(const topology::SwitchStateMask& mask, double t, const StateVector& b, StateVector& x) override {
    assemble(mask, t, dt_);
    factorise_and_solve(t, b, x);
  }
  void solve_substep(const topology::SwitchStateMask& mask, double t, const StateVector& b, StateVector& x,
                     double h) override {
    assemble(mask, t, h);
    factorise_and_solve(t, b, x);
  }
  const pwl::Segment& segment(const topology::SwitchStateMask& mask, double t) override {
    assemble(mask, t, dt_);
    return segment_;
  }
  const pwl::Segment& substep_segment(const topology::SwitchStateMask& mask, double t, double h) override {
    assemble(mask, t, h);
    return segment_;
  }

 private:
  void assemble(const topology::SwitchStateMask& mask, double t, double h) {
    sparse::SparseMatrix& M = segment_.M;
    pwl::assemble_dc_system(graph_, pool_, mask, M, segment_.b_constant, t);
    // The state, history and companions keep the size the run started with;
    // a circuit grown by a callback would read them past their ends.
    const auto size = static_cast<std::size_t>(segment_.b_constant.size());
    if (size != state_size_) {
      throw std::invalid_argument("run_transient_bdf1: the circuit's state size changed from " +
                                  util::fmt(static_cast<std::uint64_t>(state_size_)) + " to " +
                                  util::fmt(static_cast<std::uint64_t>(size)) + " during the run");
    }
    for (const auto& e : layout_.entries) {
      if (e.kind == DeviceKind::Capacitor) {
        stamp_conductance(M, e.node_a, e.node_b, BackwardEuler::capacitor_conductance(e.value, h));
      } else {
        M.coeffRef(e.var, e.var) += 1e-12;  // cancels the DC series term
        M.coeffRef(e.var, e.var) += BackwardEuler::inductor_diagonal(e.value, h);
      }
    }
    for (const auto& c : layout_.couplings) {
      const double g_m = BackwardEuler::mutual_conductance(pwl::mutual_inductance(c.L_p, c.L_s, c.k), h);
      M.coeffRef(c.var_p, c.var_s) -= g_m;
      M.coeffRef(c.var_s, c.var_p) -= g_m;
    }
    M.makeCompressed();
  }

  void factorise_and_solve(double t, const StateVector& b, StateVector& x) {
    sparse::SparseLuSolver solver;
    if (!solver.analyze(segment_.M)) {
      throw std::runtime_error("run_transient_bdf1: structurally singular at t=" + util::fmt_fixed(t));
    }
    if (!solver.factorize(segment_.M)) {
      throw std::runtime_error("run_transient_bdf1: numerically singular at t=" + util::fmt_fixed(t));
    }
    rhs_ = b + segment_.b_constant;
    rhs_ = -rhs_;
    solver.solve(rhs_, x);
  }

  const topology::Graph& graph_;
  const pwl::DevicePool& pool_;
  const double dt_;
  const std::size_t state_size_;
  const CompanionHistory layout_;  // which devices get companions; its history is not used
  pwl::Segment segment_;
  StateVector rhs_;
};

}  // namespace

SimulationResult run_backward_euler(const builder::CircuitBuilder& builder, const SimulationOptions& opts,
                                    const RunRequest& request) {
  if (!opts.valid()) {
    throw std::invalid_argument(opts.window_valid() ? "run_transient_bdf1: invalid SimulationOptions (record_every "
                                                         "is 0; keep every point with 1, every k-th with k)"
                                                       : "run_transient_bdf1: invalid SimulationOptions");
  }
  if (!request.switch_fn) throw std::invalid_argument("run_transient_bdf1: switch_fn is required");
  require_resolved_steps("run_transient_bdf1", opts);
  pwl::check_circuit("run_transient_bdf1", builder.graph(), builder.pool());
  AssembledSystem system(builder.graph(), builder.pool(), opts.dt);
  return run_step_loop(kBackwardEuler, system, builder.graph(), builder.pool(), opts, request);
}

SimulationResult run_transient_bdf1(const builder::CircuitBuilder& builder, const SimulationOptions& opts,
                                    const SwitchScheduleFn& switch_fn, const BExtraFn& b_extra_fn,
                                    bool start_from_dc_op, const StepObserverFn& step_observer,
                                    const ShouldContinueFn& should_continue) {
  RunRequest request;
  request.switch_fn = switch_fn;
  request.b_extra_fn = b_extra_fn;
  request.start_from_dc_op = start_from_dc_op;
  request.step_observer = step_observer;
  request.should_continue = should_continue;
  return run_backward_euler(builder, opts, request);
}

}  // namespace zerkol::solver
