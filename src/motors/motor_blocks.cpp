/*
 * Couples motor mechanics to a circuit simulation through a block chain. At each chain step a
 * block reads the armature or phase currents from the circuit state and turns them into torque. It
 * then advances speed and angle, writes both to named channels, and injects the back-EMF into the
 * circuit's voltage sources. Each block owns a shared Mechanical copy that its step and reset
 * function both use, and the reset zeroes speed and angle.
 */
#include "zerkol/motors/motor_blocks.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace zerkol::motors {

using blockchain::ChainContext;

namespace {

constexpr double kTwoPiOver3 = 2.0943951023931953;
constexpr double kFourPiOver3 = 4.1887902047863905;

// Semi-implicit Euler: the speed first, then the angle with the new speed.
void integrate_mechanics(Mechanical& m, double torque, const ChainContext& ctx, const std::string& omega_channel,
                         const std::string& theta_channel, ChainContext& out) {
  // A load_torque callback, when set, takes precedence over the constant T_load.
  const double load = m.load_torque ? m.load_torque(ctx.t, m.omega) : m.T_load;
  // J is floored at 1e-30 so a zero inertia does not divide by zero. For J = 0.01, a net torque of
  // 1 and dt = 1e-3, the speed rises by 0.1 rad/s per step.
  const double accel = (torque - load - m.B * m.omega) / std::max(m.J, 1e-30);
  const double omega_new = m.omega + accel * ctx.dt;
  const double theta_new = m.theta + (m.omega + accel * ctx.dt) * ctx.dt;
  m.omega = omega_new;
  m.theta = theta_new;
  out.write(omega_channel, omega_new);
  out.write(theta_channel, theta_new);
}

struct DcMotorStep {
  static constexpr const char* kKind = "DC motor";
  std::shared_ptr<Mechanical> mech;
  double R_a, L_a, Ke, Kt;  // the armature R and L are simulated by the circuit
  int armature_branch_var_idx;
  int bemf_source_idx;
  std::string omega_channel, theta_channel;

  // Torque is Kt times the armature branch current, and the back-EMF uses the speed after this
  // step.
  void operator()(ChainContext& ctx) const {
    const double torque = Kt * ctx.state(armature_branch_var_idx);
    integrate_mechanics(*mech, torque, ctx, omega_channel, theta_channel, ctx);
    ctx.inject(bemf_source_idx, -Ke * mech->omega);
  }
};

struct ThreePhaseMotorStep {
  static constexpr const char* kKind = "three-phase motor";
  std::shared_ptr<Mechanical> mech;
  double R_s, L_s, psi_pm;  // the stator R and L are simulated by the circuit
  int pole_pairs;
  ThreePhaseBemfShape shape;
  std::array<int, 3> phase_inductor_idx;
  std::array<int, 3> bemf_source_idx;
  std::string omega_channel, theta_channel;

  void operator()(ChainContext& ctx) const {
    // Without a state vector no currents can be read, so the step does nothing.
    if (ctx.x == nullptr) return;
    const std::array<double, 3> i = {ctx.state(phase_inductor_idx[0]), ctx.state(phase_inductor_idx[1]),
                                     ctx.state(phase_inductor_idx[2])};
    const double theta_e = pole_pairs * mech->theta;
    const double K = psi_pm * pole_pairs;
    const double E = K * mech->omega;  // speed and angle before this step
    const std::array<double, 3> s = {-std::sin(theta_e), -std::sin(theta_e - kTwoPiOver3),
                                     -std::sin(theta_e - kFourPiOver3)};
    std::array<double, 3> f{};
    std::array<double, 3> e{};
    for (int k = 0; k < 3; ++k) {
      // The trapezoidal shape doubles the sine and clips it to +-1, giving flat tops wherever
      // |sin| is at least 0.5.
      f[k] = shape == ThreePhaseBemfShape::Sinusoidal ? s[k] : std::min(1.0, std::max(-1.0, 2.0 * s[k]));
      e[k] = E * f[k];
    }
    // Electrical power over speed; near standstill the same torque without
    // the division by a vanishing speed.
    const double torque = std::abs(mech->omega) > 1e-6
                              ? (e[0] * i[0] + e[1] * i[1] + e[2] * i[2]) / mech->omega
                              : K * (f[0] * i[0] + f[1] * i[1] + f[2] * i[2]);
    integrate_mechanics(*mech, torque, ctx, omega_channel, theta_channel, ctx);
    // Injects the back-EMF computed from the pre-step speed and angle, unlike the DC motor, which
    // uses the updated speed.
    for (int k = 0; k < 3; ++k) ctx.inject(bemf_source_idx[k], -e[k]);
  }
};

// The lambda holds the shared state alive; only speed and angle are reset.
blockchain::ResetFn mechanical_reset(const std::shared_ptr<Mechanical>& mech) {
  return [mech] {
    mech->omega = 0.0;
    mech->theta = 0.0;
  };
}

}  // namespace

void add_dc_motor_to_chain(blockchain::BlockChain& chain, const Mechanical& mech, double R_a, double L_a,
                           double Ke, double Kt, int armature_branch_var_idx, int bemf_source_idx,
                           std::string omega_channel, std::string theta_channel) {
  // Each added motor gets its own copy of mech, so later changes to the caller's object do not
  // reach the block.
  auto state = std::make_shared<Mechanical>(mech);
  blockchain::ResetFn reset = mechanical_reset(state);
  chain.add_block_step<DcMotorStep>({DcMotorStep{std::move(state), R_a, L_a, Ke, Kt, armature_branch_var_idx,
                                                 bemf_source_idx, std::move(omega_channel), std::move(theta_channel)},
                                     std::move(reset)});
}

void add_three_phase_motor_to_chain(blockchain::BlockChain& chain, const Mechanical& mech, double R_s,
                                    double L_s, double psi_pm, int pole_pairs, ThreePhaseBemfShape shape,
                                    std::array<int, 3> phase_inductor_idx, std::array<int, 3> bemf_source_idx,
                                    std::string omega_channel, std::string theta_channel) {
  auto state = std::make_shared<Mechanical>(mech);
  blockchain::ResetFn reset = mechanical_reset(state);
  chain.add_block_step<ThreePhaseMotorStep>(
      {ThreePhaseMotorStep{std::move(state), R_s, L_s, psi_pm, pole_pairs, shape, phase_inductor_idx, bemf_source_idx,
                           std::move(omega_channel), std::move(theta_channel)},
       std::move(reset)});
}

}  // namespace zerkol::motors
