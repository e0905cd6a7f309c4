/*
 * Checks the loader that turns YAML device text or a device file into a device with a name, a
 * kind, optional transistor and diode parts, and per part loss tables plus an optional
 * junction-to-case thermal chain. The first test feeds an inline description and checks that units
 * are converted to A, V, degC, J and s, that nested tables are flattened and that each chain key
 * picks the matching variant alternative. The second loads the example files and checks datasheet
 * figures through the lookup functions. The third checks that each malformed input raises
 * std::runtime_error whose message starts with a given prefix naming the key.
 */
#include "zerkol/losses/device_file.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "../test_support.h"

namespace zl = zerkol::losses;
namespace zt = zerkol::thermal;
using zerkol::test_support::message_of;

namespace {

// ZERKOL_SOURCE_DIR is a macro the build must define, so the example files are found from the
// source tree whatever the working directory is.
const std::string kExamples = std::string(ZERKOL_SOURCE_DIR) + "/examples/devices/";

// Units in key names and in a units block, both axes' nestings, both chains.
const char* const kDevice = R"(
name: test IGBT
kind: igbt
units: {energy: uJ, temperature: K}
transistor:
  conduction:
    current_mA: [0, 2000, 4000]
    temperature: [298.15, 398.15]
    v_on_V: [[0, 1.0, 1.5], [0, 1.1, 1.7]]
  turn_on:
    voltage_kV: [0.3, 0.6]
    current_A: [10, 20]
    energy: [[100, 200], [200, 400]]
  thermal:
    cauer: {R_K_per_W: [0.1, 0.2], C_J_per_K: [0.01, 0.5]}
diode:
  conduction: {V_0_mV: 800, r_ohm: 0.02}
  recovery:
    voltage_V: [600]
    current_A: [50]
    temperature_C: [25, 125]
    energy_mJ: [[[1.5]], [[2.5]]]
  thermal:
    foster: {R_K_per_W: 0.5, tau_ms: [3]}
)";

}  // namespace

TEST(DeviceFile, ReadsTablesChainsAndUnitsFromKeysOrTheUnitsBlock) {
  const auto d = zl::load_device_string(kDevice);
  EXPECT_EQ(d.name, "test IGBT");
  EXPECT_EQ(d.kind, "igbt");
  ASSERT_TRUE(d.transistor && d.diode);
  const auto& c = *d.transistor->losses.conduction;
  // current_mA [0, 2000, 4000] is divided down to amperes, giving 0, 2 and 4 A.
  EXPECT_EQ(c.current_A, (std::vector<double>{0.0, 2.0, 4.0}));
  // The units block gives temperature in K, so 398.15 K becomes 125 degC; NEAR is used because
  // subtracting 273.15 need not be exact in binary.
  EXPECT_NEAR(c.temperature_C[1], 125.0, 1e-12);
  // The nested [temperature][current] table is flattened row by row, temperature first, so the
  // 398.15 K row follows the 298.15 K row.
  EXPECT_EQ(c.v_on_V, (std::vector<double>{0, 1.0, 1.5, 0, 1.1, 1.7}));
  const auto& on = *d.transistor->losses.turn_on;
  // voltage_kV [0.3, 0.6] is scaled to 300 and 600 V.
  EXPECT_EQ(on.voltage_V, (std::vector<double>{300.0, 600.0}));
  EXPECT_EQ(on.temperature_C, std::vector<double>{25.0});  // no temperature axis: one table
  // energy takes uJ from the units block; flat index 3 is row 1, column 1 of [[100, 200], [200,
  // 400]], so 400 uJ = 400e-6 J.
  EXPECT_DOUBLE_EQ(on.energy_J[3], 400e-6);
  // A section left out of the file stays an empty optional.
  EXPECT_FALSE(d.transistor->losses.turn_off);
  // The cauer: key selects the CauerChain alternative; std::get would throw
  // std::bad_variant_access if the loader had stored a FosterChain.
  const auto& cauer = std::get<zt::CauerChain>(*d.transistor->junction_to_case);
  EXPECT_EQ(cauer.C_J_per_K, (std::vector<double>{0.01, 0.5}));
  // The two-parameter form: V_0 + r*i.
  EXPECT_NEAR(zl::conduction_voltage(*d.diode->losses.conduction, 30.0, 100.0), 0.8 + 0.02 * 30.0, 1e-14);
  // energy_mJ is nested [temperature][voltage][current]; with one voltage and one current it
  // flattens to [1.5, 2.5] mJ, and index 1 is the 125 degC entry, 2.5e-3 J.
  EXPECT_DOUBLE_EQ(d.diode->losses.recovery->energy_J[1], 2.5e-3);
  const auto& foster = std::get<zt::FosterChain>(*d.diode->junction_to_case);
  // A scalar R_K_per_W is read as a one-element list.
  EXPECT_EQ(foster.R_K_per_W, std::vector<double>{0.5});
  // tau_ms 3 is converted to 3e-3 s.
  EXPECT_DOUBLE_EQ(foster.tau_s[0], 3e-3);
}

