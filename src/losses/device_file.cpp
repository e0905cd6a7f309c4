/*
 * Parses a YAML device description, given as text or as a file, into a DeviceDescription and
 * converts every number through per-dimension unit tables. read_device first loads the optional
 * units block into a Reader, then checks the top-level keys and kind, and hands the transistor and
 * diode sections to read_part. read_part dispatches each sub-key to read_conduction, read_energy
 * or read_thermal. Those ask Reader::entries to match keys by stem and unit suffix, then read
 * lists or nested tables through Entry::convert. Content errors are thrown as
 * std::invalid_argument carrying a "section.key (line N)" location, and with_prefix rethrows them
 * as std::runtime_error with a loader prefix.
 */
#include "zerkol/losses/device_file.h"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "zerkol/util/format.h"

namespace zerkol::losses {

using util::fmt;

namespace {

// Each dimension's base unit has scale 1 and offset 0; temperature's base is C, so 300 K converts
// as 300*1 - 273.15 = 26.85.
struct Unit {
  const char* name;
  double scale;   // SI value = value*scale + offset
  double offset;
};

// units[0] is the unit suggested in error messages, so it should stay the base unit.
struct Dimension {
  const char* name;
  std::span<const Unit> units;
};

constexpr Unit kVoltage[] = {{"V", 1.0, 0.0}, {"mV", 1e-3, 0.0}, {"kV", 1e3, 0.0}};
constexpr Unit kCurrent[] = {{"A", 1.0, 0.0}, {"mA", 1e-3, 0.0}, {"kA", 1e3, 0.0}};
constexpr Unit kTemperature[] = {{"C", 1.0, 0.0}, {"degC", 1.0, 0.0}, {"K", 1.0, -273.15}};
constexpr Unit kEnergy[] = {{"J", 1.0, 0.0}, {"mJ", 1e-3, 0.0}, {"uJ", 1e-6, 0.0}, {"nJ", 1e-9, 0.0}};
constexpr Unit kResistance[] = {{"ohm", 1.0, 0.0}, {"mohm", 1e-3, 0.0}};
constexpr Unit kThermalResistance[] = {{"K_per_W", 1.0, 0.0}, {"K/W", 1.0, 0.0}};
constexpr Unit kTime[] = {{"s", 1.0, 0.0}, {"ms", 1e-3, 0.0}, {"us", 1e-6, 0.0}};
constexpr Unit kHeatCapacity[] = {{"J_per_K", 1.0, 0.0}, {"J/K", 1.0, 0.0}};

// These names are both the keys accepted in a units block and the strings named by
// Quantity::dimension.
constexpr Dimension kDimensions[] = {
    {"voltage", kVoltage},     {"current", kCurrent},
    {"temperature", kTemperature}, {"energy", kEnergy},
    {"resistance", kResistance}, {"thermal_resistance", kThermalResistance},
    {"time", kTime},           {"heat_capacity", kHeatCapacity},
};

// Dimension names come only from the constant Quantity table, never from the file; a
// std::logic_error here is not caught by with_prefix and passes through unchanged.
const Dimension& dimension(std::string_view name) {
  for (const auto& d : kDimensions) {
    if (name == d.name) return d;
  }
  throw std::logic_error("device_file: no dimension " + std::string(name));
}

// Comma-joined unit names for messages, e.g. "V, mV, kV".
std::string unit_list(const Dimension& d) {
  std::string out;
  for (const auto& u : d.units) out += (out.empty() ? "" : ", ") + std::string(u.name);
  return out;
}

// Exact, case-sensitive match; an unknown or empty name yields nullptr, and callers turn that into
// an error.
const Unit* find_unit(const Dimension& d, std::string_view name) {
  for (const auto& u : d.units) {
    if (name == u.name) return &u;
  }
  return nullptr;
}

// A number of a key, by the key's stem: current_A is a current in amperes.
struct Quantity {
  // Keys are either the bare stem, whose unit comes from the units block, or stem + "_" + unit
  // name, e.g. R_K_per_W is stem "R" with unit "K_per_W".
  const char* stem;
  const char* dimension;
};

constexpr Quantity kAxisCurrent{"current", "current"};
constexpr Quantity kAxisTemperature{"temperature", "temperature"};
constexpr Quantity kAxisVoltage{"voltage", "voltage"};
constexpr Quantity kOnVoltage{"v_on", "voltage"};
constexpr Quantity kThreshold{"V_0", "voltage"};
// Stems are case-sensitive, so "r" (slope) and "R" (thermal resistance) are distinct quantities.
constexpr Quantity kSlope{"r", "resistance"};
constexpr Quantity kEnergyValue{"energy", "energy"};
constexpr Quantity kThermalR{"R", "thermal_resistance"};
constexpr Quantity kTau{"tau", "time"};
constexpr Quantity kHeatC{"C", "heat_capacity"};

// Every content error goes through here as std::invalid_argument, which with_prefix converts to
// std::runtime_error.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::invalid_argument(where + ": " + what);
}

// yaml-cpp marks are zero-based, hence the +1; a node without a position gets no line text.
std::string line_of(const YAML::Node& node) {
  const auto mark = node.Mark();
  return mark.is_null() ? std::string() : " (line " + fmt(static_cast<std::int64_t>(mark.line) + 1) + ")";
}

std::string count(std::size_t n) { return fmt(static_cast<std::uint64_t>(n)); }

// A value read under its key, with the unit that converts it to SI.
struct Entry {
  std::string key;
  std::string where;  // "<section>.<key> (line N)"
  YAML::Node node;
  const Unit* unit;

