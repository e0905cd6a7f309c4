#pragma once
// Converters whose periodic steady state the period map and the steady-state
// search are checked on: each with its schedule (edges half a step off the
// grid, so that no edge's side is decided by the rounding of t), its period
// and a step of period / steps.
//
// The parasitics are the ones that keep each circuit well posed for the
// trapezoidal rule without damping: no node is held only by the off-state
// leakage of diodes and switches (a stiff mode the rule lets ring), and no
// inductors form a loop or cut-set on their own (a mode it never damps).
#include <cstddef>
#include <functional>
#include <string>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/solver/callbacks.h"
#include "zerkol/sources/schedules.h"

namespace converters {

struct Converter {
  std::string name;
  zerkol::builder::CircuitBuilder builder;
  zerkol::SwitchScheduleFn schedule;
  double period = 0.0;
  std::size_t steps = 0;
  double dt() const { return period / static_cast<double>(steps); }
};

// Half bridge from 400 V at 160 kHz (dead time 100 ns) into Cr 47 nF, Lr
// 20 uH and a transformer of magnetising inductance Lm 100 uH (k = 0.9999,
// 8:1) with core loss 20 kOhm and winding capacitance 100 pF; full-bridge
// diode rectifier (0.7 V) with an RC snubber across the secondary, 470 uF
// and 5 Ohm. Centre-tapped: two transformers of 2 Lm each, primaries in
// parallel (through 0.1 Ohm windings), each secondary feeding one diode.
inline Converter llc(bool centre_tapped, std::size_t steps = 200) {
  Converter c{centre_tapped ? "LLC, centre-tapped rectifier" : "LLC, full-bridge rectifier", {}, {}, 1.0 / 160e3,
              steps};
  auto& b = c.builder;
  const double n = 8.0, lm = 100e-6, k = 0.9999;
  b.add_voltage_source("Vin", "in", "0", 400.0)
      .add_mosfet_with_body_diode("Q_hs", "in", "sw")  // switches 0 (Q_hs) and 1 (its body diode)
      .add_mosfet_with_body_diode("Q_ls", "sw", "0")   // switches 2 and 3
      .add_capacitor("Cr", "sw", "a", 47e-9)
      .add_inductor("Lr", "a", "p", 20e-6)
      .add_resistor("Rcore", "p", "0", 20e3)
      .add_capacitor("Cw", "p", "0", 100e-12);
  if (centre_tapped) {
    b.add_resistor("Rw1", "p", "p1", 0.1)
        .add_resistor("Rw2", "p", "p2", 0.1)
        .add_transformer("T1", "p1", "0", "s1", "0", 2 * lm, 2 * lm / (n * n), k)
        .add_transformer("T2", "p2", "0", "0", "s2", 2 * lm, 2 * lm / (n * n), k)
        .add_diode("D1", "s1", "out", 1e3, 1e-7, 0.7)
        .add_diode("D2", "s2", "out", 1e3, 1e-7, 0.7)
        .add_resistor("Rs1", "s1", "ns1", 10.0)
        .add_capacitor("Cs1", "ns1", "0", 1e-9)
        .add_resistor("Rs2", "s2", "ns2", 10.0)
        .add_capacitor("Cs2", "ns2", "0", 1e-9);
  } else {
    b.add_transformer("T", "p", "0", "s1", "s2", lm, lm / (n * n), k)
        .add_diode("D1", "s1", "out", 1e3, 1e-7, 0.7)
        .add_diode("D2", "s2", "out", 1e3, 1e-7, 0.7)
        .add_diode("D3", "0", "s1", 1e3, 1e-7, 0.7)
        .add_diode("D4", "0", "s2", 1e3, 1e-7, 0.7)
        .add_resistor("Rs", "s1", "ns", 10.0)
        .add_capacitor("Cs", "ns", "s2", 1e-9);
  }
  b.add_capacitor("Co", "out", "0", 470e-6).add_resistor("R", "out", "0", 5.0);
  c.schedule = zerkol::sources::make_dead_time_pwm_pair_fn(160e3, 0.5, 0, 2, b.graph().num_switches(), 100e-9,
                                                           c.dt() / 2);
  return c;
}

// 12 V, 200 kHz, D = 0.5, 33 uH, 47 uF, 200 Ohm: discontinuous conduction,
// with an RC snubber (1 nF, 47 Ohm) across the switch.
inline Converter dcm_boost(std::size_t steps = 200) {
  Converter c{"boost in discontinuous conduction", {}, {}, 1.0 / 200e3, steps};
  c.builder.add_voltage_source("Vin", "in", "0", 12.0)
      .add_inductor("L", "in", "sw", 33e-6)
      .add_switch("S", "sw", "0", 1e3, 1e-7)
      .add_diode("D", "sw", "out", 1e3, 1e-7, 0.0)
      .add_resistor("Rsn", "sw", "sn", 47.0)
      .add_capacitor("Csn", "sn", "0", 1e-9)
      .add_capacitor("C", "out", "0", 47e-6)
      .add_resistor("R", "out", "0", 200.0);
  c.schedule = zerkol::sources::make_pwm_switch_fn(200e3, 0.5, 0, 2, c.dt() / 2);
  return c;
}

// 24 V, 100 kHz, D = 0.3, 1:1 transformer of 50 uH (k = 0.99) with an RC
// snubber on the drain, 0.5 V diode, 100 uF, 50 Ohm: discontinuous.
inline Converter dcm_flyback(std::size_t steps = 200) {
  Converter c{"flyback in discontinuous conduction", {}, {}, 1.0 / 100e3, steps};
  c.builder.add_voltage_source("Vin", "in", "0", 24.0)
      .add_transformer("T", "in", "d", "s", "0", 50e-6, 50e-6, 0.99)
      .add_switch("S", "d", "0", 1e3, 1e-7)
      .add_resistor("Rsn", "d", "sn", 100.0)
      .add_capacitor("Csn", "sn", "0", 1e-9)
      .add_diode("D", "s", "out", 1e3, 1e-7, 0.5)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 50.0);
  c.schedule = zerkol::sources::make_pwm_switch_fn(100e3, 0.3, 0, 2, c.dt() / 2);
  return c;
}

