/*
 * Defines the update and reset arithmetic of the control blocks. Some are stateless (MathBlock,
 * Limiter, PWM carriers, space-vector modulation, Clarke and Park transforms). Others are stateful
 * (PI and PID controllers, low-pass filter, integrator, differentiator, moving average, PLL), and
 * their members carry history from one call to the next. Each update takes one sample of inputs,
 * often with the step dt, and returns one output or an array of them; reset returns the history to
 * its starting values.
 */
#include "zerkol/blockchain/blocks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "zerkol/sources/carrier.h"

namespace zerkol::blockchain {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kSqrt3Over2 = 0.8660254037844386;

// The lower bound is applied first and then the upper, so when lo > hi the result is always hi.
inline double clamp(double u, double lo, double hi) { return std::min(hi, std::max(lo, u)); }

}  // namespace

// The cast maps position i in kNames to the i-th enumerator of Op, so both lists must keep the
// same order. The error lists every valid name, separated by commas.
MathBlock::Op MathBlock::parse_op(const std::string& name) {
  static constexpr std::array<const char*, 8> kNames = {"add", "sub", "mul", "div", "abs", "neg", "sqrt", "pow2"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<Op>(i);
  }
  std::string valid;
  for (const char* known : kNames) valid += (valid.empty() ? "" : ", ") + std::string(known);
  throw std::runtime_error("unknown MathBlock op: " + name + " (valid ops: " + valid + ")");
}

double MathBlock::update(double a, double b) const {
  switch (op) {
    case Op::add: return a + b;
    case Op::sub: return a - b;
    case Op::mul: return a * b;
    case Op::div: return b == 0.0 ? 0.0 : a / b;  // a NaN divisor still divides
    case Op::abs: return std::abs(a);
    case Op::neg: return -a;
    // A negative argument gives 0 instead of NaN.
    case Op::sqrt: return a >= 0.0 ? std::sqrt(a) : 0.0;
    case Op::pow2: return a * a;
  }
  return 0.0;
}

double Limiter::update(double x) const { return clamp(x, min_v, max_v); }

// Trapezoidal integration: the integral grows by dt·Ki times the mean of the previous and current
// errors. If the output goes past a bound while the error pushes it further out, the integral is
// held instead. For example, with Kp = 1, Ki = 10, dt = 0.1, prev_error = 0, e = 2 and integral 0,
// the candidate is 1.0 and u = 3. With output_max = 2.5 the candidate is dropped, u becomes 2 and
// 2 is returned.
double PIController::update(double setpoint, double measured, double dt) {
  const double e = setpoint - measured;
  double candidate = integral + ((dt * Ki) * 0.5) * (prev_error + e);
  double u = Kp * e + candidate;
  if ((u > output_max && e > 0.0) || (u < output_min && e < 0.0)) {
    candidate = integral;
    u = Kp * e + integral;
  }
  integral = candidate;
  prev_error = e;
  return clamp(u, output_min, output_max);
}

void PIController::reset() {
  integral = 0.0;
  prev_error = 0.0;
}

// The integral uses forward Euler. The derivative is taken on measured rather than on the error
// and is subtracted, so a step in the setpoint adds no derivative term. The first call, and any dt
// <= 0, give a derivative of zero. When tau_d > 0, the raw derivative passes through a first-order
// filter with coefficient dt/(tau_d+dt).
double PIDController::update(double setpoint, double measured, double dt) {
  const double e = setpoint - measured;
  const double candidate = (Ki * e) * dt + integral;
  double derivative = 0.0;
  if (!first_call && dt > 0.0) {
    const double raw = (measured - prev_measured) / dt;
    if (tau_d > 0.0) {
      filtered_derivative = filtered_derivative + (dt / (tau_d + dt)) * (raw - filtered_derivative);
      derivative = filtered_derivative;
    } else {
      derivative = raw;
    }
  }
  prev_measured = measured;
  first_call = false;
  const double u = Kp * e + candidate - Kd * derivative;
  const double y = clamp(u, output_min, output_max);
  // Integrate while unsaturated, or when the error drives the output back in.
  if (y == u || (u - y) * e <= 0.0) integral = candidate;
  return y;
}