  // A non-numeric scalar such as "5 mV" fails, because the unit belongs in the key; energy_mJ: 2.5
  // converts to 2.5*1e-3 = 0.0025.
  double convert(const YAML::Node& scalar) const {
    double x = 0.0;
    try {
      x = scalar.as<double>();
    } catch (const YAML::Exception&) {
      fail(where, "'" + scalar.Scalar() + "' is not a number; write plain numbers, the unit is in the key (" +
                      std::string(unit->name) + ")");
    }
    return x * unit->scale + unit->offset;
  }
};

// Holds the bare-key units from the units block; read_units must run before entries so that bare
// keys can resolve, which read_device ensures by reading units first.
class Reader {
 public:
  // The `units:` block: a unit per dimension for keys written bare.
  void read_units(const YAML::Node& block) {
    if (!block.IsMap()) fail("units" + line_of(block), "write a map such as {energy: mJ, current: A}");
    for (const auto& kv : block) {
      const std::string name = kv.first.Scalar();
      const Dimension* dim = nullptr;
      // No break, but kDimensions names are unique, so at most one dimension matches.
      for (const auto& d : kDimensions) {
        if (name == d.name) dim = &d;
      }
      if (dim == nullptr) {
        std::string known;
        for (const auto& d : kDimensions) known += (known.empty() ? "" : ", ") + std::string(d.name);
        fail("units" + line_of(kv.first), "unknown quantity '" + name + "'; the units block knows " + known);
      }
      // A non-scalar value becomes an empty name, which matches no unit and is reported as
      // unknown.
      const std::string unit = kv.second.IsScalar() ? kv.second.Scalar() : std::string();
      const Unit* u = find_unit(*dim, unit);
      if (u == nullptr) {
        fail("units." + name + line_of(kv.second),
             "unknown unit '" + unit + "' for " + name + "; use one of " + unit_list(*dim));
      }
      // If a dimension were listed twice, bare_unit would use the first unit given.
      units_.emplace_back(dim, u);
    }
  }

