#pragma once
// Companion models: what an integration rule makes of a reactive device for
// one step of length h. Every formula that depends on the rule lives in one of
// the two rule records below, once; the assemblies stamp the matrix side, the
// step loop's history (solver/run_state.h) the right-hand side and the update.
//
// Sign conventions (M*x + b = 0, node rows sum the currents leaving the node):
//   capacitor C between a and c: conductance G_C between a and c, history
//     current I_eq with b(a) -= I_eq, b(c) += I_eq;
//   inductor L with current unknown k: row k reads v_a - v_c + D_L*i + H_L = 0
//     with the matrix diagonal D_L and the history H_L in b(k);
//   coupled windings p, s with mutual inductance Mut: M(kp,ks) and M(ks,kp)
//     get -G_M, b(kp) += G_M*i_s,prev and b(ks) += G_M*i_p,prev.
// The small formulas are inline: the step loop evaluates them per device per
// step.
#include "zerkol/pwl/nonlinear_models.h"
#include "zerkol/sparse/types.h"

namespace zerkol::pwl {

enum class IntegrationRule : unsigned char { Trapezoidal = 0, BackwardEuler = 1 };

// Voltage of a node; ground (-1) reads 0.
inline double node_voltage(const StateVector& x, int node) { return node < 0 ? 0.0 : x[node]; }
// v(a) - v(c).
inline double branch_voltage(const StateVector& x, int a, int c) { return node_voltage(x, a) - node_voltage(x, c); }

// Mutual inductance of a coupled pair: k limited to the physical range
// [0, 1] (a NaN k stays NaN), times sqrt(L_p*L_s).
double mutual_inductance(double L_p, double L_s, double k);

// i = (2C/h)(v - v_prev) - i_prev; v = (2L/h)(i - i_prev) - v_prev.
struct Trapezoidal {
  static constexpr IntegrationRule rule = IntegrationRule::Trapezoidal;

  static double capacitor_conductance(double C, double h) { return 2.0 * C / h; }
  static double capacitor_history(double C, double h, double v_prev, double i_prev) {
    return capacitor_conductance(C, h) * v_prev + i_prev;
  }
  // Capacitor current at the accepted point.
  static double capacitor_current(double C, double h, double v, double v_prev, double i_prev) {
    return capacitor_conductance(C, h) * (v - v_prev) - i_prev;
  }
  // The inductor terms are written through rho = h/(2L): diagonal -1/rho,
  // history (v_prev*rho + i_prev)/rho.
  static double inductor_rho(double L, double h) { return h / (2.0 * L); }
  static double inductor_diagonal(double L, double h) { return -(1.0 / inductor_rho(L, h)); }
  static double inductor_history(double L, double h, double v_prev, double i_prev) {
    const double rho = inductor_rho(L, h);
    return (v_prev * rho + i_prev) * (1.0 / rho);
  }
  static double mutual_conductance(double mutual, double h) { return 2.0 * mutual / h; }
  // Branch residual of a saturable inductor: v + v_prev - (2/h) L(i) (i - i_prev).
  static models::SaturableBranchEval saturable(double L_0, double I_sat, double L_residual, double v, double i,
                                               double i_prev, double v_prev, double h) {
    return models::saturable_branch_eval(L_0, I_sat, L_residual, v, i, i_prev, v_prev, h);
  }
};

// i = (C/h)(v - v_prev); v = (L/h)(i - i_prev). L-stable: no ringing on stiff
// circuits, first-order accurate.
struct BackwardEuler {
  static constexpr IntegrationRule rule = IntegrationRule::BackwardEuler;

  static double capacitor_conductance(double C, double h) { return C / h; }
  static double capacitor_history(double C, double h, double v_prev, double /*i_prev*/) { return C * v_prev / h; }
  static double capacitor_current(double C, double h, double v, double v_prev, double /*i_prev*/) {
    return (v - v_prev) * C / h;
  }
  static double inductor_diagonal(double L, double h) { return -(L / h); }
  static double inductor_history(double L, double h, double /*v_prev*/, double i_prev) { return (L / h) * i_prev; }
  static double mutual_conductance(double mutual, double h) { return mutual / h; }
  // Branch residual of a saturable inductor: v - (1/h) L(i) (i - i_prev).
  static models::SaturableBranchEval saturable(double L_0, double I_sat, double L_residual, double v, double i,
                                               double i_prev, double v_prev, double h);
};

}  // namespace zerkol::pwl
