#include "zerkol/losses/accountant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../heap_counter.h"
#include "../test_support.h"
#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/transient.h"
#include "zerkol/sources/schedules.h"

namespace zl = zerkol::losses;
namespace zt = zerkol::thermal;
using zerkol::StateVector;
using zerkol::pwl::IntegrationRule;
using zerkol::test_support::message_of;
using zerkol::topology::SwitchStateMask;

namespace {

// A buck's power stage: V1 in-gnd, S1 in->sw, D1 gnd->sw, L1 sw->out, R1
// out-gnd. Nodes in = 0, sw = 1, out = 2; S1 is switch bit 0, D1 bit 1.
struct Buck {
  zerkol::builder::CircuitBuilder b;
  int s1, d1, l1, r1, v1;
  Buck() {
    b.add_voltage_source("V1", "in", "gnd", 100.0);
    b.add_switch("S1", "in", "sw", 100.0, 1e-9);
    b.add_diode("D1", "gnd", "sw", 50.0, 1e-9, 0.7);
    b.add_inductor("L1", "sw", "out", 1e-4);
    b.add_resistor("R1", "out", "gnd", 5.0);
    v1 = 0, s1 = 1, d1 = 2, l1 = 3, r1 = 4;
  }
  zl::SwitchedBranch branch(int id, bool forward_drop = true) const {
    return zl::switched_branch(b.graph(), b.pool(), id, forward_drop);
  }
  int state_size() const { return static_cast<int>(b.pool().state_size(b.graph())); }
};

SwitchStateMask mask_of(bool s1, bool d1) {
  SwitchStateMask m(2);
  m.set(0, s1);
  m.set(1, d1);
  return m;
}

// The switch's state with the current i through S1 (v_in - v_sw = i/g_on).
StateVector switch_state(int n, double i) {
  StateVector x = StateVector::Zero(n);
  x[0] = 100.0;
  x[1] = 100.0 - i / 100.0;
  return x;
}

zl::AccountedDevice device(const std::string& name, zl::SwitchedBranch branch, zl::SemiconductorLosses losses) {
  zl::AccountedDevice d;
  d.name = name;
  d.branch = branch;
  d.losses = std::move(losses);
  return d;
}

zl::EnergyTable linear_energy(double E_per_A_at_100V) {
  // E = k*i at 100 V and 25 degC, doubling by 125 degC.
  return {{100.0}, {0.0, 10.0}, {25.0, 125.0}, {0.0, 10.0 * E_per_A_at_100V, 0.0, 20.0 * E_per_A_at_100V}};
}

// An accepted interval (t0, t1] of the rule under the mask, from x0 to x1.
zerkol::solver::AcceptedInterval span(double t0, double t1, IntegrationRule rule, const SwitchStateMask* mask,
                                      const StateVector* x0, const StateVector* x1) {
  return {t0, t1, t1 - t0, rule, mask, x0, x1};
}

// A schedule's switching event of the branch.
zerkol::solver::SwitchingEvent edge(double t, int branch_id, bool turn_on, double v_blocking, double i_conducting) {
  return {t, branch_id, turn_on, true, v_blocking, i_conducting};
}

}  // namespace

