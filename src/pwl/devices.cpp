/*
 * Turns each device kind into matrix and right-hand-side stamps for the system M·x + b = 0, and
 * describes every kind and loader component in constexpr tables. kDevices holds one row per
 * DeviceRecord alternative in DeviceKind order. Each row gives the names, the unknown the kind
 * adds, its parameter fields and control terminals, and its stamp, attach and listing functions
 * per analysis; describe indexes the table directly. kComponents maps a loader type name to
 * terminal names, a parameter list and a lambda that forwards node names and values to the circuit
 * builder. record_fields pairs a record's doubles with its field names for listing.
 */
#include "zerkol/pwl/devices.h"

#include <array>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/companion.h"
#include "zerkol/pwl/device_pool.h"

namespace zerkol::pwl {

using topology::BranchKind;

// Adds g between nodes a and c: +g on both diagonals and -g off the diagonal, so node row a gets
// g·(v_a - v_c) as the current leaving a.
void Stamper::conductance(int a, int c, double g) {
  add(a, a, g);
  add(a, c, -g);
  add(c, a, -g);
  add(c, c, g);
}

void Stamper::branch_incidence(int a, int c, int k) {
  // Column k puts the branch current into the node rows, leaving a and entering c. Row k reads v_a
  // - v_c, the start of a branch equation the caller completes.
  add(a, k, 1.0);
  add(c, k, -1.0);
  add(k, a, 1.0);
  add(k, c, -1.0);
}

sparse::SparseMatrix Stamper::matrix(int n) const {
  sparse::SparseMatrix M(n, n);
  // setFromTriplets sums duplicate entries, so stamps from several devices on one position add up;
  // n must cover every index stamped.
  M.setFromTriplets(triplets_.begin(), triplets_.end());
  return M;
}

namespace {

// ---- stamps (M*x + b = 0; node rows sum the currents leaving the node) ----

int source_row(const StampSite& s) { return s.pool.branch_var_id_for_source(s.branch.id, s.graph); }
int inductor_row(const StampSite& s) { return s.pool.branch_var_id_for_inductor(s.branch.id, s.graph); }

// Row k of a voltage-type source: v_a - v_c - value = 0.
void voltage_row(Stamper& m, const StampSite& s, double value) {
  // Throws std::out_of_range if the branch was never registered as a source.
  const int k = source_row(s);
  m.branch_incidence(s.branch.from, s.branch.to, k);
  (*s.b)[k] -= value;
}

void resistor_stamp(Stamper& m, const StampSite& s) {
  // The parameters store the conductance G directly, not the resistance.
  m.conductance(s.branch.from, s.branch.to, s.pool.resistor_params(s.branch.id).G);
}

void voltage_source_stamp(Stamper& m, const StampSite& s) {
  voltage_row(m, s, s.pool.voltage_source_params(s.branch.id).V);
}

// Time-varying sources in the transient system: stamped at value 0, the value
// is overlaid on b every step, so the factorisation does not depend on time.
void waveform_source_transient(Stamper& m, const StampSite& s) {
  m.branch_incidence(s.branch.from, s.branch.to, source_row(s));
}
void pwm_source_dc(Stamper& m, const StampSite& s) {
  // The DC system evaluates the waveform once at the site's time s.t and stamps it as a constant
  // source.
  voltage_row(m, s, pwm_value(s.pool.pwm_voltage_source_params(s.branch.id), s.t));
}
void sine_source_dc(Stamper& m, const StampSite& s) {
  voltage_row(m, s, sine_value(s.pool.sine_voltage_source_params(s.branch.id), s.t));
}
void pulse_source_dc(Stamper& m, const StampSite& s) {
  voltage_row(m, s, pulse_value(s.pool.pulse_voltage_source_params(s.branch.id), s.t));
}

// b(a) -= I, b(c) += I: a current I leaving node a through the source and
// entering node c.
void current_source_stamp(Stamper&, const StampSite& s) {
  const double I = s.pool.current_source_params(s.branch.id).I;
  // A negative node index has no row, so that side of the source is skipped.
  if (s.branch.from >= 0) (*s.b)[s.branch.from] -= I;
  if (s.branch.to >= 0) (*s.b)[s.branch.to] += I;
}

// Row k: v_a - v_c - gain*(v_p - v_q) = 0.
void vcvs_stamp(Stamper& m, const StampSite& s) {
  const double gain = s.pool.vcvs_params(s.branch.id).gain;
  const auto [p, q] = s.pool.vcvs_input_nodes(s.branch.id);
  const int k = source_row(s);
  m.branch_incidence(s.branch.from, s.branch.to, k);
  // Row k becomes v_a - v_c - gain·v_p + gain·v_q. With gain 10 and inputs of 0.2 V and 0.1 V, it
  // forces v_a - v_c = 1 V.
  m.add(k, p, -gain);
  m.add(k, q, gain);
}

void switch_stamp(Stamper& m, const StampSite& s) {
  const auto& p = s.pool.switch_params(s.branch.id);
  // s.on picks the closed or open conductance, and the same function serves as both the transient
  // and the DC stamp.
  m.conductance(s.branch.from, s.branch.to, s.on ? p.g_on : p.g_off);
}

void diode_stamp(Stamper& m, const StampSite& s) {
  const auto& p = s.pool.diode_params(s.branch.id);  // V_th belongs to the event logic
  m.conductance(s.branch.from, s.branch.to, s.on ? p.g_on : p.g_off);
}

// Stamps nothing when dt <= 0, which leaves the capacitor an open circuit in that system.
void capacitor_transient(Stamper& m, const StampSite& s) {
  // Trapezoidal companion: i = (2C/dt)(v - v_prev) - i_prev; the history
  // current goes into b each step.
  if (s.dt > 0.0) {
    const double C = s.pool.capacitor_params(s.branch.id).C;
    m.conductance(s.branch.from, s.branch.to, Trapezoidal::capacitor_conductance(C, s.dt));
  }
}

// +C pattern: the AC sweep multiplies it by j*omega into the admittance j*omega*C.
void capacitor_reactive(Stamper& m, const StampSite& s) {
  m.conductance(s.branch.from, s.branch.to, s.pool.capacitor_params(s.branch.id).C);
}

// With dt <= 0 neither the incidence nor the diagonal is stamped, so the inductor's current row
// and column stay empty.
void inductor_transient(Stamper& m, const StampSite& s) {
  // Row k: v - (2L/dt) i + history = 0.
  if (s.dt > 0.0) {
    const double L = s.pool.inductor_params(s.branch.id).L;
    const int k = inductor_row(s);
    m.branch_incidence(s.branch.from, s.branch.to, k);
    m.add(k, k, Trapezoidal::inductor_diagonal(L, s.dt));
  }
}

// Short circuit with a 1e-12 series term: v_a - v_c - 1e-12*i = 0.
void inductor_dc(Stamper& m, const StampSite& s) {
  const int k = inductor_row(s);
  m.branch_incidence(s.branch.from, s.branch.to, k);
  // This entry keeps row k's own diagonal nonzero; otherwise the row would hold only incidence
  // terms.
  m.add(k, k, -1e-12);
}

// -L on the current row: with the DC short it reads v_a - v_c - (1e-12 + j*omega*L)*i = 0.
void inductor_reactive(Stamper& m, const StampSite& s) {
  const int k = inductor_row(s);
  m.add(k, k, -s.pool.inductor_params(s.branch.id).L);
}

// The Newton refresh stamps the device; a tiny diagonal keeps its current row
// from being empty.
void saturable_inductor_transient(Stamper& m, const StampSite& s) {
  const int k = inductor_row(s);
  // No incidence is stamped here, so the node rows see this device only through the Newton
  // refresh.
  m.add(k, k, 1e-12);
}

// ---- side tables ----

void attach_vcvs_inputs(DevicePool& pool, int branch, std::span<const int> c) {
  // c holds the control nodes in the order of kInputs: in_pos, then in_neg.
  pool.set_vcvs_inputs(branch, c[0], c[1]);
}
void attach_mosfet_gate(DevicePool& pool, int branch, std::span<const int> c) {
  // c[0] is the single gate node named in kGate.
  pool.set_mosfet_gate_node(branch, c[0]);
}
void attach_igbt_gate(DevicePool& pool, int branch, std::span<const int> c) { pool.set_igbt_gate_node(branch, c[0]); }
void attach_saturable_inductor(DevicePool& pool, int branch, std::span<const int>) {
  // The control span is ignored; the branch only joins the saturable inductor list.
  pool.add_saturable_inductor_branch(branch);
}

// ---- listing params ----

void list_resistor(const DeviceRecord& r, ListingParams& out) { out = {{"R_ohms", 1.0 / std::get<ResistorParams>(r).G}}; }
void list_voltage_source(const DeviceRecord& r, ListingParams& out) {
  out = {{"V", std::get<VoltageSourceParams>(r).V}};
}
void list_switch(const DeviceRecord& r, ListingParams& out) {
  const auto& p = std::get<SwitchParams>(r);
  out = {{"g_on", p.g_on}, {"g_off", p.g_off}};
}
void list_capacitor(const DeviceRecord& r, ListingParams& out) { out = {{"C_farads", std::get<CapacitorParams>(r).C}}; }
void list_inductor(const DeviceRecord& r, ListingParams& out) { out = {{"L_henries", std::get<InductorParams>(r).L}}; }
void list_diode(const DeviceRecord& r, ListingParams& out) {
  const auto& p = std::get<DiodeParams>(r);
  out = {{"g_on", p.g_on}, {"g_off", p.g_off}, {"V_th", p.V_th}};
}
void list_current_source(const DeviceRecord& r, ListingParams& out) {
  out = {{"I", std::get<CurrentSourceParams>(r).I}};
}

// ---- the kinds ----

constexpr Field kResistorFields[] = {{"G", "S"}};
// Each field array must give names in the declaration order of its record's doubles. record_fields
// pairs them by position, so reordering either side mislabels the values.
constexpr Field kVoltageSourceFields[] = {{"V", "V"}};
constexpr Field kSwitchFields[] = {{"g_on", "S"}, {"g_off", "S"}};
constexpr Field kCapacitorFields[] = {{"C", "F"}};
constexpr Field kInductorFields[] = {{"L", "H"}};
constexpr Field kDiodeFields[] = {{"g_on", "S"}, {"g_off", "S"}, {"V_th", "V"}};
constexpr Field kNonlinearDiodeFields[] = {{"V_F0", "V"}, {"R_d", "ohm"}, {"G_off", "S"}, {"kappa", "1/V"}};
constexpr Field kCurrentSourceFields[] = {{"I", "A"}};
constexpr Field kPwmFields[] = {{"v_high", "V"}, {"v_low", "V"}, {"frequency", "Hz"}, {"duty", "1"}, {"phase", "s"}};
constexpr Field kSineFields[] = {{"v_dc", "V"}, {"v_amplitude", "V"}, {"frequency", "Hz"}, {"phase", "rad"}};
constexpr Field kPulseFields[] = {{"v_initial", "V"}, {"v_pulsed", "V"}, {"t_start", "s"}, {"pulse_width", "s"},
                                  {"period", "s"},    {"rise_time", "s"}, {"fall_time", "s"}};
constexpr Field kMosfetLevel1Fields[] = {{"K", "A/V^2"}, {"V_T", "V"}, {"lambda_", "1/V"}, {"kappa", "1/V"}};
constexpr Field kIgbtLevel1Fields[] = {{"V_CE_sat", "V"}, {"R_CE_sat", "ohm"}, {"V_T", "V"}, {"kappa", "1/V"}};
constexpr Field kVcvsFields[] = {{"gain", "1"}};
constexpr Field kSaturableInductorFields[] = {{"L_0", "H"}, {"I_sat", "A"}, {"L_residual", "H"}};

// Control terminal names; the attach functions read the control nodes in this order.
constexpr std::string_view kGate[] = {"gate"};
constexpr std::string_view kInputs[] = {"in_pos", "in_neg"};

using K = DeviceKind;
using U = Unknown;
constexpr auto PL = BranchKind::PassiveLinear;
constexpr auto SRC = BranchKind::Source;
constexpr auto SW = BranchKind::Switch;
constexpr auto NL = BranchKind::Nonlinear;

// Columns: kind, name, article, accessor, listing, category, unknown,
// nonlinear, fields, controls, transient, dc, reactive, attach, listing params.
constexpr DeviceDescription kDevices[] = {
    {K::Resistor, "Resistor", "a", "resistor_params", "resistor", PL, U::None, false, kResistorFields, {},
     resistor_stamp, resistor_stamp, nullptr, nullptr, list_resistor},
    {K::VoltageSource, "VoltageSource", "a", "voltage_source_params", "voltage_source", SRC, U::SourceCurrent, false,
     kVoltageSourceFields, {}, voltage_source_stamp, voltage_source_stamp, nullptr, nullptr, list_voltage_source},
    {K::Switch, "Switch", "a", "switch_params", "switch", SW, U::None, false, kSwitchFields, {}, switch_stamp,
     switch_stamp, nullptr, nullptr, list_switch},
    {K::Capacitor, "Capacitor", "a", "capacitor_params", "capacitor", PL, U::None, false, kCapacitorFields, {},
     capacitor_transient, nullptr, capacitor_reactive, nullptr, list_capacitor},
    {K::Inductor, "Inductor", "an", "inductor_params", "inductor", PL, U::InductorCurrent, false, kInductorFields,
     {}, inductor_transient, inductor_dc, inductor_reactive, nullptr, list_inductor},
    {K::Diode, "Diode", "a", "diode_params", "diode", SW, U::None, false, kDiodeFields, {}, diode_stamp,
     diode_stamp, nullptr, nullptr, list_diode},
    {K::NonlinearDiode, "NonlinearDiode", "a", "nonlinear_diode_params", "nonlinear_diode", NL, U::None, true,
     kNonlinearDiodeFields, {}, nullptr, nullptr, nullptr, nullptr, nullptr},
    {K::CurrentSource, "CurrentSource", "a", "current_source_params", "current_source", SRC, U::None, false,
     kCurrentSourceFields, {}, current_source_stamp, current_source_stamp, nullptr, nullptr, list_current_source},
    {K::PWMVoltageSource, "PWMVoltageSource", "a", "pwm_voltage_source_params", "pwm_voltage_source", SRC,
     U::SourceCurrent, false, kPwmFields, {}, waveform_source_transient, pwm_source_dc, nullptr, nullptr, nullptr},
    {K::SineVoltageSource, "SineVoltageSource", "a", "sine_voltage_source_params", "sine_voltage_source", SRC,
     U::SourceCurrent, false, kSineFields, {}, waveform_source_transient, sine_source_dc, nullptr, nullptr, nullptr},
    {K::PulseVoltageSource, "PulseVoltageSource", "a", "pulse_voltage_source_params", "pulse_voltage_source", SRC,
     U::SourceCurrent, false, kPulseFields, {}, waveform_source_transient, pulse_source_dc, nullptr, nullptr,
     nullptr},
    {K::MosfetLevel1, "MosfetLevel1", "a", "mosfet_level1_params", "mosfet_level1", NL, U::None, true,
     kMosfetLevel1Fields, kGate, nullptr, nullptr, nullptr, attach_mosfet_gate, nullptr},
    {K::IgbtLevel1, "IgbtLevel1", "an", "igbt_level1_params", "igbt_level1", NL, U::None, true, kIgbtLevel1Fields,
     kGate, nullptr, nullptr, nullptr, attach_igbt_gate, nullptr},
    {K::VCVS, "VCVS", "a", "vcvs_params", "vcvs", SRC, U::SourceCurrent, false, kVcvsFields, kInputs, vcvs_stamp,
     vcvs_stamp, nullptr, attach_vcvs_inputs, nullptr},
    {K::SaturableInductor, "SaturableInductor", "a", "saturable_inductor_params", "saturable_inductor", NL,
     U::InductorCurrent, true, kSaturableInductorFields, {}, saturable_inductor_transient, nullptr, nullptr,
     attach_saturable_inductor, nullptr},
};

// Guarantees one row per DeviceRecord alternative, so every kind has a description.
static_assert(std::size(kDevices) == std::variant_size_v<DeviceRecord>, "one description per device record");

// True when row i describes the kind whose value is i; describe relies on this to index rows by
// kind value.
constexpr bool kinds_in_order() {
  for (std::size_t i = 0; i < std::size(kDevices); ++i) {
    if (static_cast<std::size_t>(kDevices[i].kind) != i) return false;
  }
  return true;
}

// ---- the builder calls ----

using B = builder::CircuitBuilder;
using Nodes = std::span<const std::string>;
using Values = std::span<const double>;

// Terminal names per component. Each lambda reads n[i] in the same order, e.g. n[0] is from and
// n[1] is to.
constexpr std::string_view kFromTo[] = {"from", "to"};
constexpr std::string_view kAnodeCathode[] = {"anode", "cathode"};
constexpr std::string_view kDrainSource[] = {"drain", "source"};
constexpr std::string_view kDrainSourceGate[] = {"drain", "source", "gate"};
constexpr std::string_view kCollectorEmitter[] = {"collector", "emitter"};
constexpr std::string_view kCollectorEmitterGate[] = {"collector", "emitter", "gate"};
constexpr std::string_view kVcvsTerminals[] = {"in_pos", "in_neg", "out_pos", "out_neg"};
constexpr std::string_view kOpAmpTerminals[] = {"in_pos", "in_neg", "out"};
constexpr std::string_view kTransformerTerminals[] = {"p_from", "p_to", "s_from", "s_to"};

namespace cp = component_params;

// In the order of the loader's unknown-type message.
constexpr ComponentDescription kComponents[] = {
    {"voltage_source", kFromTo, cp::voltage_source, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_voltage_source(name, n[0], n[1], v[0]); }},
    {"current_source", kFromTo, cp::current_source, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_current_source(name, n[0], n[1], v[0]); }},
    {"pwm_voltage_source", kFromTo, cp::pwm_voltage_source, false,
     [](B& b, const std::string& name, Nodes n, Values v) {
       // Each lambda indexes n and v by position, so it relies on the component's terminal array
       // and parameter list having at least as many entries as it reads.
       b.add_pwm_voltage_source(name, n[0], n[1], v[0], v[1], v[2], v[3], v[4]);
     }},
    {"sine_voltage_source", kFromTo, cp::sine_voltage_source, false,
     [](B& b, const std::string& name, Nodes n, Values v) {
       b.add_sine_voltage_source(name, n[0], n[1], v[0], v[1], v[2], v[3]);
     }},
    {"pulse_voltage_source", kFromTo, cp::pulse_voltage_source, false,
     [](B& b, const std::string& name, Nodes n, Values v) {
       b.add_pulse_voltage_source(name, n[0], n[1], v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
     }},
    {"resistor", kFromTo, cp::resistor, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_resistor(name, n[0], n[1], v[0]); }},
    {"capacitor", kFromTo, cp::capacitor, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_capacitor(name, n[0], n[1], v[0]); }},
    {"inductor", kFromTo, cp::inductor, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_inductor(name, n[0], n[1], v[0]); }},
    {"saturable_inductor", kFromTo, cp::saturable_inductor, false,
     [](B& b, const std::string& name, Nodes n, Values v) {
       b.add_saturable_inductor(name, n[0], n[1], v[0], v[1], v[2]);
     }},
    {"diode", kAnodeCathode, cp::diode, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_diode(name, n[0], n[1], v[0], v[1], v[2]); }},
    {"nonlinear_diode", kAnodeCathode, cp::nonlinear_diode, true,
     [](B& b, const std::string& name, Nodes n, Values v) {
       // The four values go into models::IdealDiode::Params in member order.
       b.add_nonlinear_diode(name, n[0], n[1], models::IdealDiode::Params{v[0], v[1], v[2], v[3]});
     }},
    {"switch", kFromTo, cp::switch_,
     false, [](B& b, const std::string& name, Nodes n, Values v) { b.add_switch(name, n[0], n[1], v[0], v[1]); }},
    {"mosfet", kDrainSource, cp::mosfet, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_mosfet(name, n[0], n[1], v[0], v[1]); }},
    {"mosfet_with_body_diode", kDrainSource, cp::mosfet_with_body_diode, false,
     [](B& b, const std::string& name, Nodes n, Values v) {
       b.add_mosfet_with_body_diode(name, n[0], n[1], v[0], v[1], v[2], v[3], v[4]);
     }},
    // The YAML row has no body-diode switch: with_body_diode stays false.
    {"mosfet_level1", kDrainSourceGate, cp::mosfet_level1, false,
     [](B& b, const std::string& name, Nodes n, Values v) {
       b.add_mosfet_level1(name, n[0], n[1], n[2], v[0], v[1], v[2], v[3], false);
     }},
    {"igbt", kCollectorEmitter, cp::igbt, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_igbt(name, n[0], n[1], v[0], v[1]); }},
    {"igbt_level1", kCollectorEmitterGate, cp::igbt_level1, false,
     [](B& b, const std::string& name, Nodes n, Values v) {
       b.add_igbt_level1(name, n[0], n[1], n[2], v[0], v[1], v[2], v[3]);
     }},
    {"vcvs", kVcvsTerminals, cp::vcvs, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_vcvs(name, n[0], n[1], n[2], n[3], v[0]); }},
    {"op_amp_ideal", kOpAmpTerminals, cp::op_amp_ideal, false,
     [](B& b, const std::string& name, Nodes n, Values v) { b.add_op_amp_ideal(name, n[0], n[1], n[2], v[0]); }},
    {"transformer", kTransformerTerminals, cp::transformer, false,
     [](B& b, const std::string& name, Nodes n, Values v) {
       b.add_transformer(name, n[0], n[1], n[2], n[3], v[0], v[1], v[2]);
     }},
};

}  // namespace

