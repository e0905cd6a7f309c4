/*
 * SwitchStateMask packs switch states into one 64-bit word, with bit i holding switch i, and keeps
 * the switch count separately for printing.
 */
#include "zerkol/topology/switch_state_mask.h"

#include <stdexcept>

#include "zerkol/util/format.h"

namespace zerkol::topology {

SwitchStateMask::SwitchStateMask(std::size_t num_switches) : size_(num_switches) {
  if (num_switches > kMaxSwitches) {
    throw std::invalid_argument(
        "SwitchStateMask supports at most 64 switches; got " + util::fmt(std::uint64_t{num_switches}) +
        ". Larger circuits need the (future) dynamic-bitset path.");
  }
}

void SwitchStateMask::set(std::size_t i, bool v) {
  if (i >= kMaxSwitches) {
    throw std::invalid_argument("SwitchStateMask::set: switch index " + util::fmt(std::uint64_t{i}) +
                                " is out of range (a mask holds at most 64 switches)");
  }
  const std::uint64_t bit = std::uint64_t{1} << i;
  // Turning a switch on ORs its bit in, and turning it off ANDs with the bit's complement: set(2,
  // true) on 0b001 gives 0b101.
  bits_ = v ? (bits_ | bit) : (bits_ & ~bit);
}

std::string SwitchStateMask::to_string() const {
  std::string s = "0b";
  if (size_ == 0) {
    s += '0';
  } else {
    // Prints the highest switch first: three switches with only switch 0 on give "0b001 N=3", and
    // an empty mask gives "0b0 N=0".
    for (std::size_t k = size_; k-- > 0;) s += get(k) ? '1' : '0';
  }
  s += " N=" + util::fmt(std::uint64_t{size_});
  return s;
}

}  // namespace zerkol::topology
