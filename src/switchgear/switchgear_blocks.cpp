/*
 * Adds two stateful switching blocks, a latching thyristor and an i²t fuse, to a block chain; each
 * step evaluates its inputs from the chain context and writes 1.0 (conducting or intact) or 0.0 to
 * an output channel. A block's state sits behind a shared_ptr held by both the step functor and
 * its reset closure, so the const operator() can still change it and reset reaches the same
 * object.
 */
#include "zerkol/switchgear/switchgear_blocks.h"

#include <array>
#include <cmath>
#include <memory>
#include <utility>

namespace zerkol::switchgear {

using blockchain::ChainContext;
using blockchain::InputRef;

namespace {

struct ThyristorStep {
  static constexpr const char* kKind = "latching thyristor";
  std::shared_ptr<ThyristorState> state;
  std::array<InputRef, 2> inputs;  // gate, current
  std::string output_channel;

  void operator()(ChainContext& ctx) const {
    const double gate = inputs[0].evaluate(ctx);
    const double current = inputs[1].evaluate(ctx);
    double out;
    if (state->on) {
      // Stays on only while |current| is at least i_holding + 1e-12, so a current exactly equal to
      // i_holding drops it out.
      if (std::abs(current) < state->i_holding + 1e-12) {
        state->on = false;  // drops out; a high gate re-fires it only next step
        out = 0.0;
      } else {
        out = 1.0;
      }
    } else if (gate > 0.5) {
      state->on = true;
      out = 1.0;
    } else {
      out = 0.0;
    }
    ctx.write(output_channel, out);
  }
};

struct FuseStep {
  static constexpr const char* kKind = "fuse";
  std::shared_ptr<FuseState> state;
  std::array<InputRef, 1> inputs;  // current
  double i2t_threshold;
  std::string output_channel;

  void operator()(ChainContext& ctx) const {
    FuseState& s = *state;
    if (s.blown) {
      ctx.write(output_channel, 0.0);
      return;
    }
    // A negative last_t marks the first step, which only records the time; a step that does not
    // move time forward adds nothing. The current sampled now is taken as constant over the whole
    // interval, e.g. 10 A over 1 ms adds 0.1 A²s.
    if (s.last_t >= 0.0 && ctx.t - s.last_t > 0.0) {
      const double i = inputs[0].evaluate(ctx);
      s.i2t = s.i2t + i * i * (ctx.t - s.last_t);
      if (s.i2t >= i2t_threshold) s.blown = true;
    }
    s.last_t = ctx.t;
    ctx.write(output_channel, s.blown ? 0.0 : 1.0);
  }
};

}  // namespace

void add_thyristor_to_chain(blockchain::BlockChain& chain, InputRef gate, InputRef current,
                            std::string output_channel, double i_holding) {
  auto state = std::make_shared<ThyristorState>(ThyristorState{false, i_holding});
  blockchain::ResetFn reset = [state] { state->on = false; };
  chain.add_block_step<ThyristorStep>(
      {ThyristorStep{std::move(state), {std::move(gate), std::move(current)}, std::move(output_channel)},
       std::move(reset)});
}

void add_fuse_to_chain(blockchain::BlockChain& chain, InputRef current, double i2t_threshold,
                       std::string output_channel, bool initial_intact) {
  // With initial_intact false the fuse starts blown and writes 0.0 until reset.
  auto state = std::make_shared<FuseState>(FuseState{!initial_intact, 0.0, -1.0});
  blockchain::ResetFn reset = [state] { *state = FuseState{}; };
  chain.add_block_step<FuseStep>(
      {FuseStep{std::move(state), {std::move(current)}, i2t_threshold, std::move(output_channel)}, std::move(reset)});
}

}  // namespace zerkol::switchgear
