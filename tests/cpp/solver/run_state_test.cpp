/*
 * Checks the per-run state kept beside the matrices. CompanionHistory covers companion history for
 * capacitors, inductors and coupled transformers, under trapezoidal and backward-Euler rules.
 * DiodeEventState covers on/off decisions, mask bits, forward drops and settling of series diodes.
 * ForwardDrops covers the Norton right-hand-side terms of conducting diodes. The saturable
 * inductor states are checked together with their Newton residual wrapper. Each test builds a
 * small circuit and compares against hand-computed numbers or central differences.
 */
#include "zerkol/solver/run_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "zerkol/builder/circuit_builder.h"

namespace {

using namespace zerkol;
using builder::CircuitBuilder;
using solver::CompanionHistory;
using solver::DiodeEventState;

StateVector state_of(const CircuitBuilder& b) {
  // A zero vector of the circuit's state size, so tests can index it by node id.
  return StateVector::Zero(static_cast<Eigen::Index>(b.pool().state_size(b.graph())));
}

// ------------------------------------------------------------- companions

TEST(CompanionHistory, ResistiveCircuitHasNoHistory) {
  CircuitBuilder b;
  b.add_voltage_source("V", "a", "0", 5.0).add_resistor("R", "a", "0", 10.0);
  auto h = CompanionHistory::build(b.graph(), b.pool());
  // Without capacitors or inductors there is nothing to remember, so advance changes nothing and
  // rhs stays zero.
  EXPECT_TRUE(h.entries.empty());
  const StateVector x = StateVector::Constant(2, 3.0);
  h.advance(x, 1e-6);
  EXPECT_EQ(h.rhs(1e-6), StateVector::Zero(2));
}

TEST(CompanionHistory, CapacitorFromStateInjectsItsCompanionCurrent) {
  CircuitBuilder b;
  b.add_capacitor("C", "a", "b", 1e-6).add_resistor("R", "b", "0", 1.0);
  auto h = CompanionHistory::build(b.graph(), b.pool());
  StateVector x(2);
  // The state holds node voltages a and b, so the capacitor sees 7 - 2.
  x << 7.0, 2.0;  // v = 5 V across the capacitor
  h.init_from_state(x);
  EXPECT_EQ(h.entries[0].v_prev, 5.0);
  EXPECT_EQ(h.entries[0].i_prev, 0.0);
  const StateVector r = h.rhs(1e-6);
  // The companion current is (2C/dt) v + i_prev = 2 * 5 + 0 = 10. It leaves node a's row with a
  // minus sign and enters b's with a plus.
  EXPECT_DOUBLE_EQ(r[0], -10.0);
  EXPECT_DOUBLE_EQ(r[1], 10.0);
  // Preallocated form gives the same vector and leaves the storage in place.
  StateVector out = StateVector::Constant(2, 99.0);
  const double* storage = out.data();
  h.rhs_into(1e-6, out);
  EXPECT_EQ(out, r);
  EXPECT_EQ(out.data(), storage);
  // A zero step gives a zero right-hand side rather than dividing by it.
  EXPECT_EQ(h.rhs(0.0), StateVector::Zero(2));
}

TEST(CompanionHistory, AdvanceFollowsTheTrapezoidalRecurrence) {
  CircuitBuilder b;
  b.add_capacitor("C", "a", "0", 2e-6).add_inductor("L", "a", "0", 1e-3);
  auto h = CompanionHistory::build(b.graph(), b.pool());
  ASSERT_EQ(h.entries.size(), 2u);
  const double dt = 1e-6;
  StateVector x(2);  // v_a, i_L
  x << 1.0, 0.5;
  h.init_from_state(x);
  // The inductor's current comes from the state (0.5), but its voltage history starts at 0.
  EXPECT_EQ(h.entries[1].v_prev, 0.0);  // an inductor starts without a voltage history
  EXPECT_EQ(h.entries[1].i_prev, 0.5);
  StateVector x2(2);
  x2 << 1.5, 0.6;
  h.advance(x2, dt);
  // The capacitor current follows i = (2C/dt)(v - v_prev) - i_prev = 4 * 0.5 - 0 = 2.
  EXPECT_DOUBLE_EQ(h.entries[0].i_prev, (2 * 2e-6 / dt) * (1.5 - 1.0) - 0.0);
  EXPECT_EQ(h.entries[0].v_prev, 1.5);
  EXPECT_EQ(h.entries[1].v_prev, 1.5);
  EXPECT_EQ(h.entries[1].i_prev, 0.6);
  // Inductor row: (2L/dt) i_prev + v_prev.
  EXPECT_NEAR(h.rhs(dt)[1], (2 * 1e-3 / dt) * 0.6 + 1.5, 1e-9);
  h.advance(x, 0.0);  // dt <= 0 leaves the history alone
  EXPECT_EQ(h.entries[0].v_prev, 1.5);
}

// A trapezoidal run's history takes a backward-Euler step exactly as a
// backward-Euler history does (a damped step's half steps).
TEST(CompanionHistory, OneStepUnderAnotherRuleIsThatRulesStep) {
  CircuitBuilder b;
  b.add_capacitor("C", "a", "0", 2e-6).add_inductor("L", "a", "b", 1e-3).add_inductor("L2", "b", "0", 2e-3);
  b.add_transformer("T", "p", "0", "s", "0", 1e-3, 4e-3, 0.9);
  auto trap = CompanionHistory::build(b.graph(), b.pool());
  // Built with backward Euler as its own rule, where trap uses the default trapezoidal one.
  auto euler = CompanionHistory::build(b.graph(), b.pool(), pwl::IntegrationRule::BackwardEuler);
  StateVector x = state_of(b);
  // Distinct values in every entry, so a term using the wrong entry would show.
  x.setLinSpaced(0.5, 2.0);
  trap.init_from_state(x);
  euler.init_from_state(x);
  const double h = 5e-7;
  StateVector mine, theirs;
  // The rule passed per call overrides the history's own rule for that call only.
  trap.rhs_into(h, mine, pwl::IntegrationRule::BackwardEuler);
  euler.rhs_into(h, theirs);
  EXPECT_EQ(mine, theirs);
  x *= 1.25;
  trap.advance(x, h, pwl::IntegrationRule::BackwardEuler);
  euler.advance(x, h);
  for (std::size_t k = 0; k < trap.entries.size(); ++k) {
    EXPECT_EQ(trap.entries[k].v_prev, euler.entries[k].v_prev) << k;
    EXPECT_EQ(trap.entries[k].i_prev, euler.entries[k].i_prev) << k;
  }
  EXPECT_EQ(trap.rule, pwl::IntegrationRule::Trapezoidal);  // the run's rule is unchanged
}

class CouplingClamp : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(CouplingClamp, MutualTermUsesClampedCoefficient) {
  // The coupling coefficient is clamped to [0, 1]: 1.5 acts as 1 and -0.2 as 0.
  const auto [k, k_used] = GetParam();
  CircuitBuilder b;
  b.add_transformer("T", "p", "0", "s", "0", 1e-3, 4e-3, k);
  auto h = CompanionHistory::build(b.graph(), b.pool());
  ASSERT_EQ(h.couplings.size(), 1u);
  // The coupling points at the history entries of the primary (0) and secondary (1).
  EXPECT_EQ(h.couplings[0].entry_p, 0u);
  EXPECT_EQ(h.couplings[0].entry_s, 1u);
  StateVector x(4);  // v_p, v_s, i_p, i_s
  // With zero voltage history, the current rows carry only the self and mutual inductance terms.
  x << 0.0, 0.0, 2.0, 3.0;
  h.init_from_state(x);
  const double dt = 1e-5;
  const double mutual = k_used * std::sqrt(1e-3 * 4e-3);
  const StateVector r = h.rhs(dt);
  // For k = 0.5, M = 0.5 * sqrt(4e-6) = 1e-3, so the row is 200 * 2 * 2 + 200 * 3 = 1400? no:
  // (2e-3/1e-5) * 2 + (2e-3/1e-5) * 3 = 400 + 600 = 1000.
  EXPECT_NEAR(r[2], (2 * 1e-3 / dt) * 2.0 + (2 * mutual / dt) * 3.0, 1e-9);
  EXPECT_NEAR(r[3], (2 * 4e-3 / dt) * 3.0 + (2 * mutual / dt) * 2.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Coefficients, CouplingClamp,
                         ::testing::Values(std::pair{0.5, 0.5}, std::pair{1.5, 1.0}, std::pair{-0.2, 0.0}));

// ----------------------------------------------------------------- diodes

// Switch, diode, switch, diode: the diodes own bits 1 and 3.
CircuitBuilder two_diode_circuit() {
  CircuitBuilder b;
  b.add_switch("S0", "a", "b", 1e3, 1e-9)
      .add_diode("D1", "b", "0", 1e3, 1e-9, 0.5)
      .add_switch("S2", "a", "0", 1e3, 1e-9)
      .add_diode("D3", "0", "a", 1e3, 1e-9, 0.0)
      .add_resistor("R", "a", "0", 1.0);
  return b;
}

TEST(DiodeEventState, EntriesTakeTheirRankAmongSwitches) {
  const auto b = two_diode_circuit();
  DiodeEventState d(b.graph(), b.pool());
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.num_switches, 4u);
  // Switch indices count switches and diodes together in branch order; the resistor takes no bit.
  EXPECT_EQ(d.entries[0].switch_idx, 1u);
  EXPECT_EQ(d.entries[1].switch_idx, 3u);
  // Bits 1 and 3 give 0b1010.
  EXPECT_EQ(d.diode_bits(), 0b1010u);
  EXPECT_EQ(d.entries[0].V_th, 0.5);
  EXPECT_FALSE(d.entries[0].on);
  // The bits are restored in entry order: D1 off, D3 on, so only bit 3 is set.
  d.restore_on_bits({false, true});
  EXPECT_EQ(d.on_mask().bits(), 0b1000u);
  EXPECT_EQ(d.on_mask().size(), 4u);
}

TEST(DiodeEventState, UpdateReportsChangesAndFeedsTheMask) {
  const auto b = two_diode_circuit();
  DiodeEventState d(b.graph(), b.pool());
  StateVector x = state_of(b);  // v_a, v_b
  // D1 sees 0.5 from b to ground, exactly its threshold; D3 sees 0 - 1 = -1.
  x << 1.0, 0.5;                // D1 at its threshold, D3 reverse biased
  EXPECT_TRUE(d.update_states(x));
  EXPECT_TRUE(d.entries[0].on);
  EXPECT_FALSE(d.entries[1].on);
  EXPECT_EQ(d.on_mask().bits(), 0b0010u);
  // Repeating the same state reports no change.
  EXPECT_FALSE(d.update_states(x));
}

TEST(DiodeEventState, ThresholdAndTurnOffBoundaries) {
  CircuitBuilder b;
  b.add_diode("D", "a", "0", 1e3, 1e-9, 0.5).add_resistor("R", "a", "0", 1.0);
  DiodeEventState d(b.graph(), b.pool());
  StateVector x(1);
  x << 0.4999;
  // Just below V_th, a blocking diode stays off.
  EXPECT_FALSE(d.update_states(x));
  x << 0.5;  // exactly V_th: a blocking diode turns on
  EXPECT_TRUE(d.update_states(x));
  x << 0.2;  // conducting below V_th but forward: stays on
  EXPECT_FALSE(d.update_states(x));
  EXPECT_TRUE(d.entries[0].on);
  x << 0.0;  // 0 * g_on is not > 0: turns off
  EXPECT_TRUE(d.update_states(x));
  EXPECT_FALSE(d.entries[0].on);
}

// With forward drops the conducting diode's current is g_on*(v - V_th): it
// stays on above V_th and turns off at it.
TEST(DiodeEventState, ForwardDropTurnsOffWhereTheCurrentReachesZero) {
  CircuitBuilder b;
  b.add_diode("D", "a", "0", 1e3, 1e-9, 0.5).add_resistor("R", "a", "0", 1.0);
  DiodeEventState d(b.graph(), b.pool());
  // With the drop enabled, the turn-off test uses g_on * (v - V_th) instead of g_on * v.
  d.forward_drop = true;
  StateVector x(1);
  x << 0.5;
  EXPECT_TRUE(d.update_states(x));
  x << 0.5001;
  // Above V_th the current is positive, so the diode stays on.
  EXPECT_FALSE(d.update_states(x));
  x << 0.4999;  // forward, but below the forward voltage: the current is negative
  EXPECT_TRUE(d.update_states(x));
  EXPECT_FALSE(d.entries[0].on);
}

// Two diodes in series, the first conducting: the first's voltage is rounding
// of the 300 V the circuit carries and the second's is forward. Flipping
// both would alternate; settling turns the second on and keeps the first.
TEST(DiodeEventState, SettlingKeepsARoundingLevelConductorAndTurnsOnFirst) {
  CircuitBuilder b;
  b.add_voltage_source("V", "s", "0", 300.0).add_diode("D1", "s", "m", 1e3, 1e-9).add_diode("D2", "m", "o", 1e3, 1e-9);
  const int s = b.node_id_of("s"), m = b.node_id_of("m"), o = b.node_id_of("o");
  // The same state is run without and with settling, and only D1's outcome may differ.
  for (const bool settle : {false, true}) {
    DiodeEventState d(b.graph(), b.pool());
    d.settle_series_diodes = settle;
    // D1 starts conducting, D2 blocking.
    d.entries[0].on = true;
    StateVector x = state_of(b);
    x[s] = 300.0;
    x[m] = 300.0 + 5e-14;  // D1: -5e-14 V
    x[o] = 299.0;          // D2: +1 V
    EXPECT_TRUE(d.update_states(x));
    // Without settling, D1's -5e-14 V turns it off; with settling it stays on.
    EXPECT_EQ(d.entries[0].on, settle) << settle;
    EXPECT_TRUE(d.entries[1].on) << settle;
    if (!settle) continue;
    x[o] = 300.0 + 2e-13;  // D2 now carries rounding too: both stay on
    EXPECT_FALSE(d.update_states(x));
    // At 1e-6 V the reverse voltage is no longer treated as rounding, so D1 turns off.
    x[m] = 300.0 + 1e-6;  // a real reverse current turns D1 off
    EXPECT_TRUE(d.update_states(x));
    EXPECT_FALSE(d.entries[0].on);
  }
}

TEST(ForwardDrops, NortonTermOfTheConductingDiodesOnly) {
  CircuitBuilder b;
  b.add_voltage_source("V", "in", "0", 10.0)
      .add_switch("S", "in", "a", 1e3, 1e-9)
      .add_diode("D1", "a", "k", 200.0, 1e-9, 0.5)
      .add_diode("D2", "0", "k", 100.0, 1e-9, 0.0)  // no drop: no term
      .add_diode("D3", "k", "0", 50.0, 1e-9, 0.7);  // cathode at ground
  const solver::ForwardDrops drops(b.graph(), b.pool());
  const int a = b.node_id_of("a"), k = b.node_id_of("k");
  topology::SwitchStateMask mask(4);
  // All four bits on: S, D1, D2 and D3.
  mask.set_bits(0b1111);
  StateVector rhs = state_of(b);
  drops.add_to(mask, rhs);
  StateVector expected = state_of(b);
  expected[a] = -200.0 * 0.5;             // current g_on*V_th enters the anode's row with -
  expected[k] = 200.0 * 0.5 - 50.0 * 0.7;  // and leaves the cathode's with +
  EXPECT_EQ(rhs, expected);
  // With no diode conducting, no term is added.
  mask.set_bits(0b0001);  // the switch alone
  rhs.setZero();
  drops.add_to(mask, rhs);
  EXPECT_TRUE(rhs.isZero(0.0));
  // A circuit without diodes yields an empty set of drops.
  EXPECT_TRUE(solver::ForwardDrops(CircuitBuilder().graph(), CircuitBuilder().pool()).empty());
}

TEST(DiodeEventState, RestoreOnBitsRejectsWrongLength) {
  const auto b = two_diode_circuit();
  DiodeEventState d(b.graph(), b.pool());
  try {
    // The vector must have one entry per diode; here there are 2.
    d.restore_on_bits({true});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "DiodeEventState::restore_on_bits: size mismatch \u2014 expected 2, got 1");
  }
  d.restore_on_bits({true, false});
  // snapshot returns the restored on bits in entry order.
  EXPECT_EQ(d.snapshot(), (std::vector<bool>{true, false}));
}