TEST(LossAccountant, ConductionIsEachRulesProductOfTheEndReadings) {
  Buck c;
  zl::SemiconductorLosses losses;
  const double V0 = 0.8, r = 0.02;
  losses.conduction = zl::two_parameter_conduction({V0}, {r});
  zl::AccountantSetup setup;
  setup.devices.push_back(device("S1", c.branch(c.s1), losses));
  zl::LossAccountant acc(std::move(setup));
  const int n = c.state_size();
  const SwitchStateMask on = mask_of(true, false);
  const auto ramp = [&](IntegrationRule rule, int N, double h, double dI) {
    acc.start(0.0, h, 1);
    StateVector x0 = switch_state(n, 0.0);
    for (int k = 0; k < N; ++k) {
      StateVector x1 = switch_state(n, (k + 1) * dI);
      acc.interval(span(k * h, (k + 1) * h, rule, &on, &x0, &x1));
      x0 = x1;
    }
    return acc.energies()[0].conduction_J;
  };

  // A ramp i_k = k*dI over N trapezoidal steps of h: each step's energy is
  // h*v_mean*i_mean = h*(V0*i_m + r*i_m^2) at i_m = (k + 1/2)*dI, in closed
  // form h*(V0*dI*N^2/2 + r*dI^2*(N^3/3 - N/12)): the exact integral less
  // r*N*h*dI^2/12 (the trapezoid of the power would be r*N*h*dI^2/6 over).
  const int N = 40;
  const double h = 1e-6, dI = 0.5;
  const double exact = h * N * (V0 * N * dI / 2.0 + r * N * N * dI * dI / 3.0);
  const double midpoint = h * (V0 * dI * N * N / 2.0 + r * dI * dI * (N * N * N / 3.0 - N / 12.0));
  EXPECT_NEAR(midpoint, exact - r * N * h * dI * dI / 12.0, 1e-15);
  EXPECT_NEAR(ramp(IntegrationRule::Trapezoidal, N, h, dI), midpoint, 1e-12 * midpoint);

  // Backward-Euler intervals take the right end's power: h*sum_{k=1..N} p_k.
  const double sum_i = dI * N * (N + 1) / 2.0, sum_i2 = dI * dI * N * (N + 1) * (2.0 * N + 1) / 6.0;
  EXPECT_NEAR(ramp(IntegrationRule::BackwardEuler, N, h, dI), h * (V0 * sum_i + r * sum_i2), 1e-12 * midpoint);
  EXPECT_EQ(acc.window_begin(), 0.0);
  EXPECT_EQ(acc.window_end(), N * h);

  // A channel conducting backwards loses v_on(|i|)*|i| too.
  acc.start(0.0, h, 1);
  const StateVector back = switch_state(n, -12.0);
  acc.interval(span(0.0, h, IntegrationRule::Trapezoidal, &on, &back, &back));
  EXPECT_NEAR(acc.energies()[0].conduction_J, h * (V0 + r * 12.0) * 12.0, 1e-12 * h);
}

TEST(LossAccountant, ASwitchTurningOnStartsFromTheStateSolvedBeforeTheEdge) {
  Buck c;
  zl::SemiconductorLosses losses;
  losses.conduction = zl::two_parameter_conduction({1.0}, {0.0});  // p = |i|
  zl::AccountantSetup setup;
  setup.devices.push_back(device("S1", c.branch(c.s1), losses));
  zl::LossAccountant acc(std::move(setup));
  const int n = c.state_size();
  const double dt = 1e-6, t_edge = 0.25e-6, restart = dt * 0x1p-20;
  const SwitchStateMask off = mask_of(false, true), on = mask_of(true, false);
  // Blocking 100 V before the edge (read under the on mask it would carry 10 kA).
  const StateVector blocking = switch_state(n, 1e4);
  const StateVector after = switch_state(n, 8.0);
  acc.start(0.0, dt, 1);
  acc.interval(span(0.0, t_edge, IntegrationRule::Trapezoidal, &off, &blocking, &blocking));
  acc.interval(span(t_edge, t_edge + restart, IntegrationRule::Trapezoidal, &on, &blocking, &after));
  acc.interval(span(t_edge + restart, dt, IntegrationRule::Trapezoidal, &on, &after, &after));
  // Off before the edge: the restart step ramps from (0 V, 0 A) to (1 V, 8 A).
  const double expected = restart * 0.5 * 4.0 + (dt - t_edge - restart) * 8.0;
  // The current comes from a voltage difference of 0.08 V out of 100 V: 1e-12 is its rounding.
  EXPECT_NEAR(acc.energies()[0].conduction_J, expected, 1e-12 * expected);
}