void PIDController::reset() {
  integral = 0.0;
  prev_measured = 0.0;
  filtered_derivative = 0.0;
  first_call = true;
}

// Coefficient dt/(tau+dt); with tau = 0.9 and dt = 0.1, y moves 10% of the way toward the input.
// If dt or tau is not positive, the input passes through unchanged.
double FirstOrderLowPass::update(double input_value, double dt) {
  if (dt > 0.0 && tau > 0.0) {
    y = y + (dt / (tau + dt)) * (input_value - y);
  } else {
    y = input_value;
  }
  return y;
}

// Clamped at every step, so the stored state itself never goes past the bounds and there is
// nothing to unwind when the input changes sign.
double Integrator::update(double x, double dt) {
  y = clamp(y + x * gain * dt, output_min, output_max);
  return y;
}

// The first call, and any dt <= 0, return 0 and store x as the reference for the next difference.
// A positive filter_alpha smooths the raw slope exponentially.
double Differentiator::update(double x, double dt) {
  if (first_call || dt <= 0.0) {
    first_call = false;
    prev_input = x;
    return 0.0;
  }
  const double raw = (x - prev_input) / dt;
  prev_input = x;
  if (filter_alpha > 0.0) {
    filtered = filtered + filter_alpha * (raw - filtered);
    return filtered;
  }
  return raw;
}

void Differentiator::reset() {
  prev_input = 0.0;
  filtered = 0.0;
  first_call = true;
}

// When the ring is full it doubles in size (to at least 8), copying the oldest sample first so
// head becomes 0. The window is then kept by dropping the oldest sample once count exceeds window.
// For example, window 2 after inputs 1, 2, 3 leaves a sum of 5 with count 2 and returns 2.5.
double MovingAverageFilter::update(double x) {
  if (count == ring.size()) {  // full: grow, oldest sample first
    std::vector<double> grown(std::max<std::size_t>(8, 2 * ring.size()));
    for (std::size_t k = 0; k < count; ++k) grown[k] = ring[(head + k) % ring.size()];
    ring = std::move(grown);
    head = 0;
  }
  ring[(head + count) % ring.size()] = x;
  ++count;
  running_sum += x;
  if (count > window) {  // at most one removal per update
    running_sum -= ring[head];
    head = (head + 1) % ring.size();
    --count;
  }
  // Window 0 empties the buffer again: 0/0 is NaN, as IEEE arithmetic has it.
  return running_sum / static_cast<double>(count);
}

// The ring keeps its storage; only the position, the count and the sum are cleared.
void MovingAverageFilter::reset() {
  head = 0;
  count = 0;
  running_sum = 0.0;
}

// The carrier position is r = fmod(t + phase·period, period), and the output is 1 while duty
// exceeds r/period. For example, f = 1000, phase 0 and t = 0.00025 give r/period = 0.25, so duty
// 0.5 outputs 1. A NaN position, such as one from an infinite t, gives 0.
double PwmGenerator::update(double duty, double t) const {
  const double period = 1.0 / frequency;
  const double s = t + phase * period;
  const double r = std::fmod(s, period);
  if (std::isnan(r)) return 0.0;
  return duty > r / period ? 1.0 : 0.0;
}

// on_edge is the duty edge in seconds. The three conduction thresholds are on_edge − d, on_edge
// and period − d, with d taken from effective_dead_time. Neither turns both outputs off.
std::array<double, 2> ComplementaryPwmGenerator::update(double duty, double t) const {
  const double period = 1.0 / frequency;
  const double d = sources::effective_dead_time(period, dead_time);
  const double r = sources::carrier_position(t, -phase * period, period);
  const double on_edge = duty * period;
  switch (sources::pair_conduction(r, on_edge - d, on_edge, period - d)) {
    case sources::PairConduction::HighSide:
      return {1.0, 0.0};
    case sources::PairConduction::LowSide:
      return {0.0, 1.0};
    case sources::PairConduction::Neither:
      break;
  }
  return {0.0, 0.0};
}

