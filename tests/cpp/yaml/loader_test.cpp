/*
 * Tests the YAML circuit loader. load_string and load_file turn a document with circuit.devices,
 * an optional circuit.nodes list and an optional simulation map into a LoadedCircuit holding a
 * builder and simulation options. Table-driven suites check that each device type's fields reach
 * the right parameter with the right defaults, that required fields are reported one at a time,
 * and that each error message has its exact text. Further tests cover keys given twice, parse and
 * conversion errors, files on disk, deep or alias-heavy documents, and a mutation fuzz in which
 * every document either loads or raises std::runtime_error.
 */
#include "zerkol/yaml/loader.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using zerkol::pwl::DeviceKind;
using zerkol::topology::BranchKind;
using zerkol::yaml::load_file;
using zerkol::yaml::load_string;
using zerkol::yaml::LoadedCircuit;

std::string one_device(const std::string& device_flow_map) {
  return "circuit:\n  devices:\n    - " + device_flow_map + "\n";
}

// The message of the std::runtime_error the load raises; any other outcome fails the test.
std::string error_of(const std::string& text) {
  // Exception types other than std::runtime_error are not caught here and escape to gtest, which
  // fails the test. A load that succeeds falls through to ADD_FAILURE and returns an empty string,
  // which the caller's comparison then rejects.
  try {
    load_string(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "loaded without error:\n" << text;
  return {};
}

// Looks up the id the builder gave a node name, so tests can compare branch ends by name instead
// of by number.
int node(const LoadedCircuit& lc, const char* name) { return lc.builder.node_id_of(name); }
// Uses at, so a branch id that the loader never created throws instead of being read unchecked.
const zerkol::topology::BranchRecord& branch(const LoadedCircuit& lc, int id) {
  return lc.builder.graph().branches().at(static_cast<std::size_t>(id));
}
// Checks both ends and the kind of one branch. The ends are compared by node id in order, so a
// reversed branch fails.
void expect_branch(const LoadedCircuit& lc, int id, const char* from, const char* to, BranchKind kind) {
  EXPECT_EQ(branch(lc, id).from, node(lc, from));
  EXPECT_EQ(branch(lc, id).to, node(lc, to));
  EXPECT_EQ(branch(lc, id).kind, kind);
}

// ---- every device type: fields land in the right parameter, defaults apply ----

struct DeviceCase {
  // Becomes the instantiated test's name, through the name generator and PrintTo.
  const char* label;
  // A YAML flow map that one_device places as the only device.
  const char* device;
  // Runs against the loaded circuit; each case checks only what matters for its device type.
  std::function<void(const LoadedCircuit&)> check;
};

// gtest calls PrintTo to show a parameter in failure output, so only the label is printed and not
// the raw bytes of the std::function.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.label; }

// Each DeviceCase becomes one test of this fixture.
class DeviceTypes : public ::testing::TestWithParam<DeviceCase> {};

// Loads the single device and passes the result to the case's own checks.
TEST_P(DeviceTypes, FieldsReachTheBuilder) {
  const LoadedCircuit lc = load_string(one_device(GetParam().device));
  GetParam().check(lc);
}

// Every field gets a distinct value, so a swapped pair shows.
const DeviceCase kDeviceCases[] = {
    {"voltage_source", "{type: voltage_source, name: V1, V: 48, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       // The pool's parameter accessors take a branch id, not a position among devices of one
       // type. The body diode read at index 1 and the aliased resistors read at 0, 1 and 3 further
       // on show this.
       EXPECT_EQ(lc.builder.pool().voltage_source_params(0).V, 48.0);
       expect_branch(lc, 0, "a", "b", BranchKind::Source);
       // An explicit name is kept as given.
       EXPECT_EQ(lc.builder.name_of(0), "V1");
       EXPECT_EQ(lc.builder.pool().num_sources(), 1u);
     }},
    {"current_source", "{type: current_source, I: 2.5, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       EXPECT_EQ(lc.builder.pool().current_source_params(0).I, 2.5);
       expect_branch(lc, 0, "a", "b", BranchKind::Source);
       // Without a name field, the builder stores the placeholder <unnamed>.
       EXPECT_EQ(lc.builder.name_of(0), "<unnamed>");
     }},
    {"pwm_all", "{type: pwm_voltage_source, v_high: 5, v_low: -1, frequency: 1e5, duty: 0.3, phase: 2e-6, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().pwm_voltage_source_params(0);
       EXPECT_EQ(p.v_high, 5.0);
       EXPECT_EQ(p.v_low, -1.0);
       EXPECT_EQ(p.frequency, 1e5);
       EXPECT_EQ(p.duty, 0.3);
       EXPECT_EQ(p.phase, 2e-6);
       expect_branch(lc, 0, "a", "b", BranchKind::Source);
     }},
    {"pwm_defaults", "{type: pwm_voltage_source, v_high: 5, v_low: 0, frequency: 1e3, duty: 0.5, from: a, to: b}",
     [](const LoadedCircuit& lc) { EXPECT_EQ(lc.builder.pool().pwm_voltage_source_params(0).phase, 0.0); }},
    {"sine_all", "{type: sine_voltage_source, v_dc: 1, v_amplitude: 2, frequency: 50, phase: 0.25, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().sine_voltage_source_params(0);
       EXPECT_EQ(p.v_dc, 1.0);
       EXPECT_EQ(p.v_amplitude, 2.0);
       EXPECT_EQ(p.frequency, 50.0);
       EXPECT_EQ(p.phase, 0.25);
     }},
    {"sine_defaults", "{type: sine_voltage_source, v_amplitude: 2, frequency: 50, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().sine_voltage_source_params(0);
       // v_dc and phase are optional and read 0 when omitted.
       EXPECT_EQ(p.v_dc, 0.0);
       EXPECT_EQ(p.phase, 0.0);
     }},
    {"pulse_all",
     "{type: pulse_voltage_source, v_initial: 1, v_pulsed: 2, t_start: 3, pulse_width: 4, period: 5, rise_time: 6, "
     "fall_time: 7, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().pulse_voltage_source_params(0);
       // Comparing all seven fields as one array puts every slot into a single failure message, so
       // a swapped pair is easy to spot.
       EXPECT_EQ((std::array{p.v_initial, p.v_pulsed, p.t_start, p.pulse_width, p.period, p.rise_time, p.fall_time}),
                 (std::array{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}));
     }},
    {"pulse_defaults", "{type: pulse_voltage_source, v_pulsed: 2, pulse_width: 4, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().pulse_voltage_source_params(0);
       // Only v_pulsed and pulse_width are required among these fields. The other five, period
       // included, come out as 0.
       EXPECT_EQ((std::array{p.v_initial, p.v_pulsed, p.t_start, p.pulse_width, p.period, p.rise_time, p.fall_time}),
                 (std::array{0.0, 2.0, 0.0, 4.0, 0.0, 0.0, 0.0}));
     }},
    {"resistor", "{type: resistor, R: 4, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       // R is stored as a conductance, G = 1/R, so R = 4 gives 0.25.
       EXPECT_EQ(lc.builder.pool().resistor_params(0).G, 0.25);
       expect_branch(lc, 0, "a", "b", BranchKind::PassiveLinear);
     }},
    {"resistor_infinite", "{type: resistor, R: .inf, from: a, to: b}",
     [](const LoadedCircuit& lc) { EXPECT_EQ(lc.builder.pool().resistor_params(0).G, 0.0); }},
    {"capacitor", "{type: capacitor, C: 1e-6, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       EXPECT_EQ(lc.builder.pool().capacitor_params(0).C, 1e-6);
       expect_branch(lc, 0, "a", "b", BranchKind::PassiveLinear);
     }},
    {"inductor", "{type: inductor, L: 22e-6, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       EXPECT_EQ(lc.builder.pool().inductor_params(0).L, 22e-6);
       EXPECT_EQ(lc.builder.pool().num_inductors(), 1u);
       expect_branch(lc, 0, "a", "b", BranchKind::PassiveLinear);
     }},
    {"saturable_inductor_all", "{type: saturable_inductor, L_0: 1e-3, I_sat: 2, L_residual: 1e-5, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().saturable_inductor_params(0);
       EXPECT_EQ((std::array{p.L_0, p.I_sat, p.L_residual}), (std::array{1e-3, 2.0, 1e-5}));
       // A saturable inductor becomes a Nonlinear branch, unlike the PassiveLinear branch of a
       // plain inductor.
       expect_branch(lc, 0, "a", "b", BranchKind::Nonlinear);
     }},
    {"saturable_inductor_defaults", "{type: saturable_inductor, L_0: 1e-3, I_sat: 2, from: a, to: b}",
     [](const LoadedCircuit& lc) { EXPECT_EQ(lc.builder.pool().saturable_inductor_params(0).L_residual, 0.0); }},
    {"diode_all", "{type: diode, g_on: 100, g_off: 1e-6, V_th: 0.6, anode: a, cathode: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().diode_params(0);
       EXPECT_EQ((std::array{p.g_on, p.g_off, p.V_th}), (std::array{100.0, 1e-6, 0.6}));
       // A plain diode is a Switch branch running from anode to cathode, whose g_on, g_off and
       // V_th are stored as given.
       expect_branch(lc, 0, "a", "b", BranchKind::Switch);
     }},
    {"diode_defaults", "{type: diode, g_on: 100, g_off: 1e-6, anode: a, cathode: b}",
     [](const LoadedCircuit& lc) { EXPECT_EQ(lc.builder.pool().diode_params(0).V_th, 0.0); }},
    {"nonlinear_diode_all", "{type: nonlinear_diode, V_F0: 0.6, R_d: 0.02, G_off: 1e-8, kappa: 30, anode: a, cathode: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().nonlinear_diode_params(0);
       EXPECT_EQ((std::array{p.V_F0, p.R_d, p.G_off, p.kappa}), (std::array{0.6, 0.02, 1e-8, 30.0}));
       // The smooth diode model becomes a Nonlinear branch, unlike the switched diode.
       expect_branch(lc, 0, "a", "b", BranchKind::Nonlinear);
     }},
    {"nonlinear_diode_defaults", "{type: nonlinear_diode, anode: a, cathode: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().nonlinear_diode_params(0);
       EXPECT_EQ((std::array{p.V_F0, p.R_d, p.G_off, p.kappa}), (std::array{0.7, 0.01, 1e-9, 20.0}));
     }},
    {"switch", "{type: switch, g_on: 1e3, g_off: 1e-6, from: a, to: b}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().switch_params(0);
       EXPECT_EQ((std::array{p.g_on, p.g_off}), (std::array{1e3, 1e-6}));
       expect_branch(lc, 0, "a", "b", BranchKind::Switch);
     }},
    {"mosfet_all", "{type: mosfet, R_on: 0.5, R_off: 1e6, drain: d, source: s}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().switch_params(0);
       // A mosfet takes resistances and stores their inverses on an ordinary switch record: R_on
       // 0.5 gives g_on 2, and R_off 1e6 gives g_off 1e-6.
       EXPECT_EQ((std::array{p.g_on, p.g_off}), (std::array{2.0, 1e-6}));
       expect_branch(lc, 0, "d", "s", BranchKind::Switch);
       // A plain mosfet adds exactly one branch, with no body diode.
       EXPECT_EQ(lc.builder.num_branches(), 1);
     }},
    {"mosfet_defaults", "{type: mosfet, drain: d, source: s}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().switch_params(0);
       // The defaults are compared within a few units in the last place rather than exactly.
       EXPECT_DOUBLE_EQ(p.g_on, 1000.0);
       EXPECT_DOUBLE_EQ(p.g_off, 1e-9);
     }},
    {"mosfet_with_body_diode_all",
     "{type: mosfet_with_body_diode, R_on: 0.5, R_off: 1e6, V_F: 0.8, g_on_diode: 50, g_off_diode: 1e-7, drain: d, "
     "source: s}",
     [](const LoadedCircuit& lc) {
       const auto& sw = lc.builder.pool().switch_params(0);
       // The body diode is added as a second branch, so its parameters are read at index 1.
       const auto& body = lc.builder.pool().diode_params(1);
       EXPECT_EQ((std::array{sw.g_on, sw.g_off}), (std::array{2.0, 1e-6}));
       EXPECT_EQ((std::array{body.g_on, body.g_off, body.V_th}), (std::array{50.0, 1e-7, 0.8}));
       expect_branch(lc, 0, "d", "s", BranchKind::Switch);
       // The body diode runs from source to drain, the opposite way to the switch. V_F fills its
       // V_th, and g_on_diode and g_off_diode fill its conductances.
       expect_branch(lc, 1, "s", "d", BranchKind::Switch);
     }},
    {"mosfet_with_body_diode_defaults", "{type: mosfet_with_body_diode, name: Q1, drain: d, source: s}",
     [](const LoadedCircuit& lc) {
       const auto& sw = lc.builder.pool().switch_params(0);
       const auto& body = lc.builder.pool().diode_params(1);
       EXPECT_DOUBLE_EQ(sw.g_on, 1000.0);
       EXPECT_DOUBLE_EQ(sw.g_off, 1e-9);
       EXPECT_EQ((std::array{body.g_on, body.g_off, body.V_th}), (std::array{1000.0, 1e-9, 0.7}));
       // The body diode's name is the device name followed by _body.
       EXPECT_EQ(lc.builder.name_of(1), "Q1_body");
     }},
    {"mosfet_level1_all", "{type: mosfet_level1, K: 0.5, V_T: 2, lambda: 0.1, kappa: 5, drain: d, source: s, gate: g}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().mosfet_level1_params(0);
       EXPECT_EQ((std::array{p.K, p.V_T, p.lambda_, p.kappa}), (std::array{0.5, 2.0, 0.1, 5.0}));
       // The gate is not a branch end. It is stored per device and compared here by node id.
       EXPECT_EQ(lc.builder.pool().mosfet_level1_gate_node(0), node(lc, "g"));
       expect_branch(lc, 0, "d", "s", BranchKind::Nonlinear);
       EXPECT_EQ(lc.builder.num_branches(), 1);  // no body diode
     }},
    {"mosfet_level1_defaults", "{type: mosfet_level1, K: 0.5, V_T: 2, drain: d, source: s, gate: g}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().mosfet_level1_params(0);
       EXPECT_EQ((std::array{p.lambda_, p.kappa}), (std::array{0.02, 15.0}));
     }},
    {"igbt_all", "{type: igbt, R_on: 0.5, R_off: 1e6, collector: c, emitter: e}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().switch_params(0);
       // An igbt is read like a mosfet: R_on and R_off become conductances on a Switch branch from
       // collector to emitter.
       EXPECT_EQ((std::array{p.g_on, p.g_off}), (std::array{2.0, 1e-6}));
       expect_branch(lc, 0, "c", "e", BranchKind::Switch);
     }},
    {"igbt_defaults", "{type: igbt, collector: c, emitter: e}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().switch_params(0);
       // The igbt's default on-conductance, 100, differs from the mosfet's 1000.
       EXPECT_DOUBLE_EQ(p.g_on, 100.0);
       EXPECT_DOUBLE_EQ(p.g_off, 1e-9);
     }},
    {"igbt_level1_all",
     "{type: igbt_level1, V_CE_sat: 2, R_CE_sat: 0.1, V_T: 6, kappa: 7, collector: c, emitter: e, gate: g}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().igbt_level1_params(0);
       EXPECT_EQ((std::array{p.V_CE_sat, p.R_CE_sat, p.V_T, p.kappa}), (std::array{2.0, 0.1, 6.0, 7.0}));
       EXPECT_EQ(lc.builder.pool().igbt_level1_gate_node(0), node(lc, "g"));
       // Like mosfet_level1, the level-1 igbt keeps its gate apart from its single Nonlinear
       // branch.
       expect_branch(lc, 0, "c", "e", BranchKind::Nonlinear);
     }},
    {"igbt_level1_defaults", "{type: igbt_level1, collector: c, emitter: e, gate: g}",
     [](const LoadedCircuit& lc) {
       const auto& p = lc.builder.pool().igbt_level1_params(0);
       EXPECT_EQ((std::array{p.V_CE_sat, p.R_CE_sat, p.V_T, p.kappa}), (std::array{1.5, 0.05, 5.0, 10.0}));
     }},
    {"vcvs", "{type: vcvs, gain: 10, in_pos: p, in_neg: n, out_pos: o, out_neg: q}",
     [](const LoadedCircuit& lc) {
       // The output pair forms the Source branch, and the controlling input pair is stored apart
       // from it.
       EXPECT_EQ(lc.builder.pool().vcvs_params(0).gain, 10.0);
       EXPECT_EQ(lc.builder.pool().vcvs_input_nodes(0), std::make_pair(node(lc, "p"), node(lc, "n")));
       expect_branch(lc, 0, "o", "q", BranchKind::Source);
     }},
    {"op_amp_ideal_defaults", "{type: op_amp_ideal, in_pos: p, in_neg: n, out: o}",
     [](const LoadedCircuit& lc) {
       // op_amp_ideal is loaded as a vcvs with a default gain of 100000. Its output runs from out
       // to gnd.
       EXPECT_EQ(lc.builder.pool().vcvs_params(0).gain, 100000.0);
       EXPECT_EQ(lc.builder.pool().vcvs_input_nodes(0), std::make_pair(node(lc, "p"), node(lc, "n")));
       expect_branch(lc, 0, "o", "gnd", BranchKind::Source);
     }},
    {"op_amp_ideal_gain", "{type: op_amp_ideal, gain: 50, in_pos: p, in_neg: n, out: o}",
     [](const LoadedCircuit& lc) { EXPECT_EQ(lc.builder.pool().vcvs_params(0).gain, 50.0); }},
    {"transformer_all",
     "{type: transformer, name: T1, L_p: 1e-3, L_s: 4e-3, k: 0.9, p_from: a, p_to: b, s_from: c, s_to: d}",
     [](const LoadedCircuit& lc) {
       // ASSERT stops this case before an empty coupling list would be indexed.
       ASSERT_EQ(lc.builder.pool().transformer_couplings().size(), 1u);
       const auto& t = lc.builder.pool().transformer_couplings()[0];
       EXPECT_EQ((std::array{t.L_p, t.L_s, t.k}), (std::array{1e-3, 4e-3, 0.9}));
       // A transformer adds two PassiveLinear branches, primary first and secondary second, plus
       // one coupling record holding L_p, L_s and k.
       expect_branch(lc, 0, "a", "b", BranchKind::PassiveLinear);
       expect_branch(lc, 1, "c", "d", BranchKind::PassiveLinear);
       // Each winding's name is the device name followed by .p or .s.
       EXPECT_EQ(lc.builder.name_of(0), "T1.p");
       EXPECT_EQ(lc.builder.name_of(1), "T1.s");
     }},
    {"transformer_defaults", "{type: transformer, L_p: 1e-3, L_s: 4e-3, p_from: a, p_to: b, s_from: c, s_to: d}",
     [](const LoadedCircuit& lc) { EXPECT_EQ(lc.builder.pool().transformer_couplings().at(0).k, 1.0); }},
};