  // The keys of `map`, each matched to one of `allowed` by its stem with its
  // unit; an unknown key or unit, a bare key without a unit and a quantity
  // given twice are errors.
  std::vector<std::pair<const Quantity*, Entry>> entries(const YAML::Node& map, const std::string& where,
                                                          std::initializer_list<const Quantity*> allowed) const {
    if (!map.IsMap()) fail(where + line_of(map), "write a map of keys such as current_A: [...]");
    std::vector<std::pair<const Quantity*, Entry>> out;
    for (const auto& kv : map) {
      // A non-scalar key becomes empty, matches no stem and fails as an unknown key.
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      const std::string at = where + "." + key + line_of(kv.first);
      const Quantity* match = nullptr;
      const Unit* unit = nullptr;
      for (const Quantity* q : allowed) {
        const std::string stem = q->stem;
        const Dimension& dim = dimension(q->dimension);
        // A bare key is accepted only when the units block gave a unit for its dimension.
        if (key == stem) {
          match = q;
          unit = bare_unit(dim);
          if (unit == nullptr) {
            fail(at, "no unit for " + stem + "; write it in the key (" + stem + "_" + dim.units[0].name +
                         ") or in a units block (units: {" + dim.name + ": " + dim.units[0].name + "})");
          }
        } else if (key.size() > stem.size() + 1 && key.compare(0, stem.size() + 1, stem + "_") == 0) {
          const std::string suffix = key.substr(stem.size() + 1);
          match = q;
          unit = find_unit(dim, suffix);
          if (unit == nullptr) {
            fail(at, "unknown unit '" + suffix + "' for " + stem + "; use one of " + unit_list(dim));
          }
        }
        // The first allowed quantity that matches wins; an unknown suffix fails at once rather
        // than trying the remaining stems.
        if (match != nullptr) break;
      }
      if (match == nullptr) {
        std::string expected;
        for (const Quantity* q : allowed) {
          expected += (expected.empty() ? "" : ", ") + std::string(q->stem) + "_<unit>";
        }
        fail(at, "unknown key '" + key + "'; expected " + expected);
      }
      // current_A and current_mA both map to the current quantity, so giving both is reported as a
      // duplicate.
      for (const auto& [q, e] : out) {
        if (q == match) fail(at, std::string(match->stem) + " is given twice (also as " + e.key + ")");
      }
      // The Entry location uses the value's line, while `at` uses the key's line.
      out.push_back({match, Entry{key, where + "." + key + line_of(kv.second), kv.second, unit}});
    }
    return out;
  }

 private:
  // Compares addresses, which works because both dimension() and read_units point into
  // kDimensions.
  const Unit* bare_unit(const Dimension& dim) const {
    for (const auto& [d, u] : units_) {
      if (d == &dim) return u;
    }
    return nullptr;
  }

  std::vector<std::pair<const Dimension*, const Unit*>> units_;
};

// The value under the scalar key `key`, compared in place (operator[] copies
// every key it compares).
std::optional<YAML::Node> find(const YAML::Node& map, std::string_view key) {
  // Non-scalar keys are skipped; the first match is returned, and nullopt when the key is absent.
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && std::string_view(kv.first.Scalar()) == key) return kv.second;
  }
  return std::nullopt;
}

// Returns nullptr for an absent quantity, which lets callers treat axes such as temperature as
// optional.
const Entry* find_entry(const std::vector<std::pair<const Quantity*, Entry>>& entries, const Quantity& q) {
  for (const auto& [quantity, entry] : entries) {
    if (quantity == &q) return &entry;
  }
  return nullptr;
}

const Entry& require(const std::vector<std::pair<const Quantity*, Entry>>& entries, const Quantity& q,
                     const std::string& where) {
  const Entry* e = find_entry(entries, q);
  // For example: "missing current_<unit> (for example current_A: [...])".
  if (e == nullptr) fail(where, "missing " + std::string(q.stem) + "_<unit> (for example " + q.stem + "_" +
                                    dimension(q.dimension).units[0].name + ": [...])");
  return *e;
}

// A list of numbers (a single number reads as a list of one).
std::vector<double> read_list(const Entry& e) {
  std::vector<double> out;
  // V_0_V: 1.2 reads as {1.2}; an empty value is neither scalar nor sequence and fails.
  if (e.node.IsScalar()) {
    out.push_back(e.convert(e.node));
  } else if (e.node.IsSequence()) {
    for (const auto& item : e.node) {
      if (!item.IsScalar()) fail(e.where, "expected a list of numbers, found a nested list or map");
      out.push_back(e.convert(item));
    }
  } else {
    fail(e.where, "expected a number or a list of numbers");
  }
  return out;
}

