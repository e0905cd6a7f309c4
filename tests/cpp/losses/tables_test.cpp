/*
 * Checks the loss lookup tables: on-state voltage over current and temperature, switching energy
 * over voltage, current and temperature, the two-parameter conduction form, and validation. The
 * fixtures sample bilinear and trilinear functions on grids, so linear interpolation and
 * extrapolation in current and temperature must reproduce those functions to rounding error. The
 * energy cases also pin down proportional scaling beyond the voltage axis and below the first
 * current, clamping at zero, and the zero result for non-positive voltage or current. The
 * validation cases damage one fixture each and compare the start of the std::invalid_argument
 * message.
 */
#include "zerkol/losses/tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "../test_support.h"

namespace zl = zerkol::losses;
using zerkol::test_support::message_of;

namespace {

// v_on = 0.6 + 0.02*i + 0.001*T - 5e-5*i*T: bilinear, so the table over any
// grid reproduces it exactly, inside and (linearly extrapolated) outside.
double bilinear_v_on(double i, double T) { return 0.6 + 0.02 * i + 0.001 * T - 5e-5 * i * T; }

// The flat v_on_V order is temperature-major, so index = 4*temperature index + current index;
// index 5 is 125 degC, 10 A, as the negative-v_on case reports.
zl::ConductionTable sampled_conduction() {
  zl::ConductionTable t;
  t.current_A = {0.0, 10.0, 40.0, 100.0};
  t.temperature_C = {25.0, 125.0, 150.0};
  for (double T : t.temperature_C) {
    for (double i : t.current_A) t.v_on_V.push_back(bilinear_v_on(i, T));
  }
  return t;
}

// A product of functions linear in v, i and T is trilinear.
double trilinear_energy(double v, double i, double T) {
  // Each factor is linear in one variable, so the product is trilinear and energy interpolation
  // inside the grid must match it exactly.
  return 1e-3 * (0.4 + 0.001 * v) * (0.05 + 0.02 * i) * (1.0 + 0.004 * T);
}

// The flat energy_J order nests temperature, then voltage, then current, so index = 3*(2*t + v) +
// i; index 10 is 125 degC, 600 V, 50 A and index 0 is 25 degC, 300 V, 10 A.
zl::EnergyTable sampled_energy() {
  zl::EnergyTable t;
  t.voltage_V = {300.0, 600.0};
  t.current_A = {10.0, 50.0, 100.0};
  t.temperature_C = {25.0, 125.0};
  for (double T : t.temperature_C) {
    for (double v : t.voltage_V) {
      for (double i : t.current_A) t.energy_J.push_back(trilinear_energy(v, i, T));
    }
  }
  return t;
}

}  // namespace

TEST(ConductionTable, InterpolatesAndExtrapolatesLinearlyInCurrentAndTemperature) {
  const auto table = sampled_conduction();
  // Inside, on the grid, beyond each end of both axes, and a backward current.
  const double cases[][2] = {{5.0, 75.0},   {40.0, 125.0}, {70.0, 140.0}, {150.0, 60.0},
                             {3.0, -40.0},  {250.0, 175.0}, {0.5, 25.0}};
  for (const auto& [i, T] : cases) {
    SCOPED_TRACE(testing::Message() << "i=" << i << " T=" << T);
    EXPECT_NEAR(zl::conduction_voltage(table, i, T), bilinear_v_on(i, T), 1e-13);
    // A negative current gives the same voltage as its magnitude.
    EXPECT_NEAR(zl::conduction_voltage(table, -i, T), bilinear_v_on(i, T), 1e-13);
    // Power is voltage times current magnitude, so it stays positive for negative currents.
    EXPECT_NEAR(zl::conduction_power(table, -i, T), bilinear_v_on(i, T) * i, 1e-11);
  }
  // Extrapolated far enough, the voltage would fall below 0: it stays at 0.
  EXPECT_LT(bilinear_v_on(400.0, 600.0), 0.0);
  // bilinear_v_on(400, 600) = 0.6 + 8 + 0.6 - 12 = -2.8 V, which the lookup clamps to 0.
  EXPECT_EQ(zl::conduction_voltage(table, 400.0, 600.0), 0.0);
}