// The generator uses each label as the test's name, so labels must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Yaml, DeviceTypes, ::testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- required fields are reported one at a time, in reading order ----

struct RequiredFields {
  const char* type;
  // Keys are listed in the order the loader reports them missing: with none of them present,
  // keys[0] is named first.
  std::vector<const char*> keys;
};

TEST(YamlLoader, RequiredFieldsAreReportedInReadingOrder) {
  const RequiredFields table[] = {
      {"voltage_source", {"V", "to", "from"}},
      {"current_source", {"I", "to", "from"}},
      {"pwm_voltage_source", {"duty", "frequency", "v_low", "v_high", "to", "from"}},
      {"sine_voltage_source", {"frequency", "v_amplitude", "to", "from"}},
      {"pulse_voltage_source", {"pulse_width", "v_pulsed", "to", "from"}},
      {"resistor", {"R", "to", "from"}},
      {"capacitor", {"C", "to", "from"}},
      {"inductor", {"L", "to", "from"}},
      {"saturable_inductor", {"I_sat", "L_0", "to", "from"}},
      {"diode", {"g_off", "g_on", "cathode", "anode"}},
      {"nonlinear_diode", {"cathode", "anode"}},
      {"switch", {"g_off", "g_on", "to", "from"}},
      {"mosfet", {"source", "drain"}},
      {"mosfet_with_body_diode", {"source", "drain"}},
      {"mosfet_level1", {"V_T", "K", "gate", "source", "drain"}},
      {"igbt", {"emitter", "collector"}},
      {"igbt_level1", {"gate", "emitter", "collector"}},
      {"vcvs", {"gain", "out_neg", "out_pos", "in_neg", "in_pos"}},
      {"op_amp_ideal", {"out", "in_neg", "in_pos"}},
      {"transformer", {"L_s", "L_p", "s_to", "s_from", "p_to", "p_from"}},
  };
  // In each pass the next key in the list must be the one reported, and it is then added with
  // value 7. After the last pass the device is complete.
  for (const auto& row : table) {
    SCOPED_TRACE(row.type);
    // "7" serves as a number and as a node name alike.
    std::string device = std::string("{type: ") + row.type;
    for (const char* key : row.keys) {
      // An unnamed device is labelled by its index with its type in parentheses, as in device #0
      // (resistor).
      EXPECT_EQ(error_of(one_device(device + "}")), std::string("yaml::load: device #0 (") + row.type +
                                                        ") is missing required field '" + key + "'");
      // Appending keeps the keys already added, so each earlier field is present when the next one
      // is checked.
      device += std::string(", ") + key + ": 7";
    }
    // With every required key set, the device loads and adds at least one branch.
    EXPECT_GE(load_string(one_device(device + "}")).builder.num_branches(), 1);
  }
}

