#pragma once
// Small-signal model of a switching converter over one period, and its
// frequency response.
//
// At the periodic steady state z* (steady_state.h), a small input u moves
// the state carried from period to period as
//     z_{k+1} = Phi z_k + sum_i Gamma_i u(t_k + tau_i)
// with Phi the period map's derivative (diode commutation instants moving
// with the state) and Gamma_i the map's derivative with respect to the
// input where it enters the period, at tau_i: a source's value or a current
// into a node enters every solve of the period (at the solve's end); a
// switch's duty or phase enters where a schedule edge of that switch moves
// (the edge later by its shift per unit of u: the state leaves the edge
// changed by the jump of its time derivative times the shift, u read at the
// edge as a naturally sampled modulator reads it).
//
// Under u(t) = Re(U e^{jwt}) the period-k state is Z e^{jwkT} with
//     (e^{jwT} I - Phi) Z = sum_i Gamma_i e^{jw tau_i} U,
// and an output y (a linear function of the state) follows over the period
// from Z and the inputs after it. Its component at w, the baseband term of
// the harmonic transfer function, is H(w) = (1/T) int_0^T y(tau)
// e^{-jw tau} dtau (trapezoidal rule over the period's accepted intervals):
// what a sinusoid of frequency w on the input puts into the output at w.
// Below half the switching frequency that is the component a measurement
// sees; at and beyond it the sidebands of the switching fold onto w as
// well, and H is the baseband term alone.
//
// The model holds while the perturbation keeps the period's sequence of
// switch states: moved edges stay clear of other edges, the diodes that
// commute keep commuting in the same intervals. Where it does not hold,
// `injection_sweep` (the same input as a sinusoid, the periodic steady
// state over the common period and the component at w by Fourier
// integration) measures the response by brute force.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/run_request.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/solver/steady_state.h"
#include "zerkol/topology/graph.h"

namespace zerkol::solver {

// What is perturbed: the small-signal input u.
struct SmallSignalInput {
  enum class Kind { Injection, EdgeShift };
  // Seconds the edges of one switch move later per unit of u.
  struct Edge {
    std::uint64_t switch_index = 0;
    double on_shift = 0.0;   // its turn-on edges
    double off_shift = 0.0;  // its turn-off edges
  };
  Kind kind = Kind::Injection;
  // Injection: the right-hand side of a unit input (M x + b = 0): -1 in a
  // voltage source's row for its value, -1 in a node's row for a current
  // into the node. Of the state's length.
  StateVector b;
  // EdgeShift: the switches whose edges move (a duty: the turn-off edges
  // by T per unit; a phase: every edge by T / (2 pi) per radian).
  std::vector<Edge> edges;
  // The name used in messages ("duty of 'S1'").
  std::string name;
};

struct SmallSignalModel {
  double period = 0.0;
  double t_start = 0.0;
  SteadyStateResult steady;  // the operating point (nothing recorded)
  Eigen::MatrixXd phi;       // m x m
  Eigen::MatrixXd gamma;     // m x p: one column per place the input enters
  std::vector<double> input_times;  // tau_i, seconds from the period's start
  std::vector<double> output_times;  // the end of each accepted interval, from the period's start
  Eigen::Index outputs = 0;          // q
  // The outputs at each interval's end (row k*q + r) per entry of z(0) and
  // per input column.
  Eigen::MatrixXd y_state;
  Eigen::MatrixXd y_input;
  std::size_t moving_instants = 0;
  double largest_multiplier = 0.0;  // |eigenvalue| of Phi, largest
};

// The small-signal model at the periodic steady state of the circuit under
// `request` (the schedule, its injection) with `settings` as steady_state
// takes them (periods_to_record is not used). `outputs` has a row per
// output: a linear function of the state (v(out) is a unit row).
// Throws std::invalid_argument (prefixed "frequency_response:") for an
// input of the wrong length, switch indices the mask does not have, an
// edge shift that moves no edge of the period or moves two switches that
// change at the same instant by different amounts, outputs of the wrong
// width; std::runtime_error when there is no periodic steady state or Phi
// has a mode that does not decay (the steady state's errors, prefixed).
SmallSignalModel small_signal_model(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                                    const pwl::DevicePool& pool, const SimulationOptions& opts,
                                    const RunRequest& request, const SteadyStateSettings& settings,
                                    const SmallSignalInput& input, const Eigen::MatrixXd& outputs);

// H at each frequency (hertz, finite and positive): F x q, output per unit
// of the input. Throws std::invalid_argument for a frequency that is not.
Eigen::MatrixXcd frequency_response(const SmallSignalModel& model, const std::vector<double>& frequencies);

struct InjectionSettings {
  double amplitude = 1e-3;  // of the sinusoid, in the input's unit
  // The common period is a whole number of switching periods, at most
  // this many: each frequency is moved to the nearest p / (n T) with the
  // smallest n that comes within `frequency_tolerance` of it (relative),
  // else the nearest with n = max_periods.
  std::uint64_t max_periods = 1000;
  double frequency_tolerance = 1e-2;
};

struct InjectionSweep {
  std::vector<double> frequencies;  // as measured (moved onto the common period)
  std::vector<std::uint64_t> periods;  // switching periods in each common period
  Eigen::MatrixXcd response;         // F x q
};

// The brute-force reference: for each frequency, the input as the sinusoid
// amplitude * cos(w t) (an edge shift: each edge moved by its shift times
// the sinusoid at the edge's unmoved instant), the periodic steady state
// over the common period, and (2 / (amplitude T_c)) int y e^{-jwt} dt over
// it. Throws std::invalid_argument (prefixed "ac_sweep_by_injection:") as
// small_signal_model does and for a frequency at a multiple of half the
// switching frequency (where the response of a real sinusoid depends on its
// phase) or a non-positive amplitude.
InjectionSweep injection_sweep(const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                               const pwl::DevicePool& pool, const SimulationOptions& opts,
                               const RunRequest& request, const SteadyStateSettings& settings,
                               const SmallSignalInput& input, const Eigen::MatrixXd& outputs,
                               const std::vector<double>& frequencies, const InjectionSettings& injection);

}  // namespace zerkol::solver
