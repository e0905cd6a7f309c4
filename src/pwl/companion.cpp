/*
 * Gives the coupling of two inductors, and the backward-Euler residual of a saturable inductor
 * branch together with its derivative in current.
 */
#include "zerkol/pwl/companion.h"

#include <algorithm>
#include <cmath>

namespace zerkol::pwl {

double mutual_inductance(double L_p, double L_s, double k) { return std::clamp(k, 0.0, 1.0) * std::sqrt(L_p * L_s); }

models::SaturableBranchEval BackwardEuler::saturable(double L_0, double I_sat, double L_residual, double v, double i,
                                                     double i_prev, double /*v_prev*/, double h) {
  const auto [L, dL] = models::saturable_inductance(L_0, I_sat, L_residual, i);
  const double g = 1.0 / h;
  // Residual v - L(i)(i - i_prev)/h, then its derivative in i, where the change of L with current
  // adds (i - i_prev)·dL/h.
  return {v - g * L * (i - i_prev), -g * L - (i - i_prev) * g * dL};
}

}  // namespace zerkol::pwl