TEST(DeviceFile, ExampleDevicesLoadWithTheirDatasheetFigures) {
  const auto igbt = zl::load_device_file(kExamples + "igbt_1200v_75a.yaml");
  EXPECT_EQ(igbt.kind, "igbt");
  // At 600 V, 75 A, 125 degC: E_on + E_off = 8.0 + 6.3 mJ; at 300 V half that.
  const auto& t = igbt.transistor->losses;
  EXPECT_NEAR(zl::switching_energy(*t.turn_on, 600, 75, 125) + zl::switching_energy(*t.turn_off, 600, 75, 125),
              14.3e-3, 1e-15);
  EXPECT_NEAR(zl::switching_energy(*t.turn_on, 300, 75, 125), 4.0e-3, 1e-15);
  // The transistor's junction-to-case chain in the example file totals 0.35 K/W; the diode's,
  // checked next, totals 0.60 K/W.
  EXPECT_NEAR(zt::thermal_resistance(*igbt.transistor->junction_to_case), 0.35, 1e-15);
  EXPECT_NEAR(zt::thermal_resistance(*igbt.diode->junction_to_case), 0.60, 1e-15);

  const auto fet = zl::load_device_file(kExamples + "mosfet_100v.yaml");
  EXPECT_EQ(fet.kind, "mosfet");
  // R_DS(on) 4.5 mOhm at 25 degC and 10 A; 6.3 mOhm at 100 degC.
  EXPECT_NEAR(zl::conduction_voltage(*fet.transistor->losses.conduction, 10, 25), 0.045, 1e-15);
  // The current's sign is ignored: -10 A at 100 degC gives 10 A * 6.3 mOhm = 0.063 V.
  EXPECT_NEAR(zl::conduction_voltage(*fet.transistor->losses.conduction, -10, 100), 0.063, 1e-15);
  // The MOSFET example gives 80 uJ turn-on energy at 50 V, 50 A and 125 degC.
  EXPECT_NEAR(zl::switching_energy(*fet.transistor->losses.turn_on, 50, 50, 125), 80e-6, 1e-18);
  // The body diode shares the transistor's die: no chain of its own.
  EXPECT_FALSE(fet.diode->junction_to_case);
  // The body diode uses the two-parameter form: 0.55 V + 8 mOhm * 20 A = 0.71 V.
  EXPECT_NEAR(zl::conduction_voltage(*fet.diode->losses.conduction, 20, 150), 0.55 + 0.008 * 20, 1e-14);
}