TEST(LossAccountant, SwitchingEventsCostTheirTablesEnergyAndAreLogged) {
  Buck c;
  zl::SemiconductorLosses s1, d1;
  s1.turn_on = linear_energy(1e-4);
  s1.turn_off = linear_energy(2e-4);
  d1.recovery = linear_energy(5e-5);
  zl::AccountantSetup setup;
  setup.devices.push_back(device("S1", c.branch(c.s1), s1));
  setup.devices.push_back(device("D1", c.branch(c.d1), d1));
  setup.devices[0].temperature_C = 75.0;  // energies 1.5x those at 25 degC
  setup.devices[1].temperature_C = 25.0;
  zl::LossAccountant acc(std::move(setup));
  acc.start(0.0, 1e-6, 1);
  // (t, branch, turn_on, v_blocking, i_conducting) -> expected kind, v, energy.
  struct Case {
    zerkol::solver::SwitchingEvent report;
    int device;
    zl::LossKind kind;
    double v, energy;
  };
  const Case cases[] = {
      {{1e-6, c.s1, true, true, 100.7, 10.0}, 0, zl::LossKind::TurnOn, 100.7, 1e-4 * 10.0 * 1.007 * 1.5},
      // The diode recovers blocking -100 V from anode to cathode.
      {{1e-6, c.d1, false, true, -100.0, 10.0}, 1, zl::LossKind::Recovery, 100.0, 5e-5 * 10.0},
      {{3e-6, c.s1, false, true, 200.0, 12.0}, 0, zl::LossKind::TurnOff, 200.0, 2e-4 * 12.0 * 2.0 * 1.5},
      {{3e-6, c.d1, true, true, -0.7, 12.0}, 1, zl::LossKind::TurnOn, 0.7, 0.0},    // no forward recovery table
      {{5e-6, c.s1, true, true, -0.7, 3.0}, 0, zl::LossKind::TurnOn, -0.7, 0.0},   // zero-voltage turn-on
      {{6e-6, c.s1, false, true, 100.0, -4.0}, 0, zl::LossKind::TurnOff, 100.0, 0.0},  // hands over to a diode
  };
  for (const auto& e : cases) acc.event(e.report);
  acc.event(edge(7e-6, c.l1, true, 1.0, 1.0));  // not a counted device
  ASSERT_EQ(acc.events().size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    const auto& logged = acc.events()[k];
    EXPECT_EQ(logged.t, cases[k].report.t);
    EXPECT_EQ(logged.device, cases[k].device);
    EXPECT_EQ(logged.kind, cases[k].kind);
    EXPECT_EQ(logged.v_V, cases[k].v);
    EXPECT_EQ(logged.i_A, cases[k].report.i_conducting);
    EXPECT_EQ(logged.T_j_C, cases[k].device == 0 ? 75.0 : 25.0);
    EXPECT_NEAR(logged.energy_J, cases[k].energy, 1e-17);
  }
  EXPECT_NEAR(acc.energies()[0].turn_on_J, cases[0].energy, 1e-17);
  EXPECT_NEAR(acc.energies()[0].turn_off_J, cases[2].energy, 1e-17);
  EXPECT_NEAR(acc.energies()[1].recovery_J, cases[1].energy, 1e-17);
  EXPECT_NEAR(acc.energies()[0].total_J(), cases[0].energy + cases[2].energy, 1e-17);
}

TEST(LossAccountant, JunctionTemperatureFollowsTheNetworkAndFeedsTheTablesBack) {
  Buck c;
  const zt::FosterChain chain{{0.1, 0.4}, {1e-3, 1e-2}};
  const double I = 50.0, dt = 1e-4;
  const int n = c.state_size();
  const StateVector x = switch_state(n, I);
  const SwitchStateMask on = mask_of(true, false);
  const auto run = [&](zl::SemiconductorLosses losses, int steps) {
    zl::AccountantSetup setup;
    setup.devices.push_back(device("S1", c.branch(c.s1), std::move(losses)));
    setup.devices[0].junction = 0;
    setup.network = zt::ThermalNetworkLayout{{{"S1", chain, -1}}, {}};
    setup.ambient = zt::Ambient(40.0);
    auto acc = std::make_unique<zl::LossAccountant>(std::move(setup));
    acc->start(0.0, dt, 10, static_cast<std::size_t>(steps) / 10 + 2);
    for (int k = 0; k < steps; ++k) acc->interval(span(k * dt, (k + 1) * dt, IntegrationRule::Trapezoidal, &on, &x, &x));
    acc->finish();
    return acc;
  };
  // Constant loss: v_on = 1.5 V at 50 A, 75 W: the Foster step response at every record.
  zl::SemiconductorLosses flat;
  flat.conduction = zl::two_parameter_conduction({1.0}, {0.01});
  const auto a = run(flat, 205);
  ASSERT_EQ(a->record_times().size(), 22u);  // the start, every 10th step, the last (205)
  EXPECT_NEAR(a->record_times().back(), 205 * dt, 1e-18);
  for (std::size_t r = 0; r < a->record_times().size(); ++r) {
    const double t = a->record_times()[r];
    const double rise = 75.0 * (0.1 * -std::expm1(-t / 1e-3) + 0.4 * -std::expm1(-t / 1e-2));
    EXPECT_NEAR(a->record_temperatures_C()[r], 40.0 + rise, 1e-9) << "t=" << t;
    EXPECT_NEAR(a->record_energies_J()[r], 75.0 * t, 1e-12);
  }

  // v_on rising with temperature: P(T) = 50*(1.5 + 0.005*(T - 25)) W; the
  // junction settles where T = 40 + 0.5*P(T), i.e. T - 25 = 52.5/0.875.
  zl::SemiconductorLosses warm;
  warm.conduction = zl::two_parameter_conduction({1.0, 1.0}, {0.01, 0.02}, {25.0, 125.0});
  const auto b = run(warm, 3000);
  EXPECT_NEAR(b->temperature_C(0), 25.0 + 52.5 / 0.875, 1e-6);
}

