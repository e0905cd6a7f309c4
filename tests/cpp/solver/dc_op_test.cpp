#include "zerkol/solver/dc_op.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/assembly.h"
#include "../test_support.h"

namespace {

using zerkol::test_support::message_of;

using zerkol::StateVector;
using zerkol::builder::CircuitBuilder;
using zerkol::pwl::DCStrategy;
using zerkol::pwl::PseudoTransientConfig;
using zerkol::pwl::SourceSteppingConfig;
using zerkol::topology::SwitchStateMask;

// The binding's defaults, except a residual tolerance near rounding so that
// the pseudo-transient result can be compared with the direct solve.
const PseudoTransientConfig kPt{1.0, 1e10, 500, 1e-10};
const SourceSteppingConfig kSs{10};

StateVector solve_with(const CircuitBuilder& cb, DCStrategy s, const SwitchStateMask& mask = SwitchStateMask(0),
                       double t = 0.0) {
  return zerkol::pwl::compute_dc_op_with_strategy(cb.graph(), cb.pool(), mask, s, t, kPt, kSs);
}

// Every strategy must reach the DC solution of circuits whose current rows
// (voltage sources, inductors, a VCVS) carry no pseudo-capacitance: the
// pseudo-transient damping of those rows has to keep the iteration stable.
struct DcCase {
  std::string name;
  void (*build)(CircuitBuilder&);
  StateVector expected;
};
void PrintTo(const DcCase& c, std::ostream* os) { *os << c.name; }

class DcStrategies : public ::testing::TestWithParam<std::tuple<DcCase, DCStrategy>> {};

TEST_P(DcStrategies, ReachClosedFormSolution) {
  const auto& [c, strategy] = GetParam();
  CircuitBuilder cb;
  c.build(cb);
  const StateVector x = solve_with(cb, strategy);
  ASSERT_EQ(x.size(), c.expected.size());
  EXPECT_LT((x - c.expected).lpNorm<Eigen::Infinity>(), 1e-9 * (1.0 + c.expected.lpNorm<Eigen::Infinity>()))
      << x.transpose();
}

StateVector vec(std::initializer_list<double> v) {
  StateVector out(static_cast<Eigen::Index>(v.size()));
  int i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

// Non-inverting amplifier, gain 1 + 3k/1k, with a finite open-loop gain A.
const double kA = 1e5;
const double kBeta = 0.25;
const double kVout = 0.5 * kA / (1.0 + kA * kBeta);

std::string strategy_case_name(const ::testing::TestParamInfo<std::tuple<DcCase, DCStrategy>>& info) {
  const char* names[] = {"Naive", "PseudoTransient", "SourceStepping", "Auto"};
  return std::get<0>(info.param).name + "_" + names[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Circuits, DcStrategies,
    ::testing::Combine(
        ::testing::Values(
            // 10 V over 1k + 3k: v_b = 7.5 V, source current -2.5 mA.
            DcCase{"VoltageDivider",
                   [](CircuitBuilder& cb) {
                     cb.add_voltage_source("V", "a", "gnd", 10.0)
                         .add_resistor("R1", "a", "b", 1e3)
                         .add_resistor("R2", "b", "gnd", 3e3);
                   },
                   vec({10.0, 7.5, -2.5e-3})},
            // The inductor is a short, the capacitor open: 10 V over 5 ohm.
            DcCase{"InductorShortCapacitorOpen",
                   [](CircuitBuilder& cb) {
                     cb.add_voltage_source("V", "a", "gnd", 10.0)
                         .add_inductor("L", "a", "b", 1e-3)
                         .add_resistor("R", "b", "gnd", 5.0)
                         .add_capacitor("C", "b", "gnd", 1e-6);
                   },
                   vec({10.0, 10.0 - 2.0 * 1e-12, -2.0, 2.0})},
            DcCase{"OpAmpAmplifier",
                   [](CircuitBuilder& cb) {
                     cb.add_voltage_source("V", "in", "gnd", 0.5)
                         .add_op_amp_ideal("U", "in", "fb", "out")
                         .add_resistor("Rf", "out", "fb", 3e3)
                         .add_resistor("Rg", "fb", "gnd", 1e3);
                   },
                   vec({0.5, kVout * kBeta, kVout, 0.0, -kVout / 4e3})}),
        ::testing::Values(DCStrategy::Naive, DCStrategy::PseudoTransient, DCStrategy::SourceStepping,
                          DCStrategy::Auto)),
    strategy_case_name);

TEST(PseudoTransientDc, DefaultSettingsMeetTheResidualTolerance) {
  // 10 V divider over kilo-ohms, an inductor in the source path: with the
  // branch-current rows damped like series inductances the iteration settles
  // (damping them like node rows makes it diverge).
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 10.0)
      .add_inductor("L", "a", "m", 1e-3)
      .add_resistor("R1", "m", "b", 1e3)
      .add_resistor("R2", "b", "gnd", 3e3);
  const PseudoTransientConfig defaults{1.0, 1e10, 500, 1e-7};
  const StateVector x = zerkol::pwl::detail::pseudo_transient_dc(cb.graph(), cb.pool(), SwitchStateMask(0),
                                                                 defaults, 0.0);
  zerkol::sparse::SparseMatrix M;
  StateVector b;
  zerkol::pwl::assemble_dc_system(cb.graph(), cb.pool(), SwitchStateMask(0), M, b, 0.0);
  EXPECT_LT((M * x + b).lpNorm<Eigen::Infinity>(), 1e-7);
  EXPECT_NEAR(x[2], 7.5, 1e-3);
}

TEST(DcOp, AutoReturnsTheSingleSolveResult) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 3.0).add_resistor("R1", "a", "b", 7.0).add_resistor("R2", "b", "gnd", 11.0);
  EXPECT_EQ(solve_with(cb, DCStrategy::Auto), solve_with(cb, DCStrategy::Naive));
}

