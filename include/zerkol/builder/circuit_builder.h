#pragma once
// High-level circuit description: string node names, SI values, one add_*
// call per component. Owns the Graph and DevicePool it fills.
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/topology/graph.h"

namespace zerkol::builder {

// Defaults of the add_* calls come from the component descriptions.
namespace cp = pwl::component_params;

// One entry of the component listing, for schematic front ends.
struct ComponentInfo {
  std::string kind;
  std::string name;
  std::pair<int, int> nodes;  // (from, to) of the branch record
  std::vector<std::pair<std::string, double>> params;
  int branch_id;
};

// The device record of one branch in full, for checks of its values.
struct DeviceDetails {
  std::string kind;  // the pool's name of the kind: "PWMVoltageSource"
  std::vector<std::pair<std::string, double>> fields;  // pwl::record_fields
  std::vector<std::pair<std::string, int>> controls;   // control terminals -> node ids
};

class CircuitBuilder {
 public:
  // "gnd", "GND" and "0" are ground (-1) and never create a node. node and
  // every add_* throw std::runtime_error while a run uses the circuit.
  int node(const std::string& name);
  // Throws std::out_of_range for a name that was never registered.
  int node_id_of(const std::string& name) const;

  // Every add_* returns *this so calls chain; the k-th branch added has id k.
  // Nothing is validated here: the engines report singular systems.
  CircuitBuilder& add_resistor(const std::string& name, const std::string& from, const std::string& to,
                               double R_ohms);
  CircuitBuilder& add_capacitor(const std::string& name, const std::string& from, const std::string& to,
                                double C_farads);
  CircuitBuilder& add_inductor(const std::string& name, const std::string& from, const std::string& to,
                               double L_henries);
  CircuitBuilder& add_saturable_inductor(const std::string& name, const std::string& from,
                                         const std::string& to, double L_0, double I_sat,
                                         double L_residual = pwl::default_of(cp::saturable_inductor, "L_residual"));
  CircuitBuilder& add_transformer(const std::string& name, const std::string& p_from, const std::string& p_to,
                                  const std::string& s_from, const std::string& s_to, double L_p, double L_s,
                                  double k = pwl::default_of(cp::transformer, "k"));
  CircuitBuilder& add_voltage_source(const std::string& name, const std::string& from, const std::string& to,
                                     double V);
  CircuitBuilder& add_current_source(const std::string& name, const std::string& from, const std::string& to,
                                     double I);
  CircuitBuilder& add_pwm_voltage_source(const std::string& name, const std::string& from,
                                         const std::string& to, double v_high, double v_low, double frequency,
                                         double duty,
                                         double phase = pwl::default_of(cp::pwm_voltage_source, "phase"));
  CircuitBuilder& add_sine_voltage_source(const std::string& name, const std::string& from,
                                          const std::string& to, double v_dc, double v_amplitude,
                                          double frequency,
                                          double phase = pwl::default_of(cp::sine_voltage_source, "phase"));
  CircuitBuilder& add_pulse_voltage_source(const std::string& name, const std::string& from,
                                           const std::string& to, double v_initial, double v_pulsed,
                                           double t_start, double pulse_width,
                                           double period = pwl::default_of(cp::pulse_voltage_source, "period"),
                                           double rise_time = pwl::default_of(cp::pulse_voltage_source, "rise_time"),
                                           double fall_time = pwl::default_of(cp::pulse_voltage_source, "fall_time"));
  CircuitBuilder& add_vcvs(const std::string& name, const std::string& in_pos, const std::string& in_neg,
                           const std::string& out_pos, const std::string& out_neg, double gain);
  CircuitBuilder& add_op_amp_ideal(const std::string& name, const std::string& in_pos, const std::string& in_neg,
                                   const std::string& out,
                                   double gain = pwl::default_of(cp::op_amp_ideal, "gain"));
  CircuitBuilder& add_switch(const std::string& name, const std::string& from, const std::string& to,
                             double g_on, double g_off);
  CircuitBuilder& add_mosfet(const std::string& name, const std::string& drain, const std::string& source,
                             double R_on = pwl::default_of(cp::mosfet, "R_on"),
                             double R_off = pwl::default_of(cp::mosfet, "R_off"));
  CircuitBuilder& add_igbt(const std::string& name, const std::string& collector, const std::string& emitter,
                           double R_on = pwl::default_of(cp::igbt, "R_on"),
                           double R_off = pwl::default_of(cp::igbt, "R_off"));
  CircuitBuilder& add_mosfet_with_body_diode(const std::string& name, const std::string& drain,
                                             const std::string& source,
                                             double R_on = pwl::default_of(cp::mosfet_with_body_diode, "R_on"),
                                             double R_off = pwl::default_of(cp::mosfet_with_body_diode, "R_off"),
                                             double V_F = pwl::default_of(cp::mosfet_with_body_diode, "V_F"),
                                             double g_on_diode = pwl::default_of(cp::mosfet_with_body_diode, "g_on_diode"),
                                             double g_off_diode = pwl::default_of(cp::mosfet_with_body_diode, "g_off_diode"));
  CircuitBuilder& add_diode(const std::string& name, const std::string& anode, const std::string& cathode,
                            double g_on, double g_off,
                            double V_th = pwl::default_of(cp::diode, "V_th"));
  CircuitBuilder& add_nonlinear_diode(const std::string& name, const std::string& anode,
                                      const std::string& cathode, const models::IdealDiode::Params& params);
  CircuitBuilder& add_mosfet_level1(const std::string& name, const std::string& drain, const std::string& source,
                                    const std::string& gate, double K, double V_T,
                                    double lambda_ = pwl::default_of(cp::mosfet_level1, "lambda_"),
                                    double kappa = pwl::default_of(cp::mosfet_level1, "kappa"),
                                    bool with_body_diode = false);
  CircuitBuilder& add_igbt_level1(const std::string& name, const std::string& collector,
                                  const std::string& emitter, const std::string& gate,
                                  double V_CE_sat = pwl::default_of(cp::igbt_level1, "V_CE_sat"),
                                  double R_CE_sat = pwl::default_of(cp::igbt_level1, "R_CE_sat"),
                                  double V_T = pwl::default_of(cp::igbt_level1, "V_T"),
                                  double kappa = pwl::default_of(cp::igbt_level1, "kappa"));

