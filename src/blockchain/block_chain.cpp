/*
 * Implements BlockChain, an ordered list of control-block steps run once per simulation step. Each
 * step reads inputs (constants, named channels, entries of the circuit state, time, dt) and writes
 * named channels. The add_*, record_channel, bind_nodes, reset and clear_recordings calls each
 * start by calling require_unused. bind_nodes turns named node inputs into state indices through a
 * lookup the caller supplies. The chain is stepped through run_steps or through the observer from
 * make_step_observer, which also records channel values. make_b_extra_fn and make_chain_switch_fn
 * turn the chain's b_extra rows and channels into a right-hand-side vector and a switch mask, and
 * values_mutex guards those values and the recordings across these callers.
 */
#include "zerkol/blockchain/block_chain.h"

#include <algorithm>
#include <stdexcept>

#include "zerkol/blockchain/block_steps.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::blockchain {

// --- InputRef ---------------------------------------------------------------

InputRef InputRef::const_value(double v) { return InputRef{Kind::Const, v, {}, -1}; }
// Channel and Node inputs start with index -1; a named Node input reads 0.0 until bind_nodes
// writes its index.
InputRef InputRef::channel(std::string name) { return InputRef{Kind::Channel, 0.0, std::move(name), -1}; }
InputRef InputRef::node(std::string name) { return InputRef{Kind::Node, 0.0, std::move(name), -1}; }
// The index is fixed here and the name stays empty, so register_node_input skips this input and
// bind_nodes never changes it.
InputRef InputRef::node_idx(std::int32_t idx) { return InputRef{Kind::Node, 0.0, {}, idx}; }
InputRef InputRef::time() { return InputRef{Kind::Time, 0.0, {}, -1}; }
InputRef InputRef::dt() { return InputRef{Kind::Dt, 0.0, {}, -1}; }

// A channel that has not been written yet reads 0.0. Channels persist between steps, so a block
// that reads a channel written by a later step gets that channel's value from the previous step.
double InputRef::evaluate(const ChainContext& ctx) const {
  switch (kind) {
    case Kind::Const: return value;
    case Kind::Channel: {
      const auto it = ctx.channels.find(name);
      return it == ctx.channels.end() ? 0.0 : it->second;
    }
    case Kind::Node: return ctx.state(node_index);  // unresolved (-1) and ground read 0.0
    case Kind::Time: return ctx.t;
    case Kind::Dt: return ctx.dt;
  }
  // Reached only for a kind value outside the listed enumerators.
  return 0.0;
}

// A null x (no run in progress) or any index outside x reads 0.0; with a size of 4, both -1 and 4
// give 0.0.
double ChainContext::state(std::int64_t i) const {
  if (x == nullptr || i < 0 || i >= x->size()) return 0.0;
  return (*x)[static_cast<Eigen::Index>(i)];
}

// --- BlockChain core --------------------------------------------------------

BlockChain::BlockChain() { ctx.b_extra = &b_extra; }

void BlockChain::require_unused(const char* operation) const {
  util::require_unused(use, operation, "chain", "give each thread its own chain");
}

// steps and step_kinds grow together, with nullptr as the kind of a step added this way. A reset
// is stored only when one is given, so resets can be shorter than steps.
void BlockChain::add_step(StepFn step, ResetFn reset) {
  require_unused("BlockChain::add_step");
  steps.push_back(std::move(step));
  step_kinds.push_back(nullptr);
  if (reset) resets.push_back(std::move(reset));
}

// Only a pointer to the caller's InputRef is kept, so that input must stay at the same address
// until bind_nodes writes into it. Several inputs that name the same node share one entry.
void BlockChain::register_node_input(InputRef& input) {
  // A pre-resolved input (node_idx) has no name to look up; asking the
  // circuit for the empty name would only fail.
  if (input.kind == InputRef::Kind::Node && !input.name.empty()) node_refs[input.name].push_back(&input);
}

