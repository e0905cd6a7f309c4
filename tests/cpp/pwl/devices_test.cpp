/*
 * Builds one small circuit per component description, with terminals n0, n1, ... and each
 * parameter at its fallback or at required_value, then checks that the graph, device pool,
 * assemblies and YAML loader agree with the device and component description tables. Snapshot
 * turns a builder's branches, device records, transformer couplings and state size into one
 * comparable value. Two build paths, such as a named builder call against the description's add,
 * or a YAML row against it, can then be compared with a single ==. DriveTheAssemblies rebuilds
 * each assembly by calling the described stamps branch by branch and adding the coupling terms,
 * then compares the result with the library's assembly functions.
 */
#include "zerkol/pwl/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/companion.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/yaml/loader.h"

// Walks the two description tables and checks that each description is what
// the builder, the pool, the assemblies and the YAML loader act on.

namespace {

using zerkol::builder::CircuitBuilder;
using zerkol::topology::BranchKind;
namespace pwl = zerkol::pwl;

using Dense = Eigen::MatrixXd;

// Required parameter i gets 1.25 + 0.5*i: distinct, exact in decimal, non-zero.
double required_value(std::size_t i) { return 1.25 + 0.5 * static_cast<double>(i); }

// The arguments a description's add receives: one node name per terminal and one value per
// parameter, each in the description's order.
struct Args {
  std::vector<std::string> nodes;
  std::vector<double> values;  // defaults where the YAML row has one
};

// Node of terminal i: "n0", "n1", ... Appended rather than "n" + to_string(i):
// GCC 12 misreads that prefix insert as an overlapping copy (-Wrestrict).
std::string terminal_node(std::size_t i) { return std::string("n").append(std::to_string(i)); }

// Each parameter gets its fallback if it has one, otherwise required_value of its index among all
// parameters. For example, params (required, fallback 3.0, required) give 1.25, 3.0, 2.25.
Args args_for(const pwl::ComponentDescription& c) {
  Args a;
  for (std::size_t i = 0; i < c.terminals.size(); ++i) a.nodes.push_back(terminal_node(i));
  for (std::size_t i = 0; i < c.params.size(); ++i) {
    a.values.push_back(c.params[i].fallback ? *c.params[i].fallback : required_value(i));
  }
  return a;
}

// The reference build every test compares against. The component is named "X", the same name the
// short calls and YAML rows use, so branch names in the snapshots match.
CircuitBuilder built_from_description(const pwl::ComponentDescription& c) {
  CircuitBuilder b;
  const Args a = args_for(c);
  c.add(b, "X", a.nodes, a.values);
  return b;
}

// Copies the active alternative's bytes into sizeof(p)/sizeof(double) doubles. The size check in
// OneRecordPerKindWithItsFields makes that count cover the whole record.
std::vector<double> fields_of(const pwl::DeviceRecord& record) {
  return std::visit(
      [](const auto& p) {
        std::vector<double> v(sizeof(p) / sizeof(double));
        std::memcpy(v.data(), &p, sizeof(p));
        return v;
      },
      record);
}

// Everything the builder put into graph and pool, as comparable values.
struct Snapshot {
  std::vector<std::tuple<int, int, int, std::string>> branches;  // from, to, category, name
  std::map<int, std::pair<int, std::vector<double>>> devices;   // id -> kind, fields
  // Primary branch, secondary branch, L_p, L_s, k, in the pool's coupling order.
  std::vector<std::tuple<int, int, double, double, double>> couplings;
  std::size_t state_size;
  // Member-wise comparison, so device fields must match exactly, not within a tolerance.
  bool operator==(const Snapshot&) const = default;
};

// Devices are keyed by id in a std::map, so the comparison does not depend on the pool's iteration
// order. A record's kind is stored as its variant index.
Snapshot snapshot(const CircuitBuilder& b) {
  Snapshot s;
  for (const auto& br : b.graph().branches()) {
    s.branches.emplace_back(br.from, br.to, static_cast<int>(br.kind), b.name_of(br.id));
  }
  for (const auto& [id, record] : b.pool().devices()) {
    s.devices[id] = {static_cast<int>(record.index()), fields_of(record)};
  }
  for (const auto& tc : b.pool().transformer_couplings()) {
    s.couplings.emplace_back(tc.primary_branch, tc.secondary_branch, tc.L_p, tc.L_s, tc.k);
  }
  s.state_size = b.pool().state_size(b.graph());
  return s;
}

// Expands over every alternative index of DeviceRecord, so entry i is sizeof the record
// alternative at index i.
template <std::size_t... I>
std::array<std::size_t, sizeof...(I)> record_sizes(std::index_sequence<I...>) {
  return {sizeof(std::variant_alternative_t<I, pwl::DeviceRecord>)...};
}

// Descriptions are indexed by kind: entry i has kind i, describe returns that very entry (address
// comparison), no two share a listing, and every field has a unit.
TEST(DeviceDescriptions, OneRecordPerKindWithItsFields) {
  const auto kinds = pwl::device_descriptions();
  ASSERT_EQ(kinds.size(), std::variant_size_v<pwl::DeviceRecord>);
  std::set<std::string_view> listings;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto& d = kinds[i];
    SCOPED_TRACE(std::string(d.name));
    EXPECT_EQ(static_cast<std::size_t>(d.kind), i);
    EXPECT_EQ(&pwl::describe(d.kind), &d);
    EXPECT_TRUE(listings.insert(d.listing).second);
    for (const auto& f : d.fields) EXPECT_FALSE(f.unit.empty()) << f.name;
    // The field list is the record: one double per field.
    const std::size_t bytes = record_sizes(std::make_index_sequence<std::variant_size_v<pwl::DeviceRecord>>())[i];
    EXPECT_EQ(bytes, d.fields.size() * sizeof(double));
  }
}