namespace {

// The values of a record of doubles in declaration order. The structured
// binding of the record's own field count is what compiles, and the
// braced initialisation refuses any field that is not a double.
template <class Record>
auto field_values(const Record& r) {
  // Counts doubles by size: with 8-byte doubles, a record of three doubles is 24 bytes, giving n =
  // 3.
  constexpr std::size_t n = sizeof(Record) / sizeof(double);
  if constexpr (n == 1) {
    const auto& [a] = r;
    return std::array<double, 1>{a};
  } else if constexpr (n == 2) {
    const auto& [a, b] = r;
    return std::array<double, 2>{a, b};
  } else if constexpr (n == 3) {
    const auto& [a, b, c] = r;
    return std::array<double, 3>{a, b, c};
  } else if constexpr (n == 4) {
    const auto& [a, b, c, d] = r;
    return std::array<double, 4>{a, b, c, d};
  } else if constexpr (n == 5) {
    const auto& [a, b, c, d, e] = r;
    return std::array<double, 5>{a, b, c, d, e};
  } else {
    // Any size other than 1 to 5 or 7, six included, stops compilation here.
    static_assert(n == 7, "a record of 1 to 5 or 7 doubles");
    const auto& [a, b, c, d, e, f, g] = r;
    return std::array<double, 7>{a, b, c, d, e, f, g};
  }
}

}  // namespace