// Runs every block reset, then drops all channels, b_extra rows and recorded samples. The recorded
// channel names stay registered, so recording starts again on the next step.
void BlockChain::reset() {
  require_unused("BlockChain::reset");
  // Held across the whole clear so that readers on other threads never see channels cleared but
  // recordings still full.
  const std::lock_guard<std::mutex> lock(values_mutex);
  for (const ResetFn& r : resets) r();
  ctx.channels.clear();
  b_extra.clear();
  for (auto& [name, history] : recordings) history.clear();
  recording_times.clear();
}

double BlockChain::get_channel(const std::string& name) const {
  const std::lock_guard<std::mutex> lock(values_mutex);
  const auto it = ctx.channels.find(name);
  return it == ctx.channels.end() ? 0.0 : it->second;
}

// Lets code outside the chain supply a value that blocks read as a Channel input. It is
// overwritten if a step writes the same name.
void BlockChain::set_channel(const std::string& name, double value) {
  const std::lock_guard<std::mutex> lock(values_mutex);
  ctx.channels[name] = value;
}

// Any row is accepted here; rows outside the state size are dropped later by the function from
// make_b_extra_fn.
void BlockChain::set_b_extra(std::int32_t row, double value) {
  const std::lock_guard<std::mutex> lock(values_mutex);
  b_extra[row] = value;
}

// Each registered name must resolve to a non-negative id. The first unknown name throws, and names
// resolved before it keep their new indices.
void BlockChain::bind_nodes(const NodeIdOfFn& node_id_of) {
  require_unused("BlockChain::bind_nodes");
  for (auto& [name, inputs] : node_refs) {
    const std::int32_t id = node_id_of(name);  // an empty function throws bad_function_call
    if (id < 0) throw std::runtime_error("BlockChain::bind_nodes: unknown node '" + name + "'");
    for (InputRef* input : inputs) input->node_index = id;
  }
}

void BlockChain::run_steps(double t, double dt, const StateVector& x) {
  const std::lock_guard<std::mutex> lock(values_mutex);
  run_steps_locked(t, dt, x);
}

// The caller must hold values_mutex. Steps run in the order they were added, and each one sees the
// channels written by the steps before it in the same call.
void BlockChain::run_steps_locked(double t, double dt, const StateVector& x) {
  ctx.t = t;
  ctx.dt = dt;
  ctx.x = &x;
  // Steps write their b_extra rows through this pointer, so it is set to this chain's own map
  // before any step runs.
  ctx.b_extra = &b_extra;
  // x belongs to the caller: forget it when the call ends, normally or not.
  struct ForgetState {
    ChainContext& c;
    ~ForgetState() { c.x = nullptr; }
  } forget{ctx};
  for (const StepFn& step : steps) step(ctx);
}

// The observer captures this, so the chain must outlive it. One lock covers both stepping and
// recording, so each stored set of samples belongs to time t. A channel that was never written
// records 0.0, which keeps every history as long as recording_times.
StepObserverFn BlockChain::make_step_observer(double dt) {
  return [this, dt](double t, const StateVector& x) {
    const std::lock_guard<std::mutex> lock(values_mutex);
    run_steps_locked(t, dt, x);
    if (recordings.empty()) return;
    recording_times.push_back(t);
    for (auto& [name, history] : recordings) {
      const auto it = ctx.channels.find(name);
      history.push_back(it == ctx.channels.end() ? 0.0 : it->second);
    }
  };
}

// A negative state_size becomes 0. Each call returns a new zero vector of n rows with the b_extra
// rows in 0..n-1 copied in; n = 3 with rows {1: 2.5, 5: 1.0} gives [0, 2.5, 0]. t is ignored, so
// the values are whatever the last step wrote.
BExtraFn BlockChain::make_b_extra_fn(std::int32_t state_size) {
  const std::int32_t n = std::max<std::int32_t>(state_size, 0);
  return [this, n](double /*t*/) {
    StateVector v = StateVector::Zero(n);
    const std::lock_guard<std::mutex> lock(values_mutex);
    for (const auto& [row, value] : b_extra) {
      if (row >= 0 && row < n) v[row] = value;
    }
    return v;
  };
}