// Each builder call places branches whose category, unknowns, side tables and
// listing are those its kinds' descriptions give.
TEST(ComponentDescriptions, DriveTheBuilderAndThePool) {
  for (const auto& c : pwl::component_descriptions()) {
    SCOPED_TRACE(std::string(c.type));
    const CircuitBuilder b = built_from_description(c);
    const auto& graph = b.graph();
    const auto& pool = b.pool();
    ASSERT_GE(graph.num_branches(), 1u);
    const auto listing = b.components();
    bool any_nonlinear = false;
    for (const auto& br : graph.branches()) {
      const auto& d = pwl::describe(pool.kind_of(br.id));
      SCOPED_TRACE(std::string(d.name));
      any_nonlinear = any_nonlinear || d.nonlinear;
      EXPECT_EQ(br.kind, d.branch);
      EXPECT_EQ(listing[static_cast<std::size_t>(br.id)].kind, d.listing);
      // A lookup throws std::out_of_range for a branch without that unknown; this turns presence
      // into a bool.
      const auto has_unknown = [&](auto lookup) {
        try {
          lookup();
          return true;
        } catch (const std::out_of_range&) {
          return false;
        }
      };
      // A branch has a source-current variable exactly when its kind describes one, and likewise
      // for an inductor current.
      EXPECT_EQ(has_unknown([&] { pool.branch_var_id_for_source(br.id, graph); }),
                d.unknown == pwl::Unknown::SourceCurrent);
      EXPECT_EQ(has_unknown([&] { pool.branch_var_id_for_inductor(br.id, graph); }),
                d.unknown == pwl::Unknown::InductorCurrent);
      // Control terminals named by the kind are the component's terminals of the same name.
      std::vector<int> controls;
      // Maps each control name to the node id of the terminal carrying the same name, through the
      // n<t> naming of args_for.
      for (const auto& name : d.controls) {
        for (std::size_t t = 0; t < c.terminals.size(); ++t) {
          if (c.terminals[t] == name) controls.push_back(b.node_id_of(terminal_node(t)));
        }
      }
      // Fails if a control name matches no terminal or matches more than one.
      ASSERT_EQ(controls.size(), d.controls.size());
      // For VCVS the input pair is compared in the order of d.controls.
      if (d.kind == pwl::DeviceKind::VCVS) {
        EXPECT_EQ(pool.vcvs_input_nodes(br.id), std::make_pair(controls[0], controls[1]));
      } else if (d.kind == pwl::DeviceKind::MosfetLevel1) {
        EXPECT_EQ(pool.mosfet_level1_gate_node(br.id), controls[0]);
      } else if (d.kind == pwl::DeviceKind::IgbtLevel1) {
        EXPECT_EQ(pool.igbt_level1_gate_node(br.id), controls[0]);
      }
    }
    // The pool reports nonlinear devices exactly when some placed branch's kind is described as
    // nonlinear.
    EXPECT_EQ(pool.has_nonlinear_devices(), any_nonlinear);
  }
}