// Maps alpha-beta to three phase references, adds the min-max zero-sequence offset and scales by
// v_dc into duties centred on 0.5, clamped to [0, 1]. A v_dc that is not positive, including NaN,
// gives 0.5 on all three. For example, v_alpha = 100, v_beta = 0 and v_dc = 400 give phases 100,
// -50, -50, an offset of -25 and duties 0.6875, 0.3125, 0.3125.
std::array<double, 3> SpaceVectorModulator::update(double v_alpha, double v_beta) const {
  const double v_a = v_alpha;
  const double v_b = -0.5 * v_alpha + kSqrt3Over2 * v_beta;
  const double v_c = -0.5 * v_alpha - kSqrt3Over2 * v_beta;
  if (!(v_dc > 0.0)) return {0.5, 0.5, 0.5};
  // Zero-sequence offset centring the three references between the rails.
  const double v_offset = -0.5 * (std::max({v_a, v_b, v_c}) + std::min({v_a, v_b, v_c}));
  const double inv_v_dc = 1.0 / v_dc;
  return {clamp((v_a + v_offset) * inv_v_dc + 0.5, 0.0, 1.0), clamp((v_b + v_offset) * inv_v_dc + 0.5, 0.0, 1.0),
          clamp((v_c + v_offset) * inv_v_dc + 0.5, 0.0, 1.0)};
}

// Amplitude-preserving form: a = 1, b = c = -0.5 gives alpha 1, beta 0 and zero 0.
std::array<double, 3> ClarkeTransform::update(double a, double b, double c) const {
  return {(2.0 * a - b - c) / 3.0, (b - c) / kSqrt3, (a + b + c) / 3.0};
}

// Undoes ClarkeTransform exactly; the zero-sequence term is added to each phase.
std::array<double, 3> InverseClarkeTransform::update(double alpha, double beta, double zero) const {
  return {alpha + zero, -0.5 * alpha + kSqrt3Over2 * beta + zero, -0.5 * alpha - kSqrt3Over2 * beta + zero};
}

// Rotates the alpha-beta vector by -theta into a frame aligned with angle theta; alpha = 1, beta =
// 0, theta = 0 gives d = 1, q = 0.
std::array<double, 2> ParkTransform::update(double alpha, double beta, double theta) const {
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  return {alpha * c + beta * s, -alpha * s + beta * c};
}

std::array<double, 2> InverseParkTransform::update(double d, double q, double theta) const {
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  return {d * c - q * s, d * s + q * c};
}

// err is the q component of the input in the frame at angle theta, which is the sine of the angle
// error for a unit vector. A PI term on err adjusts the nominal angular speed, and theta
// integrates omega. With f_nominal = 50 and err = 0, omega = 100π ≈ 314.16 rad/s and the third
// output is 50 Hz.
std::array<double, 3> PLL::update(double v_alpha, double v_beta, double dt) {
  const double err = v_beta * std::cos(theta) - v_alpha * std::sin(theta);
  integral = integral + Ki * err * dt;
  omega = kTwoPi * f_nominal + Kp * err + integral;
  theta = theta + dt * omega;
  // One subtraction per period keeps the angle bit-exact in normal running.
  // A far-off angle (huge dt or gain) is reduced in one go so the loops stay
  // short; an infinite one becomes NaN instead of never ending.
  if (!(std::abs(theta) <= 64.0 * kTwoPi)) theta = std::remainder(theta, kTwoPi);
  while (theta > kPi) theta -= kTwoPi;
  while (theta < -kPi) theta += kTwoPi;
  return {theta, omega, omega / kTwoPi};
}

// omega reads 0 after a reset until the next update sets it from f_nominal.
void PLL::reset() {
  theta = 0.0;
  omega = 0.0;
  integral = 0.0;
}

}  // namespace zerkol::blockchain