// Registering a name that already exists keeps its samples. A name added after samples were taken
// starts with a history shorter than recording_times.
void BlockChain::record_channel(const std::string& name, std::size_t reserve_n) {
  require_unused("BlockChain::record_channel");
  std::vector<double>& history = recordings[name];
  if (reserve_n > 0) {
    history.reserve(reserve_n);
    // The time vector grows in step with every history: size it too.
    if (recording_times.capacity() < reserve_n) recording_times.reserve(reserve_n);
  }
}

// Returns a copy taken under the lock; a name that was never recorded gives an empty vector.
std::vector<double> BlockChain::get_channel_history(const std::string& name) const {
  const std::lock_guard<std::mutex> lock(values_mutex);
  const auto it = recordings.find(name);
  return it == recordings.end() ? std::vector<double>{} : it->second;
}

std::vector<double> BlockChain::get_recording_times() const {
  const std::lock_guard<std::mutex> lock(values_mutex);
  return recording_times;
}

// Clears the samples but keeps the registered names, and leaves channels, b_extra and block state
// as they are.
void BlockChain::clear_recordings() {
  require_unused("BlockChain::clear_recordings");
  for (auto& [name, history] : recordings) history.clear();
  recording_times.clear();
}

// --- Control blocks ---------------------------------------------------------

void BlockChain::add_gain(double k, InputRef x, std::string output) {
  require_unused("BlockChain::add_gain");
  // Each add_* call builds its block on the heap, sets its parameters and passes the step and
  // reset pair to add_block_step. Through the shared_ptr, the step and its reset act on the same
  // block.
  auto block = std::make_shared<Gain>(Gain{k});
  add_block_step<GainStep>(make_gain_step(std::move(block), std::move(x), std::move(output)));
}

void BlockChain::add_subtract(InputRef a, InputRef b, std::string output) {
  require_unused("BlockChain::add_subtract");
  add_block_step<SubtractStep>(
      make_subtract_step(std::make_shared<Subtract>(), std::move(a), std::move(b), std::move(output)));
}

void BlockChain::add_sum(double w0, double w1, double w2, InputRef a, InputRef b, InputRef c,
                         std::string output) {
  require_unused("BlockChain::add_sum");
  auto block = std::make_shared<Sum>(Sum{w0, w1, w2});
  add_block_step<SumStep>(make_sum_step(std::move(block), std::move(a), std::move(b), std::move(c), std::move(output)));
}

void BlockChain::add_math_block(const std::string& op, InputRef a, InputRef b, std::string output) {
  require_unused("BlockChain::add_math_block");
  auto block = std::make_shared<MathBlock>(MathBlock{MathBlock::parse_op(op)});  // throws before adding
  add_block_step<MathBlockStep>(make_math_block_step(std::move(block), std::move(a), std::move(b), std::move(output)));
}

void BlockChain::add_pi_controller(double Kp, double Ki, double output_min, double output_max, InputRef setpoint,
                                   InputRef measured, InputRef dt, std::string output) {
  require_unused("BlockChain::add_pi_controller");
  // Only gains and output limits are set here; the integral and error history keep the block's
  // default values until they are updated or reset.
  auto block = std::make_shared<PIController>();
  block->Kp = Kp;
  block->Ki = Ki;
  block->output_min = output_min;
  block->output_max = output_max;
  add_block_step<PIControllerStep>(make_pi_controller_step(std::move(block), std::move(setpoint), std::move(measured),
                                                           std::move(dt), std::move(output)));
}

void BlockChain::add_pid_controller(double Kp, double Ki, double Kd, double tau_d, double output_min,
                                    double output_max, InputRef setpoint, InputRef measured, InputRef dt,
                                    std::string output) {
  require_unused("BlockChain::add_pid_controller");
  auto block = std::make_shared<PIDController>();
  block->Kp = Kp;
  block->Ki = Ki;
  block->Kd = Kd;
  block->tau_d = tau_d;
  block->output_min = output_min;
  block->output_max = output_max;
  add_block_step<PIDControllerStep>(make_pid_controller_step(std::move(block), std::move(setpoint),
                                                             std::move(measured), std::move(dt), std::move(output)));
}

