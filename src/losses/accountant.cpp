/*
 * Counts the energy lost in switches and diodes, and the energy through metered branches, during a
 * fixed-step simulation, and can heat junctions of a thermal network from those losses.
 * switched_branch and power_meter copy a branch's nodes and parameters from the graph and device
 * pool into plain structs, so the accountant never reads the pool itself. A run calls start, then
 * interval for each accepted solver interval and event for each switching event, and finish at the
 * end. interval integrates conduction and meter energy; at each grid point end_step advances the
 * network and refreshes junction temperatures, which later conduction and switching energies
 * depend on. Every record_every grid steps a record of time, temperatures and total energies is
 * kept.
 */
#include "zerkol/losses/accountant.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "zerkol/util/format.h"

namespace zerkol::losses {

using pwl::DeviceKind;
using util::fmt;

namespace {

// Named branches are quoted; unnamed ones fall back to 'branch <id>'.
std::string branch_label(const topology::Graph& graph, int branch_id) {
  const std::string& name = graph.branch_name(branch_id);
  return name.empty() ? "branch " + fmt(branch_id) : "'" + name + "'";
}

// The index is the count of Switch-kind branches before this one in graph order, the position of
// its bit in the switch mask: with kinds Resistor, Switch, Capacitor, Switch the fourth branch
// gets 1. An id not in the graph gives -1.
int switch_index_of(const topology::Graph& graph, int branch_id) {
  int index = 0;
  for (const auto& b : graph.branches()) {
    if (b.id == branch_id) return index;
    if (b.kind == topology::BranchKind::Switch) ++index;
  }
  return -1;
}

// An on branch carries g_on*(v - v_forward), an off one g_off*v; with g_on 100 S, v 0.8 V and
// v_forward 0.7 V that is 10 A.
double branch_current(const SwitchedBranch& b, const StateVector& x, const topology::SwitchStateMask& mask) {
  const double v = pwl::branch_voltage(x, b.node_a, b.node_b);
  return mask.get(static_cast<std::size_t>(b.switch_index)) ? b.g_on * (v - b.v_forward) : b.g_off * v;
}

// Checks the id against the branch count, then uses it as a position in branches(), so branch ids
// are taken to equal positions.
const topology::BranchRecord& branch_record(const topology::Graph& graph, int branch_id, const char* op) {
  if (branch_id < 0 || static_cast<std::size_t>(branch_id) >= graph.num_branches()) {
    throw std::invalid_argument(std::string(op) + ": no branch " + fmt(branch_id) + " in a circuit of " +
                                fmt(static_cast<std::uint64_t>(graph.num_branches())) + " branches");
  }
  return graph.branches()[static_cast<std::size_t>(branch_id)];
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Instants this close to a grid point (as a fraction of dt) are on it.
constexpr double kGridTolerance = 1e-8;

}  // namespace

// Throws for any device kind other than Switch or Diode. For a diode, v_forward is V_th when
// forward_drop is set and 0 otherwise; a switch keeps the struct's default.
SwitchedBranch switched_branch(const topology::Graph& graph, const pwl::DevicePool& pool, int branch_id,
                               bool forward_drop) {
  const auto& record = branch_record(graph, branch_id, "switched_branch");
  SwitchedBranch b;
  b.branch_id = branch_id;
  b.node_a = record.from;
  b.node_b = record.to;
  b.switch_index = switch_index_of(graph, branch_id);
  const DeviceKind kind = pool.kind_of(branch_id);
  if (kind == DeviceKind::Switch) {
    const auto& p = pool.switch_params(branch_id);
    b.g_on = p.g_on;
    b.g_off = p.g_off;
  } else if (kind == DeviceKind::Diode) {
    const auto& p = pool.diode_params(branch_id);
    b.g_on = p.g_on;
    b.g_off = p.g_off;
    b.v_forward = forward_drop ? p.V_th : 0.0;
    b.diode = true;
  } else {
    throw std::invalid_argument("switched_branch: " + branch_label(graph, branch_id) +
                                " is not a switch or a switched diode; losses are counted on switches, MOSFETs, "
                                "IGBTs and switched diodes");
  }
  return b;
}

// Chooses how the meter gets its current: a state variable for voltage-source-like devices and
// inductors, G*v for resistors, a constant for current sources, and the switched-branch formula
// for switches and diodes; any other kind throws.
PowerMeter power_meter(const topology::Graph& graph, const pwl::DevicePool& pool, int branch_id, std::string name,
                       bool forward_drop) {
  const auto& record = branch_record(graph, branch_id, "power_meter");
  PowerMeter m;
  m.name = std::move(name);
  m.node_a = record.from;
  m.node_b = record.to;
  switch (pool.kind_of(branch_id)) {
    case DeviceKind::VoltageSource:
    case DeviceKind::PWMVoltageSource:
    case DeviceKind::SineVoltageSource:
    case DeviceKind::PulseVoltageSource:
    case DeviceKind::VCVS:
      m.kind = PowerMeter::Kind::StateCurrent;
      // The index of the source's current unknown in the state vector, looked up through the pool.
      m.state_index = pool.branch_var_id_for_source(branch_id, graph);
      break;
    case DeviceKind::Inductor:
    case DeviceKind::SaturableInductor:
      m.kind = PowerMeter::Kind::StateCurrent;
      m.state_index = pool.branch_var_id_for_inductor(branch_id, graph);
      break;
    case DeviceKind::Resistor:
      m.kind = PowerMeter::Kind::Conductance;
      m.value = pool.resistor_params(branch_id).G;
      break;
    case DeviceKind::CurrentSource:
      m.kind = PowerMeter::Kind::FixedCurrent;
      // The source drives I into its first node (b(a) -= I): from its
      // first terminal to its second through it, -I.
      m.value = -pool.current_source_params(branch_id).I;
      break;
    case DeviceKind::Switch:
    case DeviceKind::Diode:
      m.kind = PowerMeter::Kind::Switched;
      m.branch = switched_branch(graph, pool, branch_id, forward_drop);
      break;
    default:
      throw std::invalid_argument("power_meter: the power of " + branch_label(graph, branch_id) +
                                  " is not metered; meter sources, resistors, inductors, switches and diodes");
  }
  return m;
}

namespace {

// Voltage and current of a metered branch, first terminal to second.
VoltageCurrent meter_reading(const PowerMeter& m, const StateVector& x, const topology::SwitchStateMask& mask) {
  const double v = pwl::branch_voltage(x, m.node_a, m.node_b);
  switch (m.kind) {
    case PowerMeter::Kind::StateCurrent:
      return {v, x[m.state_index]};
    case PowerMeter::Kind::Conductance:
      return {v, m.value * v};
    case PowerMeter::Kind::FixedCurrent:
      return {v, m.value};
    case PowerMeter::Kind::Switched:
      return {v, branch_current(m.branch, x, mask)};
  }
  return {0.0, 0.0};
}

// The interval's energy from the readings at its two ends: length*v_mean*i_mean
// for the trapezoidal rule, length*v_end*i_end for backward Euler.
double interval_energy(bool trapezoidal, double length, const VoltageCurrent& begin, const VoltageCurrent& end) {
  // For length 1e-6 s, v going from 10 to 12 V and i from 1 to 3 A: trapezoidal gives 1e-6*11*2 =
  // 22 uJ, backward Euler 1e-6*12*3 = 36 uJ.
  return trapezoidal ? length * (0.5 * (begin.v + end.v)) * (0.5 * (begin.i + end.i)) : length * end.v * end.i;
}

}  // namespace

// Takes over devices, meters and ambient and copies the thermal network if one is given. It
// validates each device and fills device_of_branch_, which maps a branch id to its device index or
// -1, so event can find the device behind a switching branch.
LossAccountant::LossAccountant(AccountantSetup setup)
    : devices_(std::move(setup.devices)),
      meters_(std::move(setup.meters)),
      ambient_(std::move(setup.ambient)),
      graph_(setup.graph),
      graph_revision_(setup.graph_revision),
      window_begin_(kNaN),
      window_end_(kNaN) {
  if (setup.network) network_.emplace(*setup.network);
  const std::size_t junctions = network_ ? network_->num_junctions() : 0;
  for (std::size_t d = 0; d < devices_.size(); ++d) {
    const auto& dev = devices_[d];
    const std::string label = "LossAccountant: device '" + dev.name + "'";
    validate(dev.losses, "LossAccountant: " + dev.name);
    // junction -1 means a fixed temperature; with no network junctions is 0, so only -1 passes.
    if (dev.junction < -1 || dev.junction >= static_cast<int>(junctions)) {
      throw std::invalid_argument(label + " sits on junction #" + fmt(dev.junction) + " but the thermal network has " +
                                  fmt(static_cast<std::uint64_t>(junctions)) +
                                  " junctions; give an index below that, or -1 for a fixed temperature");
    }
    if (dev.junction < 0 && !std::isfinite(dev.temperature_C)) {
      throw std::invalid_argument(label + ": the fixed junction temperature is " + fmt(dev.temperature_C) +
                                  " degC; give a finite temperature");
    }
    const int id = dev.branch.branch_id;
    // A device needs a branch read by switched_branch from a real branch; a negative branch id or
    // switch index is refused.
    if (id < 0 || dev.branch.switch_index < 0) {
      throw std::invalid_argument(label + " has no switch or diode branch; read it with switched_branch");
    }
    const auto slot = static_cast<std::size_t>(id);
    if (slot >= device_of_branch_.size()) device_of_branch_.resize(slot + 1, -1);
    // A second device on the same branch would count its losses twice, so it throws.
    if (device_of_branch_[slot] >= 0) {
      throw std::invalid_argument(label + ": its branch is counted already as device '" +
                                  devices_[static_cast<std::size_t>(device_of_branch_[slot])].name +
                                  "'; give each switch or diode one loss description");
    }
    device_of_branch_[slot] = static_cast<int>(d);
  }
  energies_.assign(devices_.size(), {});
  meter_energy_.assign(meters_.size(), 0.0);
  device_end_.assign(devices_.size(), {});
  meter_end_.assign(meters_.size(), {});
  // T_j_ stays 0 until start calls refresh_temperatures.
  T_j_.assign(devices_.size(), 0.0);
  junction_energy_.assign(junctions, 0.0);
  junction_power_.assign(junctions, 0.0);
}

void LossAccountant::check_circuit(const topology::Graph& graph, const char* operation) const {
  // With no graph given at setup any circuit passes; otherwise both the graph's address and its
  // revision have to match.
  if (graph_ != nullptr && (graph_ != &graph || graph_revision_ != graph.revision())) {
    throw std::invalid_argument(std::string(operation) +
                                ": the losses were set up for another circuit, or before this one changed; set "
                                "them up again from the circuit that runs");
  }
}

void LossAccountant::set_count_from(double t) {
  // Only NaN is refused; an infinite time is kept as given.
  if (std::isnan(t)) throw std::invalid_argument("LossAccountant.count_from: give a time in seconds, not NaN");
  count_from_ = t;
}

void LossAccountant::reset_thermal() {
  if (network_) network_->reset();
}

// Resets counters, totals, logs and the counting window for a new run, but not the thermal
// network: its state carries over from the previous run unless reset_thermal is called first. The
// first record is taken at t_start, with temperatures refreshed for that time.
void LossAccountant::start(double t_start, double dt, std::uint64_t record_every, std::size_t expected_records,
                           std::size_t expected_events) {
  if (!std::isfinite(t_start) || !std::isfinite(dt) || !(dt > 0.0) || record_every == 0) {
    throw std::invalid_argument("LossAccountant.start: t_start = " + fmt(t_start) + " s, dt = " + fmt(dt) +
                                " s, record_every = " + fmt(record_every) +
                                "; give a finite start, a positive step and record_every >= 1");
  }
  t_start_ = t_start;
  dt_ = dt;
  record_every_ = record_every;
  step_ = 0;
  recorded_step_ = 0;
  have_previous_ = false;
  t_reached_ = t_start;
  window_begin_ = kNaN;
  window_end_ = kNaN;
  std::fill(energies_.begin(), energies_.end(), DeviceEnergies{});
  std::fill(meter_energy_.begin(), meter_energy_.end(), 0.0);
  std::fill(junction_energy_.begin(), junction_energy_.end(), 0.0);
  events_.clear();
  events_.reserve(std::max<std::size_t>(expected_events, 16));
  record_t_.clear();
  record_T_.clear();
  record_E_.clear();
  // At least two records are reserved: the one at the start and one more.
  const std::size_t records = std::max<std::size_t>(expected_records, 2);
  record_t_.reserve(records);
  record_T_.reserve(records * devices_.size());
  record_E_.reserve(records * devices_.size());
  refresh_temperatures(t_start);
  record(t_start);
}

void LossAccountant::start(const solver::SimulationOptions& opts) {
  // For t_start 0, t_end 0.01 s, dt 1e-6 s and record_every 10 this gives 10000 steps and 1002
  // expected records; a non-finite or very large estimate falls back to 65536.
  const double steps = std::ceil((opts.t_end - opts.t_start) / opts.dt);
  const double records = steps / static_cast<double>(std::max<std::uint64_t>(opts.record_every, 1)) + 2.0;
  // Reserve for what a run of sensible length keeps; the logs grow beyond.
  const auto expected = std::isfinite(records) && records < 1e7 ? static_cast<std::size_t>(records) : std::size_t{1} << 16;
  start(opts.t_start, opts.dt, opts.record_every, expected);
}

// Returns zero voltage and current when the device has no conduction table or its switch bit is
// off. The current uses g_on and v_forward as branch_current does; the table voltage, at the
// device's present junction temperature, takes the current's sign, so v*i has the sign of the
// table voltage in either direction.
VoltageCurrent LossAccountant::conduction(std::size_t d, const StateVector& x,
                                          const topology::SwitchStateMask& mask) const {
  const auto& dev = devices_[d];
  if (!dev.losses.conduction || !mask.get(static_cast<std::size_t>(dev.branch.switch_index))) return {};
  const double i = dev.branch.g_on * (pwl::branch_voltage(x, dev.branch.node_a, dev.branch.node_b) - dev.branch.v_forward);
  const double v_on = conduction_voltage(*dev.losses.conduction, i, T_j_[d]);
  return {i < 0.0 ? -v_on : v_on, i};
}

void LossAccountant::interval(const solver::AcceptedInterval& r) {
  const double length = r.t_end - r.t_begin;
  const bool trapezoidal = r.rule == pwl::IntegrationRule::Trapezoidal;
  if (!have_previous_) {
    // The run's first interval: its start is read under its own mask.
    for (std::size_t d = 0; d < devices_.size(); ++d) device_end_[d] = conduction(d, *r.x_begin, *r.mask);
    for (std::size_t m = 0; m < meters_.size(); ++m) meter_end_[m] = meter_reading(meters_[m], *r.x_begin, *r.mask);
    have_previous_ = true;
  }
  // Before count_from the junctions heat as ever, but nothing is counted.
  const bool counted = r.t_begin >= count_from_ - kGridTolerance * dt_;
  // window_begin_ is set once, at the first counted interval, while window_end_ follows every
  // counted one.
  if (counted && std::isnan(window_begin_)) window_begin_ = r.t_begin;
  for (std::size_t d = 0; d < devices_.size(); ++d) {
    const VoltageCurrent end = conduction(d, *r.x_end, *r.mask);
    // The start reading is the one taken at the previous interval's end, under that interval's
    // mask, so each reading is computed once.
    const double e = interval_energy(trapezoidal, length, device_end_[d], end);
    if (counted) energies_[d].conduction_J += e;
    // Junction energy is gathered whether or not the interval is counted; end_step turns it into
    // power.
    if (devices_[d].junction >= 0) junction_energy_[static_cast<std::size_t>(devices_[d].junction)] += e;
    device_end_[d] = end;
  }
  for (std::size_t m = 0; m < meters_.size(); ++m) {
    const VoltageCurrent end = meter_reading(meters_[m], *r.x_end, *r.mask);
    if (counted) meter_energy_[m] += interval_energy(trapezoidal, length, meter_end_[m], end);
    meter_end_[m] = end;
  }
  if (counted) window_end_ = r.t_end;
  t_reached_ = r.t_end;
  // A grid point: the loop's own t_start + k*dt, to the rounding of long runs
  // (a part of a step ends far further from it).
  const double next_grid = t_start_ + static_cast<double>(step_ + 1) * dt_;
  // With t_start 0 and dt 1e-6, step 0 ends on an interval ending at 1e-6 s or up to 1e-14 s
  // before it; a partial step ending at 0.4e-6 s does not end it.
  if (r.t_end >= next_grid - kGridTolerance * dt_) end_step(r.t_end);
}

void LossAccountant::event(const solver::SwitchingEvent& r) {
  // Events on branches without a loss description are ignored.
  if (r.branch_id < 0 || static_cast<std::size_t>(r.branch_id) >= device_of_branch_.size()) return;
  const int d = device_of_branch_[static_cast<std::size_t>(r.branch_id)];
  if (d < 0) return;
  const auto& dev = devices_[static_cast<std::size_t>(d)];
  // A diode's blocking voltage is taken with the opposite sign to a switch's.
  const double v = dev.branch.diode ? -r.v_blocking : r.v_blocking;
  const double T = T_j_[static_cast<std::size_t>(d)];
  LossKind kind = LossKind::TurnOn;
  const EnergyTable* table = nullptr;
  if (r.turn_on) {
    // A diode turning on has no table, so its turn-on energy is 0, yet once counting has begun the
    // event is still logged.
    table = dev.branch.diode ? nullptr : (dev.losses.turn_on ? &*dev.losses.turn_on : nullptr);
  } else if (dev.branch.diode) {
    kind = LossKind::Recovery;
    table = dev.losses.recovery ? &*dev.losses.recovery : nullptr;
  } else {
    kind = LossKind::TurnOff;
    table = dev.losses.turn_off ? &*dev.losses.turn_off : nullptr;
  }
  const double e = table ? switching_energy(*table, v, r.i_conducting, T) : 0.0;
  // The energy heats the junction even before count_from; only the totals and the log wait for it.
  if (dev.junction >= 0) junction_energy_[static_cast<std::size_t>(dev.junction)] += e;
  if (r.t < count_from_ - kGridTolerance * dt_) return;
  auto& totals = energies_[static_cast<std::size_t>(d)];
  (kind == LossKind::TurnOn ? totals.turn_on_J : kind == LossKind::TurnOff ? totals.turn_off_J : totals.recovery_J) += e;
  events_.push_back({r.t, d, kind, v, r.i_conducting, T, e});
}

// Called from interval once a grid point is reached; step_ counts grid steps since start.
void LossAccountant::end_step(double t) {
  ++step_;
  if (network_) {
    // Grid steps are dt long: differences of their ends would differ in the
    // last bits from step to step, and the network would recompute its
    // modes' decay at every one.
    for (std::size_t j = 0; j < junction_energy_.size(); ++j) junction_power_[j] = junction_energy_[j] / dt_;
    // advance gets the mean power over the step: 2e-3 J gathered over dt 1e-6 s is 2000 W.
    network_->advance(dt_, junction_power_.data());
    std::fill(junction_energy_.begin(), junction_energy_.end(), 0.0);
  }
  // Without a network every device keeps its fixed temperature.
  if (network_) refresh_temperatures(t);
  // With record_every 10, records fall on steps 10, 20 and so on.
  if (step_ % record_every_ == 0) record(t);
}

// Ambient is read only when the network has junctions. A device with junction >= 0 gets ambient
// plus the network's rise for that junction; every other device gets its fixed temperature_C.
void LossAccountant::refresh_temperatures(double t) {
  const bool any_junction = network_ && network_->num_junctions() > 0;
  const double ambient = any_junction ? ambient_.at(t) : 0.0;
  for (std::size_t d = 0; d < devices_.size(); ++d) {
    const int j = devices_[d].junction;
    T_j_[d] = j >= 0 ? ambient + network_->junction_rise(static_cast<std::size_t>(j)) : devices_[d].temperature_C;
  }
}

// Records are laid out by time: one t, then one temperature and one total energy per device in
// device order, so record k's entry for device d sits at k*devices_.size() + d.
void LossAccountant::record(double t) {
  record_t_.push_back(t);
  for (std::size_t d = 0; d < devices_.size(); ++d) {
    record_T_.push_back(T_j_[d]);
    record_E_.push_back(energies_[d].total_J());
  }
  recorded_step_ = step_;
}

// Adds a last record at the time reached when steps have passed since the previous record; with
// record_every 10 and 25 steps, records fall at steps 0, 10, 20 and 25.
void LossAccountant::finish() {
  if (step_ > recorded_step_) record(t_reached_);
}

}  // namespace zerkol::losses
