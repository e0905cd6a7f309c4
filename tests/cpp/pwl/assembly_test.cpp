/*
 * Checks the systems built from a circuit builder's graph and device pool: the transient companion
 * system, the DC system and the complex reactive matrix. Most cases compare dense copies of the
 * sparse results with values written out by hand. Each StampCase builds one small circuit, picks a
 * switch mask and holds all five expected results. The closed-form tests solve M x + b = 0 and
 * compare the answer with analytic formulas. The waveform cases evaluate the PWM, sine and pulse
 * functions directly, the overlay test adds their per-source right-hand sides to b, and the last
 * test checks that SwitchedAssembly's patched matrix equals a full assembly for every mask.
 */
#include "zerkol/pwl/assembly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/sparse/direct_solver.h"

namespace {

using zerkol::builder::CircuitBuilder;
using zerkol::pwl::assemble_dc_system;
using zerkol::pwl::assemble_pwl_system;
using zerkol::pwl::assemble_reactive_matrix;
using zerkol::sparse::SparseMatrix;
using zerkol::sparse::Vector;
using zerkol::topology::SwitchStateMask;
using Dense = Eigen::MatrixXd;

constexpr double kDt = 0.5;   // step of every transient assembly below
constexpr double kT = 1e-4;   // evaluation time of every DC assembly below

// Bit i is the on state of switch i, where switches are counted over switch-like branches only
// (see SwitchIndicesSkipOtherBranches). The mask is sized from the built graph, so it must be made
// after the circuit is complete.
SwitchStateMask mask_of(const CircuitBuilder& cb, std::uint64_t bits) {
  SwitchStateMask m(cb.graph().num_switches());
  m.set_bits(bits);
  return m;
}

// Expected values are compared exactly with EXPECT_EQ, so each one below must be bit-exact, not
// merely close.
Dense dense(const SparseMatrix& m) { return Dense(m); }

// Expected matrices and right-hand sides, written out from the stamp
// definitions: unknowns are node voltages (node ids in order of first use),
// then source currents, then inductor currents.
struct StampCase {
  std::string name;
  std::function<void(CircuitBuilder&)> build;
  // Switch states handed to mask_of; only the switch and diode cases set bits.
  std::uint64_t mask_bits;
  // pwl_* are the expected outputs of assemble_pwl_system at kDt, dc_* those of assemble_dc_system
  // at kT, and reactive the real part of assemble_reactive_matrix, whose imaginary part must be
  // all zero.
  Dense pwl_M;
  Vector pwl_b;
  Dense dc_M;
  Vector dc_b;
  Dense reactive;
};

// Lets gtest name a failing case by its name instead of printing the std::function and matrices.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

// Fills row by row from the lists. Dense(n, n) is left uninitialized, so every row must list all n
// values or the missing entries hold garbage.
Dense mat(int n, std::initializer_list<std::initializer_list<double>> rows) {
  Dense d(n, n);
  int i = 0;
  for (const auto& r : rows) {
    int j = 0;
    for (double v : r) d(i, j++) = v;
    ++i;
  }
  return d;
}
Dense zeros(int n) { return Dense::Zero(n, n); }
Vector vec(std::initializer_list<double> v) {
  Vector out(static_cast<Eigen::Index>(v.size()));
  int i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

class Stamps : public ::testing::TestWithParam<StampCase> {};

// M and b are reused for the DC call, so the test also requires assemble_dc_system to resize and
// overwrite what the transient assembly left, not add to it.
TEST_P(Stamps, TransientDcAndReactiveAssemblies) {
  const StampCase& c = GetParam();
  CircuitBuilder cb;
  c.build(cb);
  const SwitchStateMask mask = mask_of(cb, c.mask_bits);

  SparseMatrix M;
  Vector b;
  assemble_pwl_system(cb.graph(), cb.pool(), mask, M, b, kDt);
  EXPECT_EQ(dense(M), c.pwl_M) << "transient matrix\n" << dense(M);
  EXPECT_EQ(b, c.pwl_b) << "transient b\n" << b.transpose();

  assemble_dc_system(cb.graph(), cb.pool(), mask, M, b, kT);
  EXPECT_EQ(dense(M), c.dc_M) << "DC matrix\n" << dense(M);
  EXPECT_EQ(b, c.dc_b) << "DC b\n" << b.transpose();

  // The reactive matrix carries C on capacitor node entries and -L (and -M between coupled
  // windings) on inductor current rows; the frequency-sweep test multiplies it by j·omega and adds
  // it to the DC matrix.
  const auto reactive = assemble_reactive_matrix(cb.graph(), cb.pool());
  EXPECT_EQ(Eigen::MatrixXcd(reactive).imag(), zeros(c.reactive.rows()));
  EXPECT_EQ(Eigen::MatrixXd(Eigen::MatrixXcd(reactive).real()), c.reactive) << Eigen::MatrixXcd(reactive);
}

// Trapezoidal inductor diagonal -2L/dt: with L = 3 and dt = 0.5 it is -12.
const double kInductorTrap = -1.0 / (kDt / (2.0 * 3.0));  // L = 3

INSTANTIATE_TEST_SUITE_P(
    Devices, Stamps,
    ::testing::Values(
        StampCase{"Resistor", [](CircuitBuilder& cb) { cb.add_resistor("R", "a", "c", 4.0); }, 0,
                  mat(2, {{0.25, -0.25}, {-0.25, 0.25}}), vec({0, 0}), mat(2, {{0.25, -0.25}, {-0.25, 0.25}}),
                  vec({0, 0}), zeros(2)},
        StampCase{"ResistorToGround", [](CircuitBuilder& cb) { cb.add_resistor("R", "gnd", "a", 2.0); }, 0,
                  mat(1, {{0.5}}), vec({0}), mat(1, {{0.5}}), vec({0}), zeros(1)},
        StampCase{"Capacitor", [](CircuitBuilder& cb) { cb.add_capacitor("C", "a", "c", 2.0); }, 0,
                  mat(2, {{8, -8}, {-8, 8}}), vec({0, 0}), zeros(2), vec({0, 0}), mat(2, {{2, -2}, {-2, 2}})},
        StampCase{"Inductor", [](CircuitBuilder& cb) { cb.add_inductor("L", "a", "c", 3.0); }, 0,
                  mat(3, {{0, 0, 1}, {0, 0, -1}, {1, -1, kInductorTrap}}), vec({0, 0, 0}),
                  mat(3, {{0, 0, 1}, {0, 0, -1}, {1, -1, -1e-12}}), vec({0, 0, 0}),
                  mat(3, {{0, 0, 0}, {0, 0, 0}, {0, 0, -3}})},
        StampCase{"VoltageSource", [](CircuitBuilder& cb) { cb.add_voltage_source("V", "a", "c", 5.0); }, 0,
                  mat(3, {{0, 0, 1}, {0, 0, -1}, {1, -1, 0}}), vec({0, 0, -5}),
                  mat(3, {{0, 0, 1}, {0, 0, -1}, {1, -1, 0}}), vec({0, 0, -5}), zeros(3)},
        // PWM 1 kHz, duty 0.25: high (10 V) at t = 1e-4.
        StampCase{"PwmSource",
                  [](CircuitBuilder& cb) { cb.add_pwm_voltage_source("P", "a", "gnd", 10.0, 2.0, 1000.0, 0.25); },
                  0, mat(2, {{0, 1}, {1, 0}}), vec({0, 0}), mat(2, {{0, 1}, {1, 0}}), vec({0, -10}), zeros(2)},
        // 2.5 kHz sine at t = 1e-4: a quarter period, the crest 1 + 2 = 3 V.
        StampCase{"SineSource",
                  [](CircuitBuilder& cb) { cb.add_sine_voltage_source("S", "gnd", "a", 1.0, 2.0, 2500.0); }, 0,
                  mat(2, {{0, -1}, {-1, 0}}), vec({0, 0}), mat(2, {{0, -1}, {-1, 0}}),
                  vec({0, -(1.0 + 2.0 * std::sin(6.283185307179586 * 2500.0 * kT))}), zeros(2)},
        StampCase{"PulseSource",
                  [](CircuitBuilder& cb) { cb.add_pulse_voltage_source("P", "a", "gnd", 0.0, 7.0, 0.0, 1.0); }, 0,
                  mat(2, {{0, 1}, {1, 0}}), vec({0, 0}), mat(2, {{0, 1}, {1, 0}}), vec({0, -7}), zeros(2)},
        StampCase{"CurrentSource", [](CircuitBuilder& cb) { cb.add_current_source("I", "a", "c", 3.0); }, 0,
                  zeros(2), vec({-3, 3}), zeros(2), vec({-3, 3}), zeros(2)},
        // Row 3: v_o - 4 (v_p - v_q) = 0.
        StampCase{"Vcvs", [](CircuitBuilder& cb) { cb.add_vcvs("E", "p", "q", "o", "gnd", 4.0); }, 0,
                  mat(4, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {-4, 4, 1, 0}}), vec({0, 0, 0, 0}),
                  mat(4, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {-4, 4, 1, 0}}), vec({0, 0, 0, 0}), zeros(4)},
        StampCase{"SwitchOff", [](CircuitBuilder& cb) { cb.add_switch("S", "a", "c", 10.0, 0.125); }, 0b0,
                  mat(2, {{0.125, -0.125}, {-0.125, 0.125}}), vec({0, 0}), mat(2, {{0.125, -0.125}, {-0.125, 0.125}}),
                  vec({0, 0}), zeros(2)},
        StampCase{"SwitchOn", [](CircuitBuilder& cb) { cb.add_switch("S", "a", "c", 10.0, 0.125); }, 0b1,
                  mat(2, {{10, -10}, {-10, 10}}), vec({0, 0}), mat(2, {{10, -10}, {-10, 10}}), vec({0, 0}),
                  zeros(2)},
        StampCase{"DiodeOn", [](CircuitBuilder& cb) { cb.add_diode("D", "a", "gnd", 100.0, 0.25, 0.7); }, 0b1,
                  mat(1, {{100}}), vec({0}), mat(1, {{100}}), vec({0}), zeros(1)},
        // Switch indices follow Switch-kind branches only: S is 0, D is 1.
        StampCase{"SwitchIndicesSkipOtherBranches",
                  [](CircuitBuilder& cb) {
                    // Mask 0b10 turns only D on. Node a gets 1 from R plus S's off value 0.5, and
                    // node c gets 1 from R plus D's on value 16, giving the diagonal 1.5 and 17
                    // with -1 between them.
                    cb.add_resistor("R", "a", "c", 1.0)
                        .add_switch("S", "a", "gnd", 8.0, 0.5)
                        .add_diode("D", "c", "gnd", 16.0, 0.25);
                  },
                  0b10, mat(2, {{1.5, -1}, {-1, 17}}), vec({0, 0}), mat(2, {{1.5, -1}, {-1, 17}}), vec({0, 0}),
                  zeros(2)},
        // The Newton refresh stamps these; the transient matrix only keeps the
        // saturable inductor's current row regular.
        StampCase{"SaturableInductor",
                  [](CircuitBuilder& cb) { cb.add_saturable_inductor("Ls", "a", "c", 1e-3, 2.0); }, 0,
                  mat(3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 1e-12}}), vec({0, 0, 0}), zeros(3), vec({0, 0, 0}),
                  zeros(3)},
        StampCase{"NonlinearDiodeMosfetIgbt",
                  [](CircuitBuilder& cb) {
                    // Nodes a, c and the gate g set the 3×3 size, and none of these devices adds a
                    // current unknown. All three assemblies stay zero for them.
                    cb.add_nonlinear_diode("D", "a", "c", {})
                        .add_mosfet_level1("M", "a", "c", "g", 0.5, 2.0)
                        .add_igbt_level1("Q", "a", "c", "g");
                  },
                  0, zeros(3), vec({0, 0, 0}), zeros(3), vec({0, 0, 0}), zeros(3)},
        // L_p = 1, L_s = 4, k = 0.5: M = 1, coupling entries -2M/dt = -4 in the
        // transient matrix and -M = -1 in the reactive one.
        StampCase{"Transformer",
                  [](CircuitBuilder& cb) { cb.add_transformer("T", "a", "gnd", "c", "gnd", 1.0, 4.0, 0.5); }, 0,
                  mat(4, {{0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, -4, -4}, {0, 1, -4, -16}}), vec({0, 0, 0, 0}),
                  mat(4, {{0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, -1e-12, 0}, {0, 1, 0, -1e-12}}), vec({0, 0, 0, 0}),
                  mat(4, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, -1, -1}, {0, 0, -1, -4}})},
        StampCase{"TransformerCouplingClampedToOne",
                  [](CircuitBuilder& cb) { cb.add_transformer("T", "a", "gnd", "c", "gnd", 1.0, 4.0, 1.5); }, 0,
                  mat(4, {{0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, -4, -8}, {0, 1, -8, -16}}), vec({0, 0, 0, 0}),
                  mat(4, {{0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, -1e-12, 0}, {0, 1, 0, -1e-12}}), vec({0, 0, 0, 0}),
                  mat(4, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, -1, -2}, {0, 0, -2, -4}})},
        StampCase{"TransformerNegativeCouplingClampedToZero",
                  [](CircuitBuilder& cb) { cb.add_transformer("T", "a", "gnd", "c", "gnd", 1.0, 4.0, -0.2); }, 0,
                  mat(4, {{0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, -4, 0}, {0, 1, 0, -16}}), vec({0, 0, 0, 0}),
                  mat(4, {{0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, -1e-12, 0}, {0, 1, 0, -1e-12}}), vec({0, 0, 0, 0}),
                  mat(4, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -4}})}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return info.param.name; });

