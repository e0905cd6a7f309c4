#include "zerkol/builder/circuit_builder.h"

#include <stdexcept>

namespace zerkol::builder {

using topology::BranchKind;
namespace pwl = zerkol::pwl;

namespace {
bool is_ground_alias(const std::string& name) { return name == "gnd" || name == "GND" || name == "0"; }
}  // namespace

void CircuitBuilder::require_unused(const char* operation) const {
  constexpr const char* kAdvice = "change the circuit between runs, or give each thread its own circuit";
  util::require_unused(graph_.use(), operation, "circuit", kAdvice);
  util::require_unused(pool_.use(), operation, "circuit", kAdvice);
}

int CircuitBuilder::node(const std::string& name) {
  if (is_ground_alias(name)) return -1;
  const auto it = node_ids_.find(name);
  if (it != node_ids_.end()) return it->second;
  require_unused("CircuitBuilder::node");
  const int id = graph_.add_node(name);
  node_ids_.emplace(name, id);
  return id;
}

int CircuitBuilder::node_id_of(const std::string& name) const {
  if (is_ground_alias(name)) return -1;
  const auto it = node_ids_.find(name);
  if (it == node_ids_.end()) {
    throw std::out_of_range("CircuitBuilder::node_id_of: node \"" + name + "\" was never registered");
  }
  return it->second;
}

int CircuitBuilder::add_branch(const std::string& name, int from, int to, BranchKind kind) {
  const int id = graph_.add_branch(from, to, kind);
  if (!name.empty()) branch_names_.emplace(id, name);
  return id;
}

CircuitBuilder& CircuitBuilder::add_resistor(const std::string& name, const std::string& from,
                                             const std::string& to, double R_ohms) {
  require_unused("CircuitBuilder::add_resistor");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::PassiveLinear);
  pool_.set_device(b, pwl::ResistorParams{1.0 / R_ohms});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_capacitor(const std::string& name, const std::string& from,
                                              const std::string& to, double C_farads) {
  require_unused("CircuitBuilder::add_capacitor");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::PassiveLinear);
  pool_.set_device(b, pwl::CapacitorParams{C_farads});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_inductor(const std::string& name, const std::string& from,
                                             const std::string& to, double L_henries) {
  require_unused("CircuitBuilder::add_inductor");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::PassiveLinear);
  pool_.set_device(b, pwl::InductorParams{L_henries});
  pool_.register_inductor(b);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_saturable_inductor(const std::string& name, const std::string& from,
                                                       const std::string& to, double L_0, double I_sat,
                                                       double L_residual) {
  require_unused("CircuitBuilder::add_saturable_inductor");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::Nonlinear);
  pool_.set_device(b, pwl::SaturableInductorParams{L_0, I_sat, L_residual});
  pool_.register_inductor(b);
  pool_.add_saturable_inductor_branch(b);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_transformer(const std::string& name, const std::string& p_from,
                                                const std::string& p_to, const std::string& s_from,
                                                const std::string& s_to, double L_p, double L_s, double k) {
  require_unused("CircuitBuilder::add_transformer");
  const int pa = node(p_from), pc = node(p_to), sa = node(s_from), sc = node(s_to);
  const int primary = add_branch(name + ".p", pa, pc, BranchKind::PassiveLinear);
  pool_.set_device(primary, pwl::InductorParams{L_p});
  pool_.register_inductor(primary);
  const int secondary = add_branch(name + ".s", sa, sc, BranchKind::PassiveLinear);
  pool_.set_device(secondary, pwl::InductorParams{L_s});
  pool_.register_inductor(secondary);
  pool_.add_transformer_coupling(pwl::TransformerCoupling{primary, secondary, L_p, L_s, k});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_voltage_source(const std::string& name, const std::string& from,
                                                   const std::string& to, double V) {
  require_unused("CircuitBuilder::add_voltage_source");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::Source);
  pool_.set_device(b, pwl::VoltageSourceParams{V});
  pool_.register_source(b);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_current_source(const std::string& name, const std::string& from,
                                                   const std::string& to, double I) {
  require_unused("CircuitBuilder::add_current_source");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::Source);
  pool_.set_device(b, pwl::CurrentSourceParams{I});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_pwm_voltage_source(const std::string& name, const std::string& from,
                                                       const std::string& to, double v_high, double v_low,
                                                       double frequency, double duty, double phase) {
  require_unused("CircuitBuilder::add_pwm_voltage_source");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::Source);
  pool_.set_device(b, pwl::PwmVoltageSourceParams{v_high, v_low, frequency, duty, phase});
  pool_.register_source(b);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_sine_voltage_source(const std::string& name, const std::string& from,
                                                        const std::string& to, double v_dc, double v_amplitude,
                                                        double frequency, double phase) {
  require_unused("CircuitBuilder::add_sine_voltage_source");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::Source);
  pool_.set_device(b, pwl::SineVoltageSourceParams{v_dc, v_amplitude, frequency, phase});
  pool_.register_source(b);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_pulse_voltage_source(const std::string& name, const std::string& from,
                                                         const std::string& to, double v_initial,
                                                         double v_pulsed, double t_start, double pulse_width,
                                                         double period, double rise_time, double fall_time) {
  require_unused("CircuitBuilder::add_pulse_voltage_source");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::Source);
  pool_.set_device(b, pwl::PulseVoltageSourceParams{v_initial, v_pulsed, t_start, pulse_width, period,
                                                    rise_time, fall_time});
  pool_.register_source(b);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_vcvs(const std::string& name, const std::string& in_pos,
                                         const std::string& in_neg, const std::string& out_pos,
                                         const std::string& out_neg, double gain) {
  require_unused("CircuitBuilder::add_vcvs");
  const int p = node(in_pos), q = node(in_neg), a = node(out_pos), c = node(out_neg);
  const int b = add_branch(name, a, c, BranchKind::Source);
  pool_.set_device(b, pwl::VcvsParams{gain});
  pool_.register_source(b);
  pool_.set_vcvs_inputs(b, p, q);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_op_amp_ideal(const std::string& name, const std::string& in_pos,
                                                 const std::string& in_neg, const std::string& out,
                                                 double gain) {
  require_unused("CircuitBuilder::add_op_amp_ideal");
  const int p = node(in_pos), q = node(in_neg), a = node(out);
  const int b = add_branch(name, a, -1, BranchKind::Source);
  pool_.set_device(b, pwl::VcvsParams{gain});
  pool_.register_source(b);
  pool_.set_vcvs_inputs(b, p, q);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_switch(const std::string& name, const std::string& from,
                                           const std::string& to, double g_on, double g_off) {
  require_unused("CircuitBuilder::add_switch");
  const int a = node(from), c = node(to);
  const int b = add_branch(name, a, c, BranchKind::Switch);
  pool_.set_device(b, pwl::SwitchParams{g_on, g_off});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_mosfet(const std::string& name, const std::string& drain,
                                           const std::string& source, double R_on, double R_off) {
  require_unused("CircuitBuilder::add_mosfet");
  return add_switch(name, drain, source, 1.0 / R_on, 1.0 / R_off);
}

CircuitBuilder& CircuitBuilder::add_igbt(const std::string& name, const std::string& collector,
                                         const std::string& emitter, double R_on, double R_off) {
  require_unused("CircuitBuilder::add_igbt");
  return add_switch(name, collector, emitter, 1.0 / R_on, 1.0 / R_off);
}

CircuitBuilder& CircuitBuilder::add_mosfet_with_body_diode(const std::string& name, const std::string& drain,
                                                           const std::string& source, double R_on, double R_off,
                                                           double V_F, double g_on_diode, double g_off_diode) {
  require_unused("CircuitBuilder::add_mosfet_with_body_diode");
  const int d = node(drain), s = node(source);
  const int sw = add_branch(name, d, s, BranchKind::Switch);
  pool_.set_device(sw, pwl::SwitchParams{1.0 / R_on, 1.0 / R_off});
  const int body = add_branch(name + "_body", s, d, BranchKind::Switch);
  pool_.set_device(body, pwl::DiodeParams{g_on_diode, g_off_diode, V_F});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_diode(const std::string& name, const std::string& anode,
                                          const std::string& cathode, double g_on, double g_off, double V_th) {
  require_unused("CircuitBuilder::add_diode");
  const int a = node(anode), c = node(cathode);
  const int b = add_branch(name, a, c, BranchKind::Switch);
  pool_.set_device(b, pwl::DiodeParams{g_on, g_off, V_th});
  return *this;
}

CircuitBuilder& CircuitBuilder::add_nonlinear_diode(const std::string& name, const std::string& anode,
                                                    const std::string& cathode,
                                                    const models::IdealDiode::Params& params) {
  require_unused("CircuitBuilder::add_nonlinear_diode");
  const int a = node(anode), c = node(cathode);
  const int b = add_branch(name, a, c, BranchKind::Nonlinear);
  pool_.set_device(b, params);
  return *this;
}

CircuitBuilder& CircuitBuilder::add_mosfet_level1(const std::string& name, const std::string& drain,
                                                  const std::string& source, const std::string& gate, double K,
                                                  double V_T, double lambda_, double kappa, bool with_body_diode) {
  require_unused("CircuitBuilder::add_mosfet_level1");
  const int d = node(drain), s = node(source), g = node(gate);
  const int b = add_branch(name, d, s, BranchKind::Nonlinear);
  pool_.set_device(b, pwl::MosfetLevel1Params{K, V_T, lambda_, kappa});
  pool_.set_mosfet_gate_node(b, g);
  if (with_body_diode) {
    // Fixed body-diode values of the level-1 model.
    const int body = add_branch(name + "_body", s, d, BranchKind::Switch);
    pool_.set_device(body, pwl::DiodeParams{1000.0, 1e-9, 0.5});
  }
  return *this;
}

CircuitBuilder& CircuitBuilder::add_igbt_level1(const std::string& name, const std::string& collector,
                                                const std::string& emitter, const std::string& gate,
                                                double V_CE_sat, double R_CE_sat, double V_T, double kappa) {
  require_unused("CircuitBuilder::add_igbt_level1");
  const int c = node(collector), e = node(emitter), g = node(gate);
  const int b = add_branch(name, c, e, BranchKind::Nonlinear);
  pool_.set_device(b, pwl::IgbtLevel1Params{V_CE_sat, R_CE_sat, V_T, kappa});
  pool_.set_igbt_gate_node(b, g);
  return *this;
}

std::string CircuitBuilder::name_of(int branch_id) const {
  const auto it = branch_names_.find(branch_id);
  return it == branch_names_.end() ? std::string() : it->second;
}

std::string CircuitBuilder::node_position_hint(int node_id) { return node_id == -1 ? "ground" : "internal"; }

std::vector<std::pair<int, std::string>> CircuitBuilder::position_hints() const {
  std::vector<std::pair<int, std::string>> hints;
  hints.reserve(static_cast<std::size_t>(graph_.num_nodes()) + 1);
  for (int id = 0; id < graph_.num_nodes(); ++id) hints.emplace_back(id, "internal");
  hints.emplace_back(-1, "ground");
  return hints;
}

std::vector<ComponentInfo> CircuitBuilder::components() const {
  using pwl::DeviceKind;
  std::vector<ComponentInfo> out;
  out.reserve(graph_.num_branches());
  const auto& devices = pool_.devices();
  for (const auto& br : graph_.branches()) {
    ComponentInfo info{"unknown", name_of(br.id), {br.from, br.to}, {}, br.id};
    const auto it = devices.find(br.id);
    if (it != devices.end()) {
      const auto& rec = it->second;
      switch (static_cast<DeviceKind>(rec.index())) {
        case DeviceKind::Resistor:
          info.kind = "resistor";
          info.params = {{"R_ohms", 1.0 / std::get<pwl::ResistorParams>(rec).G}};
          break;
        case DeviceKind::VoltageSource:
          info.kind = "voltage_source";
          info.params = {{"V", std::get<pwl::VoltageSourceParams>(rec).V}};
          break;
        case DeviceKind::Switch: {
          const auto& p = std::get<pwl::SwitchParams>(rec);
          info.kind = "switch";
          info.params = {{"g_on", p.g_on}, {"g_off", p.g_off}};
          break;
        }
        case DeviceKind::Capacitor:
          info.kind = "capacitor";
          info.params = {{"C_farads", std::get<pwl::CapacitorParams>(rec).C}};
          break;
        case DeviceKind::Inductor:
          info.kind = "inductor";
          info.params = {{"L_henries", std::get<pwl::InductorParams>(rec).L}};
          break;
        case DeviceKind::Diode: {
          const auto& p = std::get<pwl::DiodeParams>(rec);
          info.kind = "diode";
          info.params = {{"g_on", p.g_on}, {"g_off", p.g_off}, {"V_th", p.V_th}};
          break;
        }
        case DeviceKind::NonlinearDiode: info.kind = "nonlinear_diode"; break;
        case DeviceKind::CurrentSource:
          info.kind = "current_source";
          info.params = {{"I", std::get<pwl::CurrentSourceParams>(rec).I}};
          break;
        case DeviceKind::PWMVoltageSource: info.kind = "pwm_voltage_source"; break;
        case DeviceKind::SineVoltageSource: info.kind = "sine_voltage_source"; break;
        case DeviceKind::PulseVoltageSource: info.kind = "pulse_voltage_source"; break;
        case DeviceKind::MosfetLevel1: info.kind = "mosfet_level1"; break;
        case DeviceKind::IgbtLevel1: info.kind = "igbt_level1"; break;
        case DeviceKind::VCVS: info.kind = "vcvs"; break;
        case DeviceKind::SaturableInductor: info.kind = "saturable_inductor"; break;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace zerkol::builder
