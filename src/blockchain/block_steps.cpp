/*
 * Turns each control block into the two callables the chain stores. The step evaluates the block's
 * inputs, calls its update and writes each result to a named channel; the reset calls the block's
 * reset. make_block_step puts one shared_ptr to the block into both, so stepping and resetting act
 * on the same state. BlockStep's call operator is defined here and instantiated explicitly for
 * each block type with its input and output counts. Each make_*_step function packs its arguments
 * into arrays of those sizes.
 */
#include "zerkol/blockchain/block_steps.h"

#include <tuple>
#include <utility>

namespace zerkol::blockchain {

namespace {

// Passes through the array that multi-output blocks already return.
template <std::size_t N>
std::array<double, N> as_outputs(const std::array<double, N>& y) {
  return y;
}
// Wraps the single double of a one-output block in a one-element array, so the call operator can
// loop over outputs the same way for every block.
inline std::array<double, 1> as_outputs(double y) { return {y}; }

template <class Block, std::size_t NI, std::size_t NO>
StepPair make_block_step(std::shared_ptr<Block> block, std::array<InputRef, NI> inputs,
                         std::array<std::string, NO> outputs) {
  // The pointer is copied into the reset before it is moved into the step; in the opposite order
  // the reset would hold an empty pointer.
  ResetFn reset = [block] { block->reset(); };
  StepFn step = BlockStep<Block, NI, NO>{std::move(block), std::move(inputs), std::move(outputs)};
  return {std::move(step), std::move(reset)};
}

}  // namespace

template <class Block, std::size_t NI, std::size_t NO>
void BlockStep<Block, NI, NO>::operator()(ChainContext& ctx) const {
  // Every input is evaluated before update runs, in array order.
  std::array<double, NI> values;
  for (std::size_t i = 0; i < NI; ++i) values[i] = inputs[i].evaluate(ctx);
  // std::apply unpacks the values into update's parameters in order, so inputs[0] becomes the
  // first argument; PIController, for example, receives (setpoint, measured, dt).
  const auto y = as_outputs(std::apply([this](auto... v) { return block->update(v...); }, values));
  // Checked at compile time: the size of update's result must equal the number of output names.
  static_assert(y.size() == NO);
  // Outputs are written only after update returns, so a block that reads its own output channel
  // sees the value from the previous step.
  for (std::size_t k = 0; k < NO; ++k) ctx.write(outputs[k], y[k]);
}

// The call operator is defined only in this file, so each BlockStep type used elsewhere must be
// instantiated here. The counts must match update's parameter count and its output size, or
// compilation fails.
template struct BlockStep<Gain, 1, 1>;
template struct BlockStep<Subtract, 2, 1>;
template struct BlockStep<Sum, 3, 1>;
template struct BlockStep<MathBlock, 2, 1>;
template struct BlockStep<PIController, 3, 1>;
template struct BlockStep<PIDController, 3, 1>;
template struct BlockStep<FirstOrderLowPass, 2, 1>;
template struct BlockStep<Integrator, 2, 1>;
template struct BlockStep<Differentiator, 2, 1>;
template struct BlockStep<Limiter, 1, 1>;
template struct BlockStep<MovingAverageFilter, 1, 1>;
template struct BlockStep<PwmGenerator, 2, 1>;
template struct BlockStep<DeadTimePwmGenerator, 2, 1>;
template struct BlockStep<ComplementaryPwmGenerator, 2, 2>;
template struct BlockStep<SpaceVectorModulator, 2, 3>;
template struct BlockStep<ClarkeTransform, 3, 3>;
template struct BlockStep<InverseClarkeTransform, 3, 3>;
template struct BlockStep<ParkTransform, 3, 2>;
template struct BlockStep<InverseParkTransform, 3, 2>;
template struct BlockStep<PLL, 3, 3>;

StepPair make_gain_step(std::shared_ptr<Gain> block, InputRef x, std::string output) {
  return make_block_step<Gain, 1, 1>(std::move(block), {std::move(x)}, {std::move(output)});
}

StepPair make_subtract_step(std::shared_ptr<Subtract> block, InputRef a, InputRef b, std::string output) {
  return make_block_step<Subtract, 2, 1>(std::move(block), {std::move(a), std::move(b)}, {std::move(output)});
}

StepPair make_sum_step(std::shared_ptr<Sum> block, InputRef a, InputRef b, InputRef c, std::string output) {
  return make_block_step<Sum, 3, 1>(std::move(block), {std::move(a), std::move(b), std::move(c)},
                                    {std::move(output)});
}

StepPair make_math_block_step(std::shared_ptr<MathBlock> block, InputRef a, InputRef b, std::string output) {
  return make_block_step<MathBlock, 2, 1>(std::move(block), {std::move(a), std::move(b)}, {std::move(output)});
}

// The input order (setpoint, measured, dt) is the argument order of PIController::update.
StepPair make_pi_controller_step(std::shared_ptr<PIController> block, InputRef setpoint, InputRef measured,
                                 InputRef dt, std::string output) {
  return make_block_step<PIController, 3, 1>(
      std::move(block), {std::move(setpoint), std::move(measured), std::move(dt)}, {std::move(output)});
}

StepPair make_pid_controller_step(std::shared_ptr<PIDController> block, InputRef setpoint, InputRef measured,
                                  InputRef dt, std::string output) {
  return make_block_step<PIDController, 3, 1>(
      std::move(block), {std::move(setpoint), std::move(measured), std::move(dt)}, {std::move(output)});
}

StepPair make_first_order_lpf_step(std::shared_ptr<FirstOrderLowPass> block, InputRef input_value, InputRef dt,
                                   std::string output) {
  return make_block_step<FirstOrderLowPass, 2, 1>(std::move(block), {std::move(input_value), std::move(dt)},
                                                  {std::move(output)});
}

StepPair make_integrator_step(std::shared_ptr<Integrator> block, InputRef x, InputRef dt, std::string output) {
  return make_block_step<Integrator, 2, 1>(std::move(block), {std::move(x), std::move(dt)}, {std::move(output)});
}

StepPair make_differentiator_step(std::shared_ptr<Differentiator> block, InputRef x, InputRef dt,
                                  std::string output) {
  return make_block_step<Differentiator, 2, 1>(std::move(block), {std::move(x), std::move(dt)},
                                               {std::move(output)});
}

StepPair make_limiter_step(std::shared_ptr<Limiter> block, InputRef x, std::string output) {
  return make_block_step<Limiter, 1, 1>(std::move(block), {std::move(x)}, {std::move(output)});
}

StepPair make_moving_average_step(std::shared_ptr<MovingAverageFilter> block, InputRef x, std::string output) {
  return make_block_step<MovingAverageFilter, 1, 1>(std::move(block), {std::move(x)}, {std::move(output)});
}

// The second input is the time against which the carrier is placed.
StepPair make_pwm_generator_step(std::shared_ptr<PwmGenerator> block, InputRef duty, InputRef t,
                                 std::string output) {
  return make_block_step<PwmGenerator, 2, 1>(std::move(block), {std::move(duty), std::move(t)},
                                             {std::move(output)});
}

StepPair make_dead_time_pwm_generator_step(std::shared_ptr<DeadTimePwmGenerator> block, InputRef duty,
                                           InputRef t, std::string output) {
  return make_block_step<DeadTimePwmGenerator, 2, 1>(std::move(block), {std::move(duty), std::move(t)},
                                                     {std::move(output)});
}

// output receives update's first value and complementary_output its second.
StepPair make_complementary_pwm_generator_step(std::shared_ptr<ComplementaryPwmGenerator> block, InputRef duty,
                                               InputRef t, std::string output, std::string complementary_output) {
  return make_block_step<ComplementaryPwmGenerator, 2, 2>(std::move(block), {std::move(duty), std::move(t)},
                                                          {std::move(output), std::move(complementary_output)});
}

// Two inputs give three outputs, the duties of phases a, b and c in that order.
StepPair make_svm_step(std::shared_ptr<SpaceVectorModulator> block, InputRef v_alpha, InputRef v_beta,
                       std::string output_a, std::string output_b, std::string output_c) {
  return make_block_step<SpaceVectorModulator, 2, 3>(std::move(block), {std::move(v_alpha), std::move(v_beta)},
                                                     {std::move(output_a), std::move(output_b),
                                                      std::move(output_c)});
}

StepPair make_clarke_step(std::shared_ptr<ClarkeTransform> block, InputRef a, InputRef b, InputRef c,
                          std::string output_alpha, std::string output_beta, std::string output_zero) {
  return make_block_step<ClarkeTransform, 3, 3>(
      std::move(block), {std::move(a), std::move(b), std::move(c)},
      {std::move(output_alpha), std::move(output_beta), std::move(output_zero)});
}

StepPair make_inverse_clarke_step(std::shared_ptr<InverseClarkeTransform> block, InputRef alpha, InputRef beta,
                                  InputRef zero, std::string output_a, std::string output_b,
                                  std::string output_c) {
  return make_block_step<InverseClarkeTransform, 3, 3>(
      std::move(block), {std::move(alpha), std::move(beta), std::move(zero)},
      {std::move(output_a), std::move(output_b), std::move(output_c)});
}

// output_d receives update's first value and output_q its second.
StepPair make_park_step(std::shared_ptr<ParkTransform> block, InputRef alpha, InputRef beta, InputRef theta,
                        std::string output_d, std::string output_q) {
  return make_block_step<ParkTransform, 3, 2>(std::move(block),
                                              {std::move(alpha), std::move(beta), std::move(theta)},
                                              {std::move(output_d), std::move(output_q)});
}

StepPair make_inverse_park_step(std::shared_ptr<InverseParkTransform> block, InputRef d, InputRef q,
                                InputRef theta, std::string output_alpha, std::string output_beta) {
  return make_block_step<InverseParkTransform, 3, 2>(std::move(block), {std::move(d), std::move(q), std::move(theta)},
                                                     {std::move(output_alpha), std::move(output_beta)});
}

// The outputs follow update's result order: angle, angular speed, then frequency.
StepPair make_pll_step(std::shared_ptr<PLL> block, InputRef v_alpha, InputRef v_beta, InputRef dt,
                       std::string output_theta, std::string output_omega, std::string output_freq) {
  return make_block_step<PLL, 3, 3>(std::move(block), {std::move(v_alpha), std::move(v_beta), std::move(dt)},
                                    {std::move(output_theta), std::move(output_omega), std::move(output_freq)});
}

}  // namespace zerkol::blockchain
