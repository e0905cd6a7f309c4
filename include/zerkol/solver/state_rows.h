#pragma once
// The recorded state vectors of a run, stored row after row in one buffer.
//
// A run records up to millions of points of the same length S; one vector per
// point costs an allocation per step and scatters the result over the heap.
// StateRows keeps them contiguous (row k at data() + k*width()), so a run that
// reserved its rows records without allocating and a reader can view the whole
// block as one (rows x S) row-major array. Element access keeps the surface of
// a vector of state vectors: rows[k] is the k-th state (an Eigen map into the
// buffer), and size(), back(), push_back() and range-for work as before.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "zerkol/sparse/types.h"
#include "zerkol/util/large_buffer.h"

namespace zerkol::solver {

class StateRows {
 public:
  using Row = Eigen::Map<StateVector>;
  using ConstRow = Eigen::Map<const StateVector>;

  // Random-access iterator over the rows; dereferencing yields a map, so a
  // loop binds rows with `const auto& x : rows`.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ConstRow;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ConstRow;

    const_iterator() = default;
    const_iterator(const StateRows* rows, std::size_t k) : rows_(rows), k_(k) {}
    ConstRow operator*() const { return (*rows_)[k_]; }
    ConstRow operator[](difference_type d) const { return (*rows_)[k_ + static_cast<std::size_t>(d)]; }
    const_iterator& operator++() { ++k_; return *this; }
    const_iterator operator++(int) { const_iterator old = *this; ++k_; return old; }
    const_iterator& operator--() { --k_; return *this; }
    const_iterator operator--(int) { const_iterator old = *this; --k_; return old; }
    const_iterator& operator+=(difference_type d) { k_ += static_cast<std::size_t>(d); return *this; }
    const_iterator& operator-=(difference_type d) { k_ -= static_cast<std::size_t>(d); return *this; }
    friend const_iterator operator+(const_iterator it, difference_type d) { return it += d; }
    friend const_iterator operator+(difference_type d, const_iterator it) { return it += d; }
    friend const_iterator operator-(const_iterator it, difference_type d) { return it -= d; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.k_) - static_cast<difference_type>(b.k_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.k_ == b.k_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.k_ <=> b.k_; }

   private:
    const StateRows* rows_ = nullptr;
    std::size_t k_ = 0;
  };
  using iterator = const_iterator;

  StateRows() = default;

  // Makes room for `rows` states of length `width` without reallocating. On an
  // empty container it also fixes the row length. Throws std::length_error
  // when rows * width exceeds what a vector can hold.
  void reserve(std::size_t rows, Eigen::Index width);
  std::size_t capacity() const;

  // Appends a copy of x. The first row fixes the length of every row; a
  // vector of another length throws std::invalid_argument. Allocates only
  // beyond the reserved rows.
  void push_back(const Eigen::Ref<const StateVector>& x) {
    const double* from = x.data();
    double* to = append_row(x.size());
    const std::size_t n = row_stride();
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
  // push_back that also tells whether every entry of x is finite. The check
  // rides on the copy, so each value is read once: x * 0 is +-0 for a finite
  // x and NaN otherwise, and OR-ing the products' bit patterns sets every
  // exponent bit exactly when some entry is not finite (no floating-point
  // sum is reassociated, so the loop vectorises as it is written).
  bool push_back_checking_finite(const Eigen::Ref<const StateVector>& x) {
    constexpr std::uint64_t kExponentBits = 0x7ff0000000000000ULL;
    const double* from = x.data();
    double* to = append_row(x.size());
    const std::size_t n = row_stride();
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double value = from[i];
      to[i] = value;
      const double product = value * 0.0;
      std::uint64_t bits;
      std::memcpy(&bits, &product, sizeof bits);
      seen |= bits;
    }
    return (seen & kExponentBits) != kExponentBits;
  }
  // Drops every row; the row length is free again, the capacity stays.
  void clear();

  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // Length of every row (0 while empty and never reserved).
  Eigen::Index width() const { return width_; }

  // Unchecked, like a vector's: k < size().
  ConstRow operator[](std::size_t k) const { return ConstRow(data_.data() + k * row_stride(), width_); }
  Row operator[](std::size_t k) { return Row(data_.data() + k * row_stride(), width_); }
  // Throws std::out_of_range for k >= size().
  ConstRow at(std::size_t k) const;
  ConstRow front() const { return (*this)[0]; }
  ConstRow back() const { return (*this)[rows_ - 1]; }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows_}; }

  // The rows, row-major: size() * width() values.
  const double* data() const { return data_.data(); }

 private:
  std::size_t row_stride() const { return static_cast<std::size_t>(width_); }
  // Room for one more row of length `size` (the first row fixes the length),
  // counted as held; the caller writes its values.
  double* append_row(Eigen::Index size) {
    if (rows_ == 0) width_ = size;
    if (size != width_) throw_width_mismatch(size);
    const std::size_t at = data_.size();
    data_.resize(at + row_stride());  // uninitialised values (the allocator's construct), written next
    ++rows_;
    return data_.data() + at;
  }
  [[noreturn]] void throw_width_mismatch(Eigen::Index got) const;

  std::vector<double, util::LargeBufferAllocator<double>> data_;
  std::size_t rows_ = 0;
  Eigen::Index width_ = 0;
};

}  // namespace zerkol::solver
