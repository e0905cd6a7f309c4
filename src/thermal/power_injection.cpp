/*
 * Adds chain steps that, each time the chain runs, inject a heat power into one junction row of a
 * thermal system. Each step evaluates its one input against the ChainContext and turns it into a
 * power: either directly, or as R·i² from a current. It then subtracts that power from the row's
 * right-hand side and, when a channel name is given, writes the power to that channel. The two
 * add_* functions move the input reference and the channel name into the step before registering
 * it.
 */
#include "zerkol/thermal/power_injection.h"

#include <array>
#include <utility>

namespace zerkol::thermal {

using blockchain::ChainContext;
using blockchain::InputRef;

namespace {

// Injecting P into the junction row: the b side carries -P (M*x + b = 0).
void inject_power(ChainContext& ctx, double P, int junction_node_idx, const std::string& power_channel) {
  ctx.inject(junction_node_idx, -P);
  // An empty channel name only skips the write; the row still receives the injection.
  if (!power_channel.empty()) ctx.write(power_channel, P);
}

struct PowerInjectionStep {
  static constexpr const char* kKind = "thermal power injection";
  std::array<InputRef, 1> inputs;  // P_ref
  int junction_node_idx;
  std::string power_channel;

  void operator()(ChainContext& ctx) const {
    inject_power(ctx, inputs[0].evaluate(ctx), junction_node_idx, power_channel);
  }
};

struct ResistiveInjectionStep {
  static constexpr const char* kKind = "resistive power injection";
  double R_ohm;
  std::array<InputRef, 1> inputs;  // i_ref
  int junction_node_idx;
  std::string power_channel;

  void operator()(ChainContext& ctx) const {
    const double i = inputs[0].evaluate(ctx);
    // R times i squared loses the sign of the current, so -2 A through 0.5 ohm injects 2 W, the
    // same as +2 A.
    inject_power(ctx, (R_ohm * i) * i, junction_node_idx, power_channel);
  }
};

}  // namespace

void add_thermal_power_injection_to_chain(blockchain::BlockChain& chain, InputRef P_ref, int junction_node_idx,
                                          std::string power_channel) {
  chain.add_block_step<PowerInjectionStep>(
      {PowerInjectionStep{{std::move(P_ref)}, junction_node_idx, std::move(power_channel)}, nullptr});
}

void add_resistive_power_injection_to_chain(blockchain::BlockChain& chain, double R_ohm, InputRef i_ref,
                                            int junction_node_idx, std::string power_channel) {
  chain.add_block_step<ResistiveInjectionStep>(
      {ResistiveInjectionStep{R_ohm, {std::move(i_ref)}, junction_node_idx, std::move(power_channel)}, nullptr});
}

}  // namespace zerkol::thermal
