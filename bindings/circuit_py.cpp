// Circuit model: SwitchStateMask, IdealDiodeParams, CircuitBuilder,
// BranchKind, Graph, DevicePool.
#include <pybind11/stl.h>

#include <string>

#include "bindings.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::bindings {

using builder::CircuitBuilder;
using pwl::DevicePool;
using topology::BranchKind;
using topology::Graph;
using topology::SwitchStateMask;

namespace {
// Keyword defaults are the builder's, from the component descriptions.
namespace cp = pwl::component_params;
// consteval makes every keyword default below a compile-time lookup. Each call must finish as a
// constant expression, so a lookup that cannot produce a constant in a component description stops
// the build instead of yielding a wrong default at import.
consteval double def(std::span<const pwl::Param> params, std::string_view name) {
  return pwl::default_of(params, name);
}
}  // namespace

// Registers six Python types. Graph.branches converts each kind with py::cast when it is called,
// which needs the BranchKind enum registered by then. It is, since every binding here is set up
// before any of them can be called.
void register_circuit(py::module_& m) {
  {
    // The num_switches default of 0 lets SwitchStateMask() build an empty mask. set and get are
    // bound directly to the C++ methods, so what an index at or past size does is decided by
    // SwitchStateMask itself. __repr__ wraps to_string in the class name.
    py::class_<SwitchStateMask>(
        m, "SwitchStateMask",
        "Bit-vector identifying the on/off state of every switching branch. Construct with the total number "
        "of switches the cache enumerates (use `graph.num_switches`); then call `.set(i, True)` to flip "
        "individual bits.")
        .def(py::init<std::size_t>(), py::arg("num_switches") = 0)
        .def("set", &SwitchStateMask::set, py::arg("i"), py::arg("v"), "Set switch `i` to state `v` (True=ON).")
        .def("get", &SwitchStateMask::get, py::arg("i"), "Return True if switch `i` is ON.")
        .def_property_readonly("size", &SwitchStateMask::size, "Number of switches in this mask.")
        .def("to_string", &SwitchStateMask::to_string)
        .def("__repr__", [](const SwitchStateMask& mask) { return "SwitchStateMask(" + mask.to_string() + ")"; });
  }

  {
    using Params = models::IdealDiode::Params;
    // Two constructors are registered, and pybind11 tries overloads in registration order. A bare
    // IdealDiodeParams() therefore matches py::init<>() first and gets Params' own member
    // defaults. The keyword defaults taken from the nonlinear_diode description apply only when at
    // least one argument is passed.
    py::class_<Params>(m, "IdealDiodeParams",
                       "Parameters for the smooth-blend nonlinear IdealDiode model (Layer 4 V3). Used by "
                       "CircuitBuilder.add_nonlinear_diode.")
        .def(py::init<>())
        .def(py::init([](double V_F0, double R_d, double G_off, double kappa) {
               // Brace initialisation fills the values in the order written, so V_F0, R_d, G_off,
               // kappa must keep following the order Params declares. Because all four are
               // doubles, a mismatch would swap values without any compile error.
               return Params{V_F0, R_d, G_off, kappa};
             }),
             py::arg("V_F0") = def(cp::nonlinear_diode, "V_F0"), py::arg("R_d") = def(cp::nonlinear_diode, "R_d"),
             py::arg("G_off") = def(cp::nonlinear_diode, "G_off"), py::arg("kappa") = def(cp::nonlinear_diode, "kappa"))
        .def_readwrite("V_F0", &Params::V_F0)
        .def_readwrite("R_d", &Params::R_d)
        .def_readwrite("G_off", &Params::G_off)
        .def_readwrite("kappa", &Params::kappa);
  }

  {
    // add_* return the builder itself: the reference resolves to the very
    // Python object the method was called on, so calls chain.
    constexpr auto self = py::return_value_policy::reference;
    // Every add_* method is bound directly with the self policy and takes its keyword defaults
    // from the component descriptions through def. Python cannot accept from=... because from is a
    // reserved word, so those node arguments are passed positionally or through a ** dict. lambda_
    // carries its trailing underscore for the same reason.
    py::class_<CircuitBuilder>(m, "CircuitBuilder",
                               "High-level v2 circuit constructor. Hides the two-object Graph + DevicePool setup; "
                               "users pass string node names and SI-unit parameter values.")
        .def(py::init<>())
        .def("node", &CircuitBuilder::node, py::arg("name"),
             "Look up or create a node by name. \"gnd\" / \"GND\" / \"0\" alias to ground.")
        .def("add_voltage_source", &CircuitBuilder::add_voltage_source, self, py::arg("name"), py::arg("from"),
             py::arg("to"), py::arg("V"), "Add a DC voltage source. V in volts.")
        .def("add_current_source", &CircuitBuilder::add_current_source, self, py::arg("name"), py::arg("from"),
             py::arg("to"), py::arg("I"),
             "Add a DC current source. I in amperes. EE convention: I flows OUT of `from` (the + terminal) into "
             "the external circuit, back to `to`. Does NOT add a branch-current unknown \u2014 the current is "
             "fixed at I.")
        .def("add_pwm_voltage_source", &CircuitBuilder::add_pwm_voltage_source, self, py::arg("name"),
             py::arg("from"), py::arg("to"), py::arg("v_high"), py::arg("v_low"), py::arg("frequency"),
             py::arg("duty"), py::arg("phase") = def(cp::pwm_voltage_source, "phase"),
             "Add a PWM voltage source. Square wave between v_high and v_low at `frequency` with `duty` \u2208 "
             "[0, 1] cycle. The time-varying value is automatically overlaid by run_transient \u2014 no "
             "b_extra_fn lambda needed.")
        .def("add_sine_voltage_source", &CircuitBuilder::add_sine_voltage_source, self, py::arg("name"),
             py::arg("from"), py::arg("to"), py::arg("v_dc"), py::arg("v_amplitude"), py::arg("frequency"),
             py::arg("phase") = def(cp::sine_voltage_source, "phase"),
             "Add a sinusoidal AC voltage source. Output is v_dc + v_amplitude\u00b7sin(2\u03c0\u00b7f\u00b7t + "
             "\u03c6). `phase` is in RADIANS. The time-varying value is automatically overlaid by run_transient "
             "\u2014 no b_extra_fn lambda needed. Used for AC mains analysis, rectifier studies, audio-amp "
             "testing.")
        .def("add_pulse_voltage_source", &CircuitBuilder::add_pulse_voltage_source, self, py::arg("name"),
             py::arg("from"), py::arg("to"), py::arg("v_initial"), py::arg("v_pulsed"), py::arg("t_start"),
             py::arg("pulse_width"), py::arg("period") = def(cp::pulse_voltage_source, "period"),
             py::arg("rise_time") = def(cp::pulse_voltage_source, "rise_time"),
             py::arg("fall_time") = def(cp::pulse_voltage_source, "fall_time"),
             "Add a pulse / step voltage source. Output is v_initial for t < t_start, v_pulsed for t \u2208 "
             "[t_start + rise_time, t_start + rise + pulse_width), with optional linear ramps rise_time / "
             "fall_time (SPICE-style PULSE). If period > 0, repeats. Default rise/fall = 0 \u2192 instantaneous "
             "transition (V12 backward compat).")
        .def("add_vcvs", &CircuitBuilder::add_vcvs, self, py::arg("name"), py::arg("in_pos"), py::arg("in_neg"),
             py::arg("out_pos"), py::arg("out_neg"), py::arg("gain"),
             "Add a voltage-controlled voltage source: V(out_pos) - V(out_neg) = gain \u00b7 (V(in_pos) - "
             "V(in_neg)). Linear device \u2014 no Newton refresh needed.")
        .def("add_op_amp_ideal", &CircuitBuilder::add_op_amp_ideal, self, py::arg("name"), py::arg("in_pos"),
             py::arg("in_neg"), py::arg("out"), py::arg("gain") = def(cp::op_amp_ideal, "gain"),
             "Add an ideal op-amp (single-ended output to gnd, high gain). Combine with negative feedback to "
             "enforce V_in_pos \u2248 V_in_neg.")
        .def("add_igbt_level1", &CircuitBuilder::add_igbt_level1, self, py::arg("name"), py::arg("collector"),
             py::arg("emitter"), py::arg("gate"), py::arg("V_CE_sat") = def(cp::igbt_level1, "V_CE_sat"),
             py::arg("R_CE_sat") = def(cp::igbt_level1, "R_CE_sat"), py::arg("V_T") = def(cp::igbt_level1, "V_T"),
             py::arg("kappa") = def(cp::igbt_level1, "kappa"),
             "Add a 3-terminal IGBT Level 1 (linear-conduction model with cutoff sigmoid). Collector-emitter is a "
             "Nonlinear branch; gate is an ideal voltage reference (no gate current). On-state I_C = "
             "(V_CE-V_CE_sat) / R_CE_sat. Use `run_transient(..., enable_nonlinear_refresh=True)` to stamp the "
             "device per Newton iteration.")
        .def("add_mosfet_level1", &CircuitBuilder::add_mosfet_level1, self, py::arg("name"), py::arg("drain"),
             py::arg("source"), py::arg("gate"), py::arg("K"), py::arg("V_T"), py::arg("lambda_") = def(cp::mosfet_level1, "lambda_"),
             py::arg("kappa") = def(cp::mosfet_level1, "kappa"), py::arg("with_body_diode") = false,
             "Add a 3-terminal SH1 MOSFET (Shichman-Hodges Level 1). Cutoff/triode/saturation regions blended via "
             "sigmoid for C\u00b9-smooth Newton convergence. K [A/V\u00b2], V_T [V], lambda_ [1/V] channel-length "
             "modulation, kappa [1/V] sigmoid sharpness. Drain \u2192 source is a Nonlinear branch; gate is a "
             "node reference (no gate current \u2014 ideal gate). Set `with_body_diode=True` (proposal #3.1) to "
             "also add an anti-parallel SwitchedDiode (source\u2192drain) \u2014 needed for inductive-load "
             "switching to keep V_DS bounded. Call `run_transient` with `enable_nonlinear_refresh=True` so the "
             "Newton loop stamps the MOSFET each iteration.")
        .def("add_resistor", &CircuitBuilder::add_resistor, self, py::arg("name"), py::arg("from"), py::arg("to"),
             py::arg("R_ohms"), "Add a linear resistor. R in ohms.")
        .def("add_capacitor", &CircuitBuilder::add_capacitor, self, py::arg("name"), py::arg("from"),
             py::arg("to"), py::arg("C_farads"), "Add a linear capacitor. C in farads.")
        .def("add_inductor", &CircuitBuilder::add_inductor, self, py::arg("name"), py::arg("from"), py::arg("to"),
             py::arg("L_henries"), "Add a linear inductor. L in henries.")
        .def("add_saturable_inductor", &CircuitBuilder::add_saturable_inductor, self, py::arg("name"),
             py::arg("from"), py::arg("to"), py::arg("L_0"), py::arg("I_sat"), py::arg("L_residual") = def(cp::saturable_inductor, "L_residual"),
             "Add a V17 nonlinear saturable inductor: the small-signal inductance is L_0 at i=0 and drops "
             "smoothly toward L_residual as |i| \u2192 I_sat. Requires Newton refresh \u2014 `simulate()` "
             "enables it automatically.")
        .def("add_diode", &CircuitBuilder::add_diode, self, py::arg("name"), py::arg("anode"), py::arg("cathode"),
             py::arg("g_on"), py::arg("g_off"), py::arg("V_th") = def(cp::diode, "V_th"),
             "Add a binary switched diode (V2's SwitchedDiode). g_on/g_off in siemens, V_th in volts.")
        .def("add_nonlinear_diode", &CircuitBuilder::add_nonlinear_diode, self, py::arg("name"), py::arg("anode"),
             py::arg("cathode"), py::arg("params"),
             "Add a smooth-blend nonlinear diode (V3's IdealDiode, AD-driven).")
        .def("add_switch", &CircuitBuilder::add_switch, self, py::arg("name"), py::arg("from"), py::arg("to"),
             py::arg("g_on"), py::arg("g_off"),
             "Add a controlled switch (driven by switch_fn at simulation time).")
        .def("add_mosfet", &CircuitBuilder::add_mosfet, self, py::arg("name"), py::arg("drain"),
             py::arg("source"), py::arg("R_on") = def(cp::mosfet, "R_on"), py::arg("R_off") = def(cp::mosfet, "R_off"),
             "Add an n-channel power MOSFET as a controlled switch (drain \u2192 source). Defaults: R_on=1m\u03a9, "
             "R_off=1G\u03a9.")
        .def("add_mosfet_with_body_diode", &CircuitBuilder::add_mosfet_with_body_diode, self, py::arg("name"),
             py::arg("drain"), py::arg("source"), py::arg("R_on") = def(cp::mosfet_with_body_diode, "R_on"),
             py::arg("R_off") = def(cp::mosfet_with_body_diode, "R_off"), py::arg("V_F") = def(cp::mosfet_with_body_diode, "V_F"),
             py::arg("g_on_diode") = def(cp::mosfet_with_body_diode, "g_on_diode"),
             py::arg("g_off_diode") = def(cp::mosfet_with_body_diode, "g_off_diode"),
             "Add an n-channel power MOSFET WITH intrinsic anti-parallel body diode. Adds TWO branches: switch "
             "(drain\u2192source) + diode (source\u2192drain).")
        .def("add_igbt", &CircuitBuilder::add_igbt, self, py::arg("name"), py::arg("collector"),
             py::arg("emitter"), py::arg("R_on") = def(cp::igbt, "R_on"), py::arg("R_off") = def(cp::igbt, "R_off"),
             "Add an IGBT as a controlled switch (collector \u2192 emitter). Defaults: R_on=10m\u03a9, "
             "R_off=1G\u03a9. No anti-parallel diode by default.")
        .def("add_transformer", &CircuitBuilder::add_transformer, self, py::arg("name"), py::arg("p_from"),
             py::arg("p_to"), py::arg("s_from"), py::arg("s_to"), py::arg("L_p"), py::arg("L_s"),
             py::arg("k") = def(cp::transformer, "k"),
             "Add a two-winding linear transformer. Creates two coupled inductors with mutual inductance M = "
             "k\u00b7\u221a(L_p\u00b7L_s). k=1 (default) for ideal coupling; k\u2208[0.9, 0.99] for realistic "
             "leakage.")
        // Keep alive: graph and pool are parts of the builder; the references
        // handed out keep the builder alive.
        .def_property_readonly(
            "graph", [](const CircuitBuilder& b) -> const Graph& { return b.graph(); },
            py::return_value_policy::reference_internal, "Const ref to the internal Graph.")
        .def_property_readonly(
            "pool", [](const CircuitBuilder& b) -> const DevicePool& { return b.pool(); },
            py::return_value_policy::reference_internal, "Const ref to the internal DevicePool.")
        .def_property_readonly("num_branches", &CircuitBuilder::num_branches, "Number of branches added so far.")
        .def("node_id_of", &CircuitBuilder::node_id_of, py::arg("name"),
             "Return the node index for `name`. Throws if the name was never registered.")
        .def("name_of", &CircuitBuilder::name_of, py::arg("branch_id"),
             "User-supplied component name for `branch_id`, set by the `add_*` call. Returns an empty string if "
             "the branch was never registered or had no name.")
        .def(
            "components",
            [](const CircuitBuilder& b) {
              // Builds a fresh list on each call, with one dict per entry of b.components() in
              // that container's iteration order. Nothing links the list back to the builder, so
              // later add_* calls do not appear in a list already returned.
              py::list out;
              for (const auto& c : b.components()) {
                py::dict params;
                // Keys are converted explicitly to Python str. Each value is cast by pybind11's
                // converters on assignment, so its Python type follows the C++ value type.
                for (const auto& [key, value] : c.params) params[py::str(key)] = value;
                py::dict entry;
                entry["kind"] = c.kind;
                entry["name"] = c.name;
                // The node pair becomes an immutable 2-tuple in (first, second) order.
                entry["nodes"] = py::make_tuple(c.nodes.first, c.nodes.second);
                entry["params"] = params;
                // branch_id is the same number that name_of and device_details take, so an entry
                // can be looked up further through those methods.
                entry["branch_id"] = c.branch_id;
                out.append(entry);
              }
              return out;
            },
            "Enumerate every device in the circuit. Returns a list of dicts (kind, name, nodes, params, "
            "branch_id) in insertion order. Consumed by `zerkol.schematic`.")
        .def(
            "ground", [](const CircuitBuilder&) { return CircuitBuilder::ground(); },
            "Ground node ID (always -1 in Zerkol's convention). Exposed on the builder for the schematic API "
            "compatibility.")
        .def(
            "node_position_hint", [](const CircuitBuilder&, int node_id) { return CircuitBuilder::node_position_hint(node_id); },
            py::arg("node_id"),
            "Role hint for `node_id`. V0 returns 'ground' for the ground node and 'internal' for all others.")
        .def(
            "position_hints",
            [](const CircuitBuilder& b) {
              // Each node id becomes a Python int key, so negative ids appear as ordinary integer
              // keys. The dict's order follows the iteration order of position_hints().
              py::dict out;
              for (const auto& [id, hint] : b.position_hints()) out[py::int_(id)] = hint;
              return out;
            },
            "Dict mapping every node_id used in the circuit to its current role hint.")
        .def(
            "device_details",
            [](const CircuitBuilder& b, int branch_id) {
              // device_details is called once and its result kept. Any error it raises surfaces
              // before a dict is built, so Python never receives a partial result.
              const auto details = b.device_details(branch_id);
              py::dict fields;
              // fields and controls are copied into separate dicts keyed by str. A control maps a
              // name to the node id the builder reports for it.
              for (const auto& [key, value] : details.fields) fields[py::str(key)] = value;
              py::dict controls;
              for (const auto& [key, node] : details.controls) controls[py::str(key)] = node;
              py::dict out;
              // The returned dict always has exactly three keys: kind, fields and controls.
              out["kind"] = details.kind;
              out["fields"] = fields;
              out["controls"] = controls;
              return out;
            },
            py::arg("branch_id"),
            "The device of branch `branch_id` in full: a dict with 'kind' (e.g. 'PWMVoltageSource'), 'fields' "
            "(every value of its record by name, in SI units; a resistor gives its conductance G) and 'controls' "
            "(its control terminals, e.g. a gate, by name -> node id). Raises IndexError for a branch without a "
            "device.");
  }

  {
    // The kind entries that Graph.branches returns are these enum members, not plain integers.
    // Compare them against BranchKind.Switch and the other members.
    py::enum_<BranchKind>(m, "BranchKind",
                          "Topological category of a branch. Layer 4 enumerates over `Switch`-kind branches; the "
                          "rest are unconditional.")
        .value("PassiveLinear", BranchKind::PassiveLinear)
        .value("Source", BranchKind::Source)
        .value("Switch", BranchKind::Switch)
        .value("Nonlinear", BranchKind::Nonlinear);
  }

  {
    // Everything bound here only reads the graph. ground is static, so Graph.ground() works
    // without an instance.
    py::class_<Graph>(m, "Graph", "Zerkol topology graph. Build via CircuitBuilder; access via builder.graph.")
        .def_property_readonly("num_nodes", &Graph::num_nodes)
        .def_property_readonly("num_branches", &Graph::num_branches)
        .def_property_readonly("num_switches", &Graph::num_switches,
                               "Count of branches with kind = Switch \u2014 this is the bit-width the PWL cache "
                               "enumerates over. Use it as the argument to SwitchStateMask(num_switches).")
        .def_static("ground", &Graph::ground)
        .def_property_readonly(
            "branches",
            [](const Graph& g) {
              // Returns a new list each time the property is read: a snapshot of the branches at
              // that moment. The start node sits under the key from_, while the end node uses to
              // with no underscore.
              py::list out;
              for (const auto& br : g.branches()) {
                py::dict entry;
                entry["id"] = br.id;
                entry["from_"] = br.from;
                entry["to"] = br.to;
                // py::cast turns the C++ kind into the registered BranchKind member rather than an
                // int.
                entry["kind"] = py::cast(br.kind);
                out.append(entry);
              }
              return out;
            },
            "List of all branches in insertion order. Each entry is a dict {id, from_, to, kind} where `kind` is "
            "a `BranchKind` enum value.")
        .def_property_readonly(
            "nodes",
            [](const Graph& g) {
              // Same snapshot pattern as branches: a fresh list of {id, name} dicts on each read,
              // in the order g.nodes() yields them.
              py::list out;
              for (const auto& node : g.nodes()) {
                py::dict entry;
                entry["id"] = node.id;
                entry["name"] = node.name;
                out.append(entry);
              }
              return out;
            },
            "List of all nodes in insertion order. Each entry is a dict {id, name}.");
  }

  {
    // Every query here except has_nonlinear_devices also takes a graph. Pass the graph from the
    // same builder as the pool; builder.graph and builder.pool supply the pair together.
    py::class_<DevicePool>(m, "DevicePool",
                           "Zerkol device parameter pool. Build via CircuitBuilder; access via builder.pool.")
        .def("has_nonlinear_devices", &DevicePool::has_nonlinear_devices,
             "Return True if any registered branch is a smooth-blend IdealDiode, SH1 MOSFET, Level 1 IGBT, or "
             "saturable inductor (i.e. requires Newton iteration). Used by the Python `simulate()` wrapper to "
             "auto-enable the nonlinear-refresh pass.")
        .def("branch_var_id_for_inductor", &DevicePool::branch_var_id_for_inductor, py::arg("branch_id"),
             py::arg("graph"),
             "Resolve the state-vector index for an inductor (or saturable inductor) branch's i_L unknown. Throws "
             "if `branch_id` is not registered as an inductor.")
        .def("branch_var_id_for_source", &DevicePool::branch_var_id_for_source, py::arg("branch_id"),
             py::arg("graph"),
             "Resolve the state-vector index for a voltage-source branch's i_source unknown (also works for "
             "PWM/Sine/Pulse/VCVS sources, since they share the same branch-var numbering).")
        .def("state_size", &DevicePool::state_size, py::arg("graph"),
             "Total state-vector size for this pool + graph (= num_active_nodes + num_sources + num_inductors).");
  }
}

}  // namespace zerkol::bindings
