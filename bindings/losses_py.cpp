// Semiconductor losses and thermal networks, after the original names: loss
// tables and their evaluation, device files, Foster and Cauer chains, the
// thermal network and the thermal steady state.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "bindings.h"
#include "kernel_call.h"
#include "transient_py.h"
#include "zerkol/losses/accountant.h"
#include "zerkol/losses/device_file.h"
#include "zerkol/losses/tables.h"
#include "zerkol/losses/thermal_steady_state.h"
#include "zerkol/pwl/circuit_check.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/thermal/network.h"
#include "zerkol/topology/graph.h"

namespace zerkol::bindings {

namespace {

using losses::ConductionTable;
using losses::EnergyTable;
using losses::SemiconductorLosses;
using thermal::CauerChain;
using thermal::FosterChain;
using thermal::ThermalChain;
using thermal::ThermalNetwork;

// Copies the vector's elements into a new one-dimensional float64 array, so nothing returned to
// Python shares storage with the C++ object it was read from. An empty vector gives an array of
// length 0.
py::array_t<double> array_of(const std::vector<double>& v) {
  return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// (name, chain, heat sink index) per junction; (name, chain) per heat sink.
using JunctionTuple = std::tuple<std::string, ThermalChain, int>;
using HeatSinkTuple = std::tuple<std::string, ThermalChain>;

// Turns the tuples from Python into a ThermalNetworkLayout, in the given order. The position of
// each junction and heat sink in its list becomes its index, and a junction refers to its heat
// sink by that index (-1 in the tuple for a case at ambient).
thermal::ThermalNetworkLayout network_spec(const std::vector<JunctionTuple>& junctions,
                                         const std::vector<HeatSinkTuple>& heat_sinks) {
  thermal::ThermalNetworkLayout layout;
  // The structured binding unpacks each (name, chain, sink) tuple. The layout entry is built with
  // its fields in the same order.
  for (const auto& [name, chain, sink] : junctions) layout.junctions.push_back({name, chain, sink});
  for (const auto& [name, chain] : heat_sinks) layout.heat_sinks.push_back({name, chain});
  return layout;
}

// Checks that P holds exactly one power per junction of `net`, then returns a copy of P. Callers
// pass `.data()` of that returned temporary straight into the network. The temporary lives until
// the end of that full expression, so the pointer is valid for the whole call.
std::vector<double> junction_powers(const ThermalNetwork& net, const std::vector<double>& P, const char* op) {
  // Example: 2 powers for a network of 3 junctions throws "op: 2 powers for 3 junctions; give one
  // power per junction". The same check guards advance, set_steady_state and the accountant's
  // set_thermal_steady_state.
  if (P.size() != net.num_junctions()) {
    throw std::invalid_argument(std::string(op) + ": " + std::to_string(P.size()) + " powers for " +
                                std::to_string(net.num_junctions()) + " junctions; give one power per junction");
  }
  return P;
}

// (name, branch id, losses, junction index or -1, fixed temperature) per device.
using DeviceTuple = std::tuple<std::string, int, SemiconductorLosses, int, double>;
using MeterTuple = std::tuple<std::string, int>;
using AmbientArg = std::variant<double, std::pair<std::vector<double>, std::vector<double>>, std::function<double(double)>>;

// Builds the ambient temperature from one of three alternatives: a constant, a (times,
// temperatures) table, or a function of time. The alternatives are tested in the variant's order,
// and the function is the one left when neither of the others holds.
thermal::Ambient ambient_of(const AmbientArg& arg) {
  if (const auto* constant = std::get_if<double>(&arg)) {
    // Rejects NaN and infinities for the constant ambient. The table and function forms are passed
    // on without a check here.
    if (!std::isfinite(*constant)) {
      throw std::invalid_argument("LossAccountant: the ambient temperature must be finite");
    }
    return thermal::Ambient(*constant);
  }
  if (const auto* table = std::get_if<std::pair<std::vector<double>, std::vector<double>>>(&arg)) {
    // `first` is the times and `second` the temperatures, as the docstring's "(times,
    // temperatures) table" gives them.
    return thermal::Ambient::table(table->first, table->second);
  }
  return thermal::Ambient::function(std::get<std::function<double(double)>>(arg));
}

// Reshapes a row-major flat vector into a rows x columns array. For example, 8 values with 4
// columns give 2 rows of 4.
py::array_t<double> matrix_of(const std::vector<double>& flat, std::size_t columns) {
  // Zero columns yield zero rows instead of a division by zero. This happens, for instance, when
  // an accountant counts no devices.
  const auto rows = static_cast<py::ssize_t>(columns == 0 ? 0 : flat.size() / columns);
  return array_of(flat).reshape({rows, static_cast<py::ssize_t>(columns)});
}

// Guards every read of an accountant's results. It hands require_unused the accountant's use
// count, the operation name for the message, and the advice to read after the run, then returns
// the same reference. The getters below can therefore chain the result accessor onto it.
const losses::LossAccountant& idle(const losses::LossAccountant& a, const char* op) {
  util::require_unused(a.use(), op, "loss accountant", "read its results after the run");
  return a;
}

}  // namespace

// Registers the loss and thermal classes and functions on module `m`. Each block is scoped only to
// keep its using-declarations and class handles local. Classes whose instances appear in another's
// signature are registered before it: tables before SemiconductorLosses, chains before the network
// and device parts.
void register_losses(py::module_& m) {
  {
    // Constructed from Python with a current axis, a temperature axis and v_on_V as a list of
    // rows. Stored flat, one row per temperature, and handed back reshaped.
    py::class_<ConductionTable>(
        m, "ConductionTable",
        "On-state voltage v_on(i, T_j) of a switch or diode over currents (A) x junction temperatures (degC), "
        "linear in each and extrapolated linearly beyond the table; v_on_V holds one row per temperature.")
        .def(py::init([](std::vector<double> current_A, std::vector<double> temperature_C,
                         std::vector<std::vector<double>> v_on_V) {
               // The table starts with an empty v_on_V. The rows are appended in order, giving
               // row-major [temperature][current] storage.
               ConductionTable t{std::move(current_A), std::move(temperature_C), {}};
               for (const auto& row : v_on_V) t.v_on_V.insert(t.v_on_V.end(), row.begin(), row.end());
               // Only the number of rows is compared here, after flattening. Everything else about
               // the table is left to losses::validate on the next step.
               if (v_on_V.size() != t.temperature_C.size()) {
                 throw std::invalid_argument("ConductionTable: v_on_V has " + std::to_string(v_on_V.size()) +
                                             " rows for " + std::to_string(t.temperature_C.size()) +
                                             " temperatures; give one row per temperature");
               }
               losses::validate(t, "ConductionTable");
               return t;
             }),
             py::arg("current_A"), py::arg("temperature_C"), py::arg("v_on_V"))
        .def_property_readonly("current_A", [](const ConductionTable& t) { return array_of(t.current_A); },
                               "Current axis (A), a new array.")
        .def_property_readonly("temperature_C", [](const ConductionTable& t) { return array_of(t.temperature_C); },
                               "Temperature axis (degC), a new array.")
        .def_property_readonly(
            "v_on_V",
            [](const ConductionTable& t) {
              // Restores the [temperature][current] shape from the flat storage. For example, 3
              // temperatures and 5 currents turn 15 stored values into a 3x5 array.
              py::array_t<double> a = array_of(t.v_on_V);
              return a.reshape({static_cast<py::ssize_t>(t.temperature_C.size()),
                                static_cast<py::ssize_t>(t.current_A.size())});
            },
            "On-state voltages (V), one row per temperature, a new array.")
        .def("voltage",
             [](const ConductionTable& t, const py::object& i_A, const py::object& T_C) {
               // py::vectorize broadcasts the two arguments against each other and calls the
               // scalar kernel per element. Scalars give a scalar, and arrays of shapes (n,) and
               // (m, 1) give an (m, n) result. `t` is captured by reference, which is sound
               // because the vectorized call completes before the lambda returns.
               return py::vectorize([&t](double i, double T) { return losses::conduction_voltage(t, i, T); })(i_A,
                                                                                                            T_C);
             },
             py::arg("i_A"), py::arg("T_C"),
             "v_on(|i|, T) in volts (at least 0); broadcasts over arrays of currents and temperatures.")
        .def("power",
             [](const ConductionTable& t, const py::object& i_A, const py::object& T_C) {
               // Broadcasts exactly as voltage does, but with the scalar conduction_power in place
               // of conduction_voltage.
               return py::vectorize([&t](double i, double T) { return losses::conduction_power(t, i, T); })(i_A, T_C);
             },
             py::arg("i_A"), py::arg("T_C"), "Conduction loss v_on(|i|, T)*|i| in watts; broadcasts.");
  }
  {
    py::class_<EnergyTable>(
        m, "EnergyTable",
        "Switching energy E(v, i, T_j) over blocked voltages (V) x commutated currents (A) x junction "
        "temperatures (degC), trilinear; in proportion to the voltage beyond the voltage axis and to the current "
        "below the first current, linear beyond the other ends; energy_J nests [temperature][voltage][current].")
        .def(py::init([](std::vector<double> voltage_V, std::vector<double> current_A,
                         std::vector<double> temperature_C, std::vector<std::vector<std::vector<double>>> energy_J) {
               // Same flat layout idea as ConductionTable, with three axes: the energy for
               // temperature k, voltage j and current l lands at index (k*nv + j)*ni + l.
               EnergyTable t{std::move(voltage_V), std::move(current_A), std::move(temperature_C), {}};
               // `shaped` starts with the outer count and is narrowed plane by plane and row by
               // row. Flattening carries on past a mismatch, because the single error after the
               // loop reports all three expected lengths.
               bool shaped = energy_J.size() == t.temperature_C.size();
               for (const auto& plane : energy_J) {
                 shaped = shaped && plane.size() == t.voltage_V.size();
                 for (const auto& row : plane) {
                   shaped = shaped && row.size() == t.current_A.size();
                   t.energy_J.insert(t.energy_J.end(), row.begin(), row.end());
                 }
               }
               // Example: 2 temperatures, 3 voltages and 4 currents must give exactly 24 values in
               // 2 planes of 3 rows of 4. Any other nesting throws with "(2 x 3 x 4)".
               if (!shaped) {
                 throw std::invalid_argument(
                     "EnergyTable: energy_J must nest [temperature][voltage][current] with the axes' lengths (" +
                     std::to_string(t.temperature_C.size()) + " x " + std::to_string(t.voltage_V.size()) + " x " +
                     std::to_string(t.current_A.size()) + ")");
               }
               losses::validate(t, "EnergyTable");
               return t;
             }),
             py::arg("voltage_V"), py::arg("current_A"), py::arg("temperature_C"), py::arg("energy_J"))
        .def_property_readonly("voltage_V", [](const EnergyTable& t) { return array_of(t.voltage_V); },
                               "Voltage axis (V), a new array.")
        .def_property_readonly("current_A", [](const EnergyTable& t) { return array_of(t.current_A); },
                               "Current axis (A), a new array.")
        .def_property_readonly("temperature_C", [](const EnergyTable& t) { return array_of(t.temperature_C); },
                               "Temperature axis (degC), a new array.")
        .def_property_readonly(
            "energy_J",
            [](const EnergyTable& t) {
              // Reshapes the flat storage back into [temperature][voltage][current], the order the
              // constructor flattened it in.
              py::array_t<double> a = array_of(t.energy_J);
              return a.reshape({static_cast<py::ssize_t>(t.temperature_C.size()),
                                static_cast<py::ssize_t>(t.voltage_V.size()),
                                static_cast<py::ssize_t>(t.current_A.size())});
            },
            "Energies (J) as [temperature][voltage][current], a new array.")
        .def("energy",
             [](const EnergyTable& t, const py::object& v_V, const py::object& i_A, const py::object& T_C) {
               // Three-way broadcast of v, i and T over the scalar switching_energy.
               return py::vectorize(
                   [&t](double v, double i, double T) { return losses::switching_energy(t, v, i, T); })(v_V, i_A, T_C);
             },
             py::arg("v_V"), py::arg("i_A"), py::arg("T_C"),
             "E(v, i, T) in joules, 0 unless v > 0 and i > 0; broadcasts.");
  }
  // Binds the library function directly. The temperature axis defaults to empty, the single-V_0,
  // single-r case of the docstring.
  m.def("two_parameter_conduction", &losses::two_parameter_conduction, py::arg("V_0_V"), py::arg("r_ohm"),
        py::arg("temperature_C") = std::vector<double>{},
        "The conduction table of v_on = V_0 + r*i: one V_0 (V) and one r (ohm), or one of each per temperature "
        "(degC).");
  {
    py::class_<SemiconductorLosses>(
        m, "SemiconductorLosses",
        "Loss description of one switch or diode: conduction table and turn-on, turn-off and (diode) "
        "reverse-recovery energies; a part left None costs nothing.")
        .def(py::init([](std::optional<ConductionTable> conduction, std::optional<EnergyTable> turn_on,
                         std::optional<EnergyTable> turn_off, std::optional<EnergyTable> recovery) {
               // Each optional table is moved in as given. A part passed as None stays an empty
               // optional, which the property getters return as None.
               return SemiconductorLosses{std::move(conduction), std::move(turn_on), std::move(turn_off),
                                          std::move(recovery)};
             }),
             py::arg("conduction") = py::none(), py::arg("turn_on") = py::none(), py::arg("turn_off") = py::none(),
             py::arg("recovery") = py::none())
        .def_readonly("conduction", &SemiconductorLosses::conduction, "On-state voltage table, or None.")
        .def_readonly("turn_on", &SemiconductorLosses::turn_on, "Turn-on energy table, or None.")
        .def_readonly("turn_off", &SemiconductorLosses::turn_off, "Turn-off energy table, or None.")
        .def_readonly("recovery", &SemiconductorLosses::recovery, "Reverse-recovery energy table, or None.");
  }
  {
    py::class_<FosterChain>(m, "FosterChain",
                            "Junction-to-case (or sink-to-ambient) Foster chain: Z_th(t) = sum R_k (1 - "
                            "exp(-t/tau_k)), R in K/W, tau in s.")
        .def(py::init([](std::vector<double> R_K_per_W, std::vector<double> tau_s) {
               // The chain is checked by thermal::validate before it is returned. The constructor
               // therefore hands Python only chains that passed that check, and its message is
               // prefixed with the class name.
               FosterChain c{std::move(R_K_per_W), std::move(tau_s)};
               thermal::validate(c, "FosterChain");
               return c;
             }),
             py::arg("R_K_per_W"), py::arg("tau_s"))
        .def_readonly("R_K_per_W", &FosterChain::R_K_per_W, "Thermal resistances (K/W).")
        .def_readonly("tau_s", &FosterChain::tau_s, "Time constants (s).")
        .def_property_readonly(
            "resistance", [](const FosterChain& c) { return thermal::thermal_resistance(c); },
            "Steady-state thermal resistance, sum of R (K/W).");
    py::class_<CauerChain>(m, "CauerChain",
                           "Cauer ladder from the top node down: node k holds C_k (J/K) to ambient, R_k (K/W) "
                           "joins it to the next node, the last R to the node below the chain.")
        .def(py::init([](std::vector<double> R_K_per_W, std::vector<double> C_J_per_K) {
               // Same pattern as FosterChain: build from the two vectors, validate under the class
               // name, return.
               CauerChain c{std::move(R_K_per_W), std::move(C_J_per_K)};
               thermal::validate(c, "CauerChain");
               return c;
             }),
             py::arg("R_K_per_W"), py::arg("C_J_per_K"))
        .def_readonly("R_K_per_W", &CauerChain::R_K_per_W, "Thermal resistances (K/W).")
        .def_readonly("C_J_per_K", &CauerChain::C_J_per_K, "Heat capacities (J/K).")
        .def_property_readonly(
            "resistance", [](const CauerChain& c) { return thermal::thermal_resistance(c); },
            "Steady-state thermal resistance, sum of R (K/W).");
  }
  {
    // No py::init: parts and descriptions come from the device-file loaders.
    py::class_<losses::DevicePart>(m, "DevicePart",
                                   "One semiconductor of a device file: its losses and its junction-to-case chain "
                                   "(None: it shares another part's junction).")
        .def_readonly("losses", &losses::DevicePart::losses, "Loss description.")
        .def_readonly("junction_to_case", &losses::DevicePart::junction_to_case,
                      "FosterChain or CauerChain, or None.");
    // Read-only like DevicePart. Its transistor and diode members convert to None where the file
    // has no such part.
    py::class_<losses::DeviceDescription>(m, "DeviceDescription",
                                          "A device file: name, kind (igbt, mosfet, switch, diode) and its "
                                          "transistor and diode parts (None where absent).")
        .def_readonly("name", &losses::DeviceDescription::name, "Device name.")
        .def_readonly("kind", &losses::DeviceDescription::kind, "igbt, mosfet, switch or diode.")
        .def_readonly("transistor", &losses::DeviceDescription::transistor, "The switch's part, or None.")
        .def_readonly("diode", &losses::DeviceDescription::diode, "The diode's part, or None.");
    // Parses text already in memory and keeps the interpreter lock for the call.
    m.def("load_device_string", &losses::load_device_string, py::arg("yaml_text"),
          "Read a device file's YAML text: loss tables and thermal chains with their units.");
    // The call_guard releases the interpreter lock while the file is read and parsed, so other
    // Python threads run meanwhile. As with every ReleasedLock, the thread parks instead of taking
    // the lock back once finalisation has begun.
    m.def("load_device_file", &losses::load_device_file, py::arg("path"), py::call_guard<ReleasedLock>(),
          "Read a device file (YAML): loss tables and thermal chains with their units.");
  }
  {
    // Rises are above ambient, so the network itself never sees an ambient value. The accountant
    // and thermal_steady_state add the ambient temperature themselves.
    py::class_<ThermalNetwork>(
        m, "ThermalNetwork",
        "Thermal network of junctions, each with its chain to its case, on heat sinks (shared by several "
        "junctions) with their chains to ambient; temperatures are rises above ambient. Integrated exactly for "
        "powers held constant over each step.")
        .def(py::init([](const std::vector<JunctionTuple>& junctions, const std::vector<HeatSinkTuple>& heat_sinks) {
               // The junction and heat-sink tuples go through the same network_spec as the
               // accountant's network, so both read the tuples identically.
               return ThermalNetwork(network_spec(junctions, heat_sinks));
             }),
             py::arg("junctions"), py::arg("heat_sinks") = std::vector<HeatSinkTuple>{},
             "junctions: (name, chain, heat sink index or -1 for a case at ambient) each; heat_sinks: (name, "
             "chain to ambient) each.")
        .def_property_readonly("num_junctions", &ThermalNetwork::num_junctions, "Number of junctions.")
        .def_property_readonly("num_heat_sinks", &ThermalNetwork::num_heat_sinks, "Number of heat sinks.")
        .def_property_readonly(
            "time_constants", [](const ThermalNetwork& n) { return array_of(n.time_constants()); },
            "Time constants (s) of the network's modes, a new array.")
        .def(
            "advance",
            [](ThermalNetwork& n, double h, const std::vector<double>& P) {
              // Written as !(h > 0.0) so that NaN is rejected together with zero and negative
              // steps.
              if (!(h > 0.0)) throw std::invalid_argument("ThermalNetwork.advance: h must be above 0 s");
              // The temporary copy returned by junction_powers stays alive until advance returns,
              // so the pointer passed to it remains valid.
              n.advance(h, junction_powers(n, P, "ThermalNetwork.advance").data());
            },
            py::arg("h"), py::arg("P"), "Advance h seconds with junction powers P (W) held constant.")
        .def(
            "junction_rise",
            [](const ThermalNetwork& n, std::size_t j) {
              // The index is checked here so that an out-of-range j raises IndexError in Python
              // before the network is read. Example: j = 3 on a 3-junction network fails with "no
              // junction 3 of 3".
              if (j >= n.num_junctions()) {
                throw std::out_of_range("ThermalNetwork.junction_rise: no junction " + std::to_string(j) + " of " +
                                        std::to_string(n.num_junctions()));
              }
              return n.junction_rise(j);
            },
            py::arg("j"), "Rise of junction j above ambient (K).")
        .def(
            "heat_sink_rise",
            [](const ThermalNetwork& n, std::size_t s) {
              // Same bound check for heat sinks. A network with no heat sinks rejects every index.
              if (s >= n.num_heat_sinks()) {
                throw std::out_of_range("ThermalNetwork.heat_sink_rise: no heat sink " + std::to_string(s) + " of " +
                                        std::to_string(n.num_heat_sinks()));
              }
              return n.heat_sink_rise(s);
            },
            py::arg("s"), "Rise of heat sink s above ambient (K).")
        .def("steady_rises", &ThermalNetwork::steady_rises, py::arg("P"),
             "Steady-state rises of the junctions (K) for constant powers P (W): R_th*P.")
        .def(
            "set_steady_state",
            [](ThermalNetwork& n, const std::vector<double>& P) {
              // Validates the power count, then puts the network in its steady state for those
              // powers.
              n.set_steady_state(junction_powers(n, P, "ThermalNetwork.set_steady_state").data());
            },
            py::arg("P"), "Put the network in its steady state for constant junction powers P (W).")
        .def("reset", &ThermalNetwork::reset, "Every node at ambient.")
        .def_property(
            "state", [](const ThermalNetwork& n) { return array_of(n.state()); },
            [](ThermalNetwork& n, const std::vector<double>& z) { n.set_state(z); },
            "The modes' values (a new array), to carry the network from one run to the next.");
  }
  {
    using losses::ThermalSteadyState;
    // Holds the result returned by thermal_steady_state. change_K has one entry per iteration, the
    // largest junction move of that iteration.
    py::class_<ThermalSteadyState>(m, "ThermalSteadyState",
                                   "Junction temperatures at which average losses and the thermal network's "
                                   "steady state agree.")
        .def_readonly("junction_temperature_C", &ThermalSteadyState::junction_temperature_C,
                      "Junction temperatures (degC).")
        .def_readonly("junction_power_W", &ThermalSteadyState::junction_power_W, "Average junction powers (W).")
        .def_readonly("iterations", &ThermalSteadyState::iterations, "Evaluations of the average power.")
        .def_readonly("change_K", &ThermalSteadyState::change_K, "Largest move of each iteration (K).");
    m.def(
        "thermal_steady_state",
        [](const ThermalNetwork& network, double ambient_C, const losses::AveragePowerFn& average_power,
           double tol_K, std::uint64_t max_iterations, std::optional<std::vector<double>> initial_temperature_C) {
          // Aggregate initialisation, so the order must match the declaration of
          // ThermalSteadyStateSettings: tolerance first, then the iteration cap.
          losses::ThermalSteadyStateSettings settings{tol_K, max_iterations};
          // An omitted initial_temperature_C arrives as an empty vector in place of a starting
          // guess.
          return losses::thermal_steady_state(network, ambient_C, average_power, settings,
                                              initial_temperature_C.value_or(std::vector<double>{}));
        },
        py::arg("network"), py::arg("ambient_C"), py::arg("average_power"), py::arg("tol_K") = 1e-3,
        py::arg("max_iterations") = 30, py::arg("initial_temperature_C") = py::none(),
        "Junction temperatures T with T = ambient + R_th*P(T): average_power(T) (one temperature per junction, "
        "degC) returns the junctions' average powers (W) at those fixed temperatures, typically from the "
        "electrical periodic steady state. Iterates with Anderson mixing until no junction moves by more "
        "than tol_K; RuntimeError when they do not settle (thermal runaway).");
  }
  {
    using losses::LossAccountant;
    py::class_<LossAccountant>(
        m, "LossAccountant",
        "Counts the losses of a circuit's switches and diodes as a run reports its accepted intervals and "
        "switching events: conduction energy by each interval's rule from the readings at its ends, switching "
        "energies per event from the tables at the junction temperature, the thermal network advanced once per "
        "grid step with T_j fed back, and the energy absorbed by metered branches.")
        .def(py::init([](const topology::Graph& graph, const pwl::DevicePool& pool, const std::vector<DeviceTuple>& devices,
                         const std::vector<MeterTuple>& meters, const std::vector<JunctionTuple>& junctions,
                         const std::vector<HeatSinkTuple>& heat_sinks, const AmbientArg& ambient, bool forward_drop) {
               // The graph and pool are checked as one circuit before any branch id is resolved
               // against them.
               pwl::check_circuit("LossAccountant", graph, pool);
               losses::AccountantSetup setup;
               // Each device tuple is unpacked in the documented order: name, branch id, losses,
               // junction index or -1, fixed temperature. The devices keep this order, which
               // device_names, device_junctions and every per-device row of the results follow.
               for (const auto& [name, branch, description, junction, temperature] : devices) {
                 losses::AccountedDevice d;
                 d.name = name;
                 // The branch id is resolved through switched_branch with the same forward_drop
                 // flag the meters use, so both read the circuit the same way.
                 d.branch = losses::switched_branch(graph, pool, branch, forward_drop);
                 d.losses = description;
                 d.junction = junction;
                 d.temperature_C = temperature;
                 setup.devices.push_back(std::move(d));
               }
               // Meters are built in list order, which meter_names and meter_energies_J follow.
               for (const auto& [name, branch] : meters) {
                 setup.meters.push_back(losses::power_meter(graph, pool, branch, name, forward_drop));
               }
               // A network is built only if junctions or heat sinks were given. Otherwise
               // setup.network is left as it was default-constructed, and thermal_network() later
               // returns null.
               if (!junctions.empty() || !heat_sinks.empty()) setup.network = network_spec(junctions, heat_sinks);
               setup.ambient = ambient_of(ambient);
               // The graph's address and current revision are recorded in the setup. The
               // keep_alive below keeps that graph object alive for as long as the accountant.
               setup.graph = &graph;
               setup.graph_revision = graph.revision();
               return LossAccountant(std::move(setup));
             }),
             // Keep alive: the accountant knows the circuit by its graph's identity.
             py::keep_alive<1, 2>(), py::arg("graph"), py::arg("pool"), py::arg("devices"),
             py::arg("meters") = std::vector<MeterTuple>{}, py::arg("junctions") = std::vector<JunctionTuple>{},
             py::arg("heat_sinks") = std::vector<HeatSinkTuple>{}, py::arg("ambient_C") = AmbientArg(25.0),
             py::arg("forward_drop") = true,
             "devices: (name, branch id of a switch or switched diode, SemiconductorLosses, junction index or -1, "
             "fixed junction temperature in degC) each; meters: (name, branch id) of sources, resistors, inductors, "
             "switches or diodes; junctions and heat_sinks as ThermalNetwork takes them; ambient_C: degC, a "
             "(times, temperatures) table or a function of time; forward_drop: the run's diodes conduct with their "
             "V_th as forward drop (enable_diode_forward_drop).")
        .def_property_readonly(
            "device_names",
            [](const LossAccountant& a) {
              // Copies the names out in device order.
              std::vector<std::string> names;
              for (const auto& d : a.devices()) names.push_back(d.name);
              return names;
            },
            "Names of the counted devices, in order.")
        .def_property_readonly(
            "device_junctions",
            [](const LossAccountant& a) {
              // Copies each device's junction index, -1 meaning its fixed temperature is used.
              std::vector<int> junctions;
              for (const auto& d : a.devices()) junctions.push_back(d.junction);
              return junctions;
            },
            "Thermal junction of each device (an index into the network's junctions; -1: a fixed temperature).")
        .def_property_readonly(
            "energies_J",
            [](const LossAccountant& a) {
              // Lays the four energies of each device side by side, giving 4 values per device.
              // The matrix then has one row per device in registration order.
              std::vector<double> flat;
              for (const auto& e : idle(a, "LossAccountant.energies_J").energies()) {
                flat.insert(flat.end(), {e.conduction_J, e.turn_on_J, e.turn_off_J, e.recovery_J});
              }
              // Example: 3 devices give 12 values and a 3x4 array, with columns conduction,
              // turn-on, turn-off and recovery.
              return matrix_of(flat, 4);
            },
            "Energy of each device over the run (J): one row per device, columns conduction, turn-on, turn-off, "
            "recovery; a new array.")
        .def_property_readonly(
            "meter_names",
            [](const LossAccountant& a) {
              // Copies the meter names out in meter order.
              std::vector<std::string> names;
              for (const auto& m : a.meters()) names.push_back(m.name);
              return names;
            },
            "Names of the metered branches, in order.")
        .def_property_readonly(
            "meter_energies_J",
            [](const LossAccountant& a) { return array_of(idle(a, "LossAccountant.meter_energies_J").meter_energies_J()); },
            "Energy each metered branch absorbed over the run (J; a source delivering power absorbs a negative "
            "one), a new array.")
        .def_property_readonly(
            "window",
            [](const LossAccountant& a) {
              // Both ends come from the same checked reference. Before any run they are NaN, per
              // the docstring.
              const auto& idle_a = idle(a, "LossAccountant.window");
              return std::pair{idle_a.window_begin(), idle_a.window_end()};
            },
            "(begin, end) of the intervals counted, in seconds (NaN before a run).")
        .def_property_readonly(
            "events",
            [](const LossAccountant& a) {
              // The guard runs once, and the event log is then read through the returned
              // reference.
              const auto& log = idle(a, "LossAccountant.events").events();
              const auto n = static_cast<py::ssize_t>(log.size());
              // The arrays are allocated at the log's length and every element is then written in
              // the loop. An empty log yields seven empty arrays.
              py::array_t<double> t(n), v(n), i(n), T(n), e(n);
              py::array_t<std::int32_t> device(n), kind(n);
              for (py::ssize_t k = 0; k < n; ++k) {
                const auto& ev = log[static_cast<std::size_t>(k)];
                t.mutable_at(k) = ev.t;
                device.mutable_at(k) = ev.device;
                // The event kind is stored as its integer value: 0 turn-on, 1 turn-off, 2
                // recovery, as the docstring lists them.
                kind.mutable_at(k) = static_cast<std::int32_t>(ev.kind);
                v.mutable_at(k) = ev.v_V;
                i.mutable_at(k) = ev.i_A;
                T.mutable_at(k) = ev.T_j_C;
                e.mutable_at(k) = ev.energy_J;
              }
              // The dict's keys match the field names used in the docstring, one array per field,
              // all of the same length.
              py::dict out;
              out["t"] = t;
              out["device"] = device;
              out["kind"] = kind;
              out["v_V"] = v;
              out["i_A"] = i;
              out["T_j_C"] = T;
              out["energy_J"] = e;
              return out;
            },
            "Every switching event of a counted device, as new arrays: t (s), device (index), kind (0 turn-on, 1 "
            "turn-off, 2 recovery), v_V (blocked voltage), i_A (commutated current), T_j_C, energy_J.")
        .def_property_readonly(
            "record_times",
            [](const LossAccountant& a) { return array_of(idle(a, "LossAccountant.record_times").record_times()); },
            "Times of the records (s): the run's start, its recorded grid points and its end; a new array.")
        .def_property_readonly(
            "record_temperatures_C",
            [](const LossAccountant& a) {
              // The columns are the device count, so a flat run of record values becomes one row
              // per record. Example: 3 devices over 5 records give 15 values reshaped to 5x3.
              return matrix_of(idle(a, "LossAccountant.record_temperatures_C").record_temperatures_C(),
                               a.devices().size());
            },
            "Junction temperature of each device at each record (degC): one row per record; a new array.")
        .def_property_readonly(
            "record_energies_J",
            [](const LossAccountant& a) {
              // Same shape rule as record_temperatures_C: one row per record, one column per
              // device.
              return matrix_of(idle(a, "LossAccountant.record_energies_J").record_energies_J(), a.devices().size());
            },
            "Energy each device lost up to each record (J): one row per record; a new array.")
        .def_property(
            "thermal_state",
            [](const LossAccountant& a) {
              // Accessor requiring a non-const reference, so const_cast is applied to the
              // already-guarded reference. The getter only reads the network's state through it.
              auto* net = const_cast<LossAccountant&>(idle(a, "LossAccountant.thermal_state")).thermal_network();
              // Without a network the property returns an empty array, which the setter accepts
              // back.
              return net ? array_of(net->state()) : array_of({});
            },
            [](LossAccountant& a, const std::vector<double>& z) {
              // The state may be replaced only while no run holds the accountant.
              util::require_unused(a.use(), "LossAccountant.thermal_state", "loss accountant",
                                   "set it before the run");
              auto* net = a.thermal_network();
              // Setting an empty state on an accountant without a network is a no-op, so a value
              // read from the getter can always be written back. Any other value fails.
              if (net == nullptr) {
                if (!z.empty()) throw std::invalid_argument("LossAccountant.thermal_state: there is no thermal network");
                return;
              }
              net->set_state(z);
            },
            "The thermal network's state (its modes' values; empty without a network), to carry junction "
            "temperatures from one run into the next; a new array.")
        .def_property(
            "count_from", &LossAccountant::count_from,
            [](LossAccountant& a, double t) {
              // count_from is guarded the same way. Read access needs no guard because the getter
              // is bound to the member function directly.
              util::require_unused(a.use(), "LossAccountant.count_from", "loss accountant", "set it before the run");
              a.set_count_from(t);
            },
            "Time (s) from which energies, meters, events and records count (-inf: the whole run); the junctions "
            "heat throughout.")
        .def(
            "set_thermal_steady_state",
            [](LossAccountant& a, const std::vector<double>& P) {
              // Guarded like the other setters, then requires a network to exist.
              util::require_unused(a.use(), "LossAccountant.set_thermal_steady_state", "loss accountant",
                                   "set it before the run");
              auto* net = a.thermal_network();
              if (net == nullptr) {
                throw std::invalid_argument("LossAccountant.set_thermal_steady_state: there is no thermal network");
              }
              // The power count is checked against this accountant's own network, the same check
              // ThermalNetwork.set_steady_state applies.
              net->set_steady_state(junction_powers(*net, P, "LossAccountant.set_thermal_steady_state").data());
            },
            py::arg("P"),
            "Start the thermal network in its steady state for constant junction powers P (W, one per junction): "
            "a run then starts at the temperatures long operation at those losses reaches.");
  }
  // The accountant is bound by reference, so the run writes into the Python object passed as
  // `losses`. Every other argument and default mirrors the transient entry.
  m.def(
      "run_transient_with_losses",
      [](const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph, const pwl::DevicePool& pool,
         const solver::SimulationOptions& opts, const SwitchFnArg& switch_fn, losses::LossAccountant& losses,
         const BExtraFnArg& b_extra_fn, bool start_from_dc_op, bool enable_nonlinear_refresh,
         const StepObserverArg& step_observer, const InitialStateArg& initial_state,
         const ShouldContinueArg& should_continue, const ProgressArg& progress) {
        // Forwards everything to run_transient_counted under this entry's name, with the
        // accountant's address as the last argument.
        return run_transient_counted("run_transient_with_losses", cache, graph, pool, opts, switch_fn, b_extra_fn,
                                     start_from_dc_op, enable_nonlinear_refresh, step_observer, initial_state,
                                     should_continue, progress, &losses);
      },
      py::arg("cache"), py::arg("graph"), py::arg("pool"), py::arg("opts"), py::arg("switch_fn"), py::arg("losses"),
      py::arg("b_extra_fn") = py::none(), py::arg("start_from_dc_op") = false,
      py::arg("enable_nonlinear_refresh") = false, py::arg("step_observer") = py::none(),
      py::arg("initial_state") = py::none(), py::arg("should_continue") = py::none(),
      py::arg("progress") = py::none(),
      "run_transient, counting losses: `losses` is a LossAccountant made for this circuit, the run's monitor. It "
      "starts on opts' grid (energies, events and records cleared; the thermal network keeps its state), is told "
      "every accepted interval and switching event, and holds the run's losses, meters and junction "
      "temperatures afterwards. One run at a time per accountant.");
}

}  // namespace zerkol::bindings
