/*
 * Builds a circuit from named nodes and devices. Each add_ method turns node names into ids, then
 * place_device adds a graph branch, stores the device record in the pool, registers the current
 * unknown the device needs and attaches its control nodes. The graph and pool belong to a circuit
 * that may be running, so every mutating call first checks that neither is in use. name_of,
 * components, device_details and position_hints read the built circuit back from the graph and
 * pool without changing it.
 */
#include "zerkol/builder/circuit_builder.h"

#include <span>
#include <stdexcept>

namespace zerkol::builder {

namespace pwl = zerkol::pwl;

namespace {
// These three names all mean ground, id -1; none of them gets a graph node, so 'gnd', 'GND' and
// '0' are one node.
bool is_ground_alias(const std::string& name) { return name == "gnd" || name == "GND" || name == "0"; }
}  // namespace

// Passes both the graph's and the pool's use() to util::require_unused, with the operation name
// and advice for the message.
void CircuitBuilder::require_unused(const char* operation) const {
  constexpr const char* kAdvice = "change the circuit between runs, or give each thread its own circuit";
  util::require_unused(graph_.use(), operation, "circuit", kAdvice);
  util::require_unused(pool_.use(), operation, "circuit", kAdvice);
}

// A known name returns its id without the in-use check; only a new name, which adds a graph node,
// is checked. Ground names return -1.
int CircuitBuilder::node(const std::string& name) {
  if (is_ground_alias(name)) return -1;
  const auto it = node_ids_.find(name);
  if (it != node_ids_.end()) return it->second;
  require_unused("CircuitBuilder::node");
  const int id = graph_.add_node(name);
  node_ids_.emplace(name, id);
  return id;
}

// Unlike node, this never adds a node: an unknown name throws std::out_of_range.
int CircuitBuilder::node_id_of(const std::string& name) const {
  if (is_ground_alias(name)) return -1;
  const auto it = node_ids_.find(name);
  if (it == node_ids_.end()) {
    throw std::out_of_range("CircuitBuilder::node_id_of: node \"" + name + "\" was never registered");
  }
  return it->second;
}

// An empty name is still set on the graph but not kept in branch_names_, so name_of returns an
// empty string for it.
int CircuitBuilder::add_branch(const std::string& name, int from, int to, topology::BranchKind kind) {
  const int id = graph_.add_branch(from, to, kind);
  if (!name.empty()) branch_names_.emplace(id, name);
  graph_.set_branch_name(id, name);
  return id;
}

// The device's description decides the branch kind and any extra unknown; a source-current or
// inductor-current device is registered with the pool so the solver gets a current variable for
// it. controls are node ids passed to the description's attach hook, such as a VCVS's sensing pair
// or a level-1 gate; without a hook they are ignored.
int CircuitBuilder::place_device(const std::string& name, int from, int to, const pwl::DeviceRecord& record,
                                 std::initializer_list<int> controls) {
  require_unused("CircuitBuilder::place_device");
  const pwl::DeviceDescription& d = pwl::describe(pwl::kind_of(record));
  const int b = add_branch(name, from, to, d.branch);
  pool_.set_device(b, record);
  if (d.unknown == pwl::Unknown::SourceCurrent) pool_.register_source(b);
  if (d.unknown == pwl::Unknown::InductorCurrent) pool_.register_inductor(b);
  if (d.attach != nullptr) d.attach(pool_, b, std::span<const int>(controls.begin(), controls.size()));
  return b;
}

CircuitBuilder& CircuitBuilder::add_resistor(const std::string& name, const std::string& from,
                                             const std::string& to, double R_ohms) {
  require_unused("CircuitBuilder::add_resistor");
  const int a = node(from), c = node(to);
  // The resistor is stored as a conductance: 100 ohms becomes G = 0.01 S.
  place_device(name, a, c, pwl::ResistorParams{1.0 / R_ohms});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_capacitor(const std::string& name, const std::string& from,
                                              const std::string& to, double C_farads) {
  require_unused("CircuitBuilder::add_capacitor");
  const int a = node(from), c = node(to);
  place_device(name, a, c, pwl::CapacitorParams{C_farads});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_inductor(const std::string& name, const std::string& from,
                                             const std::string& to, double L_henries) {
  require_unused("CircuitBuilder::add_inductor");
  const int a = node(from), c = node(to);
  place_device(name, a, c, pwl::InductorParams{L_henries});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_saturable_inductor(const std::string& name, const std::string& from,
                                                       const std::string& to, double L_0, double I_sat,
                                                       double L_residual) {
  require_unused("CircuitBuilder::add_saturable_inductor");
  const int a = node(from), c = node(to);
  place_device(name, a, c, pwl::SaturableInductorParams{L_0, I_sat, L_residual});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_transformer(const std::string& name, const std::string& p_from,
                                                const std::string& p_to, const std::string& s_from,
                                                const std::string& s_to, double L_p, double L_s, double k) {
  require_unused("CircuitBuilder::add_transformer");
  const int pa = node(p_from), pc = node(p_to), sa = node(s_from), sc = node(s_to);
  // The windings are two plain inductor branches named name.p and name.s; the coupling with k is
  // added afterwards and refers to both branch ids.
  const int primary = place_device(name + ".p", pa, pc, pwl::InductorParams{L_p});
  const int secondary = place_device(name + ".s", sa, sc, pwl::InductorParams{L_s});
  pool_.add_transformer_coupling(pwl::TransformerCoupling{primary, secondary, L_p, L_s, k});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_voltage_source(const std::string& name, const std::string& from,
                                                   const std::string& to, double V) {
  require_unused("CircuitBuilder::add_voltage_source");
  const int a = node(from), c = node(to);
  place_device(name, a, c, pwl::VoltageSourceParams{V});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_current_source(const std::string& name, const std::string& from,
                                                   const std::string& to, double I) {
  require_unused("CircuitBuilder::add_current_source");
  const int a = node(from), c = node(to);
  place_device(name, a, c, pwl::CurrentSourceParams{I});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_pwm_voltage_source(const std::string& name, const std::string& from,
                                                       const std::string& to, double v_high, double v_low,
                                                       double frequency, double duty, double phase) {
  require_unused("CircuitBuilder::add_pwm_voltage_source");
  const int a = node(from), c = node(to);
  place_device(name, a, c, pwl::PwmVoltageSourceParams{v_high, v_low, frequency, duty, phase});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_sine_voltage_source(const std::string& name, const std::string& from,
                                                        const std::string& to, double v_dc, double v_amplitude,
                                                        double frequency, double phase) {
  require_unused("CircuitBuilder::add_sine_voltage_source");
  const int a = node(from), c = node(to);
  place_device(name, a, c, pwl::SineVoltageSourceParams{v_dc, v_amplitude, frequency, phase});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_pulse_voltage_source(const std::string& name, const std::string& from,
                                                         const std::string& to, double v_initial,
                                                         double v_pulsed, double t_start, double pulse_width,
                                                         double period, double rise_time, double fall_time) {
  require_unused("CircuitBuilder::add_pulse_voltage_source");
  const int a = node(from), c = node(to);
  place_device(name, a, c,
               pwl::PulseVoltageSourceParams{v_initial, v_pulsed, t_start, pulse_width, period, rise_time,
                                             fall_time});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_vcvs(const std::string& name, const std::string& in_pos,
                                         const std::string& in_neg, const std::string& out_pos,
                                         const std::string& out_neg, double gain) {
  require_unused("CircuitBuilder::add_vcvs");
  const int p = node(in_pos), q = node(in_neg), a = node(out_pos), c = node(out_neg);
  // The branch runs between the output nodes; the sensing pair goes in as controls, positive
  // first.
  place_device(name, a, c, pwl::VcvsParams{gain}, {p, q});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_op_amp_ideal(const std::string& name, const std::string& in_pos,
                                                 const std::string& in_neg, const std::string& out,
                                                 double gain) {
  require_unused("CircuitBuilder::add_op_amp_ideal");
  const int p = node(in_pos), q = node(in_neg), a = node(out);
  // An ideal op amp is a VCVS whose output is referenced to ground (-1), sensing in_pos against
  // in_neg.
  place_device(name, a, -1, pwl::VcvsParams{gain}, {p, q});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_switch(const std::string& name, const std::string& from,
                                           const std::string& to, double g_on, double g_off) {
  require_unused("CircuitBuilder::add_switch");
  const int a = node(from), c = node(to);
  place_device(name, a, c, pwl::SwitchParams{g_on, g_off});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_mosfet(const std::string& name, const std::string& drain,
                                           const std::string& source, double R_on, double R_off) {
  require_unused("CircuitBuilder::add_mosfet");
  // A plain switch with conductances taken from resistances: R_on 0.01 ohm and R_off 1e6 ohm give
  // g_on 100 S and g_off 1e-6 S.
  return add_switch(name, drain, source, 1.0 / R_on, 1.0 / R_off);
}

CircuitBuilder& CircuitBuilder::add_igbt(const std::string& name, const std::string& collector,
                                         const std::string& emitter, double R_on, double R_off) {
  require_unused("CircuitBuilder::add_igbt");
  // Same model as add_mosfet, with collector and emitter as the switch's ends.
  return add_switch(name, collector, emitter, 1.0 / R_on, 1.0 / R_off);
}

CircuitBuilder& CircuitBuilder::add_mosfet_with_body_diode(const std::string& name, const std::string& drain,
                                                           const std::string& source, double R_on, double R_off,
                                                           double V_F, double g_on_diode, double g_off_diode) {
  require_unused("CircuitBuilder::add_mosfet_with_body_diode");
  const int d = node(drain), s = node(source);
  place_device(name, d, s, pwl::SwitchParams{1.0 / R_on, 1.0 / R_off});
  // The body diode is a second branch named name_body, placed from source to drain, so it conducts
  // opposite to the switch's direction.
  place_device(name + "_body", s, d, pwl::DiodeParams{g_on_diode, g_off_diode, V_F});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_diode(const std::string& name, const std::string& anode,
                                          const std::string& cathode, double g_on, double g_off, double V_th) {
  require_unused("CircuitBuilder::add_diode");
  const int a = node(anode), c = node(cathode);
  place_device(name, a, c, pwl::DiodeParams{g_on, g_off, V_th});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_nonlinear_diode(const std::string& name, const std::string& anode,
                                                    const std::string& cathode,
                                                    const models::IdealDiode::Params& params) {
  require_unused("CircuitBuilder::add_nonlinear_diode");
  const int a = node(anode), c = node(cathode);
  // params is used as the device record as it stands.
  place_device(name, a, c, params);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_mosfet_level1(const std::string& name, const std::string& drain,
                                                  const std::string& source, const std::string& gate, double K,
                                                  double V_T, double lambda_, double kappa, bool with_body_diode) {
  require_unused("CircuitBuilder::add_mosfet_level1");
  const int d = node(drain), s = node(source), g = node(gate);
  // The gate is the single control node.
  place_device(name, d, s, pwl::MosfetLevel1Params{K, V_T, lambda_, kappa}, {g});
  // The optional body diode uses the fixed level-1 body-diode record and is again placed source to
  // drain.
  if (with_body_diode) place_device(name + "_body", s, d, pwl::kMosfetLevel1BodyDiode);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_igbt_level1(const std::string& name, const std::string& collector,
                                                const std::string& emitter, const std::string& gate,
                                                double V_CE_sat, double R_CE_sat, double V_T, double kappa) {
  require_unused("CircuitBuilder::add_igbt_level1");
  const int c = node(collector), e = node(emitter), g = node(gate);
  // The gate is the control node; no body diode is added.
  place_device(name, c, e, pwl::IgbtLevel1Params{V_CE_sat, R_CE_sat, V_T, kappa}, {g});
  return *this;
}

// Unnamed or unknown branch ids give an empty string.
std::string CircuitBuilder::name_of(int branch_id) const {
  const auto it = branch_names_.find(branch_id);
  return it == branch_names_.end() ? std::string() : it->second;
}

// Only ground (-1) is told apart; every other id, registered or not, is 'internal'.
std::string CircuitBuilder::node_position_hint(int node_id) { return node_id == -1 ? "ground" : "internal"; }

// One hint per graph node 0..num_nodes-1, all 'internal', then ground last; 3 nodes give 4
// entries.
std::vector<std::pair<int, std::string>> CircuitBuilder::position_hints() const {
  std::vector<std::pair<int, std::string>> hints;
  hints.reserve(static_cast<std::size_t>(graph_.num_nodes()) + 1);
  for (int id = 0; id < graph_.num_nodes(); ++id) hints.emplace_back(id, "internal");
  hints.emplace_back(-1, "ground");
  return hints;
}

// Lists every graph branch in graph order; a branch with no device in the pool stays of kind
// 'unknown' with no parameters, and the last field holds the branch id that device_details takes.
std::vector<ComponentInfo> CircuitBuilder::components() const {
  std::vector<ComponentInfo> out;
  out.reserve(graph_.num_branches());
  const auto& devices = pool_.devices();
  for (const auto& br : graph_.branches()) {
    // Nodes are given as the branch's from, then to.
    ComponentInfo info{"unknown", name_of(br.id), {br.from, br.to}, {}, br.id};
    const auto it = devices.find(br.id);
    if (it != devices.end()) {
      const pwl::DeviceDescription& d = pwl::describe(pwl::kind_of(it->second));
      info.kind = d.listing;
      // A description may have no list_params, in which case params stays empty.
      if (d.list_params != nullptr) d.list_params(it->second, info.params);
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Throws std::out_of_range for an id that has no device in the pool.
DeviceDetails CircuitBuilder::device_details(int branch_id) const {
  const auto it = pool_.devices().find(branch_id);
  if (it == pool_.devices().end()) {
    throw std::out_of_range("CircuitBuilder::device_details: branch " + std::to_string(branch_id) +
                            " has no device; give the id of a branch the builder added");
  }
  const pwl::DeviceDescription& d = pwl::describe(pwl::kind_of(it->second));
  DeviceDetails out{std::string(d.name), pwl::record_fields(it->second), {}};
  const std::vector<int> nodes = pool_.control_nodes(branch_id);
  // Controls are paired by position with the description's control names; surplus entries on
  // either side are dropped.
  for (std::size_t i = 0; i < nodes.size() && i < d.controls.size(); ++i) {
    out.controls.emplace_back(std::string(d.controls[i]), nodes[i]);
  }
  return out;
}

}  // namespace zerkol::builder