// The outputs start non-empty (a 3×3 M and a two-entry b), so the test requires them to be resized
// to the empty system, not kept.
TEST(Assembly, EmptyCircuitGivesEmptySystems) {
  CircuitBuilder cb;
  SparseMatrix M(3, 3);
  Vector b = Vector::Ones(2);
  assemble_pwl_system(cb.graph(), cb.pool(), SwitchStateMask(0), M, b, kDt);
  EXPECT_EQ(M.rows(), 0);
  EXPECT_EQ(M.cols(), 0);
  EXPECT_EQ(b.size(), 0);
  assemble_dc_system(cb.graph(), cb.pool(), SwitchStateMask(0), M, b, 0.0);
  EXPECT_EQ(M.rows(), 0);
  EXPECT_EQ(assemble_reactive_matrix(cb.graph(), cb.pool()).rows(), 0);
}

// Nodes a and c plus the inductor current and two winding currents make 5 unknowns.
TEST(Assembly, StaticOnlyStepLeavesReactiveElementsOut) {
  CircuitBuilder cb;
  cb.add_capacitor("C", "a", "gnd", 1.0).add_inductor("L", "a", "gnd", 1.0).add_transformer("T", "a", "gnd", "c",
                                                                                             "gnd", 1.0, 1.0);
  // For dt of zero or below the rows for those currents are still reserved, but no capacitor,
  // inductor or coupling term is stamped, so all 25 entries stay zero.
  for (double dt : {0.0, -1.0}) {
    SparseMatrix M;
    Vector b;
    assemble_pwl_system(cb.graph(), cb.pool(), SwitchStateMask(0), M, b, dt);
    EXPECT_EQ(M.rows(), 5);
    EXPECT_EQ(dense(M), zeros(5)) << "dt=" << dt;
  }
}

