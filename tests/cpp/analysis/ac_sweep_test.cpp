/*
 * Checks run_mna_sweep against closed-form responses. The cases are two filters driven by a unit
 * voltage source, the RC corner point, agreement with the DC operating point at zero frequency, an
 * empty frequency list, and the exact error messages. Each test builds a circuit, picks an input
 * unknown and an output unknown, and compares the complex H values returned in the requested
 * frequency order.
 */
#include "zerkol/analysis/ac_sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/solver/dc_op.h"

namespace zerkol::analysis {
namespace {

using builder::CircuitBuilder;
using topology::SwitchStateMask;
using Complex = std::complex<double>;

constexpr double kTwoPi = 6.283185307179586;

// Returns the text of a std::runtime_error thrown by f, or a marker if f returns normally, so that
// messages can be compared exactly; other exception types propagate.
std::string runtime_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no std::runtime_error>";
}

// Unit source "V" from "in" to ground driving a filter whose output is "out".
struct FilterCase {
  const char* name;
  std::function<CircuitBuilder()> circuit;
  std::function<Complex(double omega)> transfer;
};

constexpr double kR = 1e3, kC = 1e-6, kL = 1e-3, kRload = 10.0;

const FilterCase kFilters[] = {
    {"RcLowPass",
     [] {
       CircuitBuilder b;
       b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", kR).add_capacitor("C", "out", "gnd", kC);
       return b;
     },
     [](double w) { return 1.0 / Complex(1.0, w * kR * kC); }},
    {"LcWithLoad",
     [] {
       CircuitBuilder b;
       b.add_voltage_source("V", "in", "gnd", 1.0)
           .add_inductor("L", "in", "out", kL)
           .add_capacitor("C", "out", "gnd", kC)
           .add_resistor("Rload", "out", "gnd", kRload);
       return b;
     },
     [](double w) { return 1.0 / Complex(1.0 - w * w * kL * kC, w * kL / kRload); }},
};

class MnaSweepFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(MnaSweepFilter, MatchesTheAnalyticTransferFunction) {
  const CircuitBuilder b = GetParam().circuit();
  const auto& g = b.graph();
  // The input is the unknown of source 0's branch, and the output is the unknown of node out.
  const std::size_t input = b.pool().branch_var_id_for_source(0, g);
  const std::size_t output = b.node_id_of("out");
  // Deliberately unsorted: results follow the requested order.
  const std::vector<double> freqs = {5e3, 0.0, 10.0, 159.15494309189535, 1e5, 1e3};
  const auto res = run_mna_sweep(g, b.pool(), SwitchStateMask(0), freqs, input, output);
  EXPECT_EQ(res.freqs, freqs);
  ASSERT_EQ(res.H.size(), freqs.size());
  for (std::size_t k = 0; k < freqs.size(); ++k) {
    const Complex expected = GetParam().transfer(kTwoPi * freqs[k]);
    // Magnitude uses a relative tolerance and phase an absolute one in radians.
    EXPECT_NEAR(std::abs(res.H[k]), std::abs(expected), 1e-9 * std::abs(expected)) << "f=" << freqs[k];
    EXPECT_NEAR(std::arg(res.H[k]), std::arg(expected), 1e-9) << "f=" << freqs[k];
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, MnaSweepFilter, ::testing::ValuesIn(kFilters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MnaSweep, RcCornerIsMinusThreeDecibelsAndFortyFiveDegrees) {
  const CircuitBuilder b = kFilters[0].circuit();
  // f_c = 1/(2π·1e3·1e-6) ≈ 159.15 Hz, where |H| = 1/√2 (-3 dB) and the phase is -π/4, written
  // -kTwoPi/8.
  const double f_c = 1.0 / (kTwoPi * kR * kC);
  const auto res = run_mna_sweep(b.graph(), b.pool(), SwitchStateMask(0), {f_c}, 2, 1);
  EXPECT_NEAR(std::abs(res.H[0]), 1.0 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(std::arg(res.H[0]), -kTwoPi / 8.0, 1e-12);
}

// At f = 0 only G is left: the response to a unit source is the DC operating
// point with that source at 1 V, in every row (nodes, source and inductor
// currents alike).
TEST(MnaSweep, ZeroFrequencyEqualsTheDcTransfer) {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "gnd", 1.0)
      .add_resistor("Rs", "in", "a", 2.0)
      .add_inductor("L", "a", "out", 1e-3)
      .add_capacitor("C", "out", "gnd", 1e-6)
      .add_resistor("Rload", "out", "gnd", 8.0)
      .add_switch("S", "out", "gnd", 0.5, 1e-9);
  SwitchStateMask mask(1);
  mask.set(0, true);
  const auto& g = b.graph();
  const StateVector dc = pwl::compute_dc_op(g, b.pool(), mask, 0.0);
  const std::size_t input = b.pool().branch_var_id_for_source(0, g);
  // Every row is compared, including the source and inductor currents, not only node voltages.
  for (std::size_t row = 0; row < static_cast<std::size_t>(dc.size()); ++row) {
    const auto res = run_mna_sweep(g, b.pool(), mask, {0.0}, input, row);
    EXPECT_NEAR(res.H[0].real(), dc[row], 1e-12) << "row " << row;
    EXPECT_EQ(res.H[0].imag(), 0.0) << "row " << row;
  }
  // With the switch closed, its 0.5 S (2 Ω) parallels Rload's 8 Ω to give 1.6 Ω. The inductor
  // shorts and the capacitor opens, so out = 1.6/(2 + 1.6).
  EXPECT_NEAR(dc[b.node_id_of("out")], 1.6 / (2.0 + 1.6), 1e-9);
}

TEST(MnaSweep, EmptyFrequencyListReturnsEmptyResult) {
  const CircuitBuilder b = kFilters[0].circuit();
  const auto res = run_mna_sweep(b.graph(), b.pool(), SwitchStateMask(0), {}, 2, 1);
  EXPECT_TRUE(res.freqs.empty());
  EXPECT_TRUE(res.H.empty());
}

TEST(MnaSweep, Failures) {
  const CircuitBuilder rc = kFilters[0].circuit();  // 3 unknowns
  const auto sweep = [](const CircuitBuilder& b, const SwitchStateMask& mask, std::vector<double> freqs,
                        std::size_t in, std::size_t out) {
    return [&b, mask, freqs, in, out] { run_mna_sweep(b.graph(), b.pool(), mask, freqs, in, out); };
  };

  // The size checks run even without frequencies; emptiness comes first.
  const CircuitBuilder empty;
  // The empty circuit fails before the indices are checked, even with indices 7 and 7.
  EXPECT_EQ(runtime_message(sweep(empty, SwitchStateMask(0), {}, 7, 7)), "run_mna_sweep: empty MNA matrix");
  // Each pair has at least one index ≥ 3, the RC circuit's unknown count.
  for (const auto& [in, out] : std::vector<std::pair<std::size_t, std::size_t>>{{3, 1}, {2, 3}, {100, 100}}) {
    EXPECT_EQ(runtime_message(sweep(rc, SwitchStateMask(0), {}, in, out)),
              "run_mna_sweep: input/output index out of range");
  }

  // An open switch with g_off = 0 leaves node x floating at every frequency:
  // the first one fails and nothing is returned.
  CircuitBuilder floating = kFilters[0].circuit();
  // Node x connects only through this switch, so opening it with g_off = 0 isolates x.
  floating.add_switch("S", "out", "x", 1.0, 0.0);
  EXPECT_EQ(runtime_message(sweep(floating, SwitchStateMask(1), {50.0, 1e3}, 2, 1)),
            "run_mna_sweep: complex factorisation failed at f=50.000000");
  SwitchStateMask closed(1);
  closed.set(0, true);
  EXPECT_NO_THROW(sweep(floating, closed, {50.0, 1e3}, 2, 1)());

  // Factorisable, but the response overflows: 1 A into 2e308 ohms.
  CircuitBuilder huge;
  // Driving 1 A puts the voltage of row 0 near 2e308, beyond the largest double (about 1.8e308).
  // Row 1 stays near 1e308, so only the sweep at row 1 completes.
  huge.add_resistor("R1", "a", "b", 1e308).add_resistor("R2", "b", "gnd", 1e308);
  EXPECT_EQ(runtime_message(sweep(huge, SwitchStateMask(0), {0.25, 1.0}, 0, 0)),
            "run_mna_sweep: complex solve failed at f=0.250000");
  EXPECT_NO_THROW(sweep(huge, SwitchStateMask(0), {0.25}, 1, 1)());
}

}  // namespace
}  // namespace zerkol::analysis
