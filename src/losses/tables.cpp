/*
 * Builds, checks and reads semiconductor loss tables: on-state voltage over current and
 * temperature, and switching energy over voltage, current and temperature. Values are stored flat
 * with current varying fastest, then voltage, then temperature, so conduction row t starts at t
 * times the current count. The validate overloads reject empty or non-increasing axes, wrong value
 * counts and negative or non-finite values. The lookups rely on those checks: they interpolate
 * linearly along each axis, handle the ends as described at each lookup, and clamp a negative
 * result to 0.
 */
#include "zerkol/losses/tables.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "zerkol/util/format.h"

namespace zerkol::losses {

using util::fmt;

namespace {

// Where x falls on an axis: value = f[k0] + w*(f[k1] - f[k0]). Between the two
// nearest points, extrapolating linearly beyond either end (w < 0 or w > 1);
// a one-point axis picks that point.
struct Pick {
  std::size_t k0;
  std::size_t k1;
  double w;
};

// Needs a non-empty, strictly increasing axis, as check_axis enforces. Searching only the interior
// points keeps k within 0..n-2. For axis {0, 10, 20}, x = 25 gives k = 1 and w = 1.5, and x = -5
// gives k = 0 and w = -0.5.
Pick linear_pick(const std::vector<double>& axis, double x) {
  const std::size_t n = axis.size();
  if (n == 1) return {0, 0, 0.0};
  const auto it = std::upper_bound(axis.begin() + 1, axis.end() - 1, x);
  const auto k = static_cast<std::size_t>(it - axis.begin()) - 1;
  return {k, k + 1, (x - axis[k]) / (axis[k + 1] - axis[k])};
}

// Pins the lookup to point k with no interpolation along that axis.
Pick end_pick(std::size_t k) { return {k, k, 0.0}; }

double mix(double a, double b, double w) { return a + w * (b - a); }

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::invalid_argument(where + ": " + what);
}

// The default minimum of -INFINITY means no lower bound; minimum_excluded makes the bound strict,
// so 0 itself fails.
void check_axis(const std::vector<double>& axis, const std::string& where, const char* quantity,
                const char* unit, double minimum = -INFINITY, bool minimum_excluded = false) {
  if (axis.empty()) fail(where, std::string("the ") + quantity + " axis is empty; give at least one " + quantity);
  for (std::size_t k = 0; k < axis.size(); ++k) {
    const double x = axis[k];
    if (!std::isfinite(x)) fail(where, std::string("the ") + quantity + " axis holds " + fmt(x) + "; give finite numbers");
    if (x < minimum || (minimum_excluded && x == minimum)) {
      fail(where, std::string("the ") + quantity + " axis holds " + fmt(x) + " " + unit + "; every " + quantity +
                      " must be " + (minimum_excluded ? "above " : "at least ") + fmt(minimum) + " " + unit);
    }
    if (k > 0 && !(x > axis[k - 1])) {
      fail(where, std::string("the ") + quantity + " axis is not strictly increasing (" + fmt(x) + " follows " +
                      fmt(axis[k - 1]) + "); list the " + quantity + "s in increasing order without repeats");
    }
  }
}

// The axes text names the expected shape in the message, for example "2 temperatures x 3
// currents".
void check_count(std::size_t have, std::size_t need, const std::string& where, const char* values,
                 const std::string& axes) {
  if (have != need) {
    fail(where, std::string(values) + " holds " + fmt(static_cast<std::uint64_t>(have)) + " values but the axes (" +
                    axes + ") need " + fmt(static_cast<std::uint64_t>(need)) + "; give one value per point of the axes");
  }
}

// Gives "1 current" but "3 currents".
std::string count_text(std::size_t n, const char* quantity) {
  return fmt(static_cast<std::uint64_t>(n)) + " " + quantity + (n == 1 ? "" : "s");
}

}  // namespace

// Encodes v = V_0 + r*i as the two current points 0 A and 1 A; linear extrapolation past 1 A then
// reproduces the line. For V_0 = 0.8 V and r = 0.01 ohm at 50 A, w = 50 and v = 0.8 + 50*0.01 =
// 1.3 V. An empty temperature list becomes a single 25 degC point, which every temperature then
// uses.
ConductionTable two_parameter_conduction(const std::vector<double>& V_0_V, const std::vector<double>& r_ohm,
                                         const std::vector<double>& temperature_C) {
  ConductionTable table;
  table.current_A = {0.0, 1.0};
  table.temperature_C = temperature_C.empty() ? std::vector<double>{25.0} : temperature_C;
  const std::size_t n = table.temperature_C.size();
  if (V_0_V.size() != n || r_ohm.size() != n) {
    throw std::invalid_argument("two_parameter_conduction: V_0 holds " + fmt(static_cast<std::uint64_t>(V_0_V.size())) +
                                " and r " + fmt(static_cast<std::uint64_t>(r_ohm.size())) + " values for " +
                                count_text(n, "temperature") + "; give one V_0 and one r per temperature");
  }
  for (std::size_t t = 0; t < n; ++t) {
    if (!std::isfinite(V_0_V[t]) || !std::isfinite(r_ohm[t]) || V_0_V[t] < 0.0 || r_ohm[t] < 0.0) {
      throw std::invalid_argument("two_parameter_conduction: V_0 = " + fmt(V_0_V[t]) + " V, r = " + fmt(r_ohm[t]) +
                                  " ohm; both must be finite and at least 0");
    }
    table.v_on_V.push_back(V_0_V[t]);
    table.v_on_V.push_back(V_0_V[t] + r_ohm[t]);
  }
  return table;
}