// The named builder calls, given only their required arguments, store what
// the description's defaults store.
TEST(ComponentDescriptions, AreTheBuilderDefaults) {
  using V = std::span<const double>;
  // Named builder calls that pass only the values before their first call default; the remaining
  // parameters come from the call's own defaults. Types with no such default use no value from v.
  const std::map<std::string_view, std::function<void(CircuitBuilder&, V)>> short_calls = {
      {"saturable_inductor", [](CircuitBuilder& b, V v) { b.add_saturable_inductor("X", "n0", "n1", v[0], v[1]); }},
      {"transformer", [](CircuitBuilder& b, V v) { b.add_transformer("X", "n0", "n1", "n2", "n3", v[0], v[1]); }},
      {"pwm_voltage_source",
       [](CircuitBuilder& b, V v) { b.add_pwm_voltage_source("X", "n0", "n1", v[0], v[1], v[2], v[3]); }},
      {"sine_voltage_source",
       [](CircuitBuilder& b, V v) { b.add_sine_voltage_source("X", "n0", "n1", v[0], v[1], v[2]); }},
      {"pulse_voltage_source",
       [](CircuitBuilder& b, V v) { b.add_pulse_voltage_source("X", "n0", "n1", v[0], v[1], v[2], v[3]); }},
      {"op_amp_ideal", [](CircuitBuilder& b, V) { b.add_op_amp_ideal("X", "n0", "n1", "n2"); }},
      {"mosfet", [](CircuitBuilder& b, V) { b.add_mosfet("X", "n0", "n1"); }},
      {"igbt", [](CircuitBuilder& b, V) { b.add_igbt("X", "n0", "n1"); }},
      {"mosfet_with_body_diode", [](CircuitBuilder& b, V) { b.add_mosfet_with_body_diode("X", "n0", "n1"); }},
      {"diode", [](CircuitBuilder& b, V v) { b.add_diode("X", "n0", "n1", v[0], v[1]); }},
      {"nonlinear_diode", [](CircuitBuilder& b, V) { b.add_nonlinear_diode("X", "n0", "n1", {}); }},
      {"mosfet_level1", [](CircuitBuilder& b, V v) { b.add_mosfet_level1("X", "n0", "n1", "n2", v[0], v[1]); }},
      {"igbt_level1", [](CircuitBuilder& b, V) { b.add_igbt_level1("X", "n0", "n1", "n2"); }},
  };
  std::size_t with_call_defaults = 0;
  for (const auto& c : pwl::component_descriptions()) {
    SCOPED_TRACE(std::string(c.type));
    bool has_call_default = false;
    std::vector<double> given;  // the call's positional arguments before its first default
    const Args a = args_for(c);
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      // A parameter counts as a call default only if it has both a fallback and call_default.
      // Every other value goes into given, in order.
      if (c.params[i].fallback && c.params[i].call_default) {
        has_call_default = true;
      } else {
        given.push_back(a.values[i]);
      }
    }
    const auto it = short_calls.find(c.type);
    // A type has an entry here exactly when some parameter is a call default.
    ASSERT_EQ(it != short_calls.end(), has_call_default);
    if (!has_call_default) continue;
    ++with_call_defaults;
    CircuitBuilder b;
    it->second(b, given);
    EXPECT_EQ(snapshot(b), snapshot(built_from_description(c)));
  }
  // Every entry was exercised, so the map names no type absent from the descriptions.
  EXPECT_EQ(with_call_defaults, short_calls.size());
}

std::string yaml_number(double v) {
  std::ostringstream os;
  os << std::setprecision(17) << v;
  return os.str();
}

// The YAML row of each type reads the description: a device given only its
// terminals and required parameters loads as the description's defaults.
TEST(ComponentDescriptions, AreTheYamlRows) {
  for (const auto& c : pwl::component_descriptions()) {
    SCOPED_TRACE(std::string(c.type));
    const Args a = args_for(c);
    std::string device = "{type: " + std::string(c.type) + ", name: X";
    for (std::size_t t = 0; t < c.terminals.size(); ++t) {
      device += ", " + std::string(c.terminals[t]) + ": " + a.nodes[t];
    }
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      // Only required parameters are written; omitting the fallbacks tests that the loader applies
      // the same defaults.
      if (!c.params[i].fallback) device += ", " + std::string(c.params[i].key()) + ": " + yaml_number(a.values[i]);
    }
    device += "}";
    // The device is wrapped as the only entry of a circuit's device list.
    const auto loaded = zerkol::yaml::load_string("circuit: {devices: [" + device + "]}");
    EXPECT_EQ(snapshot(loaded.builder), snapshot(built_from_description(c)));
  }
}

// Every type the loader accepts is listed in its unknown-type message, and
// every listed type loads.
TEST(ComponentDescriptions, AreListedByTheLoader) {
  std::string message;
  try {
    // An unknown type makes the loader throw a runtime_error listing the supported types. If
    // nothing is thrown, message stays empty and the ASSERT_NE below fails.
    zerkol::yaml::load_string("circuit: {devices: [{type: flux_capacitor, name: F}]}");
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  const std::string marker = "Supported types: ";
  const auto at = message.find(marker);
  ASSERT_NE(at, std::string::npos) << message;
  std::vector<std::string> listed;
  std::stringstream list(message.substr(at + marker.size()));
  // Splits the list on commas and drops leading spaces, so "diode, igbt" yields "diode" and
  // "igbt".
  for (std::string name; std::getline(list, name, ',');) {
    listed.push_back(name.substr(name.find_first_not_of(' ')));
  }
  std::vector<std::string> described;
  for (const auto& c : pwl::component_descriptions()) described.emplace_back(c.type);
  // The listing must follow component_descriptions order, not just contain the same names.
  EXPECT_EQ(listed, described);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "saturable_inductor"), listed.end());
}