TEST(Assembly, SourceBranchWithForeignDeviceIsReadAsVoltageSource) {
  // Only the builder pairs branches with devices; a hand-made mismatch shows
  // the pool's own message in the transient assembly and is skipped at DC.
  zerkol::topology::Graph g;
  zerkol::pwl::DevicePool pool;
  g.add_node("a");
  // Branch 0 runs from node a to ground (-1) as a Source, yet the device registered for it is a
  // resistor.
  g.add_branch(0, -1, zerkol::topology::BranchKind::Source);
  pool.set_device(0, zerkol::pwl::ResistorParams{1.0});
  SparseMatrix M;
  Vector b;
  try {
    // The transient assembly asks the pool for voltage-source parameters and lets the pool's
    // out_of_range propagate.
    assemble_pwl_system(g, pool, SwitchStateMask(0), M, b, kDt);
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "DevicePool::voltage_source_params: branch 0 is not a VoltageSource");
  }
  // The DC assembly does not throw. It yields a 1×1 zero matrix: node a only, with no current
  // unknown for the mismatched branch.
  assemble_dc_system(g, pool, SwitchStateMask(0), M, b, 0.0);
  EXPECT_EQ(dense(M), zeros(1));
}

// Closed forms through a solve: M x + b = 0.
Vector solve_system(const SparseMatrix& M, const Vector& b) {
  // Both steps are checked with EXPECT_TRUE, so a failure is recorded but the solve below still
  // runs.
  zerkol::sparse::SparseLuSolver s;
  EXPECT_TRUE(s.analyze(M));
  EXPECT_TRUE(s.factorize(M));
  Vector x;
  // Under the convention M x + b = 0, x solves M x = -b.
  s.solve(-b, x);
  return x;
}