TEST(LossAccountant, CountsFromCountFromWhileTheJunctionHeatsThroughout) {
  Buck c;
  zl::SemiconductorLosses losses;
  losses.conduction = zl::two_parameter_conduction({1.0}, {0.0});            // p = |i|
  losses.turn_on = zl::EnergyTable{{100.0}, {0.0, 10.0}, {25.0}, {0.0, 1e-3}};  // at any temperature
  zl::AccountantSetup setup;
  setup.devices.push_back(device("S1", c.branch(c.s1), losses));
  setup.devices[0].junction = 0;
  setup.network = zt::ThermalNetworkLayout{{{"S1", zt::FosterChain{{1.0}, {0.0}}, -1}}, {}};  // T_j = 25 + P
  setup.ambient = zt::Ambient(25.0);
  zl::LossAccountant acc(std::move(setup));
  const double dt = 1e-6;
  acc.set_count_from(2 * dt);
  acc.start(0.0, dt, 1);
  const SwitchStateMask on = mask_of(true, false);
  for (int k = 0; k < 4; ++k) {
    const StateVector x = switch_state(c.state_size(), 10.0 * (k + 1));  // 10, 20, 30, 40 A over the steps
    acc.event(edge(k * dt, c.s1, true, 100.0, 10.0));                       // 1 mJ each
    acc.interval(span(k * dt, (k + 1) * dt, IntegrationRule::BackwardEuler, &on, &x, &x));
    // The step's power, conduction and event, heats the junction at once (tau = 0).
    EXPECT_NEAR(acc.temperature_C(0), 25.0 + 10.0 * (k + 1) + 1e-3 / dt, 1e-9);
  }
  EXPECT_NEAR(acc.energies()[0].conduction_J, (30.0 + 40.0) * dt, 1e-15);
  EXPECT_NEAR(acc.energies()[0].turn_on_J, 2e-3, 1e-15);
  EXPECT_EQ(acc.events().size(), 2u);
  EXPECT_EQ(acc.window_begin(), 2 * dt);
  EXPECT_EQ(acc.record_energies_J()[2], 0.0);  // nothing counted by the second grid point
  EXPECT_EQ(message_of<std::invalid_argument>([&] { acc.set_count_from(NAN); }),
            "LossAccountant.count_from: give a time in seconds, not NaN");
}

TEST(LossAccountant, MetersIntegrateAbsorbedEnergyWithTheSameProducts) {
  Buck c;
  zl::AccountantSetup setup;
  const auto& g = c.b.graph();
  const auto& pool = c.b.pool();
  setup.meters.push_back(zl::power_meter(g, pool, c.v1, "V1", true));
  setup.meters.push_back(zl::power_meter(g, pool, c.r1, "R1", true));
  setup.meters.push_back(zl::power_meter(g, pool, c.d1, "D1", true));
  zl::LossAccountant acc(std::move(setup));
  const int n = c.state_size();
  const int i_v1 = pool.branch_var_id_for_source(c.v1, g);
  StateVector x0 = StateVector::Zero(n), x1 = StateVector::Zero(n);
  x0[0] = x1[0] = 100.0;
  x0[i_v1] = -2.0;  // the source delivers: its current from + to - through it is negative
  x1[i_v1] = -4.0;
  x0[2] = 10.0;     // v(out)
  x1[2] = 20.0;
  x0[1] = x1[1] = -0.7 - 3.0 / 50.0;  // the diode conducts 3 A with its 0.7 V forward drop
  const SwitchStateMask m = mask_of(false, true);
  acc.start(0.0, 1e-6, 1);
  acc.interval(span(0.0, 1e-6, IntegrationRule::Trapezoidal, &m, &x0, &x1));
  EXPECT_NEAR(acc.meter_energies_J()[0], 0.5e-6 * (100.0 * -2.0 + 100.0 * -4.0), 1e-18);
  // The product of the mean voltage and the mean current: 15 V and 3 A.
  EXPECT_NEAR(acc.meter_energies_J()[1], 1e-6 * 15.0 * 3.0, 1e-18);
  // Absorbed from anode (gnd) to cathode (sw): v*i = (0.76 V)(3 A).
  EXPECT_NEAR(acc.meter_energies_J()[2], 1e-6 * (0.7 + 3.0 / 50.0) * 3.0, 1e-18);
}

