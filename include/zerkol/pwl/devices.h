#pragma once
// Device descriptions: what the kernel knows about each kind of device,
// written once and read by the pool, the builder, the assemblies and the
// YAML loader.
//
// Design. Two tables of plain records, indexed and walked at run time:
//  - DeviceDescription, one per DeviceKind (one record of the pool): its name
//    in messages, record fields with units, the branch category it sits on,
//    the unknown it adds to the state vector, whether the Newton refresh
//    stamps it, its control terminals, its stamps into the transient, DC and
//    reactive assemblies, and its entry in the component listing. The pool's
//    typed accessors and messages, the builder's placement of a branch (its
//    category and registrations), the three assembly walks and the listing
//    read it; no assembly walk or registration switches on the kind.
//  - ComponentDescription, one per builder call add_<type> and YAML type:
//    its terminals and parameters in call order with units and defaults, the
//    YAML row that reads them, and the call itself. The builder's default
//    arguments, the Python keyword defaults, the YAML rows and the loader's
//    unknown-type message read it.
// Records rather than a traits class per kind: the loader, the messages and
// the tests walk the kinds at run time. Nothing here runs per time step.
// Still outside the tables: the Newton refresh, the engines' history rows and
// the step loop's recorded switch and diode currents (read from their records'
// conductances).
//
// Adding a device kind: its record struct, DeviceKind value and DeviceRecord
// alternative here; its description, stamps and (if it has a builder call of
// its own) its component row in devices.cpp; its tests. The loader, the
// assemblies, the listing and the pool's messages follow from the tables; a
// component row reaches the builder through CircuitBuilder::place_device, and
// a named add_* method is an optional convenience on top.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"

namespace zerkol::builder {
class CircuitBuilder;
}

// ---- parameter records, in the field order every reader relies on; SI units ----

namespace zerkol::models {

struct IdealDiode {
  // Smooth-blend diode: i = s*max(0, v - V_F0)/R_d + (1 - s)*G_off*v,
  // s = sigmoid(kappa*(v - V_F0)).
  struct Params {
    double V_F0 = 0.7;    // V
    double R_d = 0.01;    // ohm
    double G_off = 1e-9;  // S
    double kappa = 20.0;  // 1/V
  };
};

}  // namespace zerkol::models

namespace zerkol::pwl {

struct ResistorParams { double G; };  // conductance, 1/R
struct VoltageSourceParams { double V; };
struct SwitchParams { double g_on; double g_off; };
struct CapacitorParams { double C; };
struct InductorParams { double L; };
struct DiodeParams { double g_on; double g_off; double V_th; };
struct CurrentSourceParams { double I; };
struct PwmVoltageSourceParams { double v_high; double v_low; double frequency; double duty; double phase; };
struct SineVoltageSourceParams { double v_dc; double v_amplitude; double frequency; double phase; };
// pulse_width and period come before the two ramp times.
struct PulseVoltageSourceParams {
  double v_initial; double v_pulsed; double t_start; double pulse_width;
  double period; double rise_time; double fall_time;
};
struct MosfetLevel1Params { double K; double V_T; double lambda_; double kappa; };
struct IgbtLevel1Params { double V_CE_sat; double R_CE_sat; double V_T; double kappa; };
struct VcvsParams { double gain; };
struct SaturableInductorParams { double L_0; double I_sat; double L_residual; };

// The value is also the alternative index of DeviceRecord.
enum class DeviceKind : std::uint8_t {
  Resistor = 0,
  VoltageSource = 1,
  Switch = 2,
  Capacitor = 3,
  Inductor = 4,
  Diode = 5,
  NonlinearDiode = 6,
  CurrentSource = 7,
  PWMVoltageSource = 8,
  SineVoltageSource = 9,
  PulseVoltageSource = 10,
  MosfetLevel1 = 11,
  IgbtLevel1 = 12,
  VCVS = 13,
  SaturableInductor = 14,
};

using DeviceRecord =
    std::variant<ResistorParams, VoltageSourceParams, SwitchParams, CapacitorParams, InductorParams,
                 DiodeParams, models::IdealDiode::Params, CurrentSourceParams, PwmVoltageSourceParams,
                 SineVoltageSourceParams, PulseVoltageSourceParams, MosfetLevel1Params,
                 IgbtLevel1Params, VcvsParams, SaturableInductorParams>;

inline DeviceKind kind_of(const DeviceRecord& record) { return static_cast<DeviceKind>(record.index()); }

class DevicePool;

// ---- stamps ----

// Collects matrix contributions as (row, column, value) triplets; duplicates
// are summed in insertion order when the matrix is formed, so the matrix is
// exactly the sum of the stamps and the order of the stamps fixes the
// rounding. Any entry with a ground (negative) index is dropped while the
// rest of its stamp still applies.
class Stamper {
 public:
  void add(int row, int col, double value) {
    if (row < 0 || col < 0) return;
    triplets_.emplace_back(row, col, value);
  }
  // Conductance g between a and c: current g*(v_a - v_c) leaves a and enters c.
  void conductance(int a, int c, double g);
  // Branch current unknown k flowing a -> c: it leaves node a and enters node c
  // (columns), and its row starts with v_a - v_c.
  void branch_incidence(int a, int c, int k);

