#pragma once
// Motor plant blocks: the mechanical side of a motor, integrated once per
// chain step. The electrical side (winding R and L, one voltage source per
// phase or for the armature) lives in the circuit; the blocks read the
// winding currents from the state vector and write the back-EMF into the
// sources' b_extra rows.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "zerkol/blockchain/block_chain.h"

namespace zerkol::motors {

struct Mechanical {
  double J = 1.0;  // inertia; the division uses max(J, 1e-30)
  double B = 0.0;  // viscous friction
  double T_load = 0.0;  // constant load torque, used when load_torque is empty
  std::function<double(double t, double omega)> load_torque;
  double omega = 0.0;  // rad/s
  double theta = 0.0;  // mechanical angle, rad, never wrapped
};

enum class ThreePhaseBemfShape : std::uint8_t {
  Sinusoidal = 0,   // PMSM
  Trapezoidal = 1,  // BLDC: flat-topped, saturating at |sin| >= 0.5
};

// Torque Kt*i from the armature current; the back-EMF -Ke*omega (new speed)
// goes to row bemf_source_idx. R_a and L_a are kept with the step, unused.
// Reset: omega = theta = 0.
void add_dc_motor_to_chain(blockchain::BlockChain& chain, const Mechanical& mech, double R_a, double L_a,
                           double Ke, double Kt, int armature_branch_var_idx, int bemf_source_idx,
                           std::string omega_channel, std::string theta_channel);

// PMSM / BLDC with psi_pm flux linkage and pole_pairs; phases a, b, c read
// their currents from phase_inductor_idx and get -e_k in bemf_source_idx
// (computed from the speed and angle before this step). Does nothing while
// no state vector is present. Reset: omega = theta = 0.
void add_three_phase_motor_to_chain(blockchain::BlockChain& chain, const Mechanical& mech, double R_s,
                                    double L_s, double psi_pm, int pole_pairs, ThreePhaseBemfShape shape,
                                    std::array<int, 3> phase_inductor_idx, std::array<int, 3> bemf_source_idx,
                                    std::string omega_channel, std::string theta_channel);

}  // namespace zerkol::motors