TEST(LossAccountant, IntervalsAndEventsAllocateNothingOnceStarted) {
  Buck c;
  zl::SemiconductorLosses losses;
  losses.conduction = zl::two_parameter_conduction({1.0}, {0.01});
  losses.turn_on = linear_energy(1e-4);
  zl::AccountantSetup setup;
  setup.devices.push_back(device("S1", c.branch(c.s1), losses));
  setup.devices[0].junction = 0;
  setup.meters.push_back(zl::power_meter(c.b.graph(), c.b.pool(), c.r1, "R1", true));
  setup.network = zt::ThermalNetworkLayout{{{"S1", zt::CauerChain{{0.1, 0.2}, {0.01, 0.1}}, 0}},
                                         {{"hs", zt::FosterChain{{0.3}, {1.0}}}}};
  zl::LossAccountant acc(std::move(setup));
  const StateVector x = switch_state(c.state_size(), 20.0);
  const SwitchStateMask on = mask_of(true, false);
  const double dt = 1e-6;
  acc.start(0.0, dt, 3, 400, 1000);
  const long allocations = zerkol::test_support::count_allocations([&] {
    for (int k = 0; k < 1000; ++k) {
      // A step in two parts with an event between them.
      acc.interval(span(k * dt, (k + 0.4) * dt, IntegrationRule::BackwardEuler, &on, &x, &x));
      acc.event(edge((k + 0.4) * dt, c.s1, true, 100.0, 20.0));
      acc.interval(span((k + 0.4) * dt, (k + 1) * dt, IntegrationRule::Trapezoidal, &on, &x, &x));
    }
  });
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(acc.events().size(), 1000u);
  EXPECT_EQ(acc.record_times().size(), 334u);
  // Past the reserve the logs grow.
  acc.event(edge(1.0, c.s1, true, 100.0, 20.0));
  EXPECT_EQ(acc.events().size(), 1001u);
}

TEST(LossAccountant, SetupErrorsNameTheDevice) {
  Buck c;
  const auto g = [&] { return zl::AccountantSetup{}; };
  zl::AccountantSetup twice = g();
  twice.devices.push_back(device("S1", c.branch(c.s1), {}));
  twice.devices.push_back(device("S1b", c.branch(c.s1), {}));
  EXPECT_EQ(message_of<std::invalid_argument>([&] { zl::LossAccountant a(twice); }),
            "LossAccountant: device 'S1b': its branch is counted already as device 'S1'; give each switch or diode "
            "one loss description");
  zl::AccountantSetup no_network = g();
  no_network.devices.push_back(device("S1", c.branch(c.s1), {}));
  no_network.devices[0].junction = 0;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { zl::LossAccountant a(no_network); })
                .rfind("LossAccountant: device 'S1' sits on junction #0 but the thermal network has 0 junctions", 0),
            0u);
  zl::AccountantSetup bad_table = g();
  zl::SemiconductorLosses broken;
  broken.turn_off = zl::EnergyTable{{600.0}, {10.0, 5.0}, {25.0}, {1.0, 2.0}};
  bad_table.devices.push_back(device("S1", c.branch(c.s1), broken));
  EXPECT_EQ(message_of<std::invalid_argument>([&] { zl::LossAccountant a(bad_table); })
                .rfind("LossAccountant: S1.turn_off: the current axis is not strictly increasing", 0),
            0u);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { c.branch(c.r1); }),
            "switched_branch: 'R1' is not a switch or a switched diode; losses are counted on switches, MOSFETs, "
            "IGBTs and switched diodes");
  c.b.add_capacitor("C1", "out", "gnd", 1e-6);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { zl::power_meter(c.b.graph(), c.b.pool(), 5, "C1", true); }),
            "power_meter: the power of 'C1' is not metered; meter sources, resistors, inductors, switches and diodes");
}

