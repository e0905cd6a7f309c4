#pragma once
// The period map: one period of a run from the state it carries, and its
// derivative.
//
// Under a schedule and sources of period T (a whole number of steps), a run
// over one period maps the state carried at the start of a period to the
// state carried at its end. The state shot on, z, is
//   * the trapezoidal rule's memory: the voltage and current of every
//     capacitor and inductor at the last point (two per device, in the
//     history's order), which the next step reads;
//   * with a control chain: its blocks' continuous states and the channels
//     it reads before writing (blockchain/chain_state.h), and the state
//     entries it reads (the chain reads the point before each step, so the
//     last point of a period is the first thing the next period's chain sees).
// Diode flags, the masks a step compares its own with, the damping still
// owed and a block's first-call flags are discrete and travel along.
//
// A run records its accepted intervals: the mask each was solved in (the
// diodes' bits included), its rule and length. Trapezoidal steps and
// pieces of edge-timed steps solve with trapezoidal companions of their
// length h; a damped half step of length h is a backward-Euler step, whose
// companions (C/h, L/h) are the trapezoidal ones of 2h (the restart after an
// edge, the damping after a switching event, a consistent start).
//
// The derivative, d z(T) / d z(0), is the product of the intervals' own
// linear maps (each interval's segment, rule and length), the chain's
// linearisation at every step (central differences through its blocks) and,
// for each diode commutation whose instant moves with the state, the
// sensitivity of that instant. The loop switches a diode at the start of the
// interval in which its flag changes; the instant the state puts it at is
// where, under the interval's mask with the old flag, the diode's threshold
// function g (its voltage less V_th to turn on; its voltage, or with forward
// drops its current, to turn off) crosses zero on the line from g0 at the
// interval's start to g1 at its end: t_c = t_begin + h g0/(g0 - g1). Its
// gradient follows from those of g0 and g1 (the implicit function of
// g = 0), and moving it moves the interval's end as the interval split at
// t_c (old flag before, new after) does: a saltation term, taken by central
// differences in the split. A commutation an edge forces (the threshold is
// crossed at once under the new schedule) does not move with the state.
//
// `phi_fixed` holds every instant: the exact derivative of the map while the
// sequence of intervals (masks, rules, lengths) stays the run's. `phi` moves
// them: the slope of the map across sequences, which Newton needs where the
// instants move with the state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "zerkol/blockchain/block_chain.h"
#include "zerkol/blockchain/chain_state.h"
#include "zerkol/pwl/companion.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/pwl/waveform_overlay.h"
#include "zerkol/solver/run_request.h"
#include "zerkol/solver/run_state.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/solver/state_rows.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::solver {

// One accepted interval of a period.
struct PeriodInterval {
  double t_begin;
  double t_end;
  double h;  // the companions' step: t_end - t_begin
  pwl::IntegrationRule rule;
  topology::SwitchStateMask mask;  // the diodes' bits included
  // Step of the trapezoidal segment whose matrix the interval solves with.
  double segment_h() const { return rule == pwl::IntegrationRule::BackwardEuler ? 2.0 * h : h; }
};

struct PeriodState {
  CarriedState circuit;
  blockchain::ChainStates::Snapshot chain;  // empty without a chain
};

struct PeriodRun {
  PeriodState start;
  PeriodState end;
  std::vector<PeriodInterval> intervals;
  StateRows x_end;  // the state at the end of each interval
  StateRows rhs;    // the right-hand side of each interval's solve (history, sources, forward drops)
};

// Inputs carried beside z(0) by the derivative: the columns of a
// small-signal model's input matrix, one per input.
//   * An injection adds the right-hand side `b` (M x + b = 0, per unit of
//     the input) to one interval's solves: a source's value or a current
//     into a node at that interval's end.
//   * An edge shift moves the schedule's edge at the start of `interval`
//     (where the switches in `moved_bits` change) later by `shift` seconds
//     per unit: for that long the moved switches keep their state before
//     the edge. The state leaves the edge changed by the jump of its time
//     derivative times the shift (the capacitors' voltages and the
//     inductors' currents; the devices' other companion values follow from
//     the circuit after the edge).
// Outputs: rows of linear functionals of the state x, read at the end of
// every interval.
struct PeriodInputs {
  struct Injection {
    std::size_t interval;
    StateVector b;
  };
  struct EdgeShift {
    std::size_t interval;
    std::uint64_t moved_bits;
    double shift;
  };
  std::vector<Injection> injections;  // columns first
  std::vector<EdgeShift> shifts;      // then these
  Eigen::MatrixXd outputs;            // q rows of the state's length; may be empty
  std::size_t size() const { return injections.size() + shifts.size(); }
};