// ---- messages and their device labels ----

struct MessageCase {
  // Names the test, as for DeviceCase.
  const char* label;
  // The whole YAML document, not just one device.
  std::string text;
  // The exact text expected from what().
  std::string message;
};

// As with DeviceCase, failure output shows only the label.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class Messages : public ::testing::TestWithParam<MessageCase> {};

// The whole message must match, not just its start.
TEST_P(Messages, ExactText) { EXPECT_EQ(error_of(GetParam().text), GetParam().message); }

// Raised when the top level is not a map: an empty document, a scalar, a sequence or null.
const std::string kTopLevel =
    "yaml::load_string: top-level YAML must be a map with 'circuit:' and optional 'simulation:'";
// Raised when the top level is a map but circuit is absent, null, a sequence, or spelled with a
// different case.
const std::string kNoCircuit = "yaml::load_string: missing required top-level key 'circuit:'";
// Raised when devices is absent, or is a map or a scalar rather than a sequence.
const std::string kNoDevices = "yaml::load_string: missing required key 'circuit.devices:' (must be a sequence)";
// Appended after an unknown type, naming the twenty accepted types, the same set as the
// required-field table.
const std::string kSupported =
    "Supported types: voltage_source, current_source, pwm_voltage_source, sine_voltage_source, pulse_voltage_source, "
    "resistor, capacitor, inductor, saturable_inductor, diode, nonlinear_diode, switch, mosfet, "
    "mosfet_with_body_diode, mosfet_level1, igbt, igbt_level1, vcvs, op_amp_ideal, transformer";