  // The primitive behind every add_*: appends one branch from -> to (node
  // ids) of the category the record's kind sits on, stores the record, and
  // registers the kind's unknown and side-table entries (controls: the kind's
  // control node ids, e.g. a gate). Returns the new branch id.
  int place_device(const std::string& name, int from, int to, const pwl::DeviceRecord& record,
                   std::initializer_list<int> controls = {});

  const topology::Graph& graph() const { return graph_; }
  const pwl::DevicePool& pool() const { return pool_; }
  int num_branches() const { return static_cast<int>(graph_.num_branches()); }
  // Empty for a branch that was never added or was added without a name.
  std::string name_of(int branch_id) const;
  static int ground() { return -1; }
  static std::string node_position_hint(int node_id);
  // Node ids 0..N-1 -> "internal", then -1 -> "ground".
  std::vector<std::pair<int, std::string>> position_hints() const;
  std::vector<ComponentInfo> components() const;
  // Throws std::out_of_range for a branch without a device.
  DeviceDetails device_details(int branch_id) const;

 private:
  // Throws std::runtime_error naming `operation` while a run uses the graph or the pool.
  void require_unused(const char* operation) const;
  int add_branch(const std::string& name, int from, int to, topology::BranchKind kind);

  topology::Graph graph_;
  pwl::DevicePool pool_;
  std::unordered_map<std::string, int> node_ids_;
  std::map<int, std::string> branch_names_;
};

}  // namespace zerkol::builder
