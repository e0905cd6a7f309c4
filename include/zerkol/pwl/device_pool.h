#pragma once
// Per-branch device parameters and the numbering of the state vector:
//   x = [node voltages (N) | voltage-type source currents (S) | inductor currents (L)].
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zerkol/pwl/devices.h"
#include "zerkol/topology/graph.h"
#include "zerkol/util/busy.h"

namespace zerkol::pwl {

struct TransformerCoupling {
  int primary_branch;
  int secondary_branch;
  double L_p;
  double L_s;
  double k;  // mutual inductance k*sqrt(L_p*L_s) is computed by the readers
};

class DevicePool {
 public:
  // ---- queries; every failed lookup throws std::out_of_range ----
  DeviceKind kind_of(int branch_id) const;

  const ResistorParams& resistor_params(int branch_id) const;
  const VoltageSourceParams& voltage_source_params(int branch_id) const;
  const SwitchParams& switch_params(int branch_id) const;
  const CapacitorParams& capacitor_params(int branch_id) const;
  const InductorParams& inductor_params(int branch_id) const;
  const DiodeParams& diode_params(int branch_id) const;
  const models::IdealDiode::Params& nonlinear_diode_params(int branch_id) const;
  const CurrentSourceParams& current_source_params(int branch_id) const;
  const PwmVoltageSourceParams& pwm_voltage_source_params(int branch_id) const;
  const SineVoltageSourceParams& sine_voltage_source_params(int branch_id) const;
  const PulseVoltageSourceParams& pulse_voltage_source_params(int branch_id) const;
  const MosfetLevel1Params& mosfet_level1_params(int branch_id) const;
  const IgbtLevel1Params& igbt_level1_params(int branch_id) const;
  const VcvsParams& vcvs_params(int branch_id) const;
  const SaturableInductorParams& saturable_inductor_params(int branch_id) const;

  std::pair<int, int> vcvs_input_nodes(int branch_id) const;  // (in_pos, in_neg)
  int mosfet_level1_gate_node(int branch_id) const;
  int igbt_level1_gate_node(int branch_id) const;
  // The node ids of the branch's control terminals, in the order of its
  // description's `controls` (gate; in_pos, in_neg); empty for a branch
  // without any.
  std::vector<int> control_nodes(int branch_id) const;

  // N + source number; works for every voltage-type source.
  int branch_var_id_for_source(int branch_id, const topology::Graph& graph) const;
  // N + S + inductor number; inductors, transformer windings, saturable inductors.
  int branch_var_id_for_inductor(int branch_id, const topology::Graph& graph) const;
  // N + S + L, with N read from the graph now.
  std::size_t state_size(const topology::Graph& graph) const;
  bool has_nonlinear_devices() const;

  const std::map<int, DeviceRecord>& devices() const { return devices_; }
  std::size_t num_sources() const { return num_sources_; }
  std::size_t num_inductors() const { return num_inductors_; }
  const std::vector<int>& saturable_inductor_branches() const { return saturable_inductor_branches_; }
  const std::vector<TransformerCoupling>& transformer_couplings() const { return transformer_couplings_; }
  // Marked by the runs that read this pool; the builder refuses to add
  // devices while it is marked.
  const util::UseCount& use() const { return use_; }

  // ---- filling; used only by the circuit builder ----
  void set_device(int branch_id, const DeviceRecord& record);
  void register_source(int branch_id);
  void register_inductor(int branch_id);
  void set_mosfet_gate_node(int branch_id, int gate);
  void set_igbt_gate_node(int branch_id, int gate);
  void set_vcvs_inputs(int branch_id, int in_pos, int in_neg);
  void add_saturable_inductor_branch(int branch_id);
  void add_transformer_coupling(const TransformerCoupling& coupling);

 private:
  // Accessor name and expected-kind text of the messages come from K's description.
  template <DeviceKind K>
  const std::variant_alternative_t<static_cast<std::size_t>(K), DeviceRecord>& typed(int branch_id) const;

  std::map<int, DeviceRecord> devices_;
  std::map<int, std::size_t> source_index_;
  std::size_t num_sources_ = 0;
  std::map<int, std::size_t> inductor_index_;
  std::size_t num_inductors_ = 0;
  std::map<int, int> mosfet_gate_nodes_;
  std::map<int, int> igbt_gate_nodes_;
  std::map<int, std::pair<int, int>> vcvs_inputs_;
  std::vector<int> saturable_inductor_branches_;
  std::vector<TransformerCoupling> transformer_couplings_;
  util::UseCount use_;
};

}  // namespace zerkol::pwl