struct PeriodDerivative {
  Eigen::MatrixXd phi;        // d z(T) / d z(0), switching instants moving with the state
  Eigen::MatrixXd phi_fixed;  // the same with every instant held
  Eigen::MatrixXd x_end;      // d x(T) / d z(0), instants moving
  std::size_t moving_instants = 0;
  // With inputs: d z(T) / d u, instants moving, one column per input; and
  // the outputs at each interval's end, row k*q + r for interval k and
  // output r, per entry of z(0) then per input (instants moving).
  Eigen::MatrixXd gamma;
  Eigen::MatrixXd outputs;
};

class PeriodMap {
 public:
  // A run of `steps` steps of opts.dt from opts.t_start is one period. The
  // request's switch_fn, b_extra_fn, observer and should_continue are called
  // through references (they may hold Python objects); with a chain, its
  // pass runs at every step before the request's observer, and b_extra_fn
  // should be the chain's when its blocks inject. Throws
  // std::invalid_argument (prefixed "steady_state:") for a chain step it
  // cannot carry (blockchain/chain_state.h). The cache, circuit, request
  // and chain must outlive the map.
  PeriodMap(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
            const SimulationOptions& opts, const RunRequest& request, std::uint64_t steps,
            blockchain::BlockChain* chain = nullptr);
  ~PeriodMap();
  PeriodMap(const PeriodMap&) = delete;
  PeriodMap& operator=(const PeriodMap&) = delete;

  std::uint64_t steps() const { return steps_; }
  double period_end(std::uint64_t periods) const;

  // Length of z and what each entry is ("L1 current", "C1 voltage", a chain
  // value's name, "v(out) read by the chain"); kind of each entry for the
  // mismatch: 0 a voltage, 1 a current, 2 + k the chain's k-th value.
  std::size_t size() const { return names_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::size_t>& kinds() const { return kinds_; }
  // Chain values that are angles, compared modulo 2 pi.
  bool is_angle(std::size_t entry) const;
  const blockchain::ChainStates* chain() const { return chain_states_.get(); }

  Eigen::VectorXd pack(const PeriodState& state) const;
  // `base` with z written into it (its discrete parts kept).
  PeriodState unpack(const PeriodState& base, const Eigen::VectorXd& z) const;

  // One period from `start`, or from the request's own start (zeros,
  // initial_state or the DC point) when null. Throws std::runtime_error when
  // should_continue stops the run, and the errors of the run (prefixed
  // "steady_state:" where they are the loop's).
  void run(const PeriodState* start, PeriodRun& out);
  // The derivative of the map at `run`'s start (see the header's top),
  // with the inputs' columns and the outputs when `inputs` is given.
  void derivative(const PeriodRun& run, PeriodDerivative& out, const PeriodInputs* inputs = nullptr);
  // `periods` periods from `start`, recorded as record_every asks (the
  // chain's registered channels are recorded too).
  SimulationResult record(const PeriodState& start, std::uint64_t periods, std::uint64_t record_every);

 private:
  class Recorder;
  struct Column;

  // The loop's grid over the window must have exactly `steps` steps.
  void require_whole_steps(const SimulationOptions& opts, std::uint64_t steps) const;
  void run_loop(const PeriodState* start, const SimulationOptions& opts, bool record_chain, PeriodRun* out,
                SimulationResult* result);
  // The chain's pass at time t on the point x_prev, the columns' chain
  // values carried through it by central differences.
  void chain_step(double t, const StateVector& x_prev, std::vector<Column>& cols);
  // The edge shift's change of z per second of shift: the jump of the
  // capacitors' voltage and the inductors' current derivatives at the edge
  // that starts interval k (held: the mask the shift keeps after it).
  void derivative_jump(const PeriodRun& run, std::size_t k, const topology::SwitchStateMask& held,
                       const CompanionHistory& nominal, CompanionHistory& jump);
  // The interval `iv` from the history `start`, split h1 into its length:
  // the old mask first, then the interval's own; the end's history and
  // state into `history` and `x` (x on entry: a state near the solution).
  void split(const PeriodInterval& iv, const topology::SwitchStateMask& old_mask, const CompanionHistory& start,
             double h1, CompanionHistory& history, StateVector& x);

  const pwl::PwlStateSpaceCache& cache_;
  const topology::Graph& graph_;
  const pwl::DevicePool& pool_;
  SimulationOptions opts_;
  const RunRequest& request_;
  std::uint64_t steps_;
  std::unique_ptr<blockchain::ChainStates> chain_states_;
  std::unique_ptr<Recorder> recorder_;
  CompanionHistory template_;
  DiodeEventState diodes_;
  ForwardDrops drops_;
  pwl::WaveformOverlay waveforms_;
  StateVector extra_;    // the injection of the interval being split
  StateVector split_b_;
  std::uint64_t diode_bits_ = 0;
  std::vector<std::string> names_;
  std::vector<std::size_t> kinds_;
  std::size_t history_size_ = 0;  // 2 per companion entry
  std::vector<int> state_reads_;  // chain's reads of x, shot on after the chain's values
};

}  // namespace zerkol::solver