TEST(AssemblyClosedForm, VoltageSourceDeliversNegativeCurrent) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 12.0).add_resistor("R", "a", "gnd", 4.0);
  SparseMatrix M;
  Vector b;
  assemble_dc_system(cb.graph(), cb.pool(), SwitchStateMask(0), M, b, 0.0);
  // x[0] is node a and x[1] the source current. The resistor draws 12/4 = 3 A, which appears as
  // -3.
  const Vector x = solve_system(M, b);
  EXPECT_NEAR(x[0], 12.0, 1e-12);
  EXPECT_NEAR(x[1], -3.0, 1e-12);  // the source delivers power: current a -> source -> ground is -V/R
}

TEST(AssemblyClosedForm, CurrentSourceIntoResistor) {
  CircuitBuilder cb;
  // A current source from a to c draws I out of c and delivers it into a.
  cb.add_current_source("I", "a", "gnd", 2.0).add_resistor("R", "a", "gnd", 5.0);
  SparseMatrix M;
  Vector b;
  // With no reactive element the transient system is plain resistive: 2 A into 5 Ω gives 10 V at
  // node a.
  assemble_pwl_system(cb.graph(), cb.pool(), SwitchStateMask(0), M, b, kDt);
  EXPECT_NEAR(solve_system(M, b)[0], 10.0, 1e-12);
}