TEST(DiodeEventState, MoreThanSixtyFourSwitchesAreRejected) {
  CircuitBuilder b;
  b.add_diode("D", "a", "0", 1e3, 1e-9);
  // One diode plus 64 switches makes 65, more than the constructor accepts.
  for (int i = 0; i < 64; ++i) b.add_switch("", "a", "0", 1.0, 1e-9);
  EXPECT_THROW(DiodeEventState(b.graph(), b.pool()), std::invalid_argument);
}

// ------------------------------------------------------------- saturables

CircuitBuilder saturable_circuit() {
  CircuitBuilder b;
  // Per the wrapper test below, the saturable inductor has L_0 2e-3, I_sat 1.5 and L_residual
  // 2e-4.
  b.add_resistor("R", "a", "b", 1.0).add_saturable_inductor("Ls", "b", "0", 2e-3, 1.5, 2e-4);
  return b;
}

TEST(SaturableStates, BuildInitAndUpdate) {
  const auto b = saturable_circuit();
  auto states = solver::build_saturable_states(b.graph(), b.pool());
  ASSERT_EQ(states.size(), 1u);
  const auto& s = states[0];
  // The inductor runs from node b (id 1) to ground (-1); its current is state entry 2.
  EXPECT_EQ(s.node_a, 1);
  EXPECT_EQ(s.node_b, -1);
  EXPECT_EQ(s.var, 2);
  EXPECT_EQ(s.i_prev, 0.0);
  EXPECT_EQ(s.L_residual, 2e-4);
  StateVector x(3);
  x << 4.0, 3.0, 0.25;
  // Initialisation takes the current from x[2] and starts the voltage history at 0.
  solver::init_saturable_from_state(states, x);
  EXPECT_EQ(states[0].i_prev, 0.25);
  EXPECT_EQ(states[0].v_prev, 0.0);
  // The update takes the voltage across the inductor: node b's 3.0 minus ground.
  solver::update_saturable_states(states, x);
  EXPECT_EQ(states[0].v_prev, 3.0);
}