// Each assembly is the sum of the described stamps of the branches, in
// branch order; kinds without a stamp in an assembly add nothing to it.
TEST(DeviceDescriptions, DriveTheAssemblies) {
  // The transient stamps use dt with time 0; the DC stamps use step 0 at time t.
  constexpr double dt = 1e-3, t = 3.7e-4;
  for (const auto& c : pwl::component_descriptions()) {
    SCOPED_TRACE(std::string(c.type));
    const CircuitBuilder b = built_from_description(c);
    const auto& graph = b.graph();
    const auto& pool = b.pool();
    const int n = static_cast<int>(pool.state_size(graph));
    zerkol::topology::SwitchStateMask mask(graph.num_switches());
    // Switches alternate by index (0 on, 1 off, 2 on, ...), so a circuit with several switches
    // exercises both states.
    for (std::size_t i = 0; i < graph.num_switches(); ++i) mask.set(i, i % 2 == 0);

    pwl::Stamper transient, dc, reactive;
    zerkol::sparse::Vector b_transient = zerkol::sparse::Vector::Zero(n), b_dc = zerkol::sparse::Vector::Zero(n);
    std::size_t switch_index = 0;
    for (const auto& br : graph.branches()) {
      const auto& d = pwl::describe(pool.kind_of(br.id));
      ASSERT_EQ(d.branch, br.kind);
      // switch_index counts switch branches in walk order to pick each one's mask bit. Other
      // branches are passed as off and do not advance it.
      const bool on = br.kind == BranchKind::Switch && mask.get(switch_index++);
      // Triplet counts before this branch's stamps, so each described stamp can be checked to add
      // entries.
      const std::size_t before[3] = {transient.triplets().size(), dc.triplets().size(), reactive.triplets().size()};
      if (d.transient) d.transient(transient, {graph, pool, br, &b_transient, dt, 0.0, on});
      // DC stamps are skipped for Nonlinear branches, and the result must still equal
      // assemble_dc_system.
      if (d.dc && br.kind != BranchKind::Nonlinear) d.dc(dc, {graph, pool, br, &b_dc, 0.0, t, on});
      if (d.reactive) d.reactive(reactive, {graph, pool, br, nullptr, 0.0, 0.0, false});
      // A stamp, where described, stamps something (the circuits here have no
      // ground terminals that would drop it all).
      if (d.transient && d.kind != pwl::DeviceKind::CurrentSource) {
        EXPECT_GT(transient.triplets().size(), before[0]);
      }
      if (d.dc && d.kind != pwl::DeviceKind::CurrentSource) {
        EXPECT_GT(dc.triplets().size(), before[1]);
      }
      if (d.reactive) {
        EXPECT_GT(reactive.triplets().size(), before[2]);
      }
    }
    // Couplings are pair terms after the walk, not device stamps.
    for (const auto& tc : pool.transformer_couplings()) {
      const int kp = pool.branch_var_id_for_inductor(tc.primary_branch, graph);
      const int ks = pool.branch_var_id_for_inductor(tc.secondary_branch, graph);
      const double mutual = pwl::mutual_inductance(tc.L_p, tc.L_s, tc.k);
      // The mutual term enters both off-diagonal entries with a negative sign: as -conductance in
      // the transient matrix and as -M in the reactive one.
      transient.add(kp, ks, -pwl::Trapezoidal::mutual_conductance(mutual, dt));
      transient.add(ks, kp, -pwl::Trapezoidal::mutual_conductance(mutual, dt));
      reactive.add(kp, ks, -mutual);
      reactive.add(ks, kp, -mutual);
    }

    zerkol::sparse::SparseMatrix M;
    zerkol::sparse::Vector rhs;
    // M and rhs are reused for the DC system below; each assembly call is expected to replace
    // their contents.
    pwl::assemble_pwl_system(graph, pool, mask, M, rhs, dt);
    EXPECT_EQ(Dense(M), Dense(transient.matrix(n)));
    EXPECT_EQ(rhs, b_transient);
    pwl::assemble_dc_system(graph, pool, mask, M, rhs, t);
    EXPECT_EQ(Dense(M), Dense(dc.matrix(n)));
    EXPECT_EQ(rhs, b_dc);
    // The reactive matrix is complex; its imaginary part must be zero and its real part must equal
    // the described stamps.
    const Eigen::MatrixXcd R = Eigen::MatrixXcd(pwl::assemble_reactive_matrix(graph, pool));
    EXPECT_EQ(R.imag(), Dense::Zero(n, n));
    EXPECT_EQ(Dense(R.real()), Dense(reactive.matrix(n)));
  }
}

}  // namespace