// Nested lists whose lengths are the axes' (outermost first), flattened in
// that order.
void read_nested(const Entry& e, const YAML::Node& node, const std::vector<std::pair<std::string, std::size_t>>& axes,
                 std::size_t depth, const std::string& index, std::vector<double>& out) {
  // Precondition: axes is non-empty and depth < axes.size(); both callers always push at least the
  // current axis.
  const auto& [axis, length] = axes[depth];
  // index collects "[i][j]" so that messages point at the offending sublist.
  const std::string at = e.key + index;
  if (!node.IsSequence()) {
    fail(e.where, at + " is not a list; nest the values as " + [&] {
      std::string s;
      for (const auto& a : axes) s += "[" + a.first + "]";
      return s;
    }());
  }
  // Each level must have exactly its axis length, which keeps the flat layout rectangular.
  if (node.size() != length) {
    fail(e.where, at + " holds " + count(node.size()) + " entries but there " + (length == 1 ? "is " : "are ") +
                      count(length) + " " + axis + (length == 1 ? "" : "s") + "; give one per " + axis);
  }
  // Values are appended depth-first, giving row-major order: with a temperature axis of 2 and a
  // current axis of 3, the value at [t][c] lands at t*3 + c in the 6-entry output.
  std::size_t k = 0;
  for (const auto& item : node) {
    const std::string next = index + "[" + count(k++) + "]";
    if (depth + 1 == axes.size()) {
      if (!item.IsScalar()) fail(e.where, e.key + next + " is not a number");
      out.push_back(e.convert(item));
    } else {
      read_nested(e, item, axes, depth + 1, next, out);
    }
  }
}

// Starts at the outermost axis with an empty index.
std::vector<double> read_table(const Entry& e, const std::vector<std::pair<std::string, std::size_t>>& axes) {
  std::vector<double> out;
  read_nested(e, e.node, axes, 0, "", out);
  return out;
}

// Accepts one of two forms: a current axis with a v_on table, or V_0 and r values passed to
// two_parameter_conduction; either form takes an optional temperature axis.
ConductionTable read_conduction(const Reader& reader, const YAML::Node& map, const std::string& where) {
  const auto entries =
      reader.entries(map, where, {&kAxisCurrent, &kAxisTemperature, &kOnVoltage, &kThreshold, &kSlope});
  const Entry* temperature = find_entry(entries, kAxisTemperature);
  // The temperature list is read up front because both forms use it.
  const std::vector<double> T = temperature ? read_list(*temperature) : std::vector<double>{};
  ConductionTable table;
  if (find_entry(entries, kOnVoltage) != nullptr) {
    for (const Quantity* q : {&kThreshold, &kSlope}) {
      if (const Entry* e = find_entry(entries, *q)) {
        fail(e->where, "give either the table (current, v_on) or the two-parameter form (V_0, r), not both");
      }
    }
    table.current_A = read_list(require(entries, kAxisCurrent, where));
    // Without a temperature axis the table gets a single 25.0 temperature, and v_on is a flat list
    // with one entry per current.
    table.temperature_C = temperature ? T : std::vector<double>{25.0};
    std::vector<std::pair<std::string, std::size_t>> axes;
    if (temperature) axes.push_back({"temperature", T.size()});
    axes.push_back({"current", table.current_A.size()});
    // Not null here: the branch is only entered when a v_on entry exists.
    table.v_on_V = read_table(*find_entry(entries, kOnVoltage), axes);
    validate(table, where);
    return table;
  }
  if (const Entry* e = find_entry(entries, kAxisCurrent)) {
    fail(e->where, "a current axis needs its v_on table (v_on_V: [...]); the two-parameter form takes V_0 and r only");
  }
  const Entry& V0 = require(entries, kThreshold, where);
  const Entry& r = require(entries, kSlope, where);
  const std::vector<double> v0 = read_list(V0);
  const std::vector<double> slope = read_list(r);
  // With no temperature axis, V_0 and r must each hold exactly one value.
  const std::size_t n = temperature ? T.size() : 1;
  for (const auto& [e, values] : {std::pair{&V0, &v0}, std::pair{&r, &slope}}) {
    if (values->size() != n) {
      fail(e->where, "holds " + count(values->size()) + " values for " + count(n) + " temperature" +
                         (n == 1 ? "" : "s") + "; give one per temperature");
    }
  }
  // On failure, the text after the first ": " is kept and re-raised under this section's location.
  try {
    table = two_parameter_conduction(v0, slope, T);
  } catch (const std::invalid_argument& err) {
    const std::string text = err.what();
    fail(where, text.substr(text.find(": ") + 2));
  }
  validate(table, where);
  return table;
}

