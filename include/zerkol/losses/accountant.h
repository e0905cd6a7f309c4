#pragma once
// The loss accountant: counts the losses of a circuit's switches and diodes
// as a run reports its accepted intervals and switching events, integrates
// the thermal network beside it, and feeds each junction temperature back
// into the loss tables.
//
// Conduction. Over an interval under one switch-state mask, a conducting
// device carries i = g_on*(v - v_forward) (v from its first terminal to its
// second) at the on-state voltage v_on(|i|, T_j) (tables.h; signed as i, so a
// channel conducting backwards loses v_on*|i| too). The interval's energy is
// its rule's own product of the readings at both ends: length*v_mean*i_mean
// for a trapezoidal interval (the trapezoidal rule moves a capacitor's or an
// inductor's stored energy by exactly h*v_mean*i_mean over a step), and
// length*v_end*i_end for a backward-Euler one. The readings at an interval's
// start are those at the end of the interval before, under that interval's
// mask: the state where a switch turns on is the one solved before it, so
// every point is read under the mask it was solved with. Kirchhoff's laws
// hold at every such point and for the averages of two, so the same products
// over every branch of the circuit sum to zero in each interval, whatever its
// length: with power meters (below) on the sources and loads, input, output,
// losses and stored energy balance to rounding when the electrical model
// dissipates what the tables say. (Against the exact integral of a current
// ramping linearly, length*r*di^2/12 short for v_on = V_0 + r*i; the
// trapezoid of the power would be twice that over.)
//
// Switching. An event of a device costs E(v, i, T_j) from its turn_on,
// turn_off or (a diode's turn-off) recovery table: v the voltage it blocks
// (just before it conducts, just after it blocks; a diode blocks in reverse,
// so v is minus its anode-to-cathode voltage), i the current it takes or
// gives up, T_j its junction temperature then. Every event is logged.
//
// Temperature. A device on a thermal junction reads T_j = ambient + the
// junction's rise; several devices may heat one junction (a MOSFET and its
// body diode share a die). The network advances once per grid step, with
// each junction's power the step's energy (conduction and events) over the
// step's length, exactly (network.h); the tables read the temperature of the
// step's start. A device without a junction stays at its fixed temperature.
//
// Records. At the run's start and at every record_every-th grid point (and
// the last, by finish()): the time, each device's T_j and its energy so far.
// Energies, meters and events may count from a later time (count_from): the
// last periods of a run that starts up, while the junctions heat throughout.
// Logs and records are reserved at start() and grow geometrically beyond;
// an interval or an event allocates nothing otherwise.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zerkol/losses/tables.h"
#include "zerkol/pwl/companion.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/solver/run_monitor.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/sparse/types.h"
#include "zerkol/thermal/network.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"
#include "zerkol/util/busy.h"

namespace zerkol::losses {

// A switch or switched-diode branch as the accountant reads it: conducting
// while its mask bit is set, with i = g_on*(v_a - v_b - v_forward), else
// g_off*(v_a - v_b).
struct SwitchedBranch {
  int branch_id = -1;
  int switch_index = -1;
  int node_a = -1;
  int node_b = -1;
  double g_on = 0.0;
  double g_off = 0.0;
  double v_forward = 0.0;
  bool diode = false;
};

// Reads the branch from the circuit: a Switch-kind branch (switch, MOSFET,
// IGBT) or a switched diode (with forward_drop, its V_th is v_forward).
// Throws std::invalid_argument for any other branch.
SwitchedBranch switched_branch(const topology::Graph& graph, const pwl::DevicePool& pool, int branch_id,
                               bool forward_drop);

struct AccountedDevice {
  std::string name;
  SwitchedBranch branch;
  SemiconductorLosses losses;
  int junction = -1;             // index into the network's junctions; -1: fixed temperature
  double temperature_C = 25.0;   // the fixed junction temperature
};

// Electrical energy absorbed by one branch, v*i from its first terminal to
// its second by the same products as conduction (a source delivering power
// absorbs a negative one).
struct PowerMeter {
  enum class Kind : std::uint8_t { StateCurrent, Conductance, FixedCurrent, Switched };
  std::string name;
  Kind kind = Kind::Conductance;
  int node_a = -1;
  int node_b = -1;
  int state_index = -1;   // StateCurrent: the branch current's unknown
  double value = 0.0;     // Conductance: G; FixedCurrent: I
  SwitchedBranch branch;  // Switched
};

// Voltage-type sources and inductors (current from the state), resistors,
// current sources, switches and switched diodes. Throws
// std::invalid_argument for any other branch.
PowerMeter power_meter(const topology::Graph& graph, const pwl::DevicePool& pool, int branch_id, std::string name,
                       bool forward_drop);

struct VoltageCurrent {
  double v = 0.0;
  double i = 0.0;
};

enum class LossKind : std::uint8_t { TurnOn = 0, TurnOff = 1, Recovery = 2 };

struct LossEvent {
  double t;
  int device;  // index into the accountant's devices
  LossKind kind;
  double v_V;  // blocked voltage, positive when blocking
  double i_A;  // commutated current
  double T_j_C;
  double energy_J;
};

struct DeviceEnergies {
  double conduction_J = 0.0;
  double turn_on_J = 0.0;
  double turn_off_J = 0.0;
  double recovery_J = 0.0;
  double total_J() const { return conduction_J + turn_on_J + turn_off_J + recovery_J; }
};

struct AccountantSetup {
  std::vector<AccountedDevice> devices;
  std::vector<PowerMeter> meters;
  std::optional<thermal::ThermalNetworkLayout> network;
  thermal::Ambient ambient;
  // The circuit the branches were read from (identity and revision only,
  // never dereferenced): a run checks it is given the same circuit.
  const topology::Graph* graph = nullptr;
  std::uint64_t graph_revision = 0;
};

// A run feeds the accountant as its monitor (RunRequest::monitor): each
// accepted interval's readings and each switching event (v_blocking and
// i_conducting from the device's first terminal to its second).
class LossAccountant final : public solver::RunMonitor {
 public:
  // Throws std::invalid_argument "LossAccountant: ..." for an invalid loss
  // description, a junction outside the network, a device on a junction
  // without a network, or a branch counted twice.
  explicit LossAccountant(AccountantSetup setup);