TEST(ConductionTable, TwoParameterFormIsExactAtAnyCurrentAndLinearInTemperature) {
  // A single temperature point means no temperature dependence, so -20 and 175 degC give the same
  // line.
  const auto flat = zl::two_parameter_conduction({0.9}, {0.015});
  const auto warm = zl::two_parameter_conduction({0.9, 0.8}, {0.010, 0.016}, {25.0, 125.0});
  for (double i : {0.0, 0.3, 1.0, 7.0, 300.0}) {
    // The tolerance grows with 1 + i because the rounding error grows with the r*i term.
    EXPECT_NEAR(zl::conduction_voltage(flat, i, -20.0), 0.9 + 0.015 * i, 1e-14 * (1 + i));
    EXPECT_NEAR(zl::conduction_voltage(flat, i, 175.0), 0.9 + 0.015 * i, 1e-14 * (1 + i));
    // Halfway in temperature: V_0 and r halfway.
    EXPECT_NEAR(zl::conduction_voltage(warm, i, 75.0), 0.85 + 0.013 * i, 1e-13 * (1 + i));
  }
  // V_0 and r counts must each equal the temperature count; here r has 1 value for 2 temperatures.
  EXPECT_EQ(message_of<std::invalid_argument>([] { zl::two_parameter_conduction({0.9, 0.8}, {0.01}, {25.0, 125.0}); }),
            "two_parameter_conduction: V_0 holds 2 and r 1 values for 2 temperatures; give one V_0 and one r per "
            "temperature");
  // Only the substring is checked, not the full text of the message for a negative V_0.
  EXPECT_NE(message_of<std::invalid_argument>([] { zl::two_parameter_conduction({-0.1}, {0.01}); })
                .find("both must be finite and at least 0"),
            std::string::npos);
}

TEST(EnergyTable, TrilinearInsideScaledByVoltageAndCurrentOutside) {
  const auto table = sampled_energy();
  struct Case {
    double v, i, T, expected;
  };
  // Alias so each case can spell its expected value as a direct call.
  const auto E = trilinear_energy;
  const Case cases[] = {
      {450.0, 30.0, 75.0, E(450.0, 30.0, 75.0)},            // inside
      {600.0, 100.0, 125.0, E(600.0, 100.0, 125.0)},        // a corner
      {450.0, 160.0, 175.0, E(450.0, 160.0, 175.0)},        // linear above the current and temperature axes
      {450.0, 30.0, -25.0, E(450.0, 30.0, -25.0)},          // linear below the temperature axis
      {800.0, 30.0, 75.0, E(600.0, 30.0, 75.0) * 800.0 / 600.0},  // above the voltage axis: in proportion
      {150.0, 30.0, 75.0, E(300.0, 30.0, 75.0) * 150.0 / 300.0},  // below it
      {450.0, 4.0, 75.0, E(450.0, 10.0, 75.0) * 4.0 / 10.0},      // below the first current: towards 0 at 0 A
      {150.0, 4.0, 125.0, E(300.0, 10.0, 125.0) * 0.5 * 0.4},      // both scalings at once
      {0.0, 30.0, 75.0, 0.0},                                      // zero-voltage switching
      {-5.0, 30.0, 75.0, 0.0},
      {450.0, 0.0, 75.0, 0.0},                                     // zero-current switching
      {450.0, -20.0, 75.0, 0.0},                                   // current handed to an antiparallel diode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "v=" << c.v << " i=" << c.i << " T=" << c.T);
    // An absolute tolerance of 1e-15 J is far below the millijoule energies, so the expected
    // values must hold to rounding.
    EXPECT_NEAR(zl::switching_energy(table, c.v, c.i, c.T), c.expected, 1e-15);
  }
}

