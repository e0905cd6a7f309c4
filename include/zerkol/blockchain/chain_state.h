#pragma once
// What a block chain carries from one step to the next, read and written as
// numbers, for the analyses that solve for a closed loop's periodic state
// (the periodic steady state shoots on the controller's integrators and
// filters together with the circuit).
//
// A snapshot holds everything a chain carries: every block's state, every
// channel and every injected row; restoring it continues the chain exactly
// where it was. The values shot on are the continuous part of it: the states
// of the PI and PID controllers (integral, last error or measurement,
// filtered derivative), low-pass filters, integrators, differentiators,
// moving averages (the window's samples) and PLLs (angle, integral), and the
// channels that some step reads before any step writes them in one pass of
// the chain. The flags that mark a block's first call travel with the
// snapshot and are not shot on.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "zerkol/blockchain/block_chain.h"
#include "zerkol/sparse/types.h"

namespace zerkol::blockchain {

class ChainStates {
 public:
  struct Snapshot {
    std::vector<std::vector<double>> blocks;  // one per block that carries a state, in step order
    ChannelMap channels;
    BExtraMap b_extra;
  };

  // Throws std::invalid_argument, its message prefixed by `operation`, for a
  // step that is not one of the chain's control blocks: a latching
  // thyristor, a fuse, a motor (states that do not repeat period after
  // period) or a heat injection (it drives the circuit through the injected
  // rows); the message names the step. The chain must outlive this object.
  ChainStates(BlockChain& chain, const std::string& operation);

  Snapshot save() const;
  void restore(const Snapshot& snapshot);

  // The values shot on: names ("PI controller 'u': integral", "channel
  // 'v_f'"), which of them are angles (compared modulo 2 pi), and the state
  // entries the chain reads (its node inputs), sorted.
  std::size_t size() const { return names_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<bool>& angles() const { return angles_; }
  const std::vector<int>& state_reads() const { return state_reads_; }
  void values_of(const Snapshot& snapshot, double* out) const;
  // Writes the values into the snapshot (a moving average's window becomes
  // full).
  void set_values(Snapshot& snapshot, const double* values) const;

  // One pass of the chain at time t (the step's end) with the state x of the
  // step's start, recording nothing.
  void evaluate(double t, double dt, const StateVector& x) { chain_.run_steps(t, dt, x); }

  BlockChain& chain() { return chain_; }

  // A block that carries a state: how to read and write it.
  struct Carrier {
    std::function<std::vector<double>()> save;
    std::function<void(const std::vector<double>&)> restore;
    // Positions in the saved vector that are shot on; a moving average's
    // window: `window` samples after the count (saved: count, samples).
    std::vector<std::size_t> continuous;
    std::size_t window = 0;  // moving average only
  };

 private:
  BlockChain& chain_;
  std::vector<Carrier> carriers_;
  std::vector<std::string> channels_;  // shot on, read before written
  std::vector<std::string> names_;
  std::vector<bool> angles_;
  std::vector<int> state_reads_;
};

}  // namespace zerkol::blockchain