TEST(DeviceFile, ErrorsNameTheKeyAndWhatToWrite) {
  const std::string head = "kind: mosfet\ntransistor:\n  conduction:\n";
  struct Case {
    std::string text;
    const char* message;
  };
  // Each case pairs an input with the start of the expected message; the YAML case keeps only its
  // fixed prefix because the parser's own detail follows it.
  const Case cases[] = {
      {"kind: [igbt", "load_device_string: not valid YAML: "},
      {"- 1\n- 2", "load_device_string: device: the file must be a map"},
      {"name: x", "load_device_string: kind: missing; write kind: igbt, mosfet, switch or diode"},
      {"kind: thyristor", "load_device_string: kind (line 1): unknown kind 'thyristor'; write igbt, mosfet, switch or diode"},
      {"kind: igbt\nmodel: x", "load_device_string: model (line 2): unknown key; a device file takes name, kind"},
      {"kind: igbt", "load_device_string: transistor: missing; a igbt needs its transistor: section"},
      {"kind: diode\ntransistor: {}", "load_device_string: transistor (line 2): a diode has no transistor part"},
      {head + "    current_uA: [0, 1]\n    v_on_V: [0, 1]",
       "load_device_string: transistor.conduction.current_uA (line 4): unknown unit 'uA' for current; use one of A, mA, kA"},
      {head + "    current: [0, 1]\n    v_on_V: [0, 1]",
       "load_device_string: transistor.conduction.current (line 4): no unit for current; write it in the key "
       "(current_A) or in a units block (units: {current: A})"},
      {head + "    curent_A: [0, 1]",
       "load_device_string: transistor.conduction.curent_A (line 4): unknown key 'curent_A'; expected current_<unit>, "
       "temperature_<unit>, v_on_<unit>, V_0_<unit>, r_<unit>"},
      {head + "    current_A: [0, 1]\n    current_mA: [0, 1]",
       "load_device_string: transistor.conduction.current_mA (line 5): current is given twice (also as current_A)"},
      {head + "    current_A: [0, 2, 1]\n    v_on_V: [0, 1, 2]",
       "load_device_string: transistor.conduction: the current axis is not strictly increasing (1 follows 2)"},
      {head + "    current_A: [0, 1]\n    temperature_C: [25, 125]\n    v_on_V: [[0, 1], [0, 1, 2]]",
       "load_device_string: transistor.conduction.v_on_V (line 6): v_on_V[1] holds 3 entries but there are 2 "
       "currents; give one per current"},
      {head + "    current_A: [0, 1]\n    temperature_C: [25, 125]\n    v_on_V: [0, 1, 2]",
       "load_device_string: transistor.conduction.v_on_V (line 6): v_on_V holds 3 entries but there are 2 "
       "temperatures"},
      {head + "    current_A: [0, 1]\n    temperature_C: [25, 125]\n    v_on_V: [[0, 1], 3]",
       "load_device_string: transistor.conduction.v_on_V (line 6): v_on_V[1] is not a list; nest the values as "
       "[temperature][current]"},
      {head + "    current_A: [0, 1]\n    v_on_V: [0, one]",
       "load_device_string: transistor.conduction.v_on_V (line 5): 'one' is not a number"},
      {head + "    current_A: [0, 1]",
       "load_device_string: transistor.conduction.current_A (line 4): a current axis needs its v_on table "
       "(v_on_V: [...]); the two-parameter form takes V_0 and r only"},
      {head + "    temperature_C: [25]", "load_device_string: transistor.conduction: missing V_0_<unit>"},
      {head + "    V_0_V: 0.7\n    r_ohm: 0.01\n    v_on_V: [0, 1]",
       "load_device_string: transistor.conduction.V_0_V (line 4): give either the table (current, v_on) or the "
       "two-parameter form (V_0, r), not both"},
      {head + "    V_0_V: 0.7", "load_device_string: transistor.conduction: missing r_<unit>"},
      {head + "    temperature_C: [25, 125]\n    V_0_V: [0.7, 0.6]\n    r_ohm: 0.01",
       "load_device_string: transistor.conduction.r_ohm (line 6): holds 1 values for 2 temperatures; give one per "
       "temperature"},
      {"kind: igbt\ntransistor:\n  turn_off:\n    voltage_V: [600]\n    current_A: [0, 50]\n"
       "    energy_mJ: [[0, -1]]",
       "load_device_string: transistor.turn_off: energy -0.001 J at 600 V, 50 A, 25 degC is negative"},
      {"kind: igbt\ntransistor:\n  recovery: {}", "load_device_string: transistor.recovery (line 3): reverse "
                                                  "recovery belongs to the diode: move it under diode:"},
      {"kind: diode\ndiode:\n  turn_on: {}", "load_device_string: diode.turn_on (line 3): a diode's switching "
                                             "energy is its reverse recovery: write recovery:"},
      {"kind: igbt\ntransistor:\n  thermal:\n    zobel: {R_K_per_W: [1]}",
       "load_device_string: transistor.thermal.zobel (line 4): unknown chain 'zobel'; write foster: or cauer:"},
      {"kind: igbt\ntransistor:\n  thermal:\n    foster: {R_K_per_W: [0.1, 0.2], tau_s: [1]}",
       "load_device_string: transistor.thermal.foster: the Foster chain has 2 R and 1 tau; give one tau per R"},
      {"kind: igbt\nunits: {charge: C}", "load_device_string: units (line 2): unknown quantity 'charge'"},
      {"kind: igbt\nunits: {energy: kWh}",
       "load_device_string: units.energy (line 2): unknown unit 'kWh' for energy; use one of J, mJ, uJ, nJ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // message_of is given the exception type to expect, std::runtime_error, and its result is the
    // message compared below.
    const std::string message = message_of<std::runtime_error>([&] { zl::load_device_string(c.text); });
    // rfind(prefix, 0) == 0 holds only when the message begins with the prefix, so text after the
    // prefix is not checked.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  // A missing file is matched against the whole message, not just a prefix.
  EXPECT_EQ(message_of<std::runtime_error>([] { zl::load_device_file("/no/such/device.yaml"); }),
            "load_device_file: cannot read '/no/such/device.yaml'; check the path of the device file");
}