TEST(SaturableWrapper, StampsAreTheDerivativeOfTheResidual) {
  const auto b = saturable_circuit();
  auto states = solver::build_saturable_states(b.graph(), b.pool());
  states[0].i_prev = 0.4;
  states[0].v_prev = 1.0;
  const double h = 1e-5;
  // No inner refresh is given, so the wrapper supplies all stamps itself.
  const auto wrapper = solver::make_saturable_wrapper({}, states, h);
  auto eval = [&](const StateVector& x) {
    sparse::SparseMatrix J(3, 3);
    // This entry must be gone after the call, since nothing else resets J.
    J.insert(0, 0) = 5.0;  // stale entries are cleared when no refresh is given
    StateVector F = StateVector::Constant(3, 9.0);
    const double r = wrapper(x, J, F, b.graph(), b.pool());
    return std::tuple{Eigen::MatrixXd(J), F, r};
  };
  StateVector x(3);
  x << 2.0, 1.2, 1.5;  // |i| = I_sat: L = (L_0 + L_residual)/2
  const auto [J, F, largest] = eval(x);
  EXPECT_EQ(largest, 1.5);
  // Row 0 gets nothing from the wrapper. Row b receives the inductor current 1.5. Row 2 is the
  // residual v + v_prev - (2/h) L (i - i_prev).
  EXPECT_EQ(F[0], 0.0);
  EXPECT_EQ(F[1], 1.5);
  EXPECT_NEAR(F[2], 1.2 + 1.0 - (2 / h) * ((2e-3 + 2e-4) / 2) * (1.5 - 0.4), 1e-9);
  EXPECT_EQ(J(0, 0), 0.0);
  // Each column of J is compared with a central difference of F.
  for (Eigen::Index col = 0; col < 3; ++col) {
    StateVector xp = x, xm = x;
    const double d = 1e-7;
    xp[col] += d;
    xm[col] -= d;
    const StateVector fd = (std::get<1>(eval(xp)) - std::get<1>(eval(xm))) / (2 * d);
    for (Eigen::Index row = 0; row < 3; ++row) {
      EXPECT_NEAR(J(row, col), fd[row], 1e-4 * std::max(1.0, std::abs(fd[row]))) << row << "," << col;
    }
  }
}