void BlockChain::add_first_order_lpf(double tau, InputRef input_value, InputRef dt, std::string output) {
  require_unused("BlockChain::add_first_order_lpf");
  auto block = std::make_shared<FirstOrderLowPass>();
  block->tau = tau;
  add_block_step<FirstOrderLowPassStep>(
      make_first_order_lpf_step(std::move(block), std::move(input_value), std::move(dt), std::move(output)));
}

void BlockChain::add_integrator(double gain, double output_min, double output_max, InputRef x, InputRef dt,
                                std::string output) {
  require_unused("BlockChain::add_integrator");
  auto block = std::make_shared<Integrator>();
  block->gain = gain;
  block->output_min = output_min;
  block->output_max = output_max;
  add_block_step<IntegratorStep>(make_integrator_step(std::move(block), std::move(x), std::move(dt), std::move(output)));
}

void BlockChain::add_differentiator(double filter_alpha, InputRef x, InputRef dt, std::string output) {
  require_unused("BlockChain::add_differentiator");
  auto block = std::make_shared<Differentiator>();
  block->filter_alpha = filter_alpha;
  add_block_step<DifferentiatorStep>(
      make_differentiator_step(std::move(block), std::move(x), std::move(dt), std::move(output)));
}

void BlockChain::add_limiter(double min_v, double max_v, InputRef x, std::string output) {
  require_unused("BlockChain::add_limiter");
  auto block = std::make_shared<Limiter>(Limiter{min_v, max_v});
  add_block_step<LimiterStep>(make_limiter_step(std::move(block), std::move(x), std::move(output)));
}

void BlockChain::add_moving_average(std::size_t window, InputRef x, std::string output) {
  require_unused("BlockChain::add_moving_average");
  auto block = std::make_shared<MovingAverageFilter>();
  block->window = window;
  add_block_step<MovingAverageStep>(make_moving_average_step(std::move(block), std::move(x), std::move(output)));
}

// Picks one of three generators. A non-empty complementary name gives a two-output pair that
// applies dead_time. Otherwise a nonzero dead_time gives a single-output generator built from the
// same parameters, and otherwise the plain generator is used and dead_time plays no part. For
// example, dead_time 1e-6 with an empty complementary name takes the middle branch.
void BlockChain::add_pwm_generator(double frequency, double phase, InputRef duty, InputRef t, std::string output,
                                   double dead_time, std::string complementary_output) {
  require_unused("BlockChain::add_pwm_generator");
  // Built once so that the first two branches share the same frequency, phase and dead_time.
  const ComplementaryPwmGenerator pair{frequency, phase, dead_time};
  if (!complementary_output.empty()) {
    add_block_step<ComplementaryPwmGeneratorStep>(make_complementary_pwm_generator_step(
        std::make_shared<ComplementaryPwmGenerator>(pair), std::move(duty), std::move(t), std::move(output),
        std::move(complementary_output)));
  } else if (dead_time != 0.0) {
    add_block_step<DeadTimePwmGeneratorStep>(make_dead_time_pwm_generator_step(
        std::make_shared<DeadTimePwmGenerator>(DeadTimePwmGenerator{pair}), std::move(duty), std::move(t),
        std::move(output)));
  } else {
    auto block = std::make_shared<PwmGenerator>(PwmGenerator{frequency, phase});
    add_block_step<PwmGeneratorStep>(
        make_pwm_generator_step(std::move(block), std::move(duty), std::move(t), std::move(output)));
  }
}

void BlockChain::add_svm(double v_dc, InputRef v_alpha, InputRef v_beta, std::string output_a, std::string output_b,
                         std::string output_c) {
  require_unused("BlockChain::add_svm");
  auto block = std::make_shared<SpaceVectorModulator>(SpaceVectorModulator{v_dc});
  add_block_step<SvmStep>(make_svm_step(std::move(block), std::move(v_alpha), std::move(v_beta), std::move(output_a),
                                        std::move(output_b), std::move(output_c)));
}

