/*
 * Checks how the device pool numbers the state vector: node voltages first, then one current per
 * voltage-type source, then one per inductor or winding. It also checks that these indices follow
 * the graph's current node count. Further tests cover the exact out_of_range messages of the typed
 * lookups, which device kinds count as nonlinear, and the ideal diode's default parameters.
 */
#include "zerkol/pwl/device_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "zerkol/builder/circuit_builder.h"
#include "../test_support.h"

namespace zerkol::pwl {
namespace {

using zerkol::test_support::message_of;

using builder::CircuitBuilder;

TEST(DevicePool, StateVectorNumbering) {
  CircuitBuilder b;
  b.add_voltage_source("V1", "a", "gnd", 10.0).add_resistor("R1", "a", "gnd", 5.0);
  const auto& pool = b.pool();
  // One node (a) plus one source current, so the source's current is unknown 1.
  EXPECT_EQ(pool.state_size(b.graph()), 2u);
  EXPECT_EQ(pool.branch_var_id_for_source(0, b.graph()), 1);

  // N = 6 nodes after the transformer, S = 1, windings numbered N+S+0, N+S+1.
  b.add_transformer("T1", "p1", "p2", "s1", "s2", 1e-3, 4e-3);
  EXPECT_EQ(b.graph().num_nodes(), 5);
  // The windings are branches 2 and 3, after V1 and R1. Their currents follow the 5 nodes and the
  // single source current.
  EXPECT_EQ(pool.branch_var_id_for_inductor(2, b.graph()), 5 + 1 + 0);
  EXPECT_EQ(pool.branch_var_id_for_inductor(3, b.graph()), 5 + 1 + 1);
  // Adding a node afterwards shifts every source and inductor index.
  b.node("late");
  // The indices are derived from the graph on each call, so one more node moves the source current
  // to 6 and the size to 6 + 1 + 2 = 9.
  EXPECT_EQ(pool.branch_var_id_for_source(0, b.graph()), 6);
  EXPECT_EQ(pool.state_size(b.graph()), 6u + 1 + 2);
}

TEST(DevicePool, EmptyPoolHasNoState) {
  DevicePool pool;
  topology::Graph graph;
  EXPECT_EQ(pool.state_size(graph), 0u);
  EXPECT_FALSE(pool.has_nonlinear_devices());
}

TEST(DevicePool, EveryVoltageTypeSourceHasACurrentUnknown) {
  CircuitBuilder b;
  b.add_pwm_voltage_source("P", "a", "gnd", 1, 0, 1e3, 0.5)
      .add_sine_voltage_source("S", "b", "gnd", 0, 1, 50)
      .add_pulse_voltage_source("U", "c", "gnd", 0, 1, 0, 1e-3)
      .add_vcvs("E", "a", "b", "d", "gnd", 2.0)
      .add_op_amp_ideal("OA", "a", "b", "o")
      .add_current_source("I", "e", "gnd", 1.0)
      .add_saturable_inductor("LS", "e", "gnd", 1e-3, 2.0);
  const auto& g = b.graph();
  const int n = g.num_nodes();
  // Branches 0–4 (PWM, sine, pulse, VCVS, op-amp) are all voltage-type sources, and their currents
  // follow the nodes in branch order.
  for (int branch = 0; branch < 5; ++branch) EXPECT_EQ(b.pool().branch_var_id_for_source(branch, g), n + branch);
  EXPECT_EQ(message_of<std::out_of_range>([&] { b.pool().branch_var_id_for_source(5, g); }),
            "DevicePool::branch_var_id_for_source: branch 5 is not a VoltageSource");
  // The saturable inductor's current comes after all five source currents.
  EXPECT_EQ(b.pool().branch_var_id_for_inductor(6, g), n + 5);
  // The ideal op-amp is read as a VCVS from inputs a and b to output o against ground, with gain
  // 1e5.
  EXPECT_EQ(b.pool().vcvs_input_nodes(4), (std::pair<int, int>{0, 1}));
  EXPECT_EQ(g.branches()[4].to, -1);
  EXPECT_DOUBLE_EQ(b.pool().vcvs_params(4).gain, 100000.0);
}

TEST(DevicePool, LookupMessages) {
  CircuitBuilder b;
  b.add_resistor("R", "a", "b", 1.0)
      .add_capacitor("C", "a", "gnd", 1e-6)
      .add_mosfet_level1("M", "d", "s", "g", 1.0, 2.0)
      .add_igbt_level1("Q", "c", "e", "g");
  const auto& pool = b.pool();
  const auto& g = b.graph();
  // Branches are R 0, C 1, M 2 and Q 3. For an unknown id, kind_of names itself in the message
  // while capacitor_params uses the shorter generic one.
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.kind_of(99); }), "DevicePool::kind_of: branch_id 99 not registered");
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.capacitor_params(99); }), "DevicePool: branch_id 99 not registered");
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.capacitor_params(0); }),
            "DevicePool::capacitor_params: branch 0 is not a Capacitor");
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.inductor_params(1); }),
            "DevicePool::inductor_params: branch 1 is not an Inductor");
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.igbt_level1_params(0); }),
            "DevicePool::igbt_level1_params: branch 0 is not an IgbtLevel1");
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.saturable_inductor_params(0); }),
            "DevicePool::saturable_inductor_params: branch 0 is not a SaturableInductor");
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.branch_var_id_for_inductor(1, g); }),
            "DevicePool::branch_var_id_for_inductor: branch 1 is not an Inductor");
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.vcvs_input_nodes(0); }),
            "DevicePool::vcvs_input_nodes: branch 0 is not a VCVS");
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.mosfet_level1_gate_node(3); }),
            "DevicePool::mosfet_level1_gate_node: branch 3 is not a MosfetLevel1");
  EXPECT_EQ(message_of<std::out_of_range>([&] { pool.igbt_level1_gate_node(2); }),
            "DevicePool::igbt_level1_gate_node: branch 2 is not an IgbtLevel1");
  EXPECT_EQ(pool.kind_of(1), DeviceKind::Capacitor);
  EXPECT_DOUBLE_EQ(pool.capacitor_params(1).C, 1e-6);
  EXPECT_EQ(pool.mosfet_level1_gate_node(2), b.node_id_of("g"));
  EXPECT_EQ(pool.igbt_level1_gate_node(3), b.node_id_of("g"));
}

