/*
 * Step factories turn a block held by shared_ptr into the (step, reset) pair that BlockChain
 * stores. BlockStep is the functor kept in the chain: each step it reads its own InputRef copies
 * and writes its output channels through the ChainContext. The matching reset callable shares the
 * same block. The aliases give each block its input and output counts; for example, PllStep reads
 * three inputs and writes three channels.
 */
#pragma once
// Step factories: wrap a shared block into the (step, reset) pair a
// BlockChain runs. The step evaluates every input, applies the block's
// update rule and writes the outputs in order; the reset restores the block.
// Both callables share the block.
#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "zerkol/blockchain/block_chain.h"
#include "zerkol/blockchain/blocks.h"

namespace zerkol::blockchain {

// The functor stored in the chain. Its inputs are the copies the step reads;
// bind_nodes resolves them in place.
template <class Block, std::size_t NumInputs, std::size_t NumOutputs>
struct BlockStep {
  // Shared with the reset callable, so a reset clears the same state this step updates. Any copy
  // of the functor also shares the block instead of duplicating it.
  std::shared_ptr<Block> block;
  // add_block_step registers these entries for bind_nodes only after finding the stored functor
  // with std::function::target, which matches the exact Step type. Until bind_nodes runs, a Node
  // entry keeps index -1 and evaluates to 0.0.
  std::array<InputRef, NumInputs> inputs;
  // Channel names written in this order each step. A name is created in the context at its first
  // write, so a later block reading it before that gets 0.0.
  std::array<std::string, NumOutputs> outputs;
  // Marked const, yet it can still change the block through the pointer: constness does not pass
  // through shared_ptr to the pointee.
  void operator()(ChainContext& ctx) const;  // instantiated in block_steps.cpp
};

using GainStep = BlockStep<Gain, 1, 1>;
using SubtractStep = BlockStep<Subtract, 2, 1>;
using SumStep = BlockStep<Sum, 3, 1>;
using MathBlockStep = BlockStep<MathBlock, 2, 1>;
using PIControllerStep = BlockStep<PIController, 3, 1>;
using PIDControllerStep = BlockStep<PIDController, 3, 1>;
using FirstOrderLowPassStep = BlockStep<FirstOrderLowPass, 2, 1>;
using IntegratorStep = BlockStep<Integrator, 2, 1>;
using DifferentiatorStep = BlockStep<Differentiator, 2, 1>;
using LimiterStep = BlockStep<Limiter, 1, 1>;
using MovingAverageStep = BlockStep<MovingAverageFilter, 1, 1>;
using PwmGeneratorStep = BlockStep<PwmGenerator, 2, 1>;
using DeadTimePwmGeneratorStep = BlockStep<DeadTimePwmGenerator, 2, 1>;
using ComplementaryPwmGeneratorStep = BlockStep<ComplementaryPwmGenerator, 2, 2>;
using SvmStep = BlockStep<SpaceVectorModulator, 2, 3>;
using ClarkeStep = BlockStep<ClarkeTransform, 3, 3>;
using InverseClarkeStep = BlockStep<InverseClarkeTransform, 3, 3>;
using ParkStep = BlockStep<ParkTransform, 3, 2>;
using InverseParkStep = BlockStep<InverseParkTransform, 3, 2>;
using PllStep = BlockStep<PLL, 3, 3>;

// When the pair's step holds a GainStep, storing it with add_block_step<GainStep> registers its
// Node input. Storing it under another type leaves that input unbound, because target<Step>()
// would find nothing. The same applies to each factory and its alias.
StepPair make_gain_step(std::shared_ptr<Gain> block, InputRef x, std::string output);
StepPair make_subtract_step(std::shared_ptr<Subtract> block, InputRef a, InputRef b, std::string output);
StepPair make_sum_step(std::shared_ptr<Sum> block, InputRef a, InputRef b, InputRef c, std::string output);
StepPair make_math_block_step(std::shared_ptr<MathBlock> block, InputRef a, InputRef b, std::string output);
StepPair make_pi_controller_step(std::shared_ptr<PIController> block, InputRef setpoint, InputRef measured,
                                 InputRef dt, std::string output);
StepPair make_pid_controller_step(std::shared_ptr<PIDController> block, InputRef setpoint, InputRef measured,
                                  InputRef dt, std::string output);
StepPair make_first_order_lpf_step(std::shared_ptr<FirstOrderLowPass> block, InputRef input_value, InputRef dt,
                                   std::string output);
StepPair make_integrator_step(std::shared_ptr<Integrator> block, InputRef x, InputRef dt, std::string output);
StepPair make_differentiator_step(std::shared_ptr<Differentiator> block, InputRef x, InputRef dt,
                                  std::string output);
StepPair make_limiter_step(std::shared_ptr<Limiter> block, InputRef x, std::string output);
StepPair make_moving_average_step(std::shared_ptr<MovingAverageFilter> block, InputRef x, std::string output);
StepPair make_pwm_generator_step(std::shared_ptr<PwmGenerator> block, InputRef duty, InputRef t,
                                 std::string output);
StepPair make_dead_time_pwm_generator_step(std::shared_ptr<DeadTimePwmGenerator> block, InputRef duty,
                                           InputRef t, std::string output);
// Two outputs: `output` carries the high side and `complementary_output` the low side, matching
// the 2-output ComplementaryPwmGeneratorStep.
StepPair make_complementary_pwm_generator_step(std::shared_ptr<ComplementaryPwmGenerator> block, InputRef duty,
                                               InputRef t, std::string output, std::string complementary_output);
StepPair make_svm_step(std::shared_ptr<SpaceVectorModulator> block, InputRef v_alpha, InputRef v_beta,
                       std::string output_a, std::string output_b, std::string output_c);
StepPair make_clarke_step(std::shared_ptr<ClarkeTransform> block, InputRef a, InputRef b, InputRef c,
                          std::string output_alpha, std::string output_beta, std::string output_zero);
StepPair make_inverse_clarke_step(std::shared_ptr<InverseClarkeTransform> block, InputRef alpha, InputRef beta,
                                  InputRef zero, std::string output_a, std::string output_b,
                                  std::string output_c);
StepPair make_park_step(std::shared_ptr<ParkTransform> block, InputRef alpha, InputRef beta, InputRef theta,
                        std::string output_d, std::string output_q);
StepPair make_inverse_park_step(std::shared_ptr<InverseParkTransform> block, InputRef d, InputRef q,
                                InputRef theta, std::string output_alpha, std::string output_beta);
// Outputs are written in the order theta, omega, freq, matching the three-output PllStep.
StepPair make_pll_step(std::shared_ptr<PLL> block, InputRef v_alpha, InputRef v_beta, InputRef dt,
                       std::string output_theta, std::string output_omega, std::string output_freq);

}  // namespace zerkol::blockchain
