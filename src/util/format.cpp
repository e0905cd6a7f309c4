#include "zerkol/util/format.h"

#include <charconv>
#include <cstdio>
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

}  // namespace zerkol::util
