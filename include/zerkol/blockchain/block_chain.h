#pragma once
// A chain of control and plant blocks run once per simulation step inside
// the kernel. Blocks talk through named channels, read their inputs through
// InputRefs and may write rows of an extra right-hand-side vector (b_extra)
// that the transient driver adds to the circuit equations.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zerkol/solver/callbacks.h"
#include "zerkol/sparse/types.h"
#include "zerkol/util/busy.h"

namespace zerkol::blockchain {

using ChannelMap = std::unordered_map<std::string, double>;
// State-vector row -> value added to the right-hand side.
using BExtraMap = std::unordered_map<std::int32_t, double>;

struct ChainContext;

// Where a block reads one input each step.
struct InputRef {
  enum class Kind : std::uint8_t { Const = 0, Channel = 1, Node = 2, Time = 3, Dt = 4 };

  Kind kind = Kind::Const;
  double value = 0.0;           // Const
  std::string name;             // channel name (Channel) or circuit node name (Node)
  std::int32_t node_index = -1;  // state-vector index (Node); -1 until resolved

  static InputRef const_value(double v);
  static InputRef channel(std::string name);
  static InputRef node(std::string name);  // unresolved until BlockChain::bind_nodes
  static InputRef node_idx(std::int32_t idx);  // pre-resolved, empty name
  static InputRef time();
  static InputRef dt();

  // Const: value; Channel: the channel or 0.0 when absent (not created);
  // Node: x[node_index] when x is present and the index inside it, else 0.0;
  // Time / Dt: the context's t / dt.
  double evaluate(const ChainContext& ctx) const;
};

// The per-step view handed to every block; one instance lives in the chain.
struct ChainContext {
  ChannelMap channels;
  double t = 0.0;
  double dt = 0.0;                 // the dt given to make_step_observer
  const StateVector* x = nullptr;  // set only while the observer runs
  BExtraMap* b_extra = nullptr;

  // Creates the channel at its first write.
  void write(const std::string& name, double value) { channels[name] = value; }
  // Reads x[i] when a state vector is present and i lies inside it, else 0.0.
  double state(std::int64_t i) const;
  // Writes a b_extra row (replacing any earlier value) when a map is present.
  void inject(std::int32_t row, double value) const {
    if (b_extra != nullptr) (*b_extra)[row] = value;
  }
};

using StepFn = std::function<void(ChainContext&)>;
using ResetFn = std::function<void()>;
using StepPair = std::pair<StepFn, ResetFn>;
using NodeIdOfFn = std::function<std::int32_t(const std::string&)>;

class BlockChain {
 public:
  BlockChain();
  // Steps hold the addresses of their own inputs in node_refs and the
  // context points at b_extra: a chain is never copied or moved.
  BlockChain(const BlockChain&) = delete;
  BlockChain& operator=(const BlockChain&) = delete;

  // A deque so that a step, once stored, never moves: node_refs points at the
  // InputRefs inside the stored steps.
  std::deque<StepFn> steps;
  // Parallel to steps: a short name of each step's kind when its functor
  // declares one (`static constexpr const char* kKind`), else nullptr; the
  // analyses that read a chain's state name the steps they cannot carry.
  std::vector<const char*> step_kinds;
  std::vector<ResetFn> resets;
  ChainContext ctx;
  std::unordered_map<std::string, std::vector<InputRef*>> node_refs;
  BExtraMap b_extra;
  std::unordered_map<std::string, std::vector<double>> recordings;
  std::vector<double> recording_times;
  // Marked by the run that steps this chain. While it is marked, the calls
  // that change what a step walks (add_*, bind_nodes, record_channel, reset,
  // clear_recordings) throw std::runtime_error, and a second run refuses.
  util::UseCount use;
  // Held by the observer for a whole step, by the chain's schedule and
  // b_extra function for each call, and by the value accessors below, so
  // that another thread may read and write channel and b_extra values while
  // a run steps the chain (channels and b_extra rows created by such a write
  // rehash the maps the steps read).
  mutable std::mutex values_mutex;

  // Appends step; appends reset only when it is non-empty. Throws
  // std::runtime_error while a run uses the chain.
  void add_step(StepFn step, ResetFn reset);
  // Registers a Node input owned by a stored step so that bind_nodes resolves
  // it. Pre-resolved inputs (empty name) and other kinds are not registered.
  void register_node_input(InputRef& input);

  std::size_t size() const { return steps.size(); }
  // Block resets in insertion order, then drops every channel, b_extra entry
  // and recorded value. Steps, node_refs (bound indices) and the registered
  // recording names stay.
  void reset();
  double get_channel(const std::string& name) const;
  void set_channel(const std::string& name, double value);
  void set_b_extra(std::int32_t row, double value);