TEST(DcOp, TimeVaryingSourcesAreEvaluatedAtTheGivenTime) {
  CircuitBuilder cb;
  cb.add_pulse_voltage_source("P", "a", "gnd", 1.0, 4.0, 1e-3, 1e-3).add_resistor("R", "a", "gnd", 2.0);
  EXPECT_DOUBLE_EQ(solve_with(cb, DCStrategy::Naive, SwitchStateMask(0), 0.0)[0], 1.0);
  EXPECT_DOUBLE_EQ(solve_with(cb, DCStrategy::Naive, SwitchStateMask(0), 1.5e-3)[0], 4.0);
}

TEST(DcOp, SwitchMaskSelectsConductances) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 9.0).add_switch("S", "a", "b", 2.0, 0.0).add_resistor("R", "b", "gnd", 1.0);
  SwitchStateMask on(1);
  on.set(0, true);
  EXPECT_NEAR(solve_with(cb, DCStrategy::Naive, on)[1], 6.0, 1e-12);
  EXPECT_NEAR(solve_with(cb, DCStrategy::Naive, SwitchStateMask(1))[1], 0.0, 1e-12);
}

// A node with nothing attached makes the DC matrix singular under every mask.
struct SingularCase {
  DCStrategy strategy;
  std::string prefix;
};

class DcSingular : public ::testing::TestWithParam<SingularCase> {};

TEST_P(DcSingular, ReportsTheMask) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 1.0)
      .add_switch("S0", "a", "b", 1.0, 1e-3)
      .add_switch("S1", "b", "gnd", 1.0, 1e-3)
      .node("floating");
  SwitchStateMask m(2);
  m.set(0, true);
  EXPECT_EQ(message_of<std::runtime_error>([&] { solve_with(cb, GetParam().strategy, m); }),
            GetParam().prefix + "0b01 N=2");
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, DcSingular,
    ::testing::Values(
        SingularCase{DCStrategy::Naive, "compute_dc_op: DC matrix numerically singular for mask "},
        SingularCase{DCStrategy::PseudoTransient, "pseudo_transient_dc: matrix numerically singular for mask "},
        SingularCase{DCStrategy::SourceStepping, "source_stepping_dc: matrix numerically singular for mask "},
        // Only the last fallback's failure reaches the caller.
        SingularCase{DCStrategy::Auto, "source_stepping_dc: matrix numerically singular for mask "}));

TEST(DcOp, EmptyCircuitIsStructurallySingular) {
  CircuitBuilder cb;
  EXPECT_EQ(message_of<std::runtime_error>(
                [&] { zerkol::pwl::compute_dc_op(cb.graph(), cb.pool(), SwitchStateMask(0), 0.0); }),
            "compute_dc_op: DC matrix structurally singular for mask 0b0 N=0");
  EXPECT_EQ(message_of<std::runtime_error>([&] { solve_with(cb, DCStrategy::Auto); }),
            "source_stepping_dc: matrix structurally singular for mask 0b0 N=0");
}

