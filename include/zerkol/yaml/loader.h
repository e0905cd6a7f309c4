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
#include <cstdint>
#include <string>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/solver/simulation_options.h"

namespace zerkol::yaml {

struct LoadedCircuit {
  builder::CircuitBuilder builder;
  solver::SimulationOptions options;
};

// A circuit file is read whole into memory; longer files are refused before
// reading.
inline constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

LoadedCircuit load_string(const std::string& text);
// Refuses a path holding a NUL character (the system would read a shorter
// one), a path that is missing or not a regular file (a directory, a device
// such as /dev/zero that never ends, a FIFO that blocks) and a file longer
// than kMaxFileBytes. Errors of the document are reported as
// "yaml::load_file('<path>'): <cause>".
LoadedCircuit load_file(const std::string& path);

}  // namespace zerkol::yaml
