#pragma once
// Loss descriptions of one semiconductor (a switch's channel or a diode),
// from datasheet curves, and their evaluation. Independent of the electrical
// model: an ideal switch may carry a realistic loss description.
//
// Conduction: the on-state voltage v_on(i, T_j) over currents x junction
// temperatures, linear in each. The two-parameter form V_0 + r*i is the table
// over the currents {0, 1} A (exact, by the extrapolation below). The loss is
// v_on(|i|, T_j)*|i|: a device conducting backwards (a MOSFET channel in
// synchronous rectification) is read at its current's magnitude.
// Switching: the energies E(v, i, T_j) of a turn-on, a turn-off or a diode's
// reverse recovery over blocked voltage x commutated current x junction
// temperature, trilinear.
//
// Outside the tables, as datasheets advise:
//  - temperature: linear extrapolation from the two nearest temperatures
//    (a single temperature: the same values at every temperature);
//  - conduction current: linear extrapolation from the two nearest currents
//    (a single current: a constant voltage); v_on is taken as at least 0;
//  - switching voltage: scaled in proportion from the nearest tabulated
//    voltage, E(v) = E(v_end)*v/v_end;
//  - switching current: below the first tabulated current, in proportion
//    towards zero energy at zero current, E(i_1)*i/i_1; above the last, linear
//    extrapolation from the last two (in proportion when there is one);
//  - a switching event whose blocked voltage or commutated current is not
//    positive costs nothing (zero-voltage or zero-current switching, a device
//    handing its current to an antiparallel diode); energies are taken as at
//    least 0.
#include <optional>
#include <string>
#include <vector>

namespace zerkol::losses {

// v_on(i, T): v_on_V[t * current_A.size() + k] at temperature_C[t] and
// current_A[k].
struct ConductionTable {
  std::vector<double> current_A;      // strictly increasing, >= 0, at least one
  std::vector<double> temperature_C;  // strictly increasing, at least one
  std::vector<double> v_on_V;         // >= 0
};

// E(v, i, T): energy_J[(t * voltage_V.size() + u) * current_A.size() + k] at
// temperature_C[t], voltage_V[u] and current_A[k].
struct EnergyTable {
  std::vector<double> voltage_V;      // strictly increasing, > 0, at least one
  std::vector<double> current_A;      // strictly increasing, >= 0, at least one, the last > 0
  std::vector<double> temperature_C;  // strictly increasing, at least one
  std::vector<double> energy_J;       // >= 0
};

// The losses of one semiconductor; any part may be absent (it costs nothing).
struct SemiconductorLosses {
  std::optional<ConductionTable> conduction;
  std::optional<EnergyTable> turn_on;
  std::optional<EnergyTable> turn_off;
  std::optional<EnergyTable> recovery;  // a diode's, counted at its turn-off
};

// V_0 + r*i (V, ohm), one pair per temperature (temperature_C strictly
// increasing; V_0_V and r_ohm of its length, or of length 1 with no
// temperatures given), as a conduction table.
ConductionTable two_parameter_conduction(const std::vector<double>& V_0_V, const std::vector<double>& r_ohm,
                                         const std::vector<double>& temperature_C = {});

// Each throws std::invalid_argument "<where>: ..." naming the axis or value
// that is wrong (empty or non-monotonic axis, wrong number of values, a
// negative or non-finite value) and what to change.
void validate(const ConductionTable& table, const std::string& where);
void validate(const EnergyTable& table, const std::string& where);
void validate(const SemiconductorLosses& losses, const std::string& where);

// v_on(|i|, T) >= 0, in volts.
double conduction_voltage(const ConductionTable& table, double i_A, double T_C);
// v_on(|i|, T)*|i|, in watts.
double conduction_power(const ConductionTable& table, double i_A, double T_C);
// E(v, i, T) >= 0, in joules; 0 unless v > 0 and i > 0.
double switching_energy(const EnergyTable& table, double v_V, double i_A, double T_C);

}  // namespace zerkol::losses
