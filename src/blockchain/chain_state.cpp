/*
 * Collects the state of a chain of control blocks as one flat list of numbers, so a periodic solve
 * can read it, set it and run the chain from it. The constructor walks the chain's steps once and
 * matches each to a known block type. For every stateful block it builds a Carrier whose save and
 * restore closures share ownership of the block, and it finds channels read before they are
 * written, which carry values from one pass to the next. names_ and angles_ list the flat entries
 * in the order values_of and set_values use: blocks in step order, then channels. A Snapshot from
 * save holds whole block states and channel values; values_of and set_values translate between it
 * and the flat list, and restore writes it back into the chain.
 */
#include "zerkol/blockchain/chain_state.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zerkol/blockchain/block_steps.h"

namespace zerkol::blockchain {

namespace {

// How one kind of block is carried: its name in messages, and its state as
// numbers (empty for a stateless block).
template <class Block>
struct Carried;

// Base for blocks with nothing to carry: only kHasState is given, and the constructor's if
// constexpr never asks these blocks for save, restore or shot.
template <class Block>
struct Stateless {
  static constexpr bool kHasState = false;
};

template <>
struct Carried<Gain> : Stateless<Gain> {
  static constexpr const char* kName = "gain";
};
template <>
struct Carried<Subtract> : Stateless<Subtract> {
  static constexpr const char* kName = "subtract";
};
template <>
struct Carried<Sum> : Stateless<Sum> {
  static constexpr const char* kName = "sum";
};
template <>
struct Carried<MathBlock> : Stateless<MathBlock> {
  static constexpr const char* kName = "math block";
};
template <>
struct Carried<Limiter> : Stateless<Limiter> {
  static constexpr const char* kName = "limiter";
};
template <>
struct Carried<PwmGenerator> : Stateless<PwmGenerator> {
  static constexpr const char* kName = "PWM generator";
};
template <>
struct Carried<SpaceVectorModulator> : Stateless<SpaceVectorModulator> {
  static constexpr const char* kName = "space-vector modulator";
};
template <>
struct Carried<ClarkeTransform> : Stateless<ClarkeTransform> {
  static constexpr const char* kName = "Clarke transform";
};
template <>
struct Carried<InverseClarkeTransform> : Stateless<InverseClarkeTransform> {
  static constexpr const char* kName = "inverse Clarke transform";
};
template <>
struct Carried<ParkTransform> : Stateless<ParkTransform> {
  static constexpr const char* kName = "Park transform";
};
template <>
struct Carried<InverseParkTransform> : Stateless<InverseParkTransform> {
  static constexpr const char* kName = "inverse Park transform";
};

// Stateful blocks: the saved numbers, the names of those shot on (their
// positions first), and the angles among them.
template <>
struct Carried<PIController> {
  // save and restore agree on positions (v[0] integral, v[1] last error); restore indexes without
  // a size check, so the vector needs at least two entries.
  static constexpr bool kHasState = true;
  static constexpr const char* kName = "PI controller";
  static std::vector<double> save(const PIController& b) { return {b.integral, b.prev_error}; }
  static void restore(PIController& b, const std::vector<double>& v) {
    b.integral = v[0];
    b.prev_error = v[1];
  }
  static std::vector<const char*> shot() { return {"integral", "last error"}; }
};
template <>
struct Carried<PIDController> {
  static constexpr bool kHasState = true;
  static constexpr const char* kName = "PID controller";
  // first_call is stored as 1.0 or 0.0 in the last position; shot names only the first three, so
  // the flat list never sets it and set_values leaves it as the snapshot had it.
  static std::vector<double> save(const PIDController& b) {
    return {b.integral, b.prev_measured, b.filtered_derivative, b.first_call ? 1.0 : 0.0};
  }
  static void restore(PIDController& b, const std::vector<double>& v) {
    b.integral = v[0];
    b.prev_measured = v[1];
    b.filtered_derivative = v[2];
    b.first_call = v[3] != 0.0;
  }
  static std::vector<const char*> shot() { return {"integral", "last measurement", "filtered derivative"}; }
};
template <>
struct Carried<FirstOrderLowPass> {
  static constexpr bool kHasState = true;
  static constexpr const char* kName = "low-pass filter";
  static std::vector<double> save(const FirstOrderLowPass& b) { return {b.y}; }
  static void restore(FirstOrderLowPass& b, const std::vector<double>& v) { b.y = v[0]; }
  static std::vector<const char*> shot() { return {"output"}; }
};
template <>
struct Carried<Integrator> {
  static constexpr bool kHasState = true;
  static constexpr const char* kName = "integrator";
  static std::vector<double> save(const Integrator& b) { return {b.y}; }
  static void restore(Integrator& b, const std::vector<double>& v) { b.y = v[0]; }
  static std::vector<const char*> shot() { return {"output"}; }
};
template <>
struct Carried<Differentiator> {
  static constexpr bool kHasState = true;
  static constexpr const char* kName = "differentiator";
  // Same layout as the PID controller: the flag goes last, after the two positions that shot
  // names.
  static std::vector<double> save(const Differentiator& b) {
    return {b.prev_input, b.filtered, b.first_call ? 1.0 : 0.0};
  }
  static void restore(Differentiator& b, const std::vector<double>& v) {
    b.prev_input = v[0];
    b.filtered = v[1];
    b.first_call = v[2] != 0.0;
  }
  static std::vector<const char*> shot() { return {"last input", "filtered output"}; }
};
template <>
struct Carried<PLL> {
  static constexpr bool kHasState = true;
  static constexpr const char* kName = "PLL";
  // Three numbers are saved and two are shot on; position 0, theta, is the one the constructor
  // marks as an angle.
  static std::vector<double> save(const PLL& b) { return {b.theta, b.integral, b.omega}; }
  static void restore(PLL& b, const std::vector<double>& v) {
    b.theta = v[0];
    b.integral = v[1];
    b.omega = v[2];  // an output, recomputed by every update
  }
  static std::vector<const char*> shot() { return {"angle", "integral"}; }
};

// Only the name and kHasState are given here: the variable-length state goes through save_window
// and restore_window, which the constructor's is_same_v branch picks.
template <>
struct Carried<MovingAverageFilter> {
  static constexpr bool kHasState = true;
  static constexpr const char* kName = "moving average";
};

// Saved as (count, the samples oldest first); restored into a ring that
// starts at its first slot, which updates the same way.
std::vector<double> save_window(const MovingAverageFilter& b) {
  std::vector<double> v;
  v.reserve(b.count + 2);
  v.push_back(static_cast<double>(b.count));
  // Walks from head for count samples, wrapping by the ring size; with head 5, count 4 and a ring
  // of 8 it reads slots 5, 6, 7, 0.
  for (std::size_t k = 0; k < b.count; ++k) v.push_back(b.ring[(b.head + k) % b.ring.size()]);
  // running_sum goes last, at index 1 + count, where restore_window and set_values look for it.
  v.push_back(b.running_sum);
  return v;
}

void restore_window(MovingAverageFilter& b, const std::vector<double>& v) {
  const auto count = static_cast<std::size_t>(v[0]);
  // The ring gets at least 8 slots and always one more than count: count 3 gives 8 slots, count 10
  // gives 11.
  b.ring.assign(std::max<std::size_t>(8, count + 1), 0.0);
  for (std::size_t k = 0; k < count; ++k) b.ring[k] = v[1 + k];
  // head 0 puts the oldest sample in slot 0, the order save_window wrote.
  b.head = 0;
  b.count = count;
  b.running_sum = v[1 + count];
}

}  // namespace

// Throws std::invalid_argument, prefixed by operation, at the first step of an unsupported kind;
// on success names_, angles_, carriers_, channels_ and state_reads_ are filled once and not
// changed afterwards.
ChainStates::ChainStates(BlockChain& chain, const std::string& operation) : chain_(chain) {
  // written holds every channel an earlier step wrote; read_first keeps channels in the order they
  // were first read while still unwritten, without duplicates; reads gathers the node indices
  // read, sorted and unique.
  std::set<std::string> written;
  std::vector<std::string> read_first;
  std::set<int> reads;
  const auto note_inputs = [&](const auto& inputs) {
    for (const InputRef& in : inputs) {
      // note_inputs runs before the step's outputs go into written, so a step that reads its own
      // output channel also lands here.
      if (in.kind == InputRef::Kind::Channel && written.count(in.name) == 0 &&
          std::find(read_first.begin(), read_first.end(), in.name) == read_first.end()) {
        read_first.push_back(in.name);
      }
      // Node inputs with a negative index are left out.
      if (in.kind == InputRef::Kind::Node && in.node_index >= 0) reads.insert(in.node_index);
    }
  };

  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    StepFn& fn = chain.steps[i];
    // known makes visit ignore every type after the first match, so each step yields at most one
    // carrier.
    bool known = false;
    // Tries one block kind: records its inputs, outputs and state.
    const auto visit = [&]<class Block, std::size_t NI, std::size_t NO>(BlockStep<Block, NI, NO>* step) {
      // A null pointer means the step holds a different step type.
      if (step == nullptr || known) return;
      known = true;
      note_inputs(step->inputs);
      for (const std::string& out : step->outputs) written.insert(out);
      using C = Carried<Block>;
      if constexpr (C::kHasState) {
        // The label uses the block's first output channel, e.g. PI controller 'u'.
        const std::string label = std::string(C::kName) + " '" + step->outputs.front() + "'";
        // The closures capture this shared_ptr, which keeps the block alive for as long as the
        // carrier exists.
        std::shared_ptr<Block> block = step->block;
        Carrier c;
        if constexpr (std::is_same_v<Block, MovingAverageFilter>) {
          c.save = [block] { return save_window(*block); };
          c.restore = [block](const std::vector<double>& v) { restore_window(*block, v); };
          // window > 0 marks the carrier as a moving average for values_of and set_values; it
          // contributes window entries, the newest samples.
          c.window = block->window;
          for (std::size_t k = 0; k < block->window; ++k) {
            names_.push_back(label + ": sample " + std::to_string(k));
            angles_.push_back(false);
          }
        } else {
          c.save = [block] { return C::save(*block); };
          c.restore = [block](const std::vector<double>& v) { C::restore(*block, v); };
          const std::vector<const char*> shot = C::shot();
          for (std::size_t k = 0; k < shot.size(); ++k) {
            // continuous lists saved positions 0..n-1 exposed in the flat list; saved positions
            // after these, such as a first-call flag or the PLL's omega, stay out.
            c.continuous.push_back(k);
            names_.push_back(label + ": " + shot[k]);
            // Only the PLL's first shot entry, its angle, is flagged.
            angles_.push_back(std::is_same_v<Block, PLL> && k == 0);
          }
        }
        carriers_.push_back(std::move(c));
      }
    };
    // Each candidate pointer goes to visit in turn; a step whose type is missing from this list
    // ends in the error below even if it is a control block.
    std::apply([&](auto*... steps) { (visit(steps), ...); },
               std::tuple{fn.target<GainStep>(), fn.target<SubtractStep>(), fn.target<SumStep>(),
                          fn.target<MathBlockStep>(), fn.target<PIControllerStep>(), fn.target<PIDControllerStep>(),
                          fn.target<FirstOrderLowPassStep>(), fn.target<IntegratorStep>(),
                          fn.target<DifferentiatorStep>(), fn.target<LimiterStep>(), fn.target<MovingAverageStep>(),
                          fn.target<PwmGeneratorStep>(), fn.target<SvmStep>(), fn.target<ClarkeStep>(),
                          fn.target<InverseClarkeStep>(), fn.target<ParkStep>(), fn.target<InverseParkStep>(),
                          fn.target<PllStep>()});
    if (known) continue;
    // step_kinds may be shorter than steps; a missing or null entry gives the text 'not a control
    // block'.
    const char* kind = i < chain.step_kinds.size() ? chain.step_kinds[i] : nullptr;
    const std::string what = kind != nullptr ? std::string("a ") + kind : std::string("not a control block");
    // A kind whose name contains 'injection' gets its own reason; any other kind gets the
    // latching-state reason.
    const std::string why =
        kind != nullptr && (std::string(kind).find("injection") != std::string::npos)
            ? "drives the circuit through injected rows, which the periodic state's derivative does not follow"
            : "carries a state that need not repeat from one period to the next (a thyristor latches, a fuse "
              "blows, a motor's angle grows)";
    throw std::invalid_argument(operation + ": the chain's step " + std::to_string(i) + " (" + what + ") " + why +
                                "; shoot on chains of control blocks (gains, sums, limiters, PI and PID "
                                "controllers, filters, integrators, PWM generators, transforms, PLLs), or "
                                "simulate the start-up instead");
  }
  // A channel read before it is written carries the previous pass's value;
  // one no step writes is a constant set from outside.
  for (const std::string& name : read_first) {
    // Skipped channels are still copied with the whole channel map by save and restore, but never
    // appear in the flat list.
    if (written.count(name) == 0) continue;
    channels_.push_back(name);
    names_.push_back("channel '" + name + "'");
    angles_.push_back(false);
  }
  // state_reads_ receives the node indices in ascending order.
  state_reads_.assign(reads.begin(), reads.end());
}

