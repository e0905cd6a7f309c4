#pragma once
// Control blocks: a record of parameters and state with an update rule and a
// reset that restores the initial state. Used inside a BlockChain and on
// their own from Python. No block validates its parameters.
//
// clamp(u, lo, hi) means min(hi, max(lo, u)) in that order: with lo > hi the
// result is hi.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zerkol::blockchain {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

struct Gain {
  double k = 1.0;
  double update(double x) const { return k * x; }
  void reset() {}
};

struct Subtract {
  double update(double a, double b) const { return a - b; }
  void reset() {}
};

struct Sum {
  double w0 = 1.0;
  double w1 = 1.0;
  double w2 = 0.0;
  double update(double a, double b, double c) const { return w0 * a + w1 * b + w2 * c; }
  void reset() {}
};

struct MathBlock {
  enum class Op : std::uint8_t { add = 0, sub = 1, mul = 2, div = 3, abs = 4, neg = 5, sqrt = 6, pow2 = 7 };
  Op op = Op::add;

  // Throws std::runtime_error "unknown MathBlock op: <name> (valid ops: add, ...)".
  static Op parse_op(const std::string& name);
  // "div" by zero gives 0; "sqrt" of a negative (or NaN) gives 0; unary ops ignore b.
  double update(double a, double b) const;
  void reset() {}
};

struct Limiter {
  double min_v = -kInf;
  double max_v = kInf;
  double update(double x) const;
  void reset() {}
};

// Trapezoidal integral with conditional-integration anti-windup: the integral
// is frozen while the output is saturated and the error pushes further out.
struct PIController {
  double Kp = 0.0;
  double Ki = 0.0;
  double output_min = -kInf;
  double output_max = kInf;
  double integral = 0.0;
  double prev_error = 0.0;
  double update(double setpoint, double measured, double dt);
  void reset();
};

// Forward-Euler integral, derivative on the measurement (no kick on setpoint
// steps) through a first-order filter of time constant tau_d.
struct PIDController {
  double Kp = 0.0;
  double Ki = 0.0;
  double Kd = 0.0;
  double tau_d = 0.0;
  double output_min = -kInf;
  double output_max = kInf;
  double integral = 0.0;
  double prev_measured = 0.0;
  double filtered_derivative = 0.0;
  bool first_call = true;
  double update(double setpoint, double measured, double dt);
  void reset();
};

// Backward-Euler discretisation of 1/(tau*s + 1); dt <= 0 or tau <= 0 passes through.
struct FirstOrderLowPass {
  double tau = 1.0;
  double y = 0.0;
  double update(double input_value, double dt);
  void reset() { y = 0.0; }
};

// Forward Euler; the state itself is clamped.
struct Integrator {
  double gain = 1.0;
  double output_min = -kInf;
  double output_max = kInf;
  double y = 0.0;
  double update(double x, double dt);
  void reset() { y = 0.0; }
};

struct Differentiator {
  double filter_alpha = 0.0;
  double prev_input = 0.0;
  double filtered = 0.0;
  bool first_call = true;
  double update(double x, double dt);
  void reset();
};

// Mean of the last `window` samples; the sum is kept incrementally, never
// recomputed. The samples sit in a double-ended ring that only grows, so a
// filter in steady running allocates nothing per update.
struct MovingAverageFilter {
  std::size_t window = 1;
  std::vector<double> ring;  // capacity of the ring
  std::size_t head = 0;      // oldest sample
  std::size_t count = 0;     // samples held
  double running_sum = 0.0;
  double update(double x);
  void reset();
};

// Sawtooth comparator; `phase` is a fraction of a period. Output 0.0 or 1.0.
struct PwmGenerator {
  double frequency = 100000.0;
  double phase = 0.0;
  double update(double duty, double t) const;
  void reset() {}
};

// The sawtooth comparator driving a complementary pair with dead time, by
// the pair rule of the switch schedules: within each period (position r,
// carrier advanced by `phase` periods, negative times wrapped into the
// previous period) the high side is on for r < duty*T - d and the low side
// for duty*T <= r < T - d, so both dead intervals precede the nominal edges
// and the two outputs are never 1 together. `dead_time` d is in seconds,
// clamped to half a period (negative: none). Outputs (high, low), each 0.0
// or 1.0.
struct ComplementaryPwmGenerator {
  double frequency = 100000.0;
  double phase = 0.0;
  double dead_time = 0.0;
  std::array<double, 2> update(double duty, double t) const;
  void reset() {}
};

// The high side of a ComplementaryPwmGenerator alone.
struct DeadTimePwmGenerator {
  ComplementaryPwmGenerator pair;
  double update(double duty, double t) const { return pair.update(duty, t)[0]; }
  void reset() {}
};

// Centred (min-max zero-sequence) space-vector modulation: alpha-beta volts
// to three leg duties in [0, 1]; v_dc <= 0 gives 0.5 on every leg.
struct SpaceVectorModulator {
  double v_dc = 1.0;
  std::array<double, 3> update(double v_alpha, double v_beta) const;
  void reset() {}
};

// Amplitude-invariant abc -> (alpha, beta, zero).
struct ClarkeTransform {
  std::array<double, 3> update(double a, double b, double c) const;
  void reset() {}
};

struct InverseClarkeTransform {
  std::array<double, 3> update(double alpha, double beta, double zero) const;
  void reset() {}
};

// (alpha, beta) -> (d, q) in the frame at angle theta.
struct ParkTransform {
  std::array<double, 2> update(double alpha, double beta, double theta) const;
  void reset() {}
};

struct InverseParkTransform {
  std::array<double, 2> update(double d, double q, double theta) const;
  void reset() {}
};

// Synchronous-frame PLL: cross-product phase detector (the q component in the
// estimated frame) and a PI on it. Returns (theta in [-pi, pi], omega rad/s,
// frequency Hz). A reset leaves omega at 0, not at the nominal frequency.
struct PLL {
  double f_nominal = 50.0;
  double Kp = 50.0;
  double Ki = 500.0;
  double theta = 0.0;
  double omega = 0.0;
  double integral = 0.0;
  std::array<double, 3> update(double v_alpha, double v_beta, double dt);
  void reset();
};

}  // namespace zerkol::blockchain
