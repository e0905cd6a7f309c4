#pragma once
// Reads a circuit and its simulation settings from a YAML description:
//
//   circuit:
//     nodes: [in, out]            # optional; fixes the node numbering
//     devices:
//       - {type: voltage_source, name: V1, V: 48, from: gnd, to: in}
//       - {type: resistor, name: R1, R: 1.0, from: in, to: out}
//   simulation: {t_end: 1e-3, dt: 1e-6}   # optional SimulationOptions keys
//
// Every failure throws (std::runtime_error family); no partial circuit is
// ever returned.
#include <string>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/solver/simulation_options.h"

namespace zerkol::yaml {

struct LoadedCircuit {
  builder::CircuitBuilder builder;
  solver::SimulationOptions options;
};

LoadedCircuit load_string(const std::string& text);
// Errors of the document are reported as "yaml::load_file('<path>'): <cause>".
LoadedCircuit load_file(const std::string& path);

}  // namespace zerkol::yaml