// Takes values_mutex for the whole copy; the snapshot has one entry per carrier in carrier order,
// plus the full channel map and b_extra.
ChainStates::Snapshot ChainStates::save() const {
  const std::lock_guard<std::mutex> lock(chain_.values_mutex);
  Snapshot s;
  s.blocks.reserve(carriers_.size());
  for (const Carrier& c : carriers_) s.blocks.push_back(c.save());
  s.channels = chain_.ctx.channels;
  s.b_extra = chain_.b_extra;
  return s;
}

// snapshot.blocks is indexed without a size check, so it needs an entry per carrier in the order
// save produces; the whole channel map is replaced, including channels outside channels_.
void ChainStates::restore(const Snapshot& snapshot) {
  const std::lock_guard<std::mutex> lock(chain_.values_mutex);
  for (std::size_t k = 0; k < carriers_.size(); ++k) carriers_[k].restore(snapshot.blocks[k]);
  chain_.ctx.channels = snapshot.channels;
  chain_.b_extra = snapshot.b_extra;
}

// out needs room for names_.size() values; entries are written in the same order the constructor
// pushed names_.
void ChainStates::values_of(const Snapshot& snapshot, double* out) const {
  std::size_t at = 0;
  for (std::size_t k = 0; k < carriers_.size(); ++k) {
    const Carrier& c = carriers_[k];
    const std::vector<double>& v = snapshot.blocks[k];
    if (c.window > 0) {
      // The newest `window` samples, the missing older ones as 0.
      const auto count = static_cast<std::size_t>(v[0]);
      const std::size_t missing = c.window > count ? c.window - count : 0;
      for (std::size_t j = 0; j < c.window; ++j) {
        out[at++] = j < missing ? 0.0 : v[1 + (count - c.window + j)];
      }
    } else {
      // Only the shot positions are copied; the rest of the saved vector is not exposed.
      for (const std::size_t p : c.continuous) out[at++] = v[p];
    }
  }
  for (const std::string& name : channels_) {
    const auto it = snapshot.channels.find(name);
    // A channel missing from the snapshot reads as 0.
    out[at++] = it == snapshot.channels.end() ? 0.0 : it->second;
  }
}

// Reads values in the order values_of writes them, so a round trip through the two keeps every
// shot number.
void ChainStates::set_values(Snapshot& snapshot, const double* values) const {
  std::size_t at = 0;
  for (std::size_t k = 0; k < carriers_.size(); ++k) {
    const Carrier& c = carriers_[k];
    std::vector<double>& v = snapshot.blocks[k];
    if (c.window > 0) {
      // A moving average is rebuilt as a full window: count = window, the given samples oldest
      // first, and running_sum recomputed; window 3 with 1, 2, 3 gives [3, 1, 2, 3, 6].
      v.assign(c.window + 2, 0.0);
      v[0] = static_cast<double>(c.window);
      double sum = 0.0;
      for (std::size_t j = 0; j < c.window; ++j) {
        v[1 + j] = values[at++];
        sum += v[1 + j];
      }
      v[1 + c.window] = sum;
    } else {
      // Positions outside continuous keep the snapshot's values, so the snapshot is best taken
      // from save.
      for (const std::size_t p : c.continuous) v[p] = values[at++];
    }
  }
  // operator[] inserts any channel the snapshot did not already have.
  for (const std::string& name : channels_) snapshot.channels[name] = values[at++];
}

}  // namespace zerkol::blockchain