void BlockChain::add_clarke(InputRef a, InputRef b, InputRef c, std::string output_alpha, std::string output_beta,
                            std::string output_zero) {
  require_unused("BlockChain::add_clarke");
  add_block_step<ClarkeStep>(make_clarke_step(std::make_shared<ClarkeTransform>(), std::move(a), std::move(b),
                                              std::move(c), std::move(output_alpha), std::move(output_beta),
                                              std::move(output_zero)));
}

void BlockChain::add_inverse_clarke(InputRef alpha, InputRef beta, InputRef zero, std::string output_a,
                                    std::string output_b, std::string output_c) {
  require_unused("BlockChain::add_inverse_clarke");
  add_block_step<InverseClarkeStep>(make_inverse_clarke_step(std::make_shared<InverseClarkeTransform>(),
                                                             std::move(alpha), std::move(beta), std::move(zero),
                                                             std::move(output_a), std::move(output_b),
                                                             std::move(output_c)));
}

void BlockChain::add_park(InputRef alpha, InputRef beta, InputRef theta, std::string output_d,
                          std::string output_q) {
  require_unused("BlockChain::add_park");
  add_block_step<ParkStep>(make_park_step(std::make_shared<ParkTransform>(), std::move(alpha), std::move(beta),
                                          std::move(theta), std::move(output_d), std::move(output_q)));
}

void BlockChain::add_inverse_park(InputRef d, InputRef q, InputRef theta, std::string output_alpha,
                                  std::string output_beta) {
  require_unused("BlockChain::add_inverse_park");
  add_block_step<InverseParkStep>(make_inverse_park_step(std::make_shared<InverseParkTransform>(), std::move(d),
                                                         std::move(q), std::move(theta), std::move(output_alpha),
                                                         std::move(output_beta)));
}

// Only the nominal frequency and the loop gains are set; the angle, speed and integral start from
// the block's defaults.
void BlockChain::add_pll(double f_nominal, double Kp, double Ki, InputRef v_alpha, InputRef v_beta, InputRef dt,
                         std::string output_theta, std::string output_omega, std::string output_freq) {
  require_unused("BlockChain::add_pll");
  auto block = std::make_shared<PLL>();
  block->f_nominal = f_nominal;
  block->Kp = Kp;
  block->Ki = Ki;
  add_block_step<PllStep>(make_pll_step(std::move(block), std::move(v_alpha), std::move(v_beta), std::move(dt),
                                        std::move(output_theta), std::move(output_omega), std::move(output_freq)));
}

// --- Switch schedule from channels ----------------------------------------

SwitchScheduleFn make_chain_switch_fn(const BlockChain& chain, std::uint64_t num_switches,
                                      std::vector<std::pair<std::string, std::int32_t>> mapping) {
  // The chain is captured by reference, so it must outlive the returned function. Each call builds
  // a new mask in which a switch is on only when its channel exists and is above 0.5. Indices that
  // repeat are ORed together. For example, the mapping {("g1",0),("g2",2)} with g1 = 1 and g2 =
  // 0.3 gives the word 0b001.
  return [&chain, num_switches, mapping = std::move(mapping)](double /*t*/) {
    topology::SwitchStateMask mask(num_switches);
    std::uint64_t word = 0;
    // The lock is taken after the mask is built, so it covers only the reads of the chain's
    // channels.
    const std::lock_guard<std::mutex> lock(chain.values_mutex);
    for (const auto& [channel, idx] : mapping) {
      // An index the mask does not hold (negative, >= num_switches, >= 64)
      // names no switch and is dropped.
      if (idx < 0 || static_cast<std::uint64_t>(idx) >= mask.size()) continue;
      const auto it = chain.ctx.channels.find(channel);
      if (it != chain.ctx.channels.end() && it->second > 0.5) word |= std::uint64_t{1} << idx;
    }
    // All bits are written in one call, so a switch not turned on above is set off.
    mask.set_bits(word);
    return mask;
  };
}

}  // namespace zerkol::blockchain