// energy is nested [temperature][voltage][current], or [voltage][current] without temperature; for
// example, 2 voltages and 3 currents give 6 values and temperature {25.0}.
EnergyTable read_energy(const Reader& reader, const YAML::Node& map, const std::string& where) {
  const auto entries = reader.entries(map, where, {&kAxisVoltage, &kAxisCurrent, &kAxisTemperature, &kEnergyValue});
  EnergyTable table;
  table.voltage_V = read_list(require(entries, kAxisVoltage, where));
  table.current_A = read_list(require(entries, kAxisCurrent, where));
  const Entry* temperature = find_entry(entries, kAxisTemperature);
  table.temperature_C = temperature ? read_list(*temperature) : std::vector<double>{25.0};
  std::vector<std::pair<std::string, std::size_t>> axes;
  if (temperature) axes.push_back({"temperature", table.temperature_C.size()});
  axes.push_back({"voltage", table.voltage_V.size()});
  axes.push_back({"current", table.current_A.size()});
  table.energy_J = read_table(require(entries, kEnergyValue, where), axes);
  validate(table, where);
  return table;
}

thermal::ThermalChain read_thermal(const Reader& reader, const YAML::Node& map, const std::string& where) {
  // The map must hold exactly one key, either foster or cauer.
  if (!map.IsMap() || map.size() != 1) {
    fail(where + line_of(map), "write exactly one chain: foster: {R_K_per_W: [...], tau_s: [...]} or "
                               "cauer: {R_K_per_W: [...], C_J_per_K: [...]}");
  }
  // The only pair in the map, guaranteed by the size check above.
  const auto kv = *map.begin();
  const std::string form = kv.first.Scalar();
  const std::string at = where + "." + form;
  thermal::ThermalChain chain;
  if (form == "foster") {
    const auto entries = reader.entries(kv.second, at, {&kThermalR, &kTau});
    // Foster takes R and tau lists; the Cauer branch below takes R and C; thermal::validate then
    // checks the built chain.
    chain = thermal::FosterChain{read_list(require(entries, kThermalR, at)), read_list(require(entries, kTau, at))};
  } else if (form == "cauer") {
    const auto entries = reader.entries(kv.second, at, {&kThermalR, &kHeatC});
    chain = thermal::CauerChain{read_list(require(entries, kThermalR, at)), read_list(require(entries, kHeatC, at))};
  } else {
    fail(at + line_of(kv.first), "unknown chain '" + form + "'; write foster: or cauer:");
  }
  thermal::validate(chain, at);
  return chain;
}