TEST(LossAccountant, ARunFeedsItAsItsMonitorAndEveryBranchBalances) {
  // The buck switching at 100 kHz with damping, forward drop and edge timing
  // (edges off the grid): every branch metered, the switch and diode counted
  // with the electrical model's own conduction. Kirchhoff's laws make the
  // metered energies sum to zero to rounding, whatever the intervals' rules;
  // conduction equals each device's metered energy less its leakage while it
  // blocks; every event of the run is priced.
  Buck c;
  zl::SemiconductorLosses s1, d1;
  s1.conduction = zl::two_parameter_conduction({0.0}, {1.0 / 100.0});
  s1.turn_on = linear_energy(1e-5);
  d1.conduction = zl::two_parameter_conduction({0.7}, {1.0 / 50.0});
  d1.recovery = linear_energy(1e-5);
  zl::AccountantSetup setup;
  setup.devices.push_back(device("S1", c.branch(c.s1), s1));
  setup.devices.push_back(device("D1", c.branch(c.d1), d1));
  for (const int id : {c.v1, c.s1, c.d1, c.l1, c.r1}) {
    setup.meters.push_back(zl::power_meter(c.b.graph(), c.b.pool(), id, c.b.graph().branch_name(id), true));
  }
  zl::LossAccountant acc(std::move(setup));
  const double dt = 0.3e-6;
  zerkol::solver::SimulationOptions opts(0.0, 200 * dt, dt);
  opts.enable_switching_damping = true;
  opts.enable_diode_forward_drop = true;
  opts.enable_switch_edge_timing = true;
  opts.record_every = 7;
  zerkol::pwl::PwlStateSpaceCache cache(c.b.graph(), c.b.pool());
  cache.build(dt);
  zerkol::solver::RunRequest request;
  request.switch_fn = zerkol::sources::make_pwm_switch_fn(1e5, 0.45, 0, 2);
  request.monitor = &acc;
  acc.start(opts);
  const auto res = zerkol::solver::run_trapezoidal(cache, c.b.graph(), c.b.pool(), opts, request);
  acc.finish();

  const auto& meter = acc.meter_energies_J();
  double sum = 0.0;
  for (const double e : meter) sum += e;
  EXPECT_LT(meter[0], -1e-4);  // the source delivers
  EXPECT_NEAR(sum, 0.0, 1e-12 * -meter[0]);
  // Leakage: 1e-9 S under at most 101 V for the whole run.
  const double leak = 1e-9 * 101.0 * 101.0 * 200 * dt;
  EXPECT_GT(acc.energies()[0].conduction_J, 0.0);
  EXPECT_GT(acc.energies()[1].conduction_J, 0.0);
  EXPECT_NEAR(acc.energies()[0].conduction_J, meter[1], leak);
  EXPECT_NEAR(acc.energies()[1].conduction_J, meter[2], leak);

  // Six periods, on from the start: five turn-ons, each priced from the
  // run's own event log as are the diode's recoveries.
  double turn_on = 0.0, recovery = 0.0;
  int ons = 0, recoveries = 0;
  for (const auto& e : res.switching_events) {
    const auto& tables = e.branch_id == c.s1 ? s1 : d1;
    if (e.branch_id == c.s1 && e.turn_on) {
      turn_on += zl::switching_energy(*tables.turn_on, e.v_blocking, e.i_conducting, 25.0), ++ons;
    } else if (e.branch_id == c.d1 && !e.turn_on) {
      recovery += zl::switching_energy(*tables.recovery, -e.v_blocking, e.i_conducting, 25.0), ++recoveries;
    }
  }
  EXPECT_EQ(ons, 5);
  EXPECT_GE(recoveries, 5);
  EXPECT_GT(recovery, 0.0);
  EXPECT_DOUBLE_EQ(acc.energies()[0].turn_on_J, turn_on);
  EXPECT_DOUBLE_EQ(acc.energies()[1].recovery_J, recovery);
  EXPECT_EQ(acc.events().size(), res.switching_events.size());
  // Records on the run's own recorded points.
  EXPECT_EQ(acc.record_times(), res.times);
}