// One step of each companion with a consistent previous state must follow the
// trapezoidal recurrence of the circuit's ODE exactly.
TEST(AssemblyClosedForm, CapacitorCompanionFollowsTrapezoidalRecurrence) {
  // Worked numbers: 2C/dt = 5 and i_prev = -1.5, so I_eq = 15 - 1.5 = 13.5. Then a =
  // 0.1/(2·2·0.25) = 0.1, and the expected v is 3·0.9/1.1 ≈ 2.4545.
  const double R = 2.0, C = 0.25, dt = 0.1, v_prev = 3.0;
  CircuitBuilder cb;
  cb.add_capacitor("C", "a", "gnd", C).add_resistor("R", "a", "gnd", R);
  SparseMatrix M;
  Vector b;
  assemble_pwl_system(cb.graph(), cb.pool(), SwitchStateMask(0), M, b, dt);
  const double i_prev = -v_prev / R;  // capacitor current a -> gnd balances the resistor
  const double I_eq = (2.0 * C / dt) * v_prev + i_prev;
  // The assembled b has no history term. Subtracting I_eq injects the companion's equivalent
  // current into node a under M x + b = 0.
  b[0] -= I_eq;
  const double a = dt / (2.0 * R * C);
  EXPECT_NEAR(solve_system(M, b)[0], v_prev * (1.0 - a) / (1.0 + a), 1e-14);
}

TEST(AssemblyClosedForm, InductorCompanionFollowsTrapezoidalRecurrence) {
  // Worked numbers: v_prev = -3 and 2L/dt = 10, so b[1] gains 15 - 3 = 12. Then a = 0.1·2/(2·0.5)
  // = 0.2, and the expected i is 1.5·0.8/1.2 = 1.0.
  const double R = 2.0, L = 0.5, dt = 0.1, i_prev = 1.5;
  CircuitBuilder cb;
  cb.add_inductor("L", "a", "gnd", L).add_resistor("R", "a", "gnd", R);
  SparseMatrix M;
  Vector b;
  assemble_pwl_system(cb.graph(), cb.pool(), SwitchStateMask(0), M, b, dt);
  const double v_prev = -R * i_prev;
  // b[1] is the inductor current row, since node a is unknown 0. Its history term enters with a
  // plus sign, unlike the capacitor's node-row term.
  b[1] += (2.0 * L / dt) * i_prev + v_prev;
  const double a = dt * R / (2.0 * L);
  EXPECT_NEAR(solve_system(M, b)[1], i_prev * (1.0 - a) / (1.0 + a), 1e-14);
}