// A device whose name is a scalar is called 'name'; otherwise it is called #index, followed by
// (type) when the type is a non-empty scalar. A missing, null or sequence type, and a device that
// is not a map, all give the same missing 'type' message.
INSTANTIATE_TEST_SUITE_P(
    Yaml, Messages,
    ::testing::Values(
        MessageCase{"empty_document", "", kTopLevel}, MessageCase{"scalar_top", "circuit", kTopLevel},
        MessageCase{"sequence_top", "- circuit: {devices: []}", kTopLevel},
        MessageCase{"null_top", "~", kTopLevel},
        MessageCase{"only_simulation", "simulation: {dt: 1e-6}", kNoCircuit},
        MessageCase{"circuit_sequence", "circuit: [devices]", kNoCircuit},
        MessageCase{"circuit_null", "circuit:\nsimulation: {}", kNoCircuit},
        MessageCase{"circuit_key_case", "Circuit: {devices: []}", kNoCircuit},
        MessageCase{"devices_absent", "circuit: {nodes: [a]}", kNoDevices},
        MessageCase{"devices_map", "circuit: {devices: {R1: {type: resistor}}}", kNoDevices},
        MessageCase{"devices_scalar", "circuit: {devices: resistor}", kNoDevices},
        MessageCase{"type_missing_index", "circuit: {devices: [{type: inductor, L: 1, from: a, to: b}, "
                                          "{type: inductor, L: 1, from: a, to: b}, {name: R3, R: 1}]}",
                    "yaml::load: device #2 is missing required field 'type'"},
        MessageCase{"type_null", one_device("{type: ~, name: R1}"),
                    "yaml::load: device #0 is missing required field 'type'"},
        MessageCase{"type_sequence", one_device("{type: [resistor]}"),
                    "yaml::load: device #0 is missing required field 'type'"},
        MessageCase{"device_scalar", one_device("resistor"), "yaml::load: device #0 is missing required field 'type'"},
        MessageCase{"named_missing_field", one_device("{type: resistor, name: R1, from: a, to: b}"),
                    "yaml::load: device 'R1' is missing required field 'R'"},
        MessageCase{"unnamed_missing_field", one_device("{type: resistor, from: a, to: b}"),
                    "yaml::load: device #0 (resistor) is missing required field 'R'"},
        MessageCase{"name_not_scalar", one_device("{type: resistor, name: [R1], from: a, to: b}"),
                    "yaml::load: device #0 (resistor) is missing required field 'R'"},
        MessageCase{"empty_name", one_device("{type: resistor, name: '', from: a, to: b}"),
                    "yaml::load: device '' is missing required field 'R'"},
        MessageCase{"field_null", one_device("{type: resistor, name: R1, R: ~, from: a, to: b}"),
                    "yaml::load: device 'R1' is missing required field 'R'"},
        MessageCase{"field_sequence", one_device("{type: resistor, name: R1, R: [1], from: a, to: b}"),
                    "yaml::load: device 'R1' is missing required field 'R'"},
        MessageCase{"node_map", one_device("{type: resistor, name: R1, R: 1, from: a, to: {x: 1}}"),
                    "yaml::load: device 'R1' is missing required field 'to'"},
        MessageCase{"wrong_case_type", one_device("{type: Resistor, R: 1, from: a, to: b}"),
                    "yaml::load: device #0 (Resistor) has unknown type 'Resistor'. " + kSupported},
        MessageCase{"named_unknown_type", one_device("{type: bjt, name: Q1}"),
                    "yaml::load: device 'Q1' has unknown type 'bjt'. " + kSupported},
        MessageCase{"empty_type", one_device("{type: ''}"), "yaml::load: device #0 has unknown type ''. " + kSupported}),
    [](const auto& info) { return std::string(info.param.label); });

