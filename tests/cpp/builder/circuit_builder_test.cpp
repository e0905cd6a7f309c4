/*
 * Exercises CircuitBuilder, which turns named device calls into a branch graph and a pool of
 * device parameters. Each add_ call registers its node names on first use, with ground aliases
 * giving -1. It appends one or more branches in call order and returns the builder so calls can
 * chain. The tests read the result back through graph(), pool(), name_of, components and
 * device_details. They check that node ids, branch ids and switch indices follow the order of the
 * calls, and that each listing row reports its device's kind and parameter names.
 */
#include "zerkol/builder/circuit_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace zerkol::builder {
namespace {

using pwl::DeviceKind;
using topology::BranchKind;

// Each of the three aliases maps to -1 through both node and node_id_of, and none of them adds a
// node.
TEST(CircuitBuilder, GroundAliasesCreateNoNode) {
  CircuitBuilder b;
  for (const char* name : {"gnd", "GND", "0"}) {
    EXPECT_EQ(b.node(name), -1);
    EXPECT_EQ(b.node_id_of(name), -1);
  }
  EXPECT_EQ(b.graph().num_nodes(), 0);
  // A repeated name reuses its id: "Gnd" returns 0 both times, so two names give a node count of
  // 2.
  EXPECT_EQ(b.node("Gnd"), 0);  // case-sensitive: an ordinary node
  EXPECT_EQ(b.node(""), 1);     // so is the empty name
  EXPECT_EQ(b.node("Gnd"), 0);
  EXPECT_EQ(b.graph().num_nodes(), 2);
}

// Unlike node, node_id_of throws for an unknown name instead of registering it, so the node count
// stays 0.
TEST(CircuitBuilder, NodeIdOfUnknownName) {
  CircuitBuilder b;
  try {
    b.node_id_of("x");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "CircuitBuilder::node_id_of: node \"x\" was never registered");
  }
  EXPECT_EQ(b.graph().num_nodes(), 0);
}

TEST(CircuitBuilder, ResistorListing) {
  CircuitBuilder b;
  // The returned reference is what lets the later tests chain add_ calls on one line.
  CircuitBuilder& same = b.add_resistor("R1", "in", "out", 1000.0);
  EXPECT_EQ(&same, &b);
  EXPECT_EQ(b.node_id_of("in"), 0);
  EXPECT_EQ(b.node_id_of("out"), 1);
  EXPECT_EQ(b.num_branches(), 1);
  EXPECT_EQ(b.name_of(0), "R1");
  const auto comps = b.components();
  ASSERT_EQ(comps.size(), 1u);
  EXPECT_EQ(comps[0].kind, "resistor");
  EXPECT_EQ(comps[0].nodes, (std::pair<int, int>{0, 1}));
  ASSERT_EQ(comps[0].params.size(), 1u);
  EXPECT_EQ(comps[0].params[0].first, "R_ohms");
  EXPECT_DOUBLE_EQ(comps[0].params[0].second, 1000.0);
  // The pool stores the resistance as a conductance: G = 1/1000 ohms = 1e-3 S.
  EXPECT_DOUBLE_EQ(b.pool().resistor_params(0).G, 1e-3);
}

// The transformer becomes two inductor branches with .p and .s suffixes plus one coupling record
// whose k is 1.0 when none is given. No listing row carries the bare name "T1".
TEST(CircuitBuilder, TransformerAddsTwoCoupledWindings) {
  CircuitBuilder b;
  b.add_transformer("T1", "a", "b", "c", "d", 1e-3, 4e-3);
  EXPECT_EQ(b.name_of(0), "T1.p");
  EXPECT_EQ(b.name_of(1), "T1.s");
  EXPECT_EQ(b.pool().num_inductors(), 2u);
  ASSERT_EQ(b.pool().transformer_couplings().size(), 1u);
  const auto& k = b.pool().transformer_couplings()[0];
  EXPECT_EQ(k.primary_branch, 0);
  EXPECT_EQ(k.secondary_branch, 1);
  EXPECT_EQ(k.L_p, 1e-3);
  EXPECT_EQ(k.L_s, 4e-3);
  EXPECT_EQ(k.k, 1.0);
  for (const auto& c : b.components()) EXPECT_NE(c.name, "T1");
}