TEST(AssemblyClosedForm, CoupledWindingsInAFrequencySweep) {
  // Primary driven by 1 V, secondary open: v_s = (M / L_p) v_p = k sqrt(L_s / L_p) v_p.
  const double L_p = 1e-3, L_s = 9e-3, k = 0.8, omega = 2.0 * 3.141592653589793 * 1e3;
  CircuitBuilder cb;
  // Unknowns are p and s (0 and 1), then the source current, then the two winding currents.
  cb.add_voltage_source("V", "p", "gnd", 1.0).add_transformer("T", "p", "gnd", "s", "gnd", L_p, L_s, k);
  SparseMatrix G;
  Vector b;
  assemble_dc_system(cb.graph(), cb.pool(), SwitchStateMask(0), G, b, 0.0);
  // A = G + jωX. The DC matrix supplies the source rows and the -1e-12 winding diagonals, and the
  // reactive matrix supplies the -L and -M entries.
  const zerkol::pwl::ComplexSparseMatrix A =
      G.cast<std::complex<double>>() + std::complex<double>(0.0, omega) * assemble_reactive_matrix(cb.graph(), cb.pool());
  Eigen::SparseLU<zerkol::pwl::ComplexSparseMatrix, Eigen::COLAMDOrdering<int>> lu(A);
  ASSERT_EQ(lu.info(), Eigen::Success);
  const Eigen::VectorXcd x = lu.solve(-b.cast<std::complex<double>>());
  // k·sqrt(L_s/L_p) = 0.8·3 = 2.4, so v_s must be 2.4 times v_p, which is 1 V.
  EXPECT_NEAR(std::abs(x[1] - k * std::sqrt(L_s / L_p) * x[0]), 0.0, 1e-9);
  EXPECT_NEAR(std::abs(x[0] - 1.0), 0.0, 1e-12);
}

struct WaveCase {
  std::string name;
  // Evaluated at t and compared with expected to within 1e-12.
  std::function<double(double)> wave;
  double t;
  double expected;
};
void PrintTo(const WaveCase& c, std::ostream* os) { *os << c.name; }

class Waveforms : public ::testing::TestWithParam<WaveCase> {};

TEST_P(Waveforms, Value) {
  const WaveCase& c = GetParam();
  EXPECT_NEAR(c.wave(c.t), c.expected, 1e-12);
}

// Levels are 5 V high and -1 V low, duty 0.25, and phase in seconds. At 1 kHz the output is high
// for the first 2.5e-4 s of each period, so 1e-4 and 1.01e-3 are high and 3e-4 is low. A phase of
// 5e-4 moves the high window to 5e-4..7.5e-4, and a frequency of zero or below gives the low
// level.
double pwm(double t, double f = 1000.0, double phase = 0.0) {
  return zerkol::pwl::pwm_value({5.0, -1.0, f, 0.25, phase}, t);
}
// Offset 1, amplitude 2, phase 0.5 rad. At t = 0 the value is 1 + 2 sin 0.5, and a quarter period
// later (5 ms at 50 Hz) it is 1 + 2 cos 0.5. At zero frequency only the offset 1 remains.
double sine(double t, double f) { return zerkol::pwl::sine_value({1.0, 2.0, f, 0.5}, t); }
// 0 -> 10 V from t = 1, 2 wide, period 5, rise 0.5, fall 1.
double pulse(double t) { return zerkol::pwl::pulse_value({0.0, 10.0, 1.0, 2.0, 5.0, 0.5, 1.0}, t); }
// Period 0 gives a single pulse: 4 V on [1, 3) and 1 V before and after. The end edge at 3 is
// already off, and nothing repeats at t = 100.
double single_pulse(double t) { return zerkol::pwl::pulse_value({1.0, 4.0, 1.0, 2.0, 0.0, 0.0, 0.0}, t); }

