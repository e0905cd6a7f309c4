#include "zerkol/util/format.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace zerkol::util {

std::string fmt(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string fmt(std::int64_t value) { return std::to_string(value); }
std::string fmt(std::uint64_t value) { return std::to_string(value); }

std::string fmt_fixed(double value) {
  // "%f" of the largest double needs 309 digits before the point.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%f", value);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void format_csv_rows(const double* values, std::size_t rows, std::size_t cols, int precision, std::string& out) {
  if (precision < 1 || precision > 17) {
    throw std::invalid_argument("format_csv_rows: precision must be 1..17 significant digits, got " +
                                std::to_string(precision));
  }
  // std::to_chars in general format with a precision prints as printf's
  // "%.<precision>g" does, several times faster; the longest such text of
  // a double ("-1.2345678901234567e-308") fits 32 characters.
  constexpr std::size_t kLongest = 32;
  out.reserve(out.size() + rows * cols * (static_cast<std::size_t>(precision) + 7));
  char buf[kLongest];
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = values + r * cols;
    for (std::size_t c = 0; c < cols; ++c) {
      const auto res = std::to_chars(buf, buf + kLongest, row[c], std::chars_format::general, precision);
      out.append(buf, res.ptr);
      out.push_back(c + 1 < cols ? ',' : '\n');
    }
  }
}

}  // namespace zerkol::util
