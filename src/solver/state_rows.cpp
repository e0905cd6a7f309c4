/*
 * Stores rows of state values in one flat buffer. The row width is fixed when `reserve` is first
 * called with no rows held. `capacity` counts in rows, `at` checks bounds before indexing, and
 * `throw_width_mismatch` reports a state whose length differs from the rows'.
 */
#include "zerkol/solver/state_rows.h"

#include <stdexcept>

#include "zerkol/util/format.h"

namespace zerkol::solver {

void StateRows::reserve(std::size_t rows, Eigen::Index width) {
  // Width is taken only while empty, so stored rows never change layout.
  if (rows_ == 0) width_ = width;
  const auto w = row_stride();
  // Dividing instead of multiplying avoids overflow: with w = 4, any rows above max_size/4 throws.
  if (w != 0 && rows > data_.max_size() / w) {
    throw std::length_error("StateRows::reserve: " + util::fmt(static_cast<std::uint64_t>(rows)) +
                            " rows of " + util::fmt(static_cast<std::uint64_t>(w)) +
                            " values exceed the largest buffer; record fewer points");
  }
  data_.reserve(rows * w);
}

std::size_t StateRows::capacity() const {
  // With no width set yet, any row count fits.
  return width_ == 0 ? data_.max_size() : data_.capacity() / row_stride();
}

void StateRows::clear() {
  data_.clear();
  rows_ = 0;
}

StateRows::ConstRow StateRows::at(std::size_t k) const {
  if (k >= rows_) {
    throw std::out_of_range("StateRows::at: row " + util::fmt(static_cast<std::uint64_t>(k)) + " of " +
                            util::fmt(static_cast<std::uint64_t>(rows_)));
  }
  return (*this)[k];
}

void StateRows::throw_width_mismatch(Eigen::Index got) const {
  throw std::invalid_argument("StateRows::push_back: a state of length " + util::fmt(static_cast<std::int64_t>(got)) +
                              " cannot join rows of length " + util::fmt(static_cast<std::int64_t>(width_)));
}

}  // namespace zerkol::solver