// For pulse, the width counts from the end of the rise. The top lasts from 1.5 to 3.5 and the fall
// from 3.5 to 4.5, so 4.0 is the fall midpoint. 6.25 repeats 1.25 one period of 5 later.
INSTANTIATE_TEST_SUITE_P(
    Values, Waveforms,
    ::testing::Values(WaveCase{"PwmHighEarlyInPeriod", [](double t) { return pwm(t); }, 1e-4, 5.0},
                      WaveCase{"PwmLowLateInPeriod", [](double t) { return pwm(t); }, 3e-4, -1.0},
                      WaveCase{"PwmHighInNextPeriod", [](double t) { return pwm(t); }, 1.01e-3, 5.0},
                      WaveCase{"PwmBeforePhaseWrapsBack", [](double t) { return pwm(t, 1000.0, 5e-4); }, 3e-4, -1.0},
                      WaveCase{"PwmPhaseDelaysEdge", [](double t) { return pwm(t, 1000.0, 5e-4); }, 6e-4, 5.0},
                      WaveCase{"PwmZeroFrequencyIsLow", [](double t) { return pwm(t, 0.0); }, 0.0, -1.0},
                      WaveCase{"PwmNegativeFrequencyIsLow", [](double t) { return pwm(t, -5.0); }, 0.0, -1.0},
                      WaveCase{"SineZeroFrequencyIsDc", [](double t) { return sine(t, 0.0); }, 0.3, 1.0},
                      WaveCase{"SinePhaseInRadians", [](double t) { return sine(t, 50.0); }, 0.0,
                               1.0 + 2.0 * std::sin(0.5)},
                      WaveCase{"SineQuarterPeriod", [](double t) { return sine(t, 50.0); }, 0.005,
                               1.0 + 2.0 * std::cos(0.5)},
                      WaveCase{"PulseBeforeStart", pulse, 0.5, 0.0},
                      WaveCase{"PulseRiseMidpoint", pulse, 1.25, 5.0},
                      WaveCase{"PulseFlatTop", pulse, 2.0, 10.0},
                      WaveCase{"PulseFallMidpoint", pulse, 4.0, 5.0},
                      WaveCase{"PulseAfterFall", pulse, 4.8, 0.0},
                      WaveCase{"PulseNextPeriodRise", pulse, 6.25, 5.0},
                      WaveCase{"SinglePulseBefore", single_pulse, 0.999, 1.0},
                      WaveCase{"SinglePulseStartEdge", single_pulse, 1.0, 4.0},
                      WaveCase{"SinglePulseEndEdgeIsOff", single_pulse, 3.0, 1.0},
                      WaveCase{"SinglePulseLongAfter", single_pulse, 100.0, 1.0}),
    [](const ::testing::TestParamInfo<WaveCase>& info) { return info.param.name; });

// Unknowns are nodes d, p, s, u (0–3), then the currents of V, P, S and U (4–7). The current
// source adds none.
TEST(SourceOverlays, EachOverlayCarriesOnlyItsOwnFamily) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "d", "gnd", 1.0)
      .add_pwm_voltage_source("P", "p", "gnd", 5.0, 0.0, 1000.0, 0.5)
      .add_sine_voltage_source("S", "s", "gnd", 0.0, 1.0, 50.0)
      .add_pulse_voltage_source("U", "u", "gnd", 0.0, 3.0, 0.0, 1.0)
      .add_current_source("I", "gnd", "d", 1.0);
  const auto& g = cb.graph();
  const auto& pool = cb.pool();
  const double t = 2e-4;
  // Each overlay is full length and nonzero only on its own family's source rows, where it holds
  // minus the source value at t. At t = 2e-4 the 50% PWM is high (5 V), and the zero-rise pulse is
  // already at 3 V.
  const Vector pwm_rhs = zerkol::pwl::pwm_source_rhs(pool, g, t);
  const Vector sine_rhs = zerkol::pwl::sine_source_rhs(pool, g, t);
  const Vector pulse_rhs = zerkol::pwl::pulse_source_rhs(pool, g, t);
  Vector expected_pwm = Vector::Zero(8), expected_sine = Vector::Zero(8), expected_pulse = Vector::Zero(8);
  expected_pwm[5] = -5.0;
  expected_sine[6] = -std::sin(6.283185307179586 * 50.0 * t);
  expected_pulse[7] = -3.0;
  EXPECT_EQ(pwm_rhs, expected_pwm);
  EXPECT_EQ(sine_rhs, expected_sine);
  EXPECT_EQ(pulse_rhs, expected_pulse);

  // With the overlays on b the transient system reproduces every source value.
  SparseMatrix M;
  Vector b;
  // This b holds the constant source V but none of the time-varying ones, which enter only through
  // the overlays.
  assemble_pwl_system(g, pool, SwitchStateMask(0), M, b, kDt);
  for (int i = 0; i < 4; ++i) M.coeffRef(i, i) += 1.0;  // 1 S loads keep the node rows regular
  const Vector x = solve_system(M, b + pwm_rhs + sine_rhs + pulse_rhs);
  // V holds node d at 1 V; the 1 A current source only changes V's current.
  EXPECT_NEAR(x[0], 1.0, 1e-12);
  EXPECT_NEAR(x[1], 5.0, 1e-12);
  EXPECT_NEAR(x[2], std::sin(6.283185307179586 * 50.0 * t), 1e-12);
  EXPECT_NEAR(x[3], 3.0, 1e-12);
}

}  // namespace