// The channel runs from the drain (node 0) and the body diode from the source (node 1). Both are
// switch branches, so one call takes two switch indices. Defaults are g_on 1000 S, diode g_off
// 1e-9 S and V_th 0.7 V.
TEST(CircuitBuilder, MosfetWithBodyDiodeTakesTwoSwitchIndices) {
  CircuitBuilder b;
  b.add_mosfet_with_body_diode("Q1", "d", "s");
  EXPECT_EQ(b.graph().num_switches(), 2u);
  const auto& br = b.graph().branches();
  EXPECT_EQ(br[0].from, 0);
  EXPECT_EQ(br[1].from, 1);  // body diode runs source -> drain
  EXPECT_EQ(br[1].kind, BranchKind::Switch);
  EXPECT_EQ(b.name_of(1), "Q1_body");
  EXPECT_DOUBLE_EQ(b.pool().switch_params(0).g_on, 1000.0);
  const auto& diode = b.pool().diode_params(1);
  EXPECT_EQ(diode.g_on, 1000.0);
  EXPECT_EQ(diode.g_off, 1e-9);
  EXPECT_EQ(diode.V_th, 0.7);
}

// Without the trailing flag the level-1 model is a single nonlinear branch with no switch index.
// With it, a switched body diode is appended whose default V_th is 0.5 V, unlike the 0.7 V above.
TEST(CircuitBuilder, Level1MosfetBodyDiodeIsOptional) {
  CircuitBuilder without;
  without.add_mosfet_level1("M1", "d", "s", "g", 2.0, 1.5);
  EXPECT_EQ(without.num_branches(), 1);
  EXPECT_EQ(without.graph().num_switches(), 0u);
  EXPECT_EQ(without.graph().branches()[0].kind, BranchKind::Nonlinear);

  CircuitBuilder with;
  with.add_mosfet_level1("M1", "d", "s", "g", 2.0, 1.5, 0.02, 15.0, true);
  EXPECT_EQ(with.graph().num_switches(), 1u);
  EXPECT_EQ(with.name_of(1), "M1_body");
  const auto& diode = with.pool().diode_params(1);
  EXPECT_EQ(diode.g_on, 1000.0);
  EXPECT_EQ(diode.g_off, 1e-9);
  EXPECT_EQ(diode.V_th, 0.5);
  // The gate is kept in the pool rather than as a branch terminal.
  EXPECT_EQ(with.pool().mosfet_level1_gate_node(0), with.node_id_of("g"));
  // The gate does not appear in the listing.
  EXPECT_EQ(with.components()[0].nodes, (std::pair<int, int>{0, 1}));
}

// The diode and the switch each take a switch index, and the resistor between them takes none, so
// the count is 2.
TEST(CircuitBuilder, SwitchIndicesFollowCallOrder) {
  CircuitBuilder b;
  b.add_diode("D1", "a", "b", 1e3, 1e-9).add_resistor("R", "a", "b", 1.0).add_switch("S1", "b", "gnd", 1e3, 1e-9);
  EXPECT_EQ(b.graph().num_switches(), 2u);
}

// The state holds only node a's voltage; the source adds no branch current unknown.
TEST(CircuitBuilder, CurrentSourceAddsNoUnknown) {
  CircuitBuilder b;
  b.add_current_source("I1", "a", "gnd", 2.0);
  EXPECT_EQ(b.pool().state_size(b.graph()), 1u);
}

// An empty name and an index past the last branch (7) both read back as "".
TEST(CircuitBuilder, EmptyNamesAreNotRecorded) {
  CircuitBuilder b;
  b.add_resistor("", "a", "b", 1.0);
  EXPECT_EQ(b.name_of(0), "");
  EXPECT_EQ(b.name_of(7), "");
  EXPECT_EQ(b.components()[0].name, "");
}

