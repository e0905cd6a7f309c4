#pragma once
// Switchgear plant blocks whose 0/1 output channel typically drives a
// circuit switch through make_chain_switch_fn.
#include <string>

#include "zerkol/blockchain/block_chain.h"

namespace zerkol::switchgear {

struct ThyristorState {
  bool on = false;  // latched
  double i_holding = 0.0;
};

struct FuseState {
  bool blown = false;
  double i2t = 0.0;      // accumulated integral of i^2 dt, A^2 s
  double last_t = -1.0;  // time of the previous evaluation; -1 before the first
};

// Latches ON when gate > 0.5; drops out when |current| < i_holding + 1e-12,
// and is not re-fired within the step in which it dropped out.
// Output 1.0 latched, 0.0 off. Reset: off.
void add_thyristor_to_chain(blockchain::BlockChain& chain, blockchain::InputRef gate, blockchain::InputRef current,
                            std::string output_channel, double i_holding);

// Accumulates i^2 dt between evaluations (rectangle rule on the current at
// the later time) and opens irreversibly once i2t >= i2t_threshold.
// Output 1.0 intact, 0.0 blown. Reset makes it intact whatever initial_intact was.
void add_fuse_to_chain(blockchain::BlockChain& chain, blockchain::InputRef current, double i2t_threshold,
                       std::string output_channel, bool initial_intact);

}  // namespace zerkol::switchgear
