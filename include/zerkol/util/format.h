#pragma once
// Number formatting for kernel messages: one place, so every message prints
// numbers the same way.
#include <cstdint>
#include <string>

namespace zerkol::util {

// Shortest decimal form that reads back to the same double ("1e-06", "0.1",
// "inf", "nan"), as the standard "{}" formatting of a double prints it.
std::string fmt(double value);
std::string fmt(std::int64_t value);
std::string fmt(std::uint64_t value);
inline std::string fmt(int value) { return fmt(static_cast<std::int64_t>(value)); }
inline std::string fmt(unsigned value) { return fmt(static_cast<std::uint64_t>(value)); }
inline std::string fmt(long long value) { return fmt(static_cast<std::int64_t>(value)); }
inline std::string fmt(unsigned long long value) { return fmt(static_cast<std::uint64_t>(value)); }

// printf "%f": fixed notation with six decimals (1e-05 -> "0.000010"); used
// after "at t=" and "at f=".
std::string fmt_fixed(double value);

}  // namespace zerkol::util