TEST(CircuitBuilder, SwitchModelsStoreConductances) {
  CircuitBuilder b;
  // The IGBT's default g_on is 100 S. A 0-ohm resistor gives G = 1/0, which is infinite.
  b.add_mosfet("M", "d", "s").add_igbt("Q", "c", "e").add_resistor("R0", "x", "y", 0.0);
  EXPECT_DOUBLE_EQ(b.pool().switch_params(0).g_on, 1000.0);
  EXPECT_DOUBLE_EQ(b.pool().switch_params(0).g_off, 1e-9);
  EXPECT_DOUBLE_EQ(b.pool().switch_params(1).g_on, 100.0);
  EXPECT_TRUE(std::isinf(b.pool().resistor_params(2).G));  // stored unchecked
}

// With no nodes only the ground hint is listed. Nodes then follow in id order with ground last,
// and any nonnegative id is "internal".
TEST(CircuitBuilder, PositionHints) {
  CircuitBuilder b;
  EXPECT_EQ(b.position_hints(), (std::vector<std::pair<int, std::string>>{{-1, "ground"}}));
  b.node("a");
  b.node("b");
  b.node("c");
  EXPECT_EQ(b.position_hints(),
            (std::vector<std::pair<int, std::string>>{{0, "internal"}, {1, "internal"}, {2, "internal"}, {-1, "ground"}}));
  EXPECT_EQ(CircuitBuilder::node_position_hint(-1), "ground");
  EXPECT_EQ(CircuitBuilder::node_position_hint(12345), "internal");
}

// One row per device call: the listing's kind text and parameter names.
TEST(CircuitBuilder, ComponentListingCoversEveryKind) {
  // Sixteen calls make sixteen rows. branch_id equals the row index, so each call here adds
  // exactly one branch.
  CircuitBuilder b;
  b.add_resistor("R", "a", "gnd", 2.0)
      .add_voltage_source("V", "a", "gnd", 5.0)
      .add_switch("S", "a", "b", 10.0, 0.1)
      .add_capacitor("C", "b", "gnd", 1e-6)
      .add_inductor("L", "b", "c", 1e-3)
      .add_diode("D", "c", "gnd", 1e3, 1e-9, 0.3)
      .add_nonlinear_diode("ND", "c", "gnd", {})
      .add_current_source("I", "c", "gnd", 0.5)
      .add_pwm_voltage_source("P", "d", "gnd", 1, 0, 1e3, 0.5)
      .add_sine_voltage_source("SI", "e", "gnd", 0, 1, 50)
      .add_pulse_voltage_source("PU", "f", "gnd", 0, 1, 0, 1e-3)
      .add_mosfet_level1("M", "a", "b", "g", 1, 1)
      .add_igbt_level1("Q", "a", "b", "g")
      .add_vcvs("E", "a", "b", "h", "gnd", 3)
      .add_saturable_inductor("LS", "h", "gnd", 1e-3, 1)
      .add_op_amp_ideal("OA", "a", "b", "o");
  // Only the simpler kinds list parameters. The ideal op-amp is listed as a "vcvs", with its
  // output running to ground (-1).
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"resistor", {"R_ohms"}}, {"voltage_source", {"V"}}, {"switch", {"g_on", "g_off"}},
      {"capacitor", {"C_farads"}}, {"inductor", {"L_henries"}}, {"diode", {"g_on", "g_off", "V_th"}},
      {"nonlinear_diode", {}}, {"current_source", {"I"}}, {"pwm_voltage_source", {}},
      {"sine_voltage_source", {}}, {"pulse_voltage_source", {}}, {"mosfet_level1", {}}, {"igbt_level1", {}},
      {"vcvs", {}}, {"saturable_inductor", {}}, {"vcvs", {}}};
  const auto comps = b.components();
  ASSERT_EQ(comps.size(), expected.size());
  for (std::size_t i = 0; i < comps.size(); ++i) {
    EXPECT_EQ(comps[i].kind, expected[i].first) << i;
    EXPECT_EQ(comps[i].branch_id, static_cast<int>(i));
    std::vector<std::string> names;
    for (const auto& p : comps[i].params) names.push_back(p.first);
    EXPECT_EQ(names, expected[i].second) << i;
  }
  EXPECT_DOUBLE_EQ(comps[5].params[2].second, 0.3);
  EXPECT_EQ(comps.back().nodes.second, -1);  // op-amp output runs to ground
  EXPECT_EQ(b.pool().kind_of(15), DeviceKind::VCVS);
  // A pulse source given no period stores 0.
  const auto& pulse = b.pool().pulse_voltage_source_params(10);
  EXPECT_EQ(pulse.pulse_width, 1e-3);
  EXPECT_EQ(pulse.period, 0.0);
}

