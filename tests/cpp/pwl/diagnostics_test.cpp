/*
 * Checks the texts produced for unusable component values, for state-vector entries and for
 * singular systems. Each value case starts from base, which places V0 as branch 0 and R0 as branch
 * 1, adds one component, and compares the whole description at dt = 1e-6. An empty expected string
 * means the values are usable, and several faults are joined with "; ". The singular-system cases
 * assemble the transient matrix with a fresh switch mask, then ask which unknowns it leaves
 * undetermined.
 */
#include "zerkol/pwl/diagnostics.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/assembly.h"

namespace {

using namespace zerkol;
using builder::CircuitBuilder;

// Non-finite inputs used both as whole values and as single parameters.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A source and a load, to which each case adds its component.
CircuitBuilder base() {
  // The source gives node "in" a fixed level, and R0 gives V0 a load, so added parts are judged on
  // their own values.
  CircuitBuilder b;
  b.add_voltage_source("V0", "in", "gnd", 1.0).add_resistor("R0", "in", "gnd", 1.0);
  return b;
}

struct ValueCase {
  const char* what;
  std::function<void(CircuitBuilder&)> add;
  std::string expected;  // the whole description at dt = 1e-6; empty: usable
};

class UnusableValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(UnusableValues, NameTheComponentAndTheValue) {
  CircuitBuilder b = base();
  GetParam().add(b);
  // The dt of 1e-6 is the one printed as "dt = 1e-06" in the companion messages.
  EXPECT_EQ(pwl::describe_unusable_values(b.graph(), b.pool(), 1e-6), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableValues,
    ::testing::Values(
        ValueCase{"R = 0", [](CircuitBuilder& b) { b.add_resistor("R1", "in", "gnd", 0.0); },
                  "R1: R = 0 gives an infinite conductance; use a small positive resistance (e.g. 1e-6) or join "
                  "the two nodes"},
        ValueCase{"R = nan", [](CircuitBuilder& b) { b.add_resistor("R1", "in", "gnd", kNan); },
                  "R1: R = nan is not a number"},
        ValueCase{"R = inf is an open circuit", [](CircuitBuilder& b) { b.add_resistor("R1", "in", "gnd", kInf); },
                  ""},
        ValueCase{"L = 0",
                  [](CircuitBuilder& b) { b.add_inductor("L1", "in", "gnd", 0.0); },
                  "L1: L = 0 gives an infinite companion conductance dt/(2L) at dt = 1e-06; give a positive "
                  "inductance, or a small resistor instead of the inductor"},
        ValueCase{"L denormal", [](CircuitBuilder& b) { b.add_inductor("L1", "in", "gnd", 1e-320); },
                  "L1: L = 1e-320 gives an infinite companion conductance dt/(2L) at dt = 1e-06; give a positive "
                  "inductance, or a small resistor instead of the inductor"},
        ValueCase{"L = inf", [](CircuitBuilder& b) { b.add_inductor("L1", "in", "gnd", kInf); },
                  "L1: L = inf is not finite"},
        ValueCase{"C = nan", [](CircuitBuilder& b) { b.add_capacitor("C1", "in", "gnd", kNan); },
                  "C1: C = nan is not a number"},
        ValueCase{"C overflows 2C/dt", [](CircuitBuilder& b) { b.add_capacitor("C1", "in", "gnd", 1e303); },
                  "C1: C = 1e+303 gives an infinite companion conductance 2C/dt at dt = 1e-06"},
        ValueCase{"V = nan", [](CircuitBuilder& b) { b.add_voltage_source("V1", "a", "gnd", kNan); },
                  "V1: V = nan is not a number"},
        ValueCase{"I = -inf", [](CircuitBuilder& b) { b.add_current_source("I1", "in", "gnd", -kInf); },
                  "I1: I = -inf is not finite"},
        ValueCase{"sine amplitude", [](CircuitBuilder& b) { b.add_sine_voltage_source("V1", "a", "gnd", 0, kNan, 50); },
                  "V1: v_amplitude = nan is not a number"},
        ValueCase{"pulse times",
                  [](CircuitBuilder& b) { b.add_pulse_voltage_source("V1", "a", "gnd", 0, 1, kNan, 1e-3, kInf); },
                  "V1: t_start = nan is not a number (a time in seconds)"},
        ValueCase{"pwm phase", [](CircuitBuilder& b) { b.add_pwm_voltage_source("V1", "a", "gnd", 1, 0, 1e3, 0.5, kNan); },
                  "V1: phase = nan is not a number (a time in seconds)"},
        ValueCase{"gain", [](CircuitBuilder& b) { b.add_vcvs("E1", "in", "gnd", "o", "gnd", kNan); },
                  "E1: gain = nan is not a number"},
        ValueCase{"switch R_on = 0", [](CircuitBuilder& b) { b.add_mosfet("M1", "in", "gnd", 0.0); },
                  "M1: g_on = inf is not finite; a conductance is 1/R: an on-resistance of 0 gives g_on = inf"},
        ValueCase{"smooth diode R_d = 0",
                  [](CircuitBuilder& b) { b.add_nonlinear_diode("D1", "in", "gnd", {0.7, 0.0, 1e-9, 20.0}); },
                  "D1: R_d = 0 gives an infinite conductance; give a positive on-resistance"},
        ValueCase{"saturable I_sat = 0", [](CircuitBuilder& b) { b.add_saturable_inductor("Ls", "in", "gnd", 1e-3, 0.0); },
                  "Ls: I_sat = 0 makes the inductance law infinite; give a positive saturation current"},
        ValueCase{"transformer k", [](CircuitBuilder& b) { b.add_transformer("T1", "in", "gnd", "s", "gnd", 1e-3, 1e-3, kNan); },
                  "T1.p/T1.s: k = nan is not a number"},
        ValueCase{"unnamed, two faults", [](CircuitBuilder& b) { b.add_diode("", "in", "gnd", kInf, kNan); },
                  "branch 2: g_on = inf is not finite; branch 2: g_off = nan is not a number"}),
    [](const auto& info) {
      // Each non-alphanumeric character becomes '_', so "R = 0" names its test "R___0".
      std::string name;
      for (const char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(UnusableValues, CompanionsAreJudgedOnlyForAPositiveStep) {
  CircuitBuilder b = base();
  b.add_inductor("L1", "in", "gnd", 0.0).add_capacitor("C1", "in", "gnd", 1e303);
  // At dt = 0, neither L = 0 nor the overflowing C is reported, although both are reported at dt =
  // 1e-6.
  EXPECT_EQ(pwl::describe_unusable_values(b.graph(), b.pool(), 0.0), "");
}

TEST(StateEntryLabel, NamesNodesAndBranchCurrents) {
  CircuitBuilder b;
  b.add_voltage_source("V1", "in", "gnd", 1.0).add_inductor("L1", "in", "out", 1e-3);
  b.add_current_source("I1", "out", "gnd", 1.0).add_inductor("", "out", "gnd", 1e-3);
  // Nodes come first (in, out; gnd takes no entry), then branch currents in branch order for
  // branches with one. V1 is branch 0 and L1 is branch 1; I1 (branch 2) has no current entry. The
  // unnamed inductor is branch 3, and index 5 is past the end.
  const auto label = [&](Eigen::Index i) { return pwl::state_entry_label(b.graph(), b.pool(), i); };
  EXPECT_EQ(label(0), "node 'in'");
  EXPECT_EQ(label(1), "node 'out'");
  EXPECT_EQ(label(2), "the current of V1");
  EXPECT_EQ(label(3), "the current of L1");
  EXPECT_EQ(label(4), "the current of branch 3");
  EXPECT_EQ(label(5), "state entry 5");
}

std::string singular_description(const CircuitBuilder& b, double dt) {
  sparse::SparseMatrix M;
  sparse::Vector rhs;
  // The mask is sized to the graph's switches and passed as constructed.
  pwl::assemble_pwl_system(b.graph(), b.pool(), topology::SwitchStateMask(b.graph().num_switches()), M, rhs, dt);
  // Compressed before the description is built.
  M.makeCompressed();
  return pwl::describe_singular_system(b.graph(), b.pool(), M);
}

TEST(SingularSystem, NamesWhatIsUndetermined) {
  // Two nodes joined to each other but to nothing else: their common level
  // is free, and the null direction says so.
  CircuitBuilder island = base();
  // R1 and C1 join x and y only to each other, so nothing ties their common voltage to the rest.
  island.add_resistor("R1", "x", "y", 1.0).add_capacitor("C1", "y", "x", 1e-6);
  EXPECT_EQ(singular_description(island, 1e-6),
            "the voltage of node 'x', node 'y' are undetermined: connect to the rest of the circuit or to ground "
            "(a large resistor will do); an open switch, a capacitor at dt = 0 or a current source alone does not "
            "fix a voltage");

  // Two sources in parallel: the current circulating between them is free.
  CircuitBuilder loop = base();
  // V1 sits in parallel with V0 between in and gnd.
  loop.add_voltage_source("V1", "in", "gnd", 1.0);
  EXPECT_EQ(singular_description(loop, 1e-6),
            "the current of V0, the current of V1 are undetermined: a loop of voltage sources, inductors or closed "
            "switches, or an inductor at dt = 0; add a series resistance or remove one of them");

  // A static build leaves an inductor's current without an equation.
  CircuitBuilder inductive = base();
  inductive.add_inductor("L1", "in", "gnd", 1e-3);
  // Only the prefix is checked, by requiring rfind to match at position 0.
  EXPECT_EQ(singular_description(inductive, 0.0).rfind("the current of L1 is undetermined: ", 0), 0u);
}

}  // namespace