  // Resolves every registered Node input: node_index = node_id_of(name).
  // Throws std::runtime_error "BlockChain::bind_nodes: unknown node '<name>'"
  // for a negative id (ground included); errors of node_id_of propagate.
  void bind_nodes(const NodeIdOfFn& node_id_of);

  // Runs every step once, in order, with t, dt and x (x only for the call),
  // under values_mutex; records nothing.
  void run_steps(double t, double dt, const StateVector& x);
  // The returned callables refer to this chain and must not outlive it.
  // Observer: run_steps with t, the captured dt and x, then records the
  // registered channels (time first) when any is registered.
  StepObserverFn make_step_observer(double dt);
  // Vector of length state_size (negative counts as 0) holding the b_extra
  // entries whose row lies inside it; t is not used.
  BExtraFn make_b_extra_fn(std::int32_t state_size);

  // reserve_n > 0 pre-sizes this history and the time vector, so a run of up
  // to reserve_n recorded steps does not regrow them.
  void record_channel(const std::string& name, std::size_t reserve_n = 0);
  // Empty when the name was never registered.
  std::vector<double> get_channel_history(const std::string& name) const;
  // A copy, taken under values_mutex.
  std::vector<double> get_recording_times() const;
  void clear_recordings();

  // Control blocks: parameters, then inputs, then output channel names.
  void add_gain(double k, InputRef x, std::string output);
  void add_subtract(InputRef a, InputRef b, std::string output);
  void add_sum(double w0, double w1, double w2, InputRef a, InputRef b, InputRef c, std::string output);
  // Throws std::runtime_error "unknown MathBlock op: <op> (valid ops: ...)"; the chain is unchanged.
  void add_math_block(const std::string& op, InputRef a, InputRef b, std::string output);
  void add_pi_controller(double Kp, double Ki, double output_min, double output_max, InputRef setpoint,
                         InputRef measured, InputRef dt, std::string output);
  void add_pid_controller(double Kp, double Ki, double Kd, double tau_d, double output_min, double output_max,
                          InputRef setpoint, InputRef measured, InputRef dt, std::string output);
  void add_first_order_lpf(double tau, InputRef input_value, InputRef dt, std::string output);
  void add_integrator(double gain, double output_min, double output_max, InputRef x, InputRef dt,
                      std::string output);
  void add_differentiator(double filter_alpha, InputRef x, InputRef dt, std::string output);
  void add_limiter(double min_v, double max_v, InputRef x, std::string output);
  void add_moving_average(std::size_t window, InputRef x, std::string output);
  // With a dead time or a complementary output the generator is a
  // ComplementaryPwmGenerator (blocks.h): `output` carries its high side and
  // `complementary_output` (when named) its low side. Without either, the
  // plain sawtooth comparator.
  void add_pwm_generator(double frequency, double phase, InputRef duty, InputRef t, std::string output,
                         double dead_time = 0.0, std::string complementary_output = {});
  void add_svm(double v_dc, InputRef v_alpha, InputRef v_beta, std::string output_a, std::string output_b,
               std::string output_c);
  void add_clarke(InputRef a, InputRef b, InputRef c, std::string output_alpha, std::string output_beta,
                  std::string output_zero);
  void add_inverse_clarke(InputRef alpha, InputRef beta, InputRef zero, std::string output_a,
                          std::string output_b, std::string output_c);
  void add_park(InputRef alpha, InputRef beta, InputRef theta, std::string output_d, std::string output_q);
  void add_inverse_park(InputRef d, InputRef q, InputRef theta, std::string output_alpha,
                        std::string output_beta);
  void add_pll(double f_nominal, double Kp, double Ki, InputRef v_alpha, InputRef v_beta, InputRef dt,
               std::string output_theta, std::string output_omega, std::string output_freq);

  // Stores a step whose functor type is known to the caller, then registers
  // the functor's `inputs` for bind_nodes.
  // Throws std::runtime_error naming `operation` while a run uses the chain.
  void require_unused(const char* operation) const;

  template <class Step>
  void add_block_step(StepPair pair) {
    add_step(std::move(pair.first), std::move(pair.second));
    if constexpr (requires { Step::kKind; }) step_kinds.back() = Step::kKind;
    if constexpr (requires(Step& s) { s.inputs; }) {
      if (Step* stored = steps.back().template target<Step>()) {
        for (InputRef& input : stored->inputs) register_node_input(input);
      }
    }
  }

 private:
  void run_steps_locked(double t, double dt, const StateVector& x);
};

// Switch schedule from channels: switch idx is ON when its channel exists and
// exceeds 0.5 (strictly). Indices outside [0, num_switches) are ignored; more
// than 64 switches throws std::invalid_argument at every call. Refers to the
// chain, which must outlive it.
SwitchScheduleFn make_chain_switch_fn(const BlockChain& chain, std::uint64_t num_switches,
                                      std::vector<std::pair<std::string, std::int32_t>> mapping);

}  // namespace zerkol::blockchain