TEST(DevicePool, NonlinearDetection) {
  CircuitBuilder b;
  b.add_resistor("R", "a", "gnd", 1.0).add_switch("S", "a", "b", 1e3, 1e-9).add_diode("D", "b", "gnd", 1e3, 1e-9);
  // A resistor, a switch and an ideal diode alone do not set the flag; adding the saturable
  // inductor does.
  EXPECT_FALSE(b.pool().has_nonlinear_devices());
  b.add_saturable_inductor("L", "b", "gnd", 1e-3, 1.0);
  EXPECT_TRUE(b.pool().has_nonlinear_devices());
  // Each nonlinear kind is checked alone in a fresh builder, so no other device can set the flag.
  for (auto add : std::vector<std::function<void(CircuitBuilder&)>>{
           [](CircuitBuilder& c) { c.add_nonlinear_diode("D", "a", "gnd", {}); },
           [](CircuitBuilder& c) { c.add_mosfet_level1("M", "a", "gnd", "g", 1, 1); },
           [](CircuitBuilder& c) { c.add_igbt_level1("Q", "a", "gnd", "g"); }}) {
    CircuitBuilder c;
    add(c);
    EXPECT_TRUE(c.pool().has_nonlinear_devices());
  }
}

TEST(IdealDiodeParams, Defaults) {
  // The defaults are compared exactly, so they must equal these literals bit for bit.
  const models::IdealDiode::Params p;
  EXPECT_EQ(p.V_F0, 0.7);
  EXPECT_EQ(p.R_d, 0.01);
  EXPECT_EQ(p.G_off, 1e-9);
  EXPECT_EQ(p.kappa, 20.0);
}

}  // namespace
}  // namespace zerkol::pwl