// diode selects which switching key is allowed, recovery for a diode and turn_on/turn_off
// otherwise; absent keys are not errors here and leave their default values.
DevicePart read_part(const Reader& reader, const YAML::Node& map, const std::string& where, bool diode) {
  if (!map.IsMap()) fail(where + line_of(map), "write a map with conduction:, switching energies and thermal:");
  DevicePart part;
  for (const auto& kv : map) {
    const std::string key = kv.first.Scalar();
    const std::string at = where + "." + key;
    if (key == "conduction") {
      part.losses.conduction = read_conduction(reader, kv.second, at);
    } else if (key == "thermal") {
      part.junction_to_case = read_thermal(reader, kv.second, at);
    } else if (!diode && (key == "turn_on" || key == "turn_off")) {
      (key == "turn_on" ? part.losses.turn_on : part.losses.turn_off) = read_energy(reader, kv.second, at);
    } else if (diode && key == "recovery") {
      part.losses.recovery = read_energy(reader, kv.second, at);
    } else if (!diode && key == "recovery") {
      fail(at + line_of(kv.first), "reverse recovery belongs to the diode: move it under diode:");
    } else if (diode && (key == "turn_on" || key == "turn_off")) {
      fail(at + line_of(kv.first), "a diode's switching energy is its reverse recovery: write recovery:");
    } else {
      fail(at + line_of(kv.first), std::string("unknown key; ") + where + " takes conduction, " +
                                       (diode ? "recovery" : "turn_on, turn_off") + " and thermal");
    }
  }
  return part;
}

DeviceDescription read_device(const std::string& text) {
  // YAML syntax errors thrown by Load surface through with_prefix as "not valid YAML".
  const YAML::Node doc = YAML::Load(text);
  if (!doc.IsMap()) fail("device", "the file must be a map with kind: and transistor: or diode:");
  Reader reader;
  // The units block is read before any section, so bare keys work wherever it appears in the file.
  if (const auto units = find(doc, "units")) reader.read_units(*units);
  DeviceDescription device;
  // This first pass only checks top-level keys and reads name and kind; the parts are read
  // afterwards, once kind is known.
  for (const auto& kv : doc) {
    const std::string key = kv.first.Scalar();
    if (key == "name") {
      device.name = kv.second.Scalar();
    } else if (key == "kind") {
      device.kind = kv.second.IsScalar() ? kv.second.Scalar() : std::string();
      if (device.kind != "igbt" && device.kind != "mosfet" && device.kind != "switch" && device.kind != "diode") {
        fail("kind" + line_of(kv.second), "unknown kind '" + device.kind + "'; write igbt, mosfet, switch or diode");
      }
    } else if (key != "units" && key != "description" && key != "transistor" && key != "diode") {
      fail(key + line_of(kv.first), "unknown key; a device file takes name, kind, description, units, "
                                    "transistor and diode");
    }
  }
  // Kind is required because it decides which sections are required below.
  if (device.kind.empty()) fail("kind", "missing; write kind: igbt, mosfet, switch or diode");
  // igbt, mosfet and switch need a transistor section; a diode forbids one and requires a diode
  // section; the other kinds accept an optional diode section.
  if (const auto t = find(doc, "transistor")) {
    if (device.kind == "diode") fail("transistor" + line_of(*t), "a diode has no transistor part; write diode:");
    device.transistor = read_part(reader, *t, "transistor", false);
  } else if (device.kind != "diode") {
    fail("transistor", "missing; a " + device.kind + " needs its transistor: section");
  }
  if (const auto d = find(doc, "diode")) {
    device.diode = read_part(reader, *d, "diode", true);
  } else if (device.kind == "diode") {
    fail("diode", "missing; a diode needs its diode: section");
  }
  return device;
}

template <typename F>
DeviceDescription with_prefix(const std::string& prefix, F&& read) {
  try {
    return read();
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(prefix + "not valid YAML: " + e.what());
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(prefix + e.what());
  }
}

}  // namespace

DeviceDescription load_device_string(const std::string& text) {
  return with_prefix("load_device_string: ", [&] { return read_device(text); });
}

DeviceDescription load_device_file(const std::string& path) {
  // Binary mode reads the bytes unchanged; failing to open is reported directly, outside
  // with_prefix.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("load_device_file: cannot read '" + path + "'; check the path of the device file");
  std::ostringstream text;
  text << in.rdbuf();
  // The prefix includes the path, so errors name both the file and the key location.
  return with_prefix("load_device_file: " + path + ": ", [&] { return read_device(text.str()); });
}

}  // namespace zerkol::losses
