#pragma once
// Parameter records of the fifteen device kinds, in the field order every
// reader relies on. SI units throughout.

namespace zerkol::models {

struct IdealDiode {
  // Smooth-blend diode: i = s*max(0, v - V_F0)/R_d + (1 - s)*G_off*v,
  // s = sigmoid(kappa*(v - V_F0)).
  struct Params {
    double V_F0 = 0.7;    // V
    double R_d = 0.01;    // ohm
    double G_off = 1e-9;  // S
    double kappa = 20.0;  // 1/V
  };
};

}  // namespace zerkol::models

namespace zerkol::pwl {

struct ResistorParams { double G; };  // conductance, 1/R
struct VoltageSourceParams { double V; };
struct SwitchParams { double g_on; double g_off; };
struct CapacitorParams { double C; };
struct InductorParams { double L; };
struct DiodeParams { double g_on; double g_off; double V_th; };
struct CurrentSourceParams { double I; };
struct PwmVoltageSourceParams { double v_high; double v_low; double frequency; double duty; double phase; };
struct SineVoltageSourceParams { double v_dc; double v_amplitude; double frequency; double phase; };
// pulse_width and period come before the two ramp times.
struct PulseVoltageSourceParams {
  double v_initial; double v_pulsed; double t_start; double pulse_width;
  double period; double rise_time; double fall_time;
};
struct MosfetLevel1Params { double K; double V_T; double lambda_; double kappa; };
struct IgbtLevel1Params { double V_CE_sat; double R_CE_sat; double V_T; double kappa; };
struct VcvsParams { double gain; };
struct SaturableInductorParams { double L_0; double I_sat; double L_residual; };

}  // namespace zerkol::pwl
