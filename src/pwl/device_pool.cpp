/*
 * Keeps the parameter record of each device by branch id, with side tables for control nodes,
 * source and inductor numbering, saturable inductor branches and transformer couplings.
 * Registration calls fill it. Stampers and diagnostics then read it through typed accessors, which
 * throw std::out_of_range when a branch is missing or holds another kind. Source and inductor
 * numbering lays the state vector out as node voltages, then source currents, then inductor
 * currents. Registering a source shifts every inductor id, so registration has to finish before
 * ids are read.
 */
#include "zerkol/pwl/device_pool.h"

#include <stdexcept>

#include "zerkol/util/format.h"

namespace zerkol::pwl {

using util::fmt;

DeviceKind DevicePool::kind_of(int branch_id) const {
  const auto it = devices_.find(branch_id);
  if (it == devices_.end()) {
    throw std::out_of_range("DevicePool::kind_of: branch_id " + fmt(branch_id) + " not registered");
  }
  // The kind is the index of the active variant alternative, so DeviceKind values must follow the
  // order of the alternatives in DeviceRecord.
  return static_cast<DeviceKind>(it->second.index());
}

// Returns the alternative at index K of the record. It throws for an unknown branch or one holding
// another kind, and the message names the accessor and the expected kind from the description
// table.
template <DeviceKind K>
const std::variant_alternative_t<static_cast<std::size_t>(K), DeviceRecord>& DevicePool::typed(
    int branch_id) const {
  const auto it = devices_.find(branch_id);
  if (it == devices_.end()) {
    throw std::out_of_range("DevicePool: branch_id " + fmt(branch_id) + " not registered");
  }
  constexpr auto index = static_cast<std::size_t>(K);
  if (it->second.index() != index) {
    const DeviceDescription& d = describe(K);
    throw std::out_of_range("DevicePool::" + std::string(d.accessor) + ": branch " + fmt(branch_id) +
                            " is not " + expected_kind_text(d));
  }
  return std::get<index>(it->second);
}

// Each public accessor forwards to typed with its kind, so the returned type is fixed by the
// kind's position in DeviceRecord.
#define ZERKOL_TYPED_ACCESSOR(Type, name, Kind) \
  const Type& DevicePool::name(int branch_id) const { return typed<DeviceKind::Kind>(branch_id); }

ZERKOL_TYPED_ACCESSOR(ResistorParams, resistor_params, Resistor)
ZERKOL_TYPED_ACCESSOR(VoltageSourceParams, voltage_source_params, VoltageSource)
ZERKOL_TYPED_ACCESSOR(SwitchParams, switch_params, Switch)
ZERKOL_TYPED_ACCESSOR(CapacitorParams, capacitor_params, Capacitor)
ZERKOL_TYPED_ACCESSOR(InductorParams, inductor_params, Inductor)
ZERKOL_TYPED_ACCESSOR(DiodeParams, diode_params, Diode)
ZERKOL_TYPED_ACCESSOR(models::IdealDiode::Params, nonlinear_diode_params, NonlinearDiode)
ZERKOL_TYPED_ACCESSOR(CurrentSourceParams, current_source_params, CurrentSource)
ZERKOL_TYPED_ACCESSOR(PwmVoltageSourceParams, pwm_voltage_source_params, PWMVoltageSource)
ZERKOL_TYPED_ACCESSOR(SineVoltageSourceParams, sine_voltage_source_params, SineVoltageSource)
ZERKOL_TYPED_ACCESSOR(PulseVoltageSourceParams, pulse_voltage_source_params, PulseVoltageSource)
ZERKOL_TYPED_ACCESSOR(MosfetLevel1Params, mosfet_level1_params, MosfetLevel1)
ZERKOL_TYPED_ACCESSOR(IgbtLevel1Params, igbt_level1_params, IgbtLevel1)
ZERKOL_TYPED_ACCESSOR(VcvsParams, vcvs_params, VCVS)
ZERKOL_TYPED_ACCESSOR(SaturableInductorParams, saturable_inductor_params, SaturableInductor)

#undef ZERKOL_TYPED_ACCESSOR

std::pair<int, int> DevicePool::vcvs_input_nodes(int branch_id) const {
  const auto it = vcvs_inputs_.find(branch_id);
  if (it == vcvs_inputs_.end()) {
    throw std::out_of_range("DevicePool::vcvs_input_nodes: branch " + fmt(branch_id) + " is not a VCVS");
  }
  return it->second;
}

std::vector<int> DevicePool::control_nodes(int branch_id) const {
  // Checks the gate tables before the VCVS table and returns the first match; a branch found in
  // none of them has no control nodes.
  if (const auto it = mosfet_gate_nodes_.find(branch_id); it != mosfet_gate_nodes_.end()) return {it->second};
  if (const auto it = igbt_gate_nodes_.find(branch_id); it != igbt_gate_nodes_.end()) return {it->second};
  if (const auto it = vcvs_inputs_.find(branch_id); it != vcvs_inputs_.end()) {
    // Input order is in_pos, then in_neg.
    return {it->second.first, it->second.second};
  }
  return {};
}

int DevicePool::mosfet_level1_gate_node(int branch_id) const {
  const auto it = mosfet_gate_nodes_.find(branch_id);
  if (it == mosfet_gate_nodes_.end()) {
    throw std::out_of_range("DevicePool::mosfet_level1_gate_node: branch " + fmt(branch_id) +
                            " is not a MosfetLevel1");
  }
  return it->second;
}

int DevicePool::igbt_level1_gate_node(int branch_id) const {
  const auto it = igbt_gate_nodes_.find(branch_id);
  if (it == igbt_gate_nodes_.end()) {
    throw std::out_of_range("DevicePool::igbt_level1_gate_node: branch " + fmt(branch_id) +
                            " is not an IgbtLevel1");
  }
  return it->second;
}

int DevicePool::branch_var_id_for_source(int branch_id, const topology::Graph& graph) const {
  const auto it = source_index_.find(branch_id);
  if (it == source_index_.end()) {
    throw std::out_of_range("DevicePool::branch_var_id_for_source: branch " + fmt(branch_id) +
                            " is not a VoltageSource");
  }
  // Source currents follow the node voltages: with 3 nodes, the source registered second (index 1)
  // gets id 4.
  return graph.num_nodes() + static_cast<int>(it->second);
}

int DevicePool::branch_var_id_for_inductor(int branch_id, const topology::Graph& graph) const {
  const auto it = inductor_index_.find(branch_id);
  if (it == inductor_index_.end()) {
    throw std::out_of_range("DevicePool::branch_var_id_for_inductor: branch " + fmt(branch_id) +
                            " is not an Inductor");
  }
  // Inductor currents follow all source currents: with 3 nodes and 2 sources, the first inductor
  // gets id 5.
  return graph.num_nodes() + static_cast<int>(num_sources_) + static_cast<int>(it->second);
}

std::size_t DevicePool::state_size(const topology::Graph& graph) const {
  // Counts the nodes plus every registered source and inductor, so both id functions above return
  // values below this size.
  return static_cast<std::size_t>(graph.num_nodes()) + num_sources_ + num_inductors_;
}

bool DevicePool::has_nonlinear_devices() const {
  for (const auto& [id, record] : devices_) {
    // True as soon as any record's kind is flagged nonlinear in the description table; an empty
    // pool gives false.
    if (describe(pwl::kind_of(record)).nonlinear) return true;
  }
  return false;
}

// Replaces any earlier record for the branch without touching its registrations or side tables.
void DevicePool::set_device(int branch_id, const DeviceRecord& record) { devices_[branch_id] = record; }

void DevicePool::register_source(int branch_id) {
  // emplace leaves an existing entry alone, so registering a branch twice keeps its first index
  // and the count unchanged. Indices stay dense from 0 in registration order.
  if (source_index_.emplace(branch_id, num_sources_).second) ++num_sources_;
}

void DevicePool::register_inductor(int branch_id) {
  // Same rule as for sources: a duplicate keeps its first index.
  if (inductor_index_.emplace(branch_id, num_inductors_).second) ++num_inductors_;
}

// A later call for the same branch overwrites the gate node.
void DevicePool::set_mosfet_gate_node(int branch_id, int gate) { mosfet_gate_nodes_[branch_id] = gate; }
void DevicePool::set_igbt_gate_node(int branch_id, int gate) { igbt_gate_nodes_[branch_id] = gate; }
void DevicePool::set_vcvs_inputs(int branch_id, int in_pos, int in_neg) {
  vcvs_inputs_[branch_id] = {in_pos, in_neg};
}
void DevicePool::add_saturable_inductor_branch(int branch_id) {
  // Appends without a duplicate check, so adding a branch twice lists it twice.
  saturable_inductor_branches_.push_back(branch_id);
}
void DevicePool::add_transformer_coupling(const TransformerCoupling& coupling) {
  transformer_couplings_.push_back(coupling);
}

}  // namespace zerkol::pwl