// Other YAML readers keep the last of two values under one key, this one
// read the first: a key given twice is refused wherever the loader reads.
TEST(YamlLoader, KeysGivenTwiceAreRefusedByName) {
  // Used where a valid device is needed, so that only the repeated key causes the error.
  const std::string resistor = "{type: resistor, name: R1, R: 1, from: a, to: b}";
  // Each case repeats a key at a different level: the top level, circuit, a named device, an
  // unnamed device and simulation. The message names the key and where it sits, labelling devices
  // as in the messages suite.
  const std::pair<std::string, std::string> cases[] = {
      {"circuit:\n  devices: []\ncircuit:\n  devices: []\n",
       "yaml::load_string: the key 'circuit' appears twice in the top level; keep one of them"},
      {"circuit:\n  devices: []\n  devices: [" + resistor + "]\n",
       "yaml::load_string: the key 'devices' appears twice in 'circuit:'; keep one of them"},
      {one_device("{type: resistor, name: R1, R: 1, from: a, to: b, R: 2}"),
       "yaml::load: the key 'R' appears twice in device 'R1'; keep one of them"},
      {one_device("{type: resistor, R: 1, from: a, to: b, to: c}"),
       "yaml::load: the key 'to' appears twice in device #0 (resistor); keep one of them"},
      {one_device(resistor) + "simulation: {dt: 1e-6, t_end: 1e-3, dt: 1e-7}\n",
       "yaml::load_string: the key 'dt' appears twice in 'simulation:'; keep one of them"},
  };
  // The document is printed with a failure, since the messages alone do not show which case it
  // came from.
  for (const auto& [doc, message] : cases) EXPECT_EQ(error_of(doc), message) << doc;
  // Equal values under different keys, and maps the loader does not read, pass.
  EXPECT_NO_THROW(load_string(one_device(resistor) + "switching: {type: pwm, type: pwm}\n"));
}

// Unbalanced brackets fail inside the parser. The loader keeps yaml-cpp's text after its own
// prefix, and the column is matched as any number so the test does not depend on where the parser
// stops.
TEST(YamlLoader, ParseErrorKeepsTheLibraryMessage) {
  const std::string message = error_of("circuit: {devices: [}\n");
  EXPECT_TRUE(std::regex_match(
      message, std::regex("yaml::load_string: malformed YAML \u2014 yaml-cpp: error at line 1, column \\d+: .+")))
      << message;
}

// The library's message stays the start; what is wrong and what to write
// follows it.
TEST(YamlLoader, ConversionErrorsKeepTheLibraryTextAndSayWhatToWrite) {
  // Matches the whole message. Conversion errors start with the library text rather than a loader
  // prefix, and the capture group holds the loader's explanation inside the parentheses.
  const std::regex library_error("yaml-cpp: error at line \\d+, column \\d+: bad conversion \\((.*)\\)");
  const std::string plain_si = " is not a number; values are plain SI numbers without units (1e-3 for 1 mH, 4.7e-6 "
                               "for 4.7 uF)";
  // Used for the unsigned iteration counts. A negative value, a fraction and 18446744073709551616
  // are refused, while the next test accepts 18446744073709551615, the largest uint64, so the
  // upper limit is exact.
  const std::string whole = " is not a non-negative whole number";
  // 1e999 overflows a double and is reported the same way as text that is not a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {one_device("{type: resistor, R: ten, from: a, to: b}"), "device #0 (resistor), field 'R': 'ten'" + plain_si},
      {one_device("{type: resistor, R: 1e999, from: a, to: b}"),
       "device #0 (resistor), field 'R': '1e999'" + plain_si},
      {one_device("{type: inductor, name: L1, L: 1mH, from: a, to: b}"), "device 'L1', field 'L': '1mH'" + plain_si},
      {one_device("{type: diode, g_on: 1, g_off: 1, V_th: 0.7V, anode: a, cathode: b}"),
       "device #0 (diode), field 'V_th': '0.7V'" + plain_si},
      {"circuit: {devices: []}\nsimulation: {max_newton_iterations: -3}",
       "simulation.max_newton_iterations: '-3'" + whole},
      {"circuit: {devices: []}\nsimulation: {max_event_iterations: 18446744073709551616}",
       "simulation.max_event_iterations: '18446744073709551616'" + whole},
      {"circuit: {devices: []}\nsimulation: {max_event_iterations: 2.5}", "simulation.max_event_iterations: '2.5'" + whole},
      {"circuit: {devices: []}\nsimulation: {enable_newton_lm: maybe}",
       "simulation.enable_newton_lm: 'maybe' is not true or false"},
      {"circuit: {devices: []}\nsimulation: {dt: 1us}", "simulation.dt: '1us'" + plain_si}};
  for (const auto& [text, explanation] : cases) {
    const std::string message = error_of(text);
    std::smatch m;
    // ASSERT rather than EXPECT, because m holds no groups unless the match succeeded.
    ASSERT_TRUE(std::regex_match(message, m, library_error)) << text << "\n -> " << message;
    EXPECT_EQ(m[1].str(), explanation) << text;
  }
}

// ---- structure that is accepted ----

TEST(YamlLoader, EmptyDeviceListGivesAnEmptyCircuitWithDefaultOptions) {
  // A simulation value that is not a map (5) and an unknown top-level key (notes) are both
  // ignored, so every option keeps its default.
  const LoadedCircuit lc = load_string("circuit:\n  devices: []\nsimulation: 5\nnotes: ignored\n");
  EXPECT_EQ(lc.builder.num_branches(), 0);
  EXPECT_EQ(lc.builder.graph().num_nodes(), 0);
  const zerkol::solver::SimulationOptions defaults;
  EXPECT_EQ(lc.options.max_event_iterations, defaults.max_event_iterations);
  EXPECT_EQ(lc.options.max_newton_iterations, defaults.max_newton_iterations);
  EXPECT_EQ(lc.options.tol_newton_dx, defaults.tol_newton_dx);
  // dt stays 0 when the document gives none.
  EXPECT_EQ(lc.options.dt, 0.0);
}

TEST(YamlLoader, NodeListFixesNumberingBeforeDevices) {
  // The nodes list numbers names before any device is read: a gets 0, and b gets 1. gnd gets no
  // id, the nested sequence and the map are skipped, and the second a keeps 0. c, seen only in a
  // device, gets the next id, 2.
  const LoadedCircuit lc = load_string(
      "circuit:\n"
      "  nodes: [a, gnd, [skipped], b, a, {c: 1}]\n"
      "  devices:\n"
      "    - {type: resistor, R: 1, from: b, to: a}\n"
      "    - {type: resistor, R: 1, from: c, to: 0}\n");
  EXPECT_EQ(node(lc, "a"), 0);
  EXPECT_EQ(node(lc, "b"), 1);
  EXPECT_EQ(node(lc, "c"), 2);  // the map element was skipped, not registered
  EXPECT_EQ(lc.builder.graph().num_nodes(), 3);
  // A node written as 0 is ground too, so branch 1 ends at -1.
  EXPECT_EQ(branch(lc, 1).to, -1);
}

TEST(YamlLoader, NodesThatAreNotASequenceAreIgnored) {
  // With nodes a scalar, ids follow first use in the devices: from b is read before to a.
  const LoadedCircuit lc = load_string("circuit:\n  nodes: a\n  devices: [{type: resistor, R: 1, from: b, to: a}]\n");
  EXPECT_EQ(node(lc, "b"), 0);
  EXPECT_EQ(node(lc, "a"), 1);
}