// Currents must be at least 0 because conduction_voltage looks them up by magnitude. Entry j
// belongs to current j % n and temperature j / n.
void validate(const ConductionTable& table, const std::string& where) {
  check_axis(table.current_A, where, "current", "A", 0.0);
  check_axis(table.temperature_C, where, "temperature", "degC");
  check_count(table.v_on_V.size(), table.current_A.size() * table.temperature_C.size(), where, "v_on",
              count_text(table.temperature_C.size(), "temperature") + " x " +
                  count_text(table.current_A.size(), "current"));
  const std::size_t n = table.current_A.size();
  for (std::size_t j = 0; j < table.v_on_V.size(); ++j) {
    const double v = table.v_on_V[j];
    if (!std::isfinite(v) || v < 0.0) {
      fail(where, "v_on = " + fmt(v) + " V at " + fmt(table.current_A[j % n]) + " A, " +
                      fmt(table.temperature_C[j / n]) + " degC; on-state voltages must be finite and at least 0");
    }
  }
}

// The voltage axis must lie above 0, and the single or first current point must be positive when
// it is the only one, because switching_energy divides by V.front() and, on a one-point current
// axis, by I.front().
void validate(const EnergyTable& table, const std::string& where) {
  check_axis(table.voltage_V, where, "voltage", "V", 0.0, true);
  check_axis(table.current_A, where, "current", "A", 0.0);
  if (!(table.current_A.back() > 0.0)) {
    fail(where, "the current axis holds only 0 A; give the energy at a positive current");
  }
  check_axis(table.temperature_C, where, "temperature", "degC");
  const std::size_t nv = table.voltage_V.size();
  const std::size_t ni = table.current_A.size();
  check_count(table.energy_J.size(), nv * ni * table.temperature_C.size(), where, "energy",
              count_text(table.temperature_C.size(), "temperature") + " x " + count_text(nv, "voltage") + " x " +
                  count_text(ni, "current"));
  for (std::size_t j = 0; j < table.energy_J.size(); ++j) {
    const double e = table.energy_J[j];
    if (!std::isfinite(e) || e < 0.0) {
      // Decodes entry j as current j % ni, voltage (j / ni) % nv and temperature j / (ni * nv).
      fail(where, "energy " + fmt(e) + " J at " + fmt(table.voltage_V[(j / ni) % nv]) + " V, " +
                      fmt(table.current_A[j % ni]) + " A, " + fmt(table.temperature_C[j / (ni * nv)]) +
                      " degC is " + (std::isfinite(e) ? "negative" : "not finite") +
                      "; switching energies must be finite and at least 0");
    }
  }
}

// Each table is optional; an absent one is skipped, and the failure location names the table, for
// example "<where>.turn_off".
void validate(const SemiconductorLosses& losses, const std::string& where) {
  if (losses.conduction) validate(*losses.conduction, where + ".conduction");
  if (losses.turn_on) validate(*losses.turn_on, where + ".turn_on");
  if (losses.turn_off) validate(*losses.turn_off, where + ".turn_off");
  if (losses.recovery) validate(*losses.recovery, where + ".recovery");
}

// The sign of the current is ignored. Extrapolation below the first current can go negative, hence
// the clamp.
double conduction_voltage(const ConductionTable& table, double i_A, double T_C) {
  const Pick pi = linear_pick(table.current_A, std::fabs(i_A));
  const Pick pt = linear_pick(table.temperature_C, T_C);
  const std::size_t n = table.current_A.size();
  const auto along_current = [&](std::size_t t) {
    const double* row = table.v_on_V.data() + t * n;
    return mix(row[pi.k0], row[pi.k1], pi.w);
  };
  const double v = mix(along_current(pt.k0), along_current(pt.k1), pt.w);
  return v < 0.0 ? 0.0 : v;
}

double conduction_power(const ConductionTable& table, double i_A, double T_C) {
  return conduction_voltage(table, i_A, T_C) * std::fabs(i_A);
}

// Zero for any non-positive voltage or current. Below the first voltage point the energy there is
// scaled in proportion to v, so with V = {300, 600} V, 150 V gives half the energy at 300 V. Above
// the last point the energy is scaled by v / V.back() instead of extrapolated. Below the first
// current, or on a one-point current axis, the same proportional scaling applies. Temperature is
// extrapolated linearly.
double switching_energy(const EnergyTable& table, double v_V, double i_A, double T_C) {
  if (v_V <= 0.0 || i_A <= 0.0) return 0.0;
  const auto& V = table.voltage_V;
  const auto& I = table.current_A;
  Pick pv = end_pick(0);
  double scale = 1.0;
  if (v_V <= V.front()) {
    scale = v_V / V.front();
  } else if (v_V >= V.back()) {
    pv = end_pick(V.size() - 1);
    scale = v_V / V.back();
  } else {
    pv = linear_pick(V, v_V);
  }
  Pick pi = end_pick(0);
  if (i_A <= I.front() || I.size() == 1) {
    // I.front() > 0 here: with a first point at 0 A, every positive current
    // lies above it, and a one-point axis is positive.
    scale *= i_A / I.front();
  } else {
    pi = linear_pick(I, i_A);
  }
  const Pick pt = linear_pick(table.temperature_C, T_C);
  const std::size_t nv = V.size();
  const std::size_t ni = I.size();
  const auto along_current = [&](std::size_t t, std::size_t u) {
    // Row (t, u) holds the ni energies for temperature t and voltage u.
    const double* row = table.energy_J.data() + (t * nv + u) * ni;
    return mix(row[pi.k0], row[pi.k1], pi.w);
  };
  const auto along_voltage = [&](std::size_t t) {
    return mix(along_current(t, pv.k0), along_current(t, pv.k1), pv.w);
  };
  const double e = mix(along_voltage(pt.k0), along_voltage(pt.k1), pt.w) * scale;
  return e < 0.0 ? 0.0 : e;
}

}  // namespace zerkol::losses