TEST(DcOp, UnknownStrategyIsRejected) {
  CircuitBuilder cb;
  cb.add_resistor("R", "a", "gnd", 1.0);
  EXPECT_EQ(message_of<std::runtime_error>([&] { solve_with(cb, static_cast<DCStrategy>(4)); }),
            "compute_dc_op_with_strategy: unknown strategy enum value");
}

TEST(SourceStepping, ZeroStepsReturnZeroVectorAndAnyCountReachesFullAmplitude) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 4.0).add_resistor("R", "a", "gnd", 2.0);
  const auto& g = cb.graph();
  const auto& p = cb.pool();
  EXPECT_EQ(zerkol::pwl::source_stepping_dc(g, p, SwitchStateMask(0), {0}, 0.0), StateVector::Zero(2));
  for (std::uint64_t n : {1u, 3u, 7u}) {
    const StateVector x = zerkol::pwl::source_stepping_dc(g, p, SwitchStateMask(0), {n}, 0.0);
    EXPECT_NEAR(x[0], 4.0, 1e-12);
    EXPECT_NEAR(x[1], -2.0, 1e-12);
  }
}

// The DC segment of a circuit, for driving pseudo_transient_solve directly.
zerkol::pwl::Segment dc_segment(const CircuitBuilder& cb) {
  zerkol::pwl::Segment seg;
  zerkol::pwl::assemble_dc_system(cb.graph(), cb.pool(), SwitchStateMask(0), seg.M, seg.b_constant, 0.0);
  seg.M.makeCompressed();
  seg.state_size = static_cast<std::size_t>(seg.b_constant.size());
  return seg;
}

TEST(PseudoTransientSolve, ZeroIterationsFailAtOnceWithInfiniteNorm) {
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 10.0).add_resistor("R", "a", "gnd", 1.0);
  const auto seg = dc_segment(cb);
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              zerkol::pwl::pseudo_transient_solve(seg, {}, cb.graph(), cb.pool(), StateVector::Zero(2), 1.0, 1e10,
                                                  1e-7, StateVector::Zero(2), 0);
            }),
            "pseudo_transient_solve: failed to converge after 0 iterations (last ||F||_inf = inf)");
  // One iteration from x = 0 sees the residual |b| = 10 and cannot finish.
  EXPECT_EQ(message_of<std::runtime_error>([&] {
              zerkol::pwl::pseudo_transient_solve(seg, {}, cb.graph(), cb.pool(), StateVector::Zero(2), 1e-3, 1e10,
                                                  1e-7, StateVector::Zero(2), 1);
            }),
            "pseudo_transient_solve: failed to converge after 1 iterations (last ||F||_inf = 10)");
}

// The norm reported when the iteration limit is hit is the residual before
// the last step, so a run cut after a few iterations shows the pseudo-time
// steps it took. On the linear node row x - 1 = 0 (1 S, 1 A) a damped step
// divides the residual by 1 + tau: from tau = 0.05 the first ratio 1/1.05
// stays above 0.95 (growth x1.3 to 0.065), the second 1/1.065 falls below it
// (growth x3 to 0.195, or to dt_max). On the cubic x^3 = 8 from x = 0 with
// tau = 1 the first step lands at x = 8 with residual 504 > 5*8 and is
// undone (tau -> 0.1); the second reaches x = 0.8, residual 8 - 0.512.
struct StepControlCase {
  std::string name;
  bool cubic;
  double dt_init, dt_max;
  std::uint64_t max_iters;
  double expected_last_norm;
};
void PrintTo(const StepControlCase& c, std::ostream* os) { *os << c.name; }

class PseudoTransientStepControl : public ::testing::TestWithParam<StepControlCase> {};