  // Prepares a run over the grid t_start + k*dt (dt > 0, record_every >= 1):
  // energies, logs and records cleared and reserved; the thermal network
  // keeps its state (reset_thermal() or thermal_network() to set it).
  void start(double t_start, double dt, std::uint64_t record_every, std::size_t expected_records = 0,
             std::size_t expected_events = 1024);
  // start() on the options' grid, with records reserved for the points the
  // run keeps.
  void start(const solver::SimulationOptions& opts);
  void interval(const solver::AcceptedInterval& report);
  void event(const solver::SwitchingEvent& report);
  void on_interval(const solver::AcceptedInterval& report) override { interval(report); }
  void on_event(const solver::SwitchingEvent& report) override { event(report); }
  // Records the last grid point reached, unless it is recorded already.
  void finish();

  // Throws std::invalid_argument "<operation>: ..." unless the setup's graph
  // is `graph` at its current revision (a setup without a graph: always).
  void check_circuit(const topology::Graph& graph, const char* operation) const;
  // Marked by the run that feeds the accountant.
  const util::UseCount& use() const { return use_; }

  // Energies, meters, events and records count from this time on (the
  // window's start; earlier intervals still heat the junctions). -inf by
  // default: the whole run. Throws std::invalid_argument for NaN.
  void set_count_from(double t);
  double count_from() const { return count_from_; }

  void reset_thermal();
  thermal::ThermalNetwork* thermal_network() { return network_ ? &*network_ : nullptr; }
  const thermal::Ambient& ambient() const { return ambient_; }

  const std::vector<AccountedDevice>& devices() const { return devices_; }
  const std::vector<PowerMeter>& meters() const { return meters_; }
  const std::vector<DeviceEnergies>& energies() const { return energies_; }
  const std::vector<double>& meter_energies_J() const { return meter_energy_; }
  // The span of the intervals counted (both NaN before the first).
  double window_begin() const { return window_begin_; }
  double window_end() const { return window_end_; }
  const std::vector<LossEvent>& events() const { return events_; }
  // Junction temperature each device reads now.
  double temperature_C(std::size_t device) const { return T_j_[device]; }

  // Records: record_times()[r]; device d's T_j and energy so far at
  // [r * devices().size() + d].
  const std::vector<double>& record_times() const { return record_t_; }
  const std::vector<double>& record_temperatures_C() const { return record_T_; }
  const std::vector<double>& record_energies_J() const { return record_E_; }

 private:
  // A conducting device's on-state voltage (signed as its current) and
  // current; zero when it blocks or has no conduction table.
  VoltageCurrent conduction(std::size_t d, const StateVector& x, const topology::SwitchStateMask& mask) const;
  void end_step(double t);
  void refresh_temperatures(double t);
  void record(double t);

  std::vector<AccountedDevice> devices_;
  std::vector<PowerMeter> meters_;
  std::optional<thermal::ThermalNetwork> network_;
  thermal::Ambient ambient_;
  std::vector<int> device_of_branch_;
  const topology::Graph* graph_;
  std::uint64_t graph_revision_;
  util::UseCount use_;

  double count_from_ = -std::numeric_limits<double>::infinity();
  // Run.
  double t_start_ = 0.0;
  double dt_ = 0.0;
  std::uint64_t record_every_ = 1;
  std::uint64_t step_ = 0;           // grid points reached
  std::uint64_t recorded_step_ = 0;  // the last one recorded
  bool have_previous_ = false;
  double t_reached_ = 0.0;           // where the last interval ended
  double window_begin_;
  double window_end_;

  std::vector<DeviceEnergies> energies_;
  std::vector<double> meter_energy_;
  // Each device's and meter's reading at the last interval's end.
  std::vector<VoltageCurrent> device_end_;
  std::vector<VoltageCurrent> meter_end_;
  std::vector<double> T_j_;
  std::vector<double> junction_energy_;  // this grid step's, per junction
  std::vector<double> junction_power_;
  std::vector<LossEvent> events_;
  std::vector<double> record_t_;
  std::vector<double> record_T_;
  std::vector<double> record_E_;
};

}  // namespace zerkol::losses