// device_details reports the pool's field names and values, with control terminals as node ids.
// The ideal op-amp appears as a VCVS with gain 100000 whose inputs are nodes a and g.
TEST(CircuitBuilder, DeviceDetailsGiveEveryFieldAndControlTerminal) {
  CircuitBuilder b;
  b.add_resistor("R", "a", "gnd", 4.0)
      .add_pwm_voltage_source("P", "d", "gnd", 5, -1, 2e3, 0.25, 1e-5)
      .add_pulse_voltage_source("PU", "f", "gnd", 0.5, 1, 2e-3, 1e-3, 4e-3, 1e-6, 2e-6)
      .add_nonlinear_diode("ND", "c", "gnd", {0.6, 0.02, 1e-8, 30})
      .add_mosfet_level1("M", "a", "b", "g", 1, 2)
      .add_vcvs("E", "a", "b", "h", "gnd", 3)
      .add_op_amp_ideal("OA", "a", "g", "o");
  using Fields = std::vector<std::pair<std::string, double>>;
  using Controls = std::vector<std::pair<std::string, int>>;
  const int a = b.node_id_of("a"), g = b.node_id_of("g");
  const struct {
    int branch;
    std::string kind;
    Fields fields;
    Controls controls;
  } cases[] = {
      {0, "Resistor", {{"G", 0.25}}, {}},
      {1, "PWMVoltageSource", {{"v_high", 5}, {"v_low", -1}, {"frequency", 2e3}, {"duty", 0.25}, {"phase", 1e-5}}, {}},
      {2, "PulseVoltageSource",
       {{"v_initial", 0.5}, {"v_pulsed", 1}, {"t_start", 2e-3}, {"pulse_width", 1e-3}, {"period", 4e-3},
        {"rise_time", 1e-6}, {"fall_time", 2e-6}},
       {}},
      {3, "NonlinearDiode", {{"V_F0", 0.6}, {"R_d", 0.02}, {"G_off", 1e-8}, {"kappa", 30}}, {}},
      {4, "MosfetLevel1", {{"K", 1}, {"V_T", 2}, {"lambda_", 0.02}, {"kappa", 15}}, {{"gate", g}}},
      {5, "VCVS", {{"gain", 3}}, {{"in_pos", a}, {"in_neg", b.node_id_of("b")}}},
      {6, "VCVS", {{"gain", 100000}}, {{"in_pos", a}, {"in_neg", g}}},
  };
  for (const auto& c : cases) {
    const DeviceDetails details = b.device_details(c.branch);
    EXPECT_EQ(details.kind, c.kind) << c.branch;
    EXPECT_EQ(details.fields, c.fields) << c.branch;
    EXPECT_EQ(details.controls, c.controls) << c.branch;
  }
  // Every kind names each of its fields.
  for (const auto& [id, record] : b.pool().devices()) {
    EXPECT_EQ(pwl::record_fields(record).size(), pwl::describe(pwl::kind_of(record)).fields.size()) << id;
  }
  // Branch 7 is one past the last (6), and -1 is negative, so both lookups throw.
  EXPECT_THROW(b.device_details(7), std::out_of_range);
  EXPECT_THROW(b.device_details(-1), std::out_of_range);
}

}  // namespace
}  // namespace zerkol::builder
