#include "zerkol/pwl/nonlinear_models.h"

#include <algorithm>
#include <cmath>

#include "zerkol/pwl/companion.h"

namespace zerkol::models {

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

DiodeEval nonlinear_diode_eval(const IdealDiode::Params& p, double v) {
  // The conducting law takes only the positive part of the overdrive: with
  // (v - V_F0) itself the blend drove current backwards for 0 < v < V_F0
  // (about -1.4 A near 0.64 V with the defaults), a diode that delivered
  // power and whose falling i(v) left the operating point non-unique. With
  // the positive part i * v >= 0 for every v, and the law keeps its values at
  // v = V_F0 (i = s * G_off * V_F0) and far from it.
  const double overdrive = v - p.V_F0;
  const bool above = overdrive >= 0.0;
  const double s = sigmoid(p.kappa * overdrive);
  const double ds = p.kappa * s * (1.0 - s);
  const double on_branch = above ? overdrive / p.R_d : 0.0;  // conducting law
  const double off_branch = p.G_off * v;                     // leakage law
  // d(on_branch)/dv jumps from 0 to 1/R_d at v = V_F0; there the Jacobian
  // takes the right-hand (conducting) derivative, which keeps the Newton
  // slope positive where the diode starts to conduct.
  const double don_dv = above ? 1.0 / p.R_d : 0.0;
  return {s * on_branch + (1.0 - s) * off_branch,
          s * don_dv + (1.0 - s) * p.G_off + (on_branch - off_branch) * ds};
}

ThreeTerminalEval mosfet_level1_eval(const pwl::MosfetLevel1Params& p, double v_drain, double v_source,
                                     double v_gate) {
  const double v_ov = v_gate - v_source - p.V_T;
  const double v_ds = v_drain - v_source;
  const double clm = 1.0 + p.lambda_ * v_ds;  // channel-length modulation

  const double s_on = sigmoid(p.kappa * v_ov);
  const double ds_on = p.kappa * s_on * (1.0 - s_on);  // d s_on / d v_ov
  // Near 1 in triode (v_ds < v_ov); its argument moves with v_ov - v_ds.
  const double s_tri = sigmoid(p.kappa * (v_ov - v_ds));
  const double ds_tri = p.kappa * s_tri * (1.0 - s_tri);

  const double i_tri = p.K * (2.0 * v_ov * v_ds - v_ds * v_ds) * clm;
  const double di_tri_dov = 2.0 * p.K * v_ds * clm;
  const double di_tri_dds = p.K * (2.0 * v_ov - 2.0 * v_ds) * clm + p.K * (2.0 * v_ov * v_ds - v_ds * v_ds) * p.lambda_;
  const double i_sat = p.K * v_ov * v_ov * clm;
  const double di_sat_dov = 2.0 * p.K * v_ov * clm;
  const double di_sat_dds = p.K * v_ov * v_ov * p.lambda_;

  const double inner = s_tri * i_tri + (1.0 - s_tri) * i_sat;
  const double dinner_dov = ds_tri * (i_tri - i_sat) + s_tri * di_tri_dov + (1.0 - s_tri) * di_sat_dov;
  const double dinner_dds = -ds_tri * (i_tri - i_sat) + s_tri * di_tri_dds + (1.0 - s_tri) * di_sat_dds;

  const double di_dov = ds_on * inner + s_on * dinner_dov;
  const double di_dds = s_on * dinner_dds;
  // v_ov = V_G - V_S - V_T and v_ds = V_D - V_S.
  return {s_on * inner, di_dds, -di_dov - di_dds, di_dov};
}

ThreeTerminalEval igbt_level1_eval(const pwl::IgbtLevel1Params& p, double v_collector, double v_emitter,
                                   double v_gate) {
  const double s = sigmoid(p.kappa * (v_gate - v_emitter - p.V_T));
  const double ds = p.kappa * s * (1.0 - s);
  const double ohmic = (v_collector - v_emitter - p.V_CE_sat) / p.R_CE_sat;  // no clamp below V_CE_sat
  const double di_dvce = s / p.R_CE_sat;
  const double di_dvge = ds * ohmic;
  return {s * ohmic, di_dvce, -di_dvce - di_dvge, di_dvge};
}

SaturableInductance saturable_inductance(double L_0, double I_sat, double L_residual, double i) {
  const double u = i / I_sat;
  const double q = 1.0 + u * u;
  const double swing = L_0 - L_residual;
  return {swing / q + L_residual, -(2.0 * (1.0 / I_sat) * u) * swing / (q * q)};
}

SaturableBranchEval saturable_branch_eval(double L_0, double I_sat, double L_residual, double v, double i,
                                          double i_prev, double v_prev, double h) {
  const auto [L, dL] = saturable_inductance(L_0, I_sat, L_residual, i);
  const double g = 2.0 / h;
  return {v + v_prev - g * L * (i - i_prev), -g * L - (i - i_prev) * g * dL};
}

}  // namespace zerkol::models

namespace zerkol::pwl {

namespace {

void add_entry(sparse::SparseMatrix& J, int row, int col, double value) {
  if (row >= 0 && col >= 0) J.coeffRef(row, col) += value;
}

// Current i leaves node a and enters node c through the device.
void stamp_current(StateVector& F, int a, int c, double i) {
  if (a >= 0) F[a] += i;
  if (c >= 0) F[c] -= i;
}

void stamp_partial(sparse::SparseMatrix& J, int a, int c, int n, double di_dvn) {
  add_entry(J, a, n, di_dvn);
  add_entry(J, c, n, -di_dvn);
}

}  // namespace

NonlinearRefreshFn make_combined_diode_mosfet_refresh() {
  return [](const StateVector& x, sparse::SparseMatrix& J, StateVector& F, const topology::Graph& graph,
            const DevicePool& pool) -> double {
    J.setZero();
    F.setZero();
    double largest = 0.0;
    for (const auto& br : graph.branches()) {
      if (br.kind != topology::BranchKind::Nonlinear) continue;
      const int a = br.from;
      const int c = br.to;
      const DeviceKind kind = pool.kind_of(br.id);
      switch (kind) {
        case DeviceKind::NonlinearDiode: {
          const auto d = models::nonlinear_diode_eval(pool.nonlinear_diode_params(br.id),
                                                      node_voltage(x, a) - node_voltage(x, c));
          stamp_current(F, a, c, d.i);
          stamp_partial(J, a, c, a, d.di_dv);
          stamp_partial(J, a, c, c, -d.di_dv);
          largest = std::max(largest, std::abs(d.i));
          break;
        }
        case DeviceKind::MosfetLevel1:
        case DeviceKind::IgbtLevel1: {
          const bool mosfet = kind == DeviceKind::MosfetLevel1;
          const int g = mosfet ? pool.mosfet_level1_gate_node(br.id) : pool.igbt_level1_gate_node(br.id);
          const double va = node_voltage(x, a), vc = node_voltage(x, c), vg = node_voltage(x, g);
          const auto e = mosfet ? models::mosfet_level1_eval(pool.mosfet_level1_params(br.id), va, vc, vg)
                                : models::igbt_level1_eval(pool.igbt_level1_params(br.id), va, vc, vg);
          stamp_current(F, a, c, e.i);
          stamp_partial(J, a, c, a, e.di_dv_from);
          stamp_partial(J, a, c, c, e.di_dv_to);
          stamp_partial(J, a, c, g, e.di_dv_gate);
          largest = std::max(largest, std::abs(e.i));
          break;
        }
        default:
          break;  // saturable inductors and anything else: not stamped here
      }
    }
    return largest;
  };
}

}  // namespace zerkol::pwl
