#pragma once
// Device files: a semiconductor's loss tables and junction-to-case thermal
// chain, as read from its datasheet, in YAML.
//
//   name: ZK-IG75R12 (invented values)      # optional
//   kind: igbt                              # igbt, mosfet, switch or diode
//   units: {energy: mJ}                     # optional: units of keys written without one
//   transistor:                             # igbt, mosfet, switch: the switch itself
//     conduction:                           # v_on(i, T)
//       current_A: [0, 25, 50, 100]
//       temperature_C: [25, 150]            # optional: without it, one curve
//       v_on_V: [[0.7, 1.2, 1.5, 2.0], [0.6, 1.3, 1.8, 2.5]]   # [temperature][current]
//     turn_on:                              # E(v, i, T); turn_off alike
//       voltage_V: [600]
//       current_A: [0, 50, 100]
//       temperature_C: [25, 150]
//       energy: [[[0, 3.1, 7.4]], [[0, 4.2, 9.9]]]             # [temperature][voltage][current]
//     thermal:                              # junction to case
//       foster: {R_K_per_W: [0.05, 0.12, 0.08], tau_s: [1e-4, 2e-3, 3e-2]}
//   diode:                                  # a diode, or the switch's antiparallel/body diode
//     conduction: {V_0_V: 1.0, r_ohm: 0.01}    # the two-parameter form V_0 + r*i
//     recovery: {...}                       # E_rr(v, i, T), as turn_on
//     thermal:
//       cauer: {R_K_per_W: [...], C_J_per_K: [...]}
//
// Every number carries its unit, in the key's name (current_mA, energy_uJ,
// tau_ms) or in the `units:` block for keys written bare (units: {energy:
// mJ} and `energy:`). Units: voltage V, mV, kV; current A, mA, kA;
// temperature C, degC, K; energy J, mJ, uJ, nJ; resistance ohm, mohm;
// thermal_resistance K_per_W (K/W); time s, ms, us; heat_capacity J_per_K
// (J/K). The two-parameter form takes V_0 and r, each one number, or one
// per temperature with temperature given. Tables nest temperature outermost,
// then voltage, then current, leaving out an axis that is not given
// (temperature only). Values outside the tables follow losses/tables.h.
#include <optional>
#include <string>

#include "zerkol/losses/tables.h"
#include "zerkol/thermal/network.h"

namespace zerkol::losses {

struct DevicePart {
  SemiconductorLosses losses;
  std::optional<thermal::ThermalChain> junction_to_case;
};

struct DeviceDescription {
  std::string name;
  std::string kind;                       // "igbt", "mosfet", "switch" or "diode"
  std::optional<DevicePart> transistor;   // every kind but "diode"
  std::optional<DevicePart> diode;        // "diode"; optional for the others
};

// Both throw std::runtime_error "load_device_string: ..." /
// "load_device_file: <path>: ..." naming the key (and its line) that is
// wrong: not YAML, an unknown or missing key or unit, an axis that is empty or
// not strictly increasing, nested lists of the wrong lengths, a negative
// energy, voltage or thermal value.
DeviceDescription load_device_string(const std::string& text);
DeviceDescription load_device_file(const std::string& path);

}  // namespace zerkol::losses
