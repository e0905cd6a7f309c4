#pragma once
// Smooth nonlinear device laws and their exact partial derivatives. Hard
// region boundaries are logistic blends sigma(kappa * ...), so the MOSFET,
// IGBT and saturable laws are C1 and Newton sees continuous Jacobians. The
// smooth diode is continuous with a kink at V_F0 (see its law).
#include "zerkol/pwl/device_params.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/solver/callbacks.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"

namespace zerkol::models {

// 1 / (1 + exp(-z)); saturates to exactly 0 or 1 far from the origin.
double sigmoid(double z);

struct DiodeEval {
  double i;      // anode -> cathode
  double di_dv;  // with respect to v = V_anode - V_cathode
};
// i = s * max(0, v - V_F0) / R_d + (1 - s) * G_off * v with
// s = sigma(kappa * (v - V_F0)): passive (i * v >= 0) for every v. di_dv is
// its derivative, taken from the right at v = V_F0.
DiodeEval nonlinear_diode_eval(const IdealDiode::Params& p, double v);

// Current into the first terminal (drain / collector) and its partial
// derivatives with respect to the three terminal node voltages.
struct ThreeTerminalEval {
  double i;
  double di_dv_from;  // drain / collector
  double di_dv_to;    // source / emitter
  double di_dv_gate;
};
ThreeTerminalEval mosfet_level1_eval(const pwl::MosfetLevel1Params& p, double v_drain, double v_source,
                                     double v_gate);
ThreeTerminalEval igbt_level1_eval(const pwl::IgbtLevel1Params& p, double v_collector, double v_emitter,
                                   double v_gate);

// L(i) = (L_0 - L_residual) / (1 + (i/I_sat)^2) + L_residual and dL/di.
struct SaturableInductance {
  double L;
  double dL_di;
};
SaturableInductance saturable_inductance(double L_0, double I_sat, double L_residual, double i);

// Trapezoidal branch residual with the inductance taken at the new current:
// r = v + v_prev - (2/h) * L(i) * (i - i_prev), and dr/di.
struct SaturableBranchEval {
  double r;
  double dr_di;
};
SaturableBranchEval saturable_branch_eval(double L_0, double I_sat, double L_residual, double v, double i,
                                          double i_prev, double v_prev, double h);

}  // namespace zerkol::models

namespace zerkol::pwl {

// Refresh that clears J and F, then stamps every NonlinearDiode, MosfetLevel1
// and IgbtLevel1 branch (graph order) into them; returns the largest |i| of
// the stamped devices (0 when there are none). Saturable inductors are left
// to the transient engine, which owns their step history.
NonlinearRefreshFn make_combined_diode_mosfet_refresh();

}  // namespace zerkol::pwl
