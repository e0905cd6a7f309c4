#pragma once
// On/off state of every Switch-kind branch: bit i is switch index i, 1 = on.
// A two-word value type; it keys the PWL cache (ordered by size, then bits).
#include <cstddef>
#include <cstdint>
#include <string>

namespace zerkol::topology {

class SwitchStateMask {
 public:
  static constexpr std::size_t kMaxSwitches = 64;

  // Throws std::invalid_argument when num_switches > 64.
  explicit SwitchStateMask(std::size_t num_switches = 0);

  // Index i must be below 64; get() of a larger index reads false.
  bool get(std::size_t i) const noexcept {
    return i < kMaxSwitches && ((bits_ >> i) & 1u) != 0;
  }
  // Throws std::invalid_argument for i >= 64 (the word has no such bit).
  void set(std::size_t i, bool v);

  std::size_t size() const noexcept { return size_; }
  std::uint64_t bits() const noexcept { return bits_; }
  void set_bits(std::uint64_t word) noexcept { bits_ = word; }

  // "0b" + size bits, most significant switch first, + " N=" + size.
  std::string to_string() const;

  friend bool operator==(const SwitchStateMask& a, const SwitchStateMask& b) noexcept {
    return a.size_ == b.size_ && a.bits_ == b.bits_;
  }
  friend bool operator<(const SwitchStateMask& a, const SwitchStateMask& b) noexcept {
    return a.size_ != b.size_ ? a.size_ < b.size_ : a.bits_ < b.bits_;
  }

 private:
  std::uint64_t bits_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zerkol::topology