TEST(SaturableWrapper, RunsTheCallersRefreshFirstAndSeesStateUpdates) {
  const auto b = saturable_circuit();
  auto states = solver::build_saturable_states(b.graph(), b.pool());
  int calls = 0;
  NonlinearRefreshFn inner = [&calls](const StateVector&, sparse::SparseMatrix& J, StateVector& F,
                                      const topology::Graph&, const pwl::DevicePool&) {
    ++calls;
    // The inner refresh clears J and F itself; the wrapper then adds the inductor's stamps on top.
    J.setZero();
    F.setZero();
    F[0] = 42.0;
    return 100.0;
  };
  const auto wrapper = solver::make_saturable_wrapper(inner, states, 1e-5);
  sparse::SparseMatrix J(3, 3);
  StateVector F = StateVector::Zero(3);
  StateVector x(3);
  x << 0.0, 0.0, 0.0;
  EXPECT_EQ(wrapper(x, J, F, b.graph(), b.pool()), 100.0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(F[0], 42.0);
  // With x and v_prev both zero, the inductor residual is zero; row 0 keeps the inner refresh's
  // 42.
  EXPECT_EQ(F[2], 0.0);
  states[0].v_prev = 2.5;  // read by reference: the next call sees it
  wrapper(x, J, F, b.graph(), b.pool());
  // The residual now picks up v_prev = 2.5 alone, since the state is still zero.
  EXPECT_EQ(F[2], 2.5);
}

}  // namespace
