#include "zerkol/yaml/loader.h"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zerkol/pwl/devices.h"
#include "zerkol/util/format.h"

// yaml-cpp parses nested collections recursively; releases without a depth
// guard overflow the stack on a few thousand '[' characters.
#if !__has_include(<yaml-cpp/depthguard.h>)
#error "yaml-cpp without a recursion depth guard (older than 0.7) cannot read untrusted YAML safely"
#endif

// Every error the library raises must reach callers as a std::runtime_error.
static_assert(std::is_base_of_v<std::runtime_error, YAML::Exception>);

namespace zerkol::yaml {
namespace {

using builder::CircuitBuilder;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The first value stored under the scalar key `key`, or nothing. yaml-cpp's
// own operator[] copies every key it compares, so a short document whose map
// repeats an alias of a long key would cost quadratic time; this compares in
// place (length first).
std::optional<YAML::Node> find(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return std::nullopt;
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && std::string_view(entry.first.Scalar()) == key) return entry.second;
  }
  return std::nullopt;
}

std::optional<YAML::Node> find_scalar(const YAML::Node& map, std::string_view key) {
  auto value = find(map, key);
  if (value && value->IsScalar()) return value;
  return std::nullopt;
}

// The library's conversion error says only where; what is wrong and what to
// write is appended, the library's text staying the message's start.
template <typename T>
T convert(const YAML::Node& value, const std::string& what) {
  try {
    return value.as<T>();
  } catch (const YAML::BadConversion& e) {
    std::string hint;
    if constexpr (std::is_same_v<T, double>) {
      hint = " is not a number; values are plain SI numbers without units (1e-3 for 1 mH, 4.7e-6 for 4.7 uF)";
    } else if constexpr (std::is_same_v<T, bool>) {
      hint = " is not true or false";
    } else {
      hint = " is not a non-negative whole number";
    }
    constexpr std::size_t kShown = 40;  // an alias can make the scalar long
    const std::string& text = value.Scalar();
    const std::string shown = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
    throw YAML::RepresentationException(e.mark, e.msg + " (" + what + ": '" + shown + "'" + hint + ")");
  }
}

template <typename T>
void read_optional(const YAML::Node& map, std::string_view key, T& target) {
  if (const auto value = find_scalar(map, key)) target = convert<T>(*value, "simulation." + std::string(key));
}

// Aliases let a small document name one long scalar many times; every name the
// builder receives is copied and hashed, so the total is capped relative to
// the size of the document. Documents without aliases stay far below the cap.
class TextBudget {
 public:
  explicit TextBudget(std::size_t document_size) : remaining_(kFactor * document_size + kFloor) {}

  void spend(std::size_t chars) {
    if (chars > remaining_) {
      fail("yaml::load_string: aliases expand the circuit's names to more than " + util::fmt(kFactor) +
           " times the size of the document");
    }
    remaining_ -= chars;
  }

 private:
  static constexpr std::size_t kFactor = 16;
  static constexpr std::size_t kFloor = std::size_t{1} << 20;
  std::size_t remaining_;
};

// A key given twice in one map is read here as its first value and by other
// YAML readers (the zerkol package's among them) as its last, so it is
// refused, naming the key. The keys' lengths are charged to the budget: an
// alias can make a long key cheap to repeat.
void require_unique_keys(const YAML::Node& map, const std::string& prefix, const std::string& where,
                         TextBudget& budget) {
  if (!map.IsMap()) return;
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    budget.spend(key.size());
    if (!seen.insert(key).second) {
      constexpr std::size_t kShown = 40;
      const std::string shown = key.size() > kShown ? key.substr(0, kShown) + "..." : key;
      fail(prefix + ": the key '" + shown + "' appears twice in " + where + "; keep one of them");
    }
  }
}

// ---- device vocabulary: the component descriptions ----

// One field of a YAML row: a node name (index into the terminals) or a
// number (index into the parameters).
struct RowField {
  std::string_view key;
  bool is_node;
  std::size_t index;
};

// The row's fields in reading order, which decides which missing field is
// reported first: the parameters (positional ones from last to first, a
// parameter record in field order), then the terminals from last to first.
std::vector<RowField> reading_order(const pwl::ComponentDescription& type) {
  std::vector<RowField> row;
  const std::size_t np = type.params.size();
  for (std::size_t i = 0; i < np; ++i) {
    const std::size_t p = type.params_are_record ? i : np - 1 - i;
    row.push_back({type.params[p].key(), false, p});
  }
  for (std::size_t i = type.terminals.size(); i-- > 0;) row.push_back({type.terminals[i], true, i});
  return row;
}