TEST_P(PseudoTransientStepControl, ReportsTheResidualBeforeTheLastStep) {
  const StepControlCase& c = GetParam();
  CircuitBuilder cb;
  zerkol::pwl::Segment seg;
  zerkol::NonlinearRefreshFn refresh;
  if (c.cubic) {
    cb.node("a");
    seg.M = zerkol::sparse::SparseMatrix(1, 1);
    seg.b_constant = StateVector::Constant(1, -8.0);
    seg.state_size = 1;
    refresh = [](const StateVector& x, zerkol::sparse::SparseMatrix& J, StateVector& F, const zerkol::topology::Graph&,
                 const zerkol::pwl::DevicePool&) {
      J.setZero();
      F.setZero();
      F[0] += x[0] * x[0] * x[0];
      J.coeffRef(0, 0) += 3.0 * x[0] * x[0];
      return 0.0;
    };
  } else {
    cb.add_resistor("R", "a", "gnd", 1.0).add_current_source("I", "a", "gnd", 1.0);
    seg = dc_segment(cb);
  }
  const std::string msg = message_of<std::runtime_error>([&] {
    zerkol::pwl::pseudo_transient_solve(seg, refresh, cb.graph(), cb.pool(), StateVector::Zero(1), c.dt_init,
                                        c.dt_max, 1e-12, StateVector::Zero(1), c.max_iters);
  });
  const std::string prefix = "pseudo_transient_solve: failed to converge after " + std::to_string(c.max_iters) +
                             " iterations (last ||F||_inf = ";
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  ASSERT_EQ(msg.back(), ')') << msg;
  const double last_norm = std::stod(msg.substr(prefix.size(), msg.size() - prefix.size() - 1));
  EXPECT_NEAR(last_norm, c.expected_last_norm, 1e-12 * c.expected_last_norm) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PseudoTransientStepControl,
    ::testing::Values(StepControlCase{"SlowFallGrowsByOnePointThree", false, 0.05, 1e10, 3, 1.0 / 1.05 / 1.065},
                      StepControlCase{"FastFallGrowsThreefold", false, 0.05, 1e10, 4,
                                      1.0 / 1.05 / 1.065 / 1.195},
                      StepControlCase{"GrowthCappedAtDtMax", false, 0.05, 0.1, 4, 1.0 / 1.05 / 1.065 / 1.1},
                      StepControlCase{"RejectedStepIsUndone", true, 1.0, 1e10, 2, 8.0},
                      StepControlCase{"StepAfterRejectionUsesATenthOfTau", true, 1.0, 1e10, 3, 8.0 - 0.512}),
    [](const ::testing::TestParamInfo<StepControlCase>& info) { return info.param.name; });

TEST(PseudoTransientSolve, ConvergesWithNonlinearDeviceAndExtraInjection) {
  // 8 A pushed into node a (b_extra), drained by a device i = v^3 to ground:
  // v = 2. The linear part has no element at node a at all.
  CircuitBuilder cb;
  cb.node("a");
  zerkol::pwl::Segment seg;
  seg.M = zerkol::sparse::SparseMatrix(1, 1);
  seg.b_constant = StateVector::Zero(1);
  seg.state_size = 1;
  const zerkol::NonlinearRefreshFn cubic = [](const StateVector& x, zerkol::sparse::SparseMatrix& J,
                                              StateVector& F, const zerkol::topology::Graph&,
                                              const zerkol::pwl::DevicePool&) {
    J.setZero();
    F.setZero();
    const double v = x[0];
    F[0] += v * v * v;
    J.coeffRef(0, 0) += 3.0 * v * v;
    return std::abs(v * v * v);
  };
  const StateVector b_extra = StateVector::Constant(1, -8.0);
  const StateVector x = zerkol::pwl::pseudo_transient_solve(seg, cubic, cb.graph(), cb.pool(), StateVector(),
                                                            1e-2, 1e10, 1e-12, b_extra, 200);
  EXPECT_NEAR(x[0], 2.0, 1e-12);
}

TEST(PseudoTransientSolve, StartsFromTheGivenPoint) {
  // Started at the solution, the first residual check returns it untouched.
  CircuitBuilder cb;
  cb.add_voltage_source("V", "a", "gnd", 10.0).add_resistor("R", "a", "gnd", 2.0);
  const auto seg = dc_segment(cb);
  const StateVector x0 = vec({10.0, -5.0});
  EXPECT_EQ(zerkol::pwl::pseudo_transient_solve(seg, {}, cb.graph(), cb.pool(), x0, 1.0, 1e10, 1e-7,
                                                StateVector::Zero(2), 1),
            x0);
}

}  // namespace