// 230 V (325 V peak), 50 Hz through 2 mH and 0.2 Ohm into a diode bridge
// (0.8 V) with 2200 uF and 100 Ohm; an RC snubber (100 nF, 47 Ohm) across
// the bridge's input.
inline Converter bridge_rectifier(std::size_t steps = 1000) {
  Converter c{"single-phase bridge rectifier", {}, {}, 1.0 / 50.0, steps};
  c.builder.add_sine_voltage_source("V", "ac", "0", 0.0, 325.0, 50.0)
      .add_inductor("Ll", "ac", "a", 2e-3)
      .add_resistor("Rl", "a", "b", 0.2)
      .add_resistor("Rx", "b", "x", 47.0)
      .add_capacitor("Cx", "x", "0", 100e-9)
      .add_diode("D1", "b", "p", 1e3, 1e-7, 0.8)
      .add_diode("D2", "0", "p", 1e3, 1e-7, 0.8)
      .add_diode("D3", "n", "b", 1e3, 1e-7, 0.8)
      .add_diode("D4", "n", "0", 1e3, 1e-7, 0.8)
      .add_capacitor("C", "p", "n", 2200e-6)
      .add_resistor("R", "p", "n", 100.0);
  c.schedule = [](double) { return zerkol::topology::SwitchStateMask(4); };  // the diodes set their own bits
  return c;
}

// A synchronous buck (48 V, 100 kHz, D = 0.25, 22 uH, 100 uF, 1 Ohm) of two
// complementary switches without diodes: its switch-state sequence is the
// schedule's.
inline Converter synchronous_buck(std::size_t steps = 200) {
  Converter c{"synchronous buck", {}, {}, 1.0 / 100e3, steps};
  c.builder.add_voltage_source("Vin", "in", "0", 48.0)
      .add_mosfet("Q_hs", "in", "sw")
      .add_mosfet("Q_ls", "sw", "0")
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "0", 100e-6)
      .add_resistor("R", "out", "0", 1.0);
  c.schedule = zerkol::sources::make_dead_time_pwm_pair_fn(100e3, 0.25, 0, 1, 2, 0.0, c.dt() / 2);
  return c;
}

}  // namespace converters