struct DeviceType {
  const pwl::ComponentDescription* component;
  std::vector<RowField> row;
};

const std::vector<DeviceType>& device_types() {
  static const std::vector<DeviceType> types = [] {
    std::vector<DeviceType> out;
    for (const auto& c : pwl::component_descriptions()) out.push_back({&c, reading_order(c)});
    return out;
  }();
  return types;
}

const DeviceType* find_type(std::string_view type) {
  for (const auto& t : device_types()) {
    if (t.component->type == type) return &t;
  }
  return nullptr;
}

std::string supported_types() {
  std::string list;
  for (const auto& t : device_types()) {
    if (!list.empty()) list.append(", ");
    list.append(t.component->type);
  }
  return list;
}

// One device's fields, read once; applying it to a builder is a single add_* call.
struct ParsedDevice {
  const DeviceType* type = nullptr;
  std::string name;
  std::vector<std::string> nodes;  // parallel to the component's terminals
  std::vector<double> values;      // parallel to the component's params

  void add_to(CircuitBuilder& b) const { type->component->add(b, name, nodes, values); }
  std::size_t text_size() const {
    std::size_t n = name.size();
    for (const auto& t : nodes) n += t.size();
    return n;
  }
};

ParsedDevice parse_device(const YAML::Node& device, std::size_t index, TextBudget& budget) {
  const auto type_node = find_scalar(device, "type");
  if (!type_node) fail("yaml::load: device #" + util::fmt(std::uint64_t{index}) + " is missing required field 'type'");
  const std::string& type = type_node->Scalar();

  ParsedDevice parsed;
  const auto name_node = find_scalar(device, "name");
  parsed.name = name_node ? name_node->Scalar() : "<unnamed>";

  std::string label;
  if (name_node) {
    label.append("'").append(parsed.name).append("'");
  } else {
    label.append("#").append(util::fmt(std::uint64_t{index}));
    if (!type.empty()) label.append(" (").append(type).append(")");
  }

  require_unique_keys(device, "yaml::load", "device " + label, budget);
  parsed.type = find_type(type);
  if (parsed.type == nullptr) {
    fail("yaml::load: device " + label + " has unknown type '" + type + "'. Supported types: " + supported_types());
  }

  const pwl::ComponentDescription& component = *parsed.type->component;
  parsed.nodes.assign(component.terminals.size(), std::string());
  parsed.values.assign(component.params.size(), 0.0);
  for (const RowField& f : parsed.type->row) {
    const auto value = find_scalar(device, f.key);
    if (f.is_node) {
      if (!value) fail("yaml::load: device " + label + " is missing required field '" + std::string(f.key) + "'");
      parsed.nodes[f.index] = value->Scalar();
      continue;
    }
    const pwl::Param& p = component.params[f.index];
    if (!value) {
      if (!p.fallback) fail("yaml::load: device " + label + " is missing required field '" + std::string(f.key) + "'");
      parsed.values[f.index] = *p.fallback;
    } else {
      parsed.values[f.index] = convert<double>(*value, "device " + label + ", field '" + std::string(f.key) + "'");
    }
  }
  return parsed;
}

// Parsed devices by node identity. An alias repeats the very node it names,
// so a device list of many aliases to one large map is read once, not once
// per alias.
class DeviceMemo {
 public:
  const ParsedDevice* find(const YAML::Node& device) const {
    const auto bucket = by_position_.find(device.Mark().pos);
    if (bucket == by_position_.end()) return nullptr;
    for (const auto& [node, slot] : bucket->second) {
      if (node.is(device)) return &parsed_[slot];
    }
    return nullptr;
  }

  const ParsedDevice& remember(const YAML::Node& device, ParsedDevice parsed) {
    parsed_.push_back(std::move(parsed));
    by_position_[device.Mark().pos].emplace_back(device, parsed_.size() - 1);
    return parsed_.back();
  }

 private:
  std::unordered_map<int, std::vector<std::pair<YAML::Node, std::size_t>>> by_position_;
  std::deque<ParsedDevice> parsed_;  // stable addresses while it grows
};