ListingParams record_fields(const DeviceRecord& record) {
  // The field names come from the kind's description row, not from the record type.
  const std::span<const Field> names = describe(kind_of(record)).fields;
  return std::visit(
      [&](const auto& r) {
        const auto values = field_values(r);
        ListingParams out;
        out.reserve(values.size());
        // Stops at the shorter of values and names: a record of four doubles with four names gives
        // four pairs, and a shorter name array drops the extra values.
        for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) {
          out.emplace_back(std::string(names[i].name), values[i]);
        }
        return out;
      },
      record);
}

std::span<const DeviceDescription> device_descriptions() { return kDevices; }

const DeviceDescription& describe(DeviceKind kind) {
  static_assert(kinds_in_order(), "descriptions are indexed by DeviceKind value");
  // The static_assert makes a misordered table fail to compile, so this index always lands on the
  // row for kind.
  return kDevices[static_cast<std::size_t>(kind)];
}

std::string expected_kind_text(const DeviceDescription& d) {
  // Joins article and name, e.g. an Inductor, for error messages such as those thrown by
  // DevicePool::typed.
  return std::string(d.article) + " " + std::string(d.name);
}

std::span<const ComponentDescription> component_descriptions() { return kComponents; }

// Linear search over kComponents for an exact type match; the first match wins, and an unknown
// type gives nullptr.
const ComponentDescription* find_component(std::string_view type) {
  for (const auto& c : kComponents) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

}  // namespace zerkol::pwl