  const std::vector<Eigen::Triplet<double, int>>& triplets() const { return triplets_; }
  sparse::SparseMatrix matrix(int n) const;

 private:
  std::vector<Eigen::Triplet<double, int>> triplets_;
};

// Where one branch is being stamped. Every assembly produces M and b with
// M*x + b = 0; b is null in the reactive assembly, which has no vector.
struct StampSite {
  const topology::Graph& graph;
  const DevicePool& pool;
  const topology::BranchRecord& branch;
  sparse::Vector* b;
  double dt;  // transient assembly: companion step (> 0 stamps companions)
  double t;   // DC assembly: time at which waveforms are evaluated
  bool on;    // Switch category: this branch's mask bit
};
using StampFn = void (*)(Stamper&, const StampSite&);

// ---- one description per device kind ----

enum class Unknown : std::uint8_t { None, SourceCurrent, InductorCurrent };

struct Field {
  std::string_view name;
  std::string_view unit;
};

using ListingParams = std::vector<std::pair<std::string, double>>;

struct DeviceDescription {
  DeviceKind kind;
  std::string_view name;     // as the pool's messages spell it: "PWMVoltageSource"
  std::string_view article;  // "a" or "an", for "is not a PWMVoltageSource"
  std::string_view accessor; // the pool's typed accessor: "pwm_voltage_source_params"
  std::string_view listing;  // kind text of the component listing: "pwm_voltage_source"
  topology::BranchKind branch;
  Unknown unknown;
  bool nonlinear;  // stamped by the Newton refresh
  std::span<const Field> fields;                // record fields, in order
  std::span<const std::string_view> controls;   // extra terminals the pool records (gate; inputs)
  // Stamps into each assembly; null stamps nothing. Each is applied only to a
  // branch of the device's own category (the walks state the fallbacks).
  StampFn transient;
  StampFn dc;
  StampFn reactive;
  // Side-table entries beyond the record and the unknown; null: none.
  void (*attach)(DevicePool& pool, int branch, std::span<const int> controls);
  // Params of the component listing, in order; null: none.
  void (*list_params)(const DeviceRecord& record, ListingParams& out);
};

// Every field of a record, named as its description's `fields`, in order
// (a resistor gives its conductance G).
ListingParams record_fields(const DeviceRecord& record);

// Indexed by DeviceKind value.
std::span<const DeviceDescription> device_descriptions();
const DeviceDescription& describe(DeviceKind kind);
// "a Resistor", "an Inductor".
std::string expected_kind_text(const DeviceDescription& d);

// ---- one description per builder call / YAML type ----

struct Param {
  std::string_view name;  // the builder's parameter name (the Python keyword)
  std::string_view unit;
  std::optional<double> fallback = std::nullopt;  // none: required
  std::string_view yaml_key = {};                 // empty: the YAML key is the name
  // False where only the YAML row has the default (the call's parameter is
  // positional and required).
  bool call_default = true;
  constexpr std::string_view key() const { return yaml_key.empty() ? name : yaml_key; }
  constexpr bool required_in_call() const { return !fallback || !call_default; }
};

// A builder parameter's default, at compile time; a name without a call
// default does not compile.
consteval double default_of(std::span<const Param> params, std::string_view name) {
  for (const Param& p : params) {
    if (p.name == name && p.fallback && p.call_default) return *p.fallback;
  }
  throw "default_of: no such parameter with a default";
}

// Parameters of every builder call, in call order (node names excluded).
namespace component_params {
inline constexpr Param resistor[] = {{"R_ohms", "ohm", std::nullopt, "R"}};
inline constexpr Param capacitor[] = {{"C_farads", "F", std::nullopt, "C"}};
inline constexpr Param inductor[] = {{"L_henries", "H", std::nullopt, "L"}};
inline constexpr Param saturable_inductor[] = {{"L_0", "H"}, {"I_sat", "A"}, {"L_residual", "H", 0.0}};
inline constexpr Param transformer[] = {{"L_p", "H"}, {"L_s", "H"}, {"k", "1", 1.0}};
inline constexpr Param voltage_source[] = {{"V", "V"}};
inline constexpr Param current_source[] = {{"I", "A"}};
inline constexpr Param pwm_voltage_source[] = {
    {"v_high", "V"}, {"v_low", "V"}, {"frequency", "Hz"}, {"duty", "1"}, {"phase", "s", 0.0}};
inline constexpr Param sine_voltage_source[] = {
    {"v_dc", "V", 0.0, {}, false}, {"v_amplitude", "V"}, {"frequency", "Hz"}, {"phase", "rad", 0.0}};
inline constexpr Param pulse_voltage_source[] = {
    {"v_initial", "V", 0.0, {}, false}, {"v_pulsed", "V"}, {"t_start", "s", 0.0, {}, false},
    {"pulse_width", "s"}, {"period", "s", 0.0}, {"rise_time", "s", 0.0}, {"fall_time", "s", 0.0}};
inline constexpr Param vcvs[] = {{"gain", "1"}};
inline constexpr Param op_amp_ideal[] = {{"gain", "1", 100000.0}};
inline constexpr Param switch_[] = {{"g_on", "S"}, {"g_off", "S"}};
inline constexpr Param mosfet[] = {{"R_on", "ohm", 0.001}, {"R_off", "ohm", 1e9}};
inline constexpr Param igbt[] = {{"R_on", "ohm", 0.01}, {"R_off", "ohm", 1e9}};
inline constexpr Param mosfet_with_body_diode[] = {{"R_on", "ohm", 0.001}, {"R_off", "ohm", 1e9},
                                                   {"V_F", "V", 0.7},      {"g_on_diode", "S", 1000.0},
                                                   {"g_off_diode", "S", 1e-9}};
inline constexpr Param diode[] = {{"g_on", "S"}, {"g_off", "S"}, {"V_th", "V", 0.0}};
// One IdealDiode::Params record: its own initialisers are the defaults.
inline constexpr Param nonlinear_diode[] = {{"V_F0", "V", models::IdealDiode::Params{}.V_F0},
                                            {"R_d", "ohm", models::IdealDiode::Params{}.R_d},
                                            {"G_off", "S", models::IdealDiode::Params{}.G_off},
                                            {"kappa", "1/V", models::IdealDiode::Params{}.kappa}};
inline constexpr Param mosfet_level1[] = {
    {"K", "A/V^2"}, {"V_T", "V"}, {"lambda_", "1/V", 0.02, "lambda"}, {"kappa", "1/V", 15.0}};
inline constexpr Param igbt_level1[] = {
    {"V_CE_sat", "V", 1.5}, {"R_CE_sat", "ohm", 0.05}, {"V_T", "V", 5.0}, {"kappa", "1/V", 10.0}};
}  // namespace component_params

// Fixed body diode of the level-1 MOSFET (not the defaults of add_mosfet_with_body_diode).
inline constexpr DiodeParams kMosfetLevel1BodyDiode{1000.0, 1e-9, 0.5};

struct ComponentDescription {
  std::string_view type;                        // YAML type; the builder call is add_<type>
  std::span<const std::string_view> terminals;  // node names, in call order
  std::span<const Param> params;                // in call order
  // How the YAML row reads its fields (the order decides which missing field
  // is reported): positional parameters from last to first, a parameter
  // record (the nonlinear diode's) in field order; then the terminals from
  // last to first.
  bool params_are_record;
  // Calls the builder; nodes parallel to terminals, values to params.
  void (*add)(builder::CircuitBuilder& b, const std::string& name, std::span<const std::string> nodes,
              std::span<const double> values);
};

// In the order the YAML loader's messages list them.
std::span<const ComponentDescription> component_descriptions();
// Null for an unknown type.
const ComponentDescription* find_component(std::string_view type);

}  // namespace zerkol::pwl