void read_options(const YAML::Node& sim, solver::SimulationOptions& o) {
  read_optional(sim, "t_start", o.t_start);
  read_optional(sim, "t_end", o.t_end);
  read_optional(sim, "dt", o.dt);
  read_optional(sim, "max_event_iterations", o.max_event_iterations);
  read_optional(sim, "max_newton_iterations", o.max_newton_iterations);
  read_optional(sim, "tol_newton_dx", o.tol_newton_dx);
  read_optional(sim, "tol_newton_res", o.tol_newton_res);
  read_optional(sim, "enable_newton_line_search", o.enable_newton_line_search);
  read_optional(sim, "enable_newton_lm", o.enable_newton_lm);
  read_optional(sim, "enable_substep_state_correction", o.enable_substep_state_correction);
  read_optional(sim, "record_every", o.record_every);
  read_optional(sim, "enable_switching_damping", o.enable_switching_damping);
  read_optional(sim, "enable_diode_forward_drop", o.enable_diode_forward_drop);
  read_optional(sim, "enable_switch_edge_timing", o.enable_switch_edge_timing);
  read_optional(sim, "enable_consistent_start", o.enable_consistent_start);
  read_optional(sim, "max_abs_state", o.max_abs_state);
}

}  // namespace

LoadedCircuit load_string(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    fail(std::string("yaml::load_string: malformed YAML \u2014 ") + e.what());
  }
  if (!root.IsMap()) {
    fail("yaml::load_string: top-level YAML must be a map with 'circuit:' and optional 'simulation:'");
  }

  TextBudget budget(text.size());
  require_unique_keys(root, "yaml::load_string", "the top level", budget);
  LoadedCircuit loaded;
  const auto circuit = find(root, "circuit");
  if (!circuit || !circuit->IsMap()) fail("yaml::load_string: missing required top-level key 'circuit:'");
  require_unique_keys(*circuit, "yaml::load_string", "'circuit:'", budget);

  if (const auto nodes = find(*circuit, "nodes"); nodes && nodes->IsSequence()) {
    for (const auto& n : *nodes) {
      if (!n.IsScalar()) continue;
      budget.spend(n.Scalar().size());
      loaded.builder.node(n.Scalar());
    }
  }

  const auto devices = find(*circuit, "devices");
  if (!devices || !devices->IsSequence()) {
    fail("yaml::load_string: missing required key 'circuit.devices:' (must be a sequence)");
  }
  DeviceMemo memo;
  std::size_t index = 0;
  for (const auto& device : *devices) {
    const ParsedDevice* parsed = memo.find(device);
    if (parsed == nullptr) parsed = &memo.remember(device, parse_device(device, index, budget));
    budget.spend(parsed->text_size());
    parsed->add_to(loaded.builder);
    ++index;
  }

  if (const auto sim = find(root, "simulation"); sim && sim->IsMap()) {
    require_unique_keys(*sim, "yaml::load_string", "'simulation:'", budget);
    read_options(*sim, loaded.options);
  }
  return loaded;
}

LoadedCircuit load_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    fail("yaml::load_file: the path contains a NUL character; the system would open only the part before it");
  }
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // A directory opens on Linux but yields no bytes; it is no more readable than a missing file.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    fail("yaml::load_file: could not open '" + path + "'");
  }
  // Checked before opening: opening a FIFO blocks, and a device may never end.
  if (!std::filesystem::is_regular_file(status)) {
    fail("yaml::load_file: '" + path + "' is not a regular file");
  }
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  const auto too_long = [&path](std::uintmax_t bytes) {
    fail("yaml::load_file: '" + path + "' holds " + util::fmt(std::uint64_t{bytes}) + " bytes, more than the " +
         util::fmt(std::uint64_t{kMaxFileBytes}) + " bytes a circuit file may hold");
  };
  if (!ec && size > kMaxFileBytes) too_long(size);
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("yaml::load_file: could not open '" + path + "'");
  // Bounded again while reading: the file may have grown since.
  std::string text;
  text.reserve(static_cast<std::size_t>(ec ? 0 : size));
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) too_long(text.size());
  }
  try {
    return load_string(text);
  } catch (const std::exception& e) {
    fail("yaml::load_file('" + path + "'): " + e.what());
  }
}

}  // namespace zerkol::yaml
