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
#include <utility>
#include <vector>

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

template <typename T>
void read_optional(const YAML::Node& map, std::string_view key, T& target) {
  if (const auto value = find_scalar(map, key)) target = value->as<T>();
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

// ---- device vocabulary -----------------------------------------------------

enum class FieldKind { Number, NodeName };

struct Field {
  const char* key;
  FieldKind kind;
  bool required;
  double fallback;
};

constexpr Field required(const char* key) { return {key, FieldKind::Number, true, 0.0}; }
constexpr Field optional(const char* key, double fallback) { return {key, FieldKind::Number, false, fallback}; }
constexpr Field node(const char* key) { return {key, FieldKind::NodeName, true, 0.0}; }

struct DeviceType;

// One device's fields, read once; applying it to a builder is a single add_* call.
struct ParsedDevice {
  const DeviceType* type = nullptr;
  std::string name;
  std::vector<double> numbers;     // parallel to type->fields
  std::vector<std::string> texts;  // parallel to type->fields

  double num(std::string_view key) const { return numbers[slot(key)]; }
  const std::string& text(std::string_view key) const { return texts[slot(key)]; }
  std::size_t slot(std::string_view key) const;
  std::size_t text_size() const {
    std::size_t n = name.size();
    for (const auto& t : texts) n += t.size();
    return n;
  }
};

struct DeviceType {
  std::string_view type;
  std::vector<Field> fields;  // in reading order: decides which missing field is reported
  void (*add)(CircuitBuilder&, const ParsedDevice&);
};

std::size_t ParsedDevice::slot(std::string_view key) const {
  for (std::size_t i = 0; i < type->fields.size(); ++i) {
    if (key == type->fields[i].key) return i;
  }
  throw std::logic_error("yaml::load: field '" + std::string(key) + "' is not read for this device type");
}

using B = CircuitBuilder;
using D = ParsedDevice;

const std::vector<DeviceType>& device_types() {
  static const std::vector<DeviceType> types = {
      {"voltage_source", {required("V"), node("to"), node("from")},
       [](B& b, const D& d) { b.add_voltage_source(d.name, d.text("from"), d.text("to"), d.num("V")); }},
      {"current_source", {required("I"), node("to"), node("from")},
       [](B& b, const D& d) { b.add_current_source(d.name, d.text("from"), d.text("to"), d.num("I")); }},
      {"pwm_voltage_source",
       {optional("phase", 0.0), required("duty"), required("frequency"), required("v_low"), required("v_high"),
        node("to"), node("from")},
       [](B& b, const D& d) {
         b.add_pwm_voltage_source(d.name, d.text("from"), d.text("to"), d.num("v_high"), d.num("v_low"),
                                  d.num("frequency"), d.num("duty"), d.num("phase"));
       }},
      {"sine_voltage_source",
       {optional("phase", 0.0), required("frequency"), required("v_amplitude"), optional("v_dc", 0.0), node("to"),
        node("from")},
       [](B& b, const D& d) {
         b.add_sine_voltage_source(d.name, d.text("from"), d.text("to"), d.num("v_dc"), d.num("v_amplitude"),
                                   d.num("frequency"), d.num("phase"));
       }},
      {"pulse_voltage_source",
       {optional("fall_time", 0.0), optional("rise_time", 0.0), optional("period", 0.0), required("pulse_width"),
        optional("t_start", 0.0), required("v_pulsed"), optional("v_initial", 0.0), node("to"), node("from")},
       [](B& b, const D& d) {
         b.add_pulse_voltage_source(d.name, d.text("from"), d.text("to"), d.num("v_initial"), d.num("v_pulsed"),
                                    d.num("t_start"), d.num("pulse_width"), d.num("period"), d.num("rise_time"),
                                    d.num("fall_time"));
       }},
      {"resistor", {required("R"), node("to"), node("from")},
       [](B& b, const D& d) { b.add_resistor(d.name, d.text("from"), d.text("to"), d.num("R")); }},
      {"capacitor", {required("C"), node("to"), node("from")},
       [](B& b, const D& d) { b.add_capacitor(d.name, d.text("from"), d.text("to"), d.num("C")); }},
      {"inductor", {required("L"), node("to"), node("from")},
       [](B& b, const D& d) { b.add_inductor(d.name, d.text("from"), d.text("to"), d.num("L")); }},
      {"saturable_inductor",
       {optional("L_residual", 0.0), required("I_sat"), required("L_0"), node("to"), node("from")},
       [](B& b, const D& d) {
         b.add_saturable_inductor(d.name, d.text("from"), d.text("to"), d.num("L_0"), d.num("I_sat"),
                                  d.num("L_residual"));
       }},
      {"diode", {optional("V_th", 0.0), required("g_off"), required("g_on"), node("cathode"), node("anode")},
       [](B& b, const D& d) {
         b.add_diode(d.name, d.text("anode"), d.text("cathode"), d.num("g_on"), d.num("g_off"), d.num("V_th"));
       }},
      {"nonlinear_diode",
       {optional("V_F0", 0.7), optional("R_d", 0.01), optional("G_off", 1e-9), optional("kappa", 20.0),
        node("cathode"), node("anode")},
       [](B& b, const D& d) {
         models::IdealDiode::Params p;
         p.V_F0 = d.num("V_F0");
         p.R_d = d.num("R_d");
         p.G_off = d.num("G_off");
         p.kappa = d.num("kappa");
         b.add_nonlinear_diode(d.name, d.text("anode"), d.text("cathode"), p);
       }},
      {"switch", {required("g_off"), required("g_on"), node("to"), node("from")},
       [](B& b, const D& d) { b.add_switch(d.name, d.text("from"), d.text("to"), d.num("g_on"), d.num("g_off")); }},
      {"mosfet", {optional("R_off", 1e9), optional("R_on", 0.001), node("source"), node("drain")},
       [](B& b, const D& d) {
         b.add_switch(d.name, d.text("drain"), d.text("source"), 1.0 / d.num("R_on"), 1.0 / d.num("R_off"));
       }},
      {"mosfet_with_body_diode",
       {optional("g_off_diode", 1e-9), optional("g_on_diode", 1000.0), optional("V_F", 0.7), optional("R_off", 1e9),
        optional("R_on", 0.001), node("source"), node("drain")},
       [](B& b, const D& d) {
         b.add_mosfet_with_body_diode(d.name, d.text("drain"), d.text("source"), d.num("R_on"), d.num("R_off"),
                                      d.num("V_F"), d.num("g_on_diode"), d.num("g_off_diode"));
       }},
      {"mosfet_level1",
       {optional("kappa", 15.0), optional("lambda", 0.02), required("V_T"), required("K"), node("gate"),
        node("source"), node("drain")},
       [](B& b, const D& d) {
         b.add_mosfet_level1(d.name, d.text("drain"), d.text("source"), d.text("gate"), d.num("K"), d.num("V_T"),
                             d.num("lambda"), d.num("kappa"), false);
       }},
      {"igbt", {optional("R_off", 1e9), optional("R_on", 0.01), node("emitter"), node("collector")},
       [](B& b, const D& d) {
         b.add_switch(d.name, d.text("collector"), d.text("emitter"), 1.0 / d.num("R_on"), 1.0 / d.num("R_off"));
       }},
      {"igbt_level1",
       {optional("kappa", 10.0), optional("V_T", 5.0), optional("R_CE_sat", 0.05), optional("V_CE_sat", 1.5),
        node("gate"), node("emitter"), node("collector")},
       [](B& b, const D& d) {
         b.add_igbt_level1(d.name, d.text("collector"), d.text("emitter"), d.text("gate"), d.num("V_CE_sat"),
                           d.num("R_CE_sat"), d.num("V_T"), d.num("kappa"));
       }},
      {"vcvs", {required("gain"), node("out_neg"), node("out_pos"), node("in_neg"), node("in_pos")},
       [](B& b, const D& d) {
         b.add_vcvs(d.name, d.text("in_pos"), d.text("in_neg"), d.text("out_pos"), d.text("out_neg"), d.num("gain"));
       }},
      {"op_amp_ideal", {optional("gain", 100000.0), node("out"), node("in_neg"), node("in_pos")},
       [](B& b, const D& d) {
         b.add_vcvs(d.name, d.text("in_pos"), d.text("in_neg"), d.text("out"), "gnd", d.num("gain"));
       }},
      {"transformer",
       {optional("k", 1.0), required("L_s"), required("L_p"), node("s_to"), node("s_from"), node("p_to"),
        node("p_from")},
       [](B& b, const D& d) {
         b.add_transformer(d.name, d.text("p_from"), d.text("p_to"), d.text("s_from"), d.text("s_to"), d.num("L_p"),
                           d.num("L_s"), d.num("k"));
       }},
  };
  return types;
}

const DeviceType* find_type(std::string_view type) {
  for (const auto& t : device_types()) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

ParsedDevice parse_device(const YAML::Node& device, std::size_t index) {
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

  parsed.type = find_type(type);
  if (parsed.type == nullptr) {
    fail("yaml::load: device " + label + " has unknown type '" + type +
         "'. Supported types: voltage_source, current_source, pwm_voltage_source, sine_voltage_source, "
         "pulse_voltage_source, resistor, capacitor, inductor, diode, nonlinear_diode, switch, mosfet, "
         "mosfet_with_body_diode, mosfet_level1, igbt, igbt_level1, vcvs, op_amp_ideal, transformer");
  }

  const auto& fields = parsed.type->fields;
  parsed.numbers.assign(fields.size(), 0.0);
  parsed.texts.assign(fields.size(), std::string());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    const auto value = find_scalar(device, f.key);
    if (!value) {
      if (f.required) fail("yaml::load: device " + label + " is missing required field '" + f.key + "'");
      parsed.numbers[i] = f.fallback;
    } else if (f.kind == FieldKind::NodeName) {
      parsed.texts[i] = value->Scalar();
    } else {
      parsed.numbers[i] = value->as<double>();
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

  LoadedCircuit loaded;
  const auto circuit = find(root, "circuit");
  if (!circuit || !circuit->IsMap()) fail("yaml::load_string: missing required top-level key 'circuit:'");

  TextBudget budget(text.size());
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
    if (parsed == nullptr) parsed = &memo.remember(device, parse_device(device, index));
    budget.spend(parsed->text_size());
    parsed->type->add(loaded.builder, *parsed);
    ++index;
  }

  if (const auto sim = find(root, "simulation"); sim && sim->IsMap()) read_options(*sim, loaded.options);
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