namespace {

// Switches in parallel and to ground (several switch terms summed into one
// entry, in assembly order), diodes, companions and coupled windings: the
// patched matrix is every mask's assembly bit for bit, and each switch's
// change is a conductance stamp.
TEST(SwitchedAssembly, PatchedMasksAreTheAssembliesBitForBit) {
  // Six switch states: S0, S1, S2, the diode, and two from the MOSFET with body diode, as the
  // assertion below requires.
  CircuitBuilder cb;
  cb.add_voltage_source("V", "in", "gnd", 48.0)
      .add_switch("S0", "in", "a", 1e3, 1e-6)
      .add_resistor("R0", "in", "a", 3.3)
      .add_switch("S1", "in", "a", 0.7, 1e-9)
      .add_diode("D", "gnd", "a", 1e3, 1e-6)
      .add_inductor("L", "a", "b", 22e-6)
      .add_capacitor("C", "b", "gnd", 1e-4)
      .add_switch("S2", "b", "gnd", 0.1, 1e-3)
      .add_transformer("T", "b", "gnd", "c", "gnd", 1e-3, 2e-3, 0.9)
      .add_resistor("Rc", "c", "gnd", 10.0)
      .add_mosfet_with_body_diode("Q", "c", "gnd");
  const auto& g = cb.graph();
  const auto& pool = cb.pool();
  const std::size_t n_sw = g.num_switches();
  ASSERT_EQ(n_sw, 6u);
  // Built once for kDt. The test requires patchable() before it relies on matrix() and fill().
  const zerkol::pwl::SwitchedAssembly patched(g, pool, kDt);
  ASSERT_TRUE(patched.patchable());
  // M starts as the patched matrix and is refilled in place for every mask, so one sparsity layout
  // serves all fills.
  SparseMatrix M = patched.matrix();
  // All 2^6 = 64 masks.
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << n_sw); ++bits) {
    SparseMatrix expected;
    Vector b;
    assemble_pwl_system(g, pool, mask_of(cb, bits), expected, b, kDt);
    // Compressing the reference makes its storage comparable slot by slot with M's: same count,
    // inner indices and values in the same order. S0, S1 and R0 share entries, so the order in
    // which their terms are summed must match too.
    expected.makeCompressed();
    patched.fill(mask_of(cb, bits), M);
    ASSERT_EQ(M.nonZeros(), expected.nonZeros());
    for (Eigen::Index k = 0; k < M.nonZeros(); ++k) {
      ASSERT_EQ(M.innerIndexPtr()[k], expected.innerIndexPtr()[k]);
      ASSERT_EQ(M.valuePtr()[k], expected.valuePtr()[k]) << "mask " << bits << " entry " << k;
    }
    // The constant right-hand side does not depend on the mask, so one b_constant serves every
    // switch state.
    EXPECT_EQ(patched.b_constant(), b);
  }

  // Turning switch i on from any mask adds delta * u u^T, u = e_a - e_c.
  const auto& changes = patched.switch_changes();
  // One change record per switch, in switch index order.
  ASSERT_EQ(changes.size(), n_sw);
  for (std::size_t i = 0; i < n_sw; ++i) {
    ASSERT_TRUE(changes[i].valid) << i;
    // Ground (-1) adds no entry to u, so a switch to ground changes a single diagonal entry.
    Vector u = Vector::Zero(M.rows());
    if (changes[i].a >= 0) u[changes[i].a] = 1.0;
    if (changes[i].c >= 0) u[changes[i].c] = -1.0;
    SparseMatrix off = patched.matrix(), on = patched.matrix();
    // 0b101010 sets switches 1, 3 and 5. Clearing or setting bit i gives the off and on states of
    // switch i with every other switch held fixed.
    patched.fill(mask_of(cb, 0b101010 & ~(std::uint64_t{1} << i)), off);
    patched.fill(mask_of(cb, 0b101010 | (std::uint64_t{1} << i)), on);
    // The tolerance scales with delta, because on/off differences here reach about 1e3 and
    // rounding in the summed entries grows with them.
    const Dense change = dense(on) - dense(off);
    EXPECT_LT((change - changes[i].delta * u * u.transpose()).lpNorm<Eigen::Infinity>(),
              1e-12 * std::abs(changes[i].delta) + 1e-9)
        << "switch " << i;
  }
  EXPECT_EQ(changes[2].c, -1);  // switch 2, the diode, stamps node a alone (its anode is ground)
}

}  // namespace