TEST(EnergyTable, OnePointAxesScaleInProportionAndAZeroCurrentPointInterpolates) {
  // A single datasheet figure: 600 V, 50 A, one temperature.
  const zl::EnergyTable single{{600.0}, {50.0}, {125.0}, {4e-3}};
  EXPECT_NEAR(zl::switching_energy(single, 300.0, 75.0, 25.0), 4e-3 * 0.5 * 1.5, 1e-17);
  // A table starting at 0 A with a capacitive energy there keeps that energy near 0 A.
  const zl::EnergyTable from_zero{{400.0}, {0.0, 20.0}, {25.0}, {1e-4, 5e-4}};
  EXPECT_NEAR(zl::switching_energy(from_zero, 400.0, 5.0, 25.0), 2e-4, 1e-17);
  EXPECT_NEAR(zl::switching_energy(from_zero, 400.0, 40.0, 25.0), 9e-4, 1e-17);
  // Linear extrapolation below a negative slope ends at 0, never below.
  const zl::EnergyTable falling{{400.0}, {10.0, 20.0}, {25.0, 50.0}, {1e-3, 2e-3, 1e-3, 1e-3}};
  EXPECT_EQ(zl::switching_energy(falling, 400.0, 15.0, 200.0), 0.0);
}

TEST(LossTables, ValidationNamesTheFaultyAxisOrValue) {
  using Edit = std::function<void(zl::ConductionTable&, zl::EnergyTable&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  const Case cases[] = {
      {"empty current axis", [](auto& c, auto&) { c.current_A.clear(); c.v_on_V.clear(); },
       "c: the current axis is empty; give at least one current"},
      {"current axis out of order", [](auto& c, auto&) { c.current_A[2] = 5.0; },
       "c: the current axis is not strictly increasing (5 follows 10); list the currents in increasing order "
       "without repeats"},
      {"repeated temperature", [](auto& c, auto&) { c.temperature_C[1] = 25.0; },
       "c: the temperature axis is not strictly increasing (25 follows 25)"},
      {"negative current", [](auto& c, auto&) { c.current_A[0] = -1.0; },
       "c: the current axis holds -1 A; every current must be at least 0 A"},
      {"v_on count", [](auto& c, auto&) { c.v_on_V.pop_back(); },
       "c: v_on holds 11 values but the axes (3 temperatures x 4 currents) need 12"},
      {"negative v_on", [](auto& c, auto&) { c.v_on_V[5] = -0.2; },
       "c: v_on = -0.2 V at 10 A, 125 degC; on-state voltages must be finite and at least 0"},
      {"non-finite temperature", [](auto& c, auto&) { c.temperature_C[2] = NAN; },
       "c: the temperature axis holds nan; give finite numbers"},
      {"zero voltage point", [](auto&, auto& e) { e.voltage_V[0] = 0.0; },
       "e: the voltage axis holds 0 V; every voltage must be above 0 V"},
      {"only zero current", [](auto&, auto& e) { e.current_A = {0.0}; e.energy_J.resize(4); },
       "e: the current axis holds only 0 A; give the energy at a positive current"},
      {"energy count", [](auto&, auto& e) { e.energy_J.push_back(0.0); },
       "e: energy holds 13 values but the axes (2 temperatures x 2 voltages x 3 currents) need 12"},
      {"negative energy", [](auto&, auto& e) { e.energy_J[10] = -1e-3; },
       "e: energy -0.001 J at 600 V, 50 A, 125 degC is negative; switching energies must be finite and at least 0"},
      {"infinite energy", [](auto&, auto& e) { e.energy_J[0] = INFINITY; },
       "e: energy inf J at 300 V, 10 A, 25 degC is not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conduction = sampled_conduction();
    auto energy = sampled_energy();
    c.edit(conduction, energy);
    // The conduction table is validated first; for edits to the energy table it passes untouched,
    // so the message comes from the second call, prefixed by the name given.
    const std::string message = message_of<std::invalid_argument>([&] {
      zl::validate(conduction, "c");
      zl::validate(energy, "e");
    });
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  // Whole descriptions name the part.
  zl::SemiconductorLosses losses;
  losses.recovery = sampled_energy();
  losses.recovery->voltage_V = {600.0, 300.0};
  EXPECT_EQ(message_of<std::invalid_argument>([&] { zl::validate(losses, "diode"); })
                .rfind("diode.recovery: the voltage axis is not strictly increasing", 0),
            0u);
}
