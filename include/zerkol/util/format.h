#pragma once
// Number formatting for kernel messages: one place, so every message prints
// numbers the same way.
#include <cstddef>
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

// Appends the rows of a row-major table of doubles as CSV text: each value
// as printf "%.<precision>g" prints it (precision 1..17), values separated
// by commas, every row ended by '\n'. Throws std::invalid_argument for a
// precision outside 1..17.
void format_csv_rows(const double* values, std::size_t rows, std::size_t cols, int precision, std::string& out);

}  // namespace zerkol::util