TEST(YamlLoader, SimulationSectionReadsEveryKey) {
  // Every simulation key gets a value different from its default. yes and on read as true, .nan is
  // accepted as a tolerance, and max_newton_iterations takes the uint64 maximum.
  const LoadedCircuit lc = load_string(
      "circuit: {devices: []}\n"
      "simulation:\n"
      "  t_start: 1e-3\n"
      "  t_end: 2e-3\n"
      "  dt: 1e-7\n"
      "  max_event_iterations: 7\n"
      "  max_newton_iterations: 18446744073709551615\n"
      "  tol_newton_dx: 1e-12\n"
      "  tol_newton_res: .nan\n"
      "  enable_newton_line_search: true\n"
      "  enable_newton_lm: yes\n"
      "  enable_substep_state_correction: on\n"
      "  record_every: 1000\n"
      "  enable_switch_edge_timing: true\n"
      "  enable_consistent_start: true\n"
      "  max_abs_state: 1e6\n");
  const auto& o = lc.options;
  EXPECT_EQ(o.t_start, 1e-3);
  EXPECT_EQ(o.t_end, 2e-3);
  EXPECT_EQ(o.dt, 1e-7);
  EXPECT_EQ(o.max_event_iterations, 7u);
  EXPECT_EQ(o.max_newton_iterations, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(o.tol_newton_dx, 1e-12);
  // NaN never compares equal to anything, so it is checked with isnan.
  EXPECT_TRUE(std::isnan(o.tol_newton_res));
  EXPECT_TRUE(o.enable_newton_line_search);
  EXPECT_TRUE(o.enable_newton_lm);
  EXPECT_TRUE(o.enable_substep_state_correction);
  EXPECT_EQ(o.record_every, 1000u);
  EXPECT_TRUE(o.enable_switch_edge_timing);
  EXPECT_TRUE(o.enable_consistent_start);
  EXPECT_EQ(o.max_abs_state, 1e6);
}

TEST(YamlLoader, RecordEveryDefaultsToEveryPointAndRejectsNegatives) {
  // record_every defaults to 1. 0 is kept as given, and a negative count throws.
  EXPECT_EQ(load_string("circuit: {devices: []}\nsimulation: {dt: 1e-6}\n").options.record_every, 1u);
  EXPECT_EQ(load_string("circuit: {devices: []}\nsimulation: {record_every: 0}\n").options.record_every, 0u);
  EXPECT_ANY_THROW(load_string("circuit: {devices: []}\nsimulation: {record_every: -5}\n"));
}

TEST(YamlLoader, CommutationOptionsAreBooleanKeysThatDefaultToOff) {
  // Both commutation switches are off unless the document sets them.
  const auto defaults = load_string("circuit: {devices: []}\nsimulation: {dt: 1e-6}\n").options;
  EXPECT_FALSE(defaults.enable_switching_damping);
  EXPECT_FALSE(defaults.enable_diode_forward_drop);
  const auto on = load_string(
                      "circuit: {devices: []}\n"
                      "simulation: {enable_switching_damping: yes, enable_diode_forward_drop: true}\n")
                      .options;
  EXPECT_TRUE(on.enable_switching_damping);
  EXPECT_TRUE(on.enable_diode_forward_drop);
  // find is used because the message begins with the library's location text before this
  // explanation.
  const std::string message = error_of("circuit: {devices: []}\nsimulation: {enable_diode_forward_drop: 2}\n");
  EXPECT_NE(message.find("simulation.enable_diode_forward_drop: '2' is not true or false"), std::string::npos)
      << message;
}

TEST(YamlLoader, SimulationKeysThatAreNotScalarsKeepTheirDefaults) {
  // A key whose value is a sequence, null or map is skipped and keeps its default. -.inf is a
  // scalar, so t_start becomes negative infinity.
  const LoadedCircuit lc = load_string(
      "circuit: {devices: []}\n"
      "simulation: {dt: [1e-6], t_end: ~, max_event_iterations: {n: 3}, enable_newton_lm: false, t_start: -.inf}\n");
  EXPECT_EQ(lc.options.dt, 0.0);
  EXPECT_EQ(lc.options.t_end, 0.0);
  EXPECT_EQ(lc.options.max_event_iterations, 16u);
  EXPECT_FALSE(lc.options.enable_newton_lm);
  EXPECT_EQ(lc.options.t_start, -std::numeric_limits<double>::infinity());
}

TEST(YamlLoader, AliasedDeviceIsAddedOncePerReference) {
  // The anchored resistor and both of its aliases each add a full resistor. The alias *n reuses
  // the name mid, so one non-ground node exists.
  const LoadedCircuit lc = load_string(
      "circuit:\n"
      "  devices:\n"
      "    - &r {type: resistor, name: R, R: 2, from: &n mid, to: gnd}\n"
      "    - *r\n"
      "    - {type: capacitor, C: 1e-6, from: *n, to: gnd}\n"
      "    - *r\n");
  ASSERT_EQ(lc.builder.num_branches(), 4);
  for (int b : {0, 1, 3}) {
    // R = 2 gives G = 0.5 on branches 0, 1 and 3; branch 2 is the capacitor.
    EXPECT_EQ(lc.builder.pool().resistor_params(b).G, 0.5);
    EXPECT_EQ(lc.builder.name_of(b), "R");
  }
  EXPECT_EQ(branch(lc, 2).from, node(lc, "mid"));
  EXPECT_EQ(lc.builder.graph().num_nodes(), 1);
}

// ---- files ----

class TempFile {
 public:
  // The name joins the process id and the running test's name, so different tests and concurrent
  // test processes write to different files.
  explicit TempFile(const std::string& content)
      : path_(std::filesystem::temp_directory_path() /
              ("zerkol_yaml_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".yaml")) {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(path_, std::ios::binary) << content;
  }
  // Removes the file when the object goes out of scope, whatever the test's outcome.
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Like error_of, but reads through load_file.
std::string file_error_of(const std::string& path) {
  try {
    load_file(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "loaded " << path;
  return {};
}

TEST(YamlLoadFile, ReadsTheWholeFile) {
  const TempFile file("circuit:\n  devices:\n    - {type: inductor, L: 1e-3, from: a, to: b}\nsimulation: {dt: 5e-7}\n");
  // load_file reads both the circuit and the simulation section from disk.
  const LoadedCircuit lc = load_file(file.path());
  EXPECT_EQ(lc.builder.pool().inductor_params(0).L, 1e-3);
  EXPECT_EQ(lc.options.dt, 5e-7);
}

TEST(YamlLoadFile, MissingPathAndDirectoryCannotBeOpened) {
  const std::string missing = "/nonexistent/zerkol/circuit.yaml";
  // A path that does not exist and a directory give the same could-not-open message.
  EXPECT_EQ(file_error_of(missing), "yaml::load_file: could not open '" + missing + "'");
  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(file_error_of(dir), "yaml::load_file: could not open '" + dir + "'");
}

// Paths the loader must refuse before reading: a NUL would cut the path
// short, /dev/zero never ends, a file above the limit is not a circuit.
TEST(YamlLoadFile, RefusesNulPathsDevicesAndOversizedFiles) {
  // The file is a real, valid circuit, so each failure below comes from the checks on the path,
  // the file's kind or its size.
  const TempFile circuit("circuit:\n  devices:\n    - {type: resistor, name: R, R: 1.0, from: a, to: gnd}\n");
  // A path with a NUL and a suffix after a valid file must be refused rather than open the part
  // before the NUL.
  EXPECT_EQ(file_error_of(circuit.path() + std::string(1, '\0') + ".evil"),
            "yaml::load_file: the path contains a NUL character; the system would open only the part before it");
  // /dev/zero exists but is not a regular file, so it is refused before any read.
  EXPECT_EQ(file_error_of("/dev/zero"), "yaml::load_file: '/dev/zero' is not a regular file");
  // Growing the file one byte past kMaxFileBytes trips the size check. The message states both the
  // file's size and the limit.
  std::filesystem::resize_file(circuit.path(), zerkol::yaml::kMaxFileBytes + 1);  // sparse
  EXPECT_EQ(file_error_of(circuit.path()), "yaml::load_file: '" + circuit.path() + "' holds 16777217 bytes, more "
                                           "than the 16777216 bytes a circuit file may hold");
}

TEST(YamlLoadFile, DocumentErrorsNameTheFile) {
  const TempFile no_circuit("simulation: {dt: 1e-6}\n");
  // Errors from the document carry load_file and the quoted path in parentheses, ahead of
  // load_string's own message.
  EXPECT_EQ(file_error_of(no_circuit.path()), "yaml::load_file('" + no_circuit.path() + "'): " + kNoCircuit);
}

TEST(YamlLoadFile, LibraryConversionErrorsAreWrappedToo) {
  const TempFile bad_value(one_device("{type: resistor, R: ten, from: a, to: b}"));
  const std::string message = file_error_of(bad_value.path());
  // The line is 3 because one_device puts the device on the third line; the wrapper keeps the
  // conversion text intact.
  EXPECT_TRUE(std::regex_match(message, std::regex("yaml::load_file\\('.*'\\): yaml-cpp: error at line 3, column "
                                                   "\\d+: bad conversion \\(device #0 \\(resistor\\), field 'R': "
                                                   "'ten' is not a number; .*\\)")))
      << message;
}

// ---- hostile input: a clean std::runtime_error, never a crash or a hang ----

struct BadInput {
  const char* label;
  std::string text;
  // Only the start of the message is compared, so the parser's text after the line number may
  // vary.
  std::string message_prefix;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.label; }

// Concatenates n copies of unit, reserving the full size first.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Ten anchors, each a list of ten aliases of the previous one: 10^9 leaves if expanded.
std::string billion_laughs(const std::string& use) {
  // l0 is a list of ten scalars, and every later level aliases the level before it.
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = std::string("*l").append(std::to_string(i - 1));
    const std::string name = std::string("l").append(std::to_string(i));
    // repeat writes nine copies of the previous alias, each followed by a comma, and one more is
    // appended without a comma, giving ten references per level.
    doc.append(name).append(": &").append(name).append(" [").append(repeat(prev + ", ", 9)).append(prev).append("]\n");
  }
  // use is where the document refers to *l9, so each case sets what the loader finds at that
  // position.
  return doc + use;
}

std::string long_alias_node_names() {
  // 64 kB name, referenced 100 times: 6.4 MB of names from a 65 kB document.
  return "circuit:\n  nodes: [&big " + std::string(64 * 1024, 'n') + repeat(", *big", 100) + "]\n  devices: []\n";
}

class HostileInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(HostileInput, FailsWithACleanMessage) {
  const std::string message = error_of(GetParam().text);
  // substr takes only as many characters as the prefix has, so a shorter message fails to match
  // instead of throwing.
  EXPECT_EQ(message.substr(0, GetParam().message_prefix.size()), GetParam().message_prefix) << message;
}

// The start of every error the YAML parser raises, up to its line number.
const std::string kMalformed = "yaml::load_string: malformed YAML \u2014 yaml-cpp: error at line ";

// Deep nesting of each kind must end in a parser error. The alias cases expect the ordinary
// missing-field or missing-key message for the first element the loader checks. Aliases that blow
// up node names beyond 16 times the document's size are refused. Bytes that are not valid text
// only need to fail with the loader's prefix.
INSTANTIATE_TEST_SUITE_P(
    Yaml, HostileInput,
    ::testing::Values(
        BadInput{"deep_flow_sequence", std::string(100000, '['), kMalformed},
        BadInput{"deep_flow_map", std::string(100000, '{'), kMalformed},
        BadInput{"deep_mixed_flow", "circuit: {devices: " + repeat("[{a: ", 50000), kMalformed},
        BadInput{"deep_block_sequence", "circuit:\n  devices:\n" + repeat("- ", 100000) + "x\n", kMalformed},
        BadInput{"deep_anchored", repeat("&a [", 20000), kMalformed},
        BadInput{"deep_inside_device", one_device("{type: resistor, R: " + std::string(100000, '[')), kMalformed},
        BadInput{"billion_laughs_as_devices", billion_laughs("circuit: {devices: *l9}\n"),
                 "yaml::load: device #0 is missing required field 'type'"},
        BadInput{"billion_laughs_as_value", billion_laughs("circuit: {devices: [{type: resistor, R: *l9}]}\n"),
                 "yaml::load: device #0 (resistor) is missing required field 'R'"},
        BadInput{"billion_laughs_as_top", billion_laughs("circuit: *l9\n"), kNoCircuit},
        BadInput{"self_containing_devices", "circuit: {devices: &d [*d, *d]}\n",
                 "yaml::load: device #0 is missing required field 'type'"},
        BadInput{"self_containing_circuit", "&c {circuit: *c}\n", kNoDevices},
        BadInput{"undefined_alias", "circuit: {devices: *nowhere}\n", kMalformed},
        BadInput{"long_aliased_names", long_alias_node_names(),
                 "yaml::load_string: aliases expand the circuit's names to more than 16 times the size of the "
                 "document"},
        BadInput{"nul_bytes", std::string("circuit:\0\0 {devices: []}", 25), "yaml::load_string: "},
        BadInput{"invalid_utf8", "circ\xc3\x28uit: {devices: [\xff\xfe]}", "yaml::load_string: "},
        BadInput{"utf16_bom_garbage", std::string("\xff\xfe\x00\x01\x02garbage\x80", 13), "yaml::load_string: "},
        BadInput{"tab_indentation", "circuit:\n\tdevices: []\n", kMalformed},
        BadInput{"unterminated_quote", one_device("{type: \"resistor, R: 1}"), kMalformed},
        BadInput{"bad_escape", one_device("{type: \"res\\qistor\"}"), kMalformed},
        BadInput{"huge_number", one_device("{type: resistor, R: 1e99999999999, from: a, to: b}"),
                 "yaml-cpp: error at line 3"},
        BadInput{"hex_float", one_device("{type: capacitor, C: 0x1p-3, from: a, to: b}"), "yaml-cpp: error at line 3"},
        BadInput{"negative_unsigned", "circuit: {devices: []}\nsimulation: {max_event_iterations: -0}\n",
                 "yaml-cpp: error at line 2"}),
    [](const auto& info) { return std::string(info.param.label); });

// The nodes list holds an alias to the circuit map that contains it. That element is not a scalar
// and is skipped, leaving x as the only node.
TEST(YamlLoader, CyclicNodeListIsSkipped) {
  const LoadedCircuit lc = load_string("circuit: &c {nodes: [x, *c], devices: []}\n");
  EXPECT_EQ(lc.builder.graph().num_nodes(), 1);
}

// A device list of many aliases to one device map with many keys: each alias
// must not cost a scan of the map (that would be hours for this document).
TEST(YamlLoader, AliasesOfALargeDeviceMapAreReadOnce) {
  constexpr int kKeys = 30000;
  constexpr int kCopies = 30000;
  std::string doc = "circuit:\n  devices: [&d {";
  for (int k = 0; k < kKeys; ++k) doc.append("k").append(std::to_string(k)).append(": 0, ");
  doc += "type: resistor, R: 8, from: a, to: b}" + repeat(", *d", kCopies - 1) + "]\n";
  const LoadedCircuit lc = load_string(doc);
  ASSERT_EQ(lc.builder.num_branches(), kCopies);
  // R = 8 gives G = 0.125 on the last copy. This also shows that type and R, written after the
  // filler keys, were found.
  EXPECT_EQ(lc.builder.pool().resistor_params(kCopies - 1).G, 0.125);
}

// ---- mutation fuzz: whatever the bytes, a circuit or a std::runtime_error ----

std::string mutate(std::string doc, std::mt19937& rng) {
  // YAML syntax pieces: anchors, aliases, brackets, indicators, tags, block scalars, document
  // markers, a directive, a tab, a comment mark, and values the loader refuses.
  static constexpr std::array<std::string_view, 30> tokens = {
      "&a ", "*a", "&b ", "*b", "[", "]", "{", "}", ": ", "- ", "\n", "  ", "? ", "!!str ", "~", ".inf", "-3",
      "'", "\"", "|\n", ">\n", "---\n", "...\n", "%YAML 1.2\n", "\t", "\\x", ",", "#", "!!map ", "1e999"};
  // pick(n) draws an index from 0 to n - 1.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // One to four edits per call.
  const std::size_t edits = 1 + pick(4);
  for (std::size_t e = 0; e < edits; ++e) {
    // pos may equal the size, so insertions can land at the very end.
    const std::size_t pos = pick(doc.size() + 1);
    switch (pick(6)) {
      case 0:  // any byte at all
        if (!doc.empty()) doc[pick(doc.size())] = static_cast<char>(pick(256));
        break;
      case 1:
        doc.insert(pos, tokens[pick(tokens.size())]);
        break;
      case 2:
        // erase removes at most what lies after pos, so a count that runs past the end just
        // truncates.
        doc.erase(pos, pick(24));
        break;
      case 3:  // copy a run of the document elsewhere
        // The start is below the size and substr clamps its count, so the copied run always lies
        // within the document.
        if (!doc.empty()) doc.insert(pos, doc.substr(pick(doc.size()), pick(40)));
        break;
      case 4:  // a burst of nesting
        // Up to 600 copies of one character at once, to reach nesting depths the parser must
        // refuse.
        doc.insert(pos, std::string(1 + pick(600), "[{-"[pick(3)]));
        break;
      default:
        // Swaps two bytes, which may be the same byte.
        if (!doc.empty()) std::swap(doc[pick(doc.size())], doc[pick(doc.size())]);
    }
  }
  return doc;
}

TEST(YamlLoaderFuzz, MutatedDocumentsLoadOrFailCleanly) {
  const std::string seeds[] = {
      "circuit:\n"
      "  nodes: [in, sw, out]\n"
      "  devices:\n"
      "    - {type: voltage_source, name: Vin, V: 48, from: gnd, to: in}\n"
      "    - {type: mosfet, name: S1, drain: in, source: sw, R_on: 0.01}\n"
      "    - {type: diode, name: D1, anode: gnd, cathode: sw, g_on: 1000, g_off: 1e-9}\n"
      "    - {type: inductor, name: L1, L: 22e-6, from: sw, to: out}\n"
      "    - {type: capacitor, name: C1, C: 100e-6, from: out, to: gnd}\n"
      "    - {type: resistor, name: R1, R: 1.0, from: out, to: gnd}\n"
      "simulation:\n"
      "  t_end: 1e-3\n"
      "  dt: 1e-7\n"
      "  max_event_iterations: 20\n"
      "  enable_newton_lm: yes\n",
      "circuit:\n"
      "  devices:\n"
      "    - type: pwm_voltage_source\n"
      "      name: &n P1\n"
      "      duty: 0.5\n"
      "      frequency: 1e5\n"
      "      v_low: 0\n"
      "      v_high: 5\n"
      "      to: *n\n"
      "      from: gnd\n"
      "    - &t {type: transformer, L_p: 1e-3, L_s: 4e-3, p_from: a, p_to: gnd, s_from: b, s_to: gnd}\n"
      "    - *t\n"
      "    - {type: op_amp_ideal, out: o, in_neg: n, in_pos: p}\n"
      "    - {type: mosfet_level1, K: 1, V_T: 2, gate: g, source: s, drain: d, lambda: 0.1}\n"
      "simulation: {t_start: 0, t_end: .inf, tol_newton_dx: .nan, max_newton_iterations: 0x20}\n",
  };
  // A fixed seed makes every run mutate the same documents, so a failing input can be reproduced.
  std::mt19937 rng(20240611u);
  int loaded = 0;
  int rejected = 0;
  for (int i = 0; i < 6000; ++i) {
    // The two seeds alternate, and every third document is mutated a second time.
    std::string doc = mutate(seeds[i % 2], rng);
    if (i % 3 == 0) doc = mutate(doc, rng);
    try {
      const LoadedCircuit lc = load_string(doc);
      ++loaded;
      // A document that loads must give branch ends below the node count, so later code can index
      // nodes by them.
      for (const auto& b : lc.builder.graph().branches()) {
        ASSERT_LT(b.from, lc.builder.graph().num_nodes());
        ASSERT_LT(b.to, lc.builder.graph().num_nodes());
      }
    } catch (const std::runtime_error&) {
      ++rejected;
    } catch (const std::exception& e) {
      FAIL() << "non-runtime_error exception " << e.what() << " for input:\n" << doc;
    } catch (...) {
      FAIL() << "non-standard exception for input:\n" << doc;
    }
  }
  // Both outcomes must actually be exercised for the run to mean anything.
  EXPECT_GT(loaded, 100);
  EXPECT_GT(rejected, 100);
}

}  // namespace
