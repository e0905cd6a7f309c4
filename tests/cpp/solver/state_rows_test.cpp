#include "zerkol/solver/state_rows.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../heap_counter.h"
#include "../test_support.h"

namespace {

using zerkol::StateVector;
using zerkol::solver::StateRows;

StateVector vec(std::initializer_list<double> v) {
  StateVector x(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double e : v) x[i++] = e;
  return x;
}

TEST(StateRows, RowsReadBackAsTheVectorsPushed) {
  StateRows rows;
  EXPECT_TRUE(rows.empty());
  const std::vector<StateVector> pushed = {vec({1, 2, 3}), vec({4, 5, 6}), vec({7, 8, 9})};
  for (const auto& x : pushed) rows.push_back(x);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.width(), 3);
  for (std::size_t k = 0; k < pushed.size(); ++k) {
    EXPECT_EQ(rows[k], pushed[k]) << k;
    EXPECT_EQ(rows.at(k), pushed[k]) << k;
  }
  EXPECT_EQ(rows.front(), pushed.front());
  EXPECT_EQ(rows.back(), pushed.back());
  // Row-major and contiguous: row k starts at data() + k * width().
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(rows.data()[i], static_cast<double>(i + 1));

  std::size_t k = 0;
  for (const auto& x : rows) EXPECT_EQ(x, pushed[k++]);
  EXPECT_EQ(k, 3u);
  EXPECT_EQ(std::distance(rows.begin(), rows.end()), 3);
  EXPECT_EQ(rows.begin()[2], pushed[2]);
  EXPECT_EQ(*(rows.end() - 1), pushed[2]);

  rows[1][0] = -1.0;  // a mutable row writes into the buffer
  EXPECT_EQ(rows.data()[3], -1.0);
}

TEST(StateRows, ReservedRowsAreRecordedWithoutAllocating) {
  StateRows rows;
  rows.reserve(100, 4);
  EXPECT_EQ(rows.width(), 4);
  EXPECT_GE(rows.capacity(), 100u);
  const StateVector x = vec({1, 2, 3, 4});
  const double* buffer = rows.data();
  const long allocations = zerkol::test_support::count_allocations([&] {
    for (int k = 0; k < 100; ++k) rows.push_back(x);
  });
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(rows.data(), buffer);
  EXPECT_EQ(rows.size(), 100u);
}

// Buffers past the large-buffer threshold come from the huge-page path: a
// reserved one is placed on a 2 MiB boundary and filled without allocating,
// and a buffer that grows across the threshold by reallocation (small path
// freed, large path allocated, then large freed) keeps every row.
TEST(StateRows, LargeBuffersKeepTheirRowsAcrossTheHugePagePath) {
  constexpr std::size_t kRows = 200'000;  // 5 values a row: 8 MB
  StateRows reserved;
  reserved.reserve(kRows, 5);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(reserved.data()) % (std::size_t{2} << 20), 0u);
  StateVector x = vec({0, 1, 2, 3, 4});
  const long allocations = zerkol::test_support::count_allocations([&] {
    for (std::size_t k = 0; k < kRows; ++k) {
      x[0] = static_cast<double>(k);
      reserved.push_back(x);
    }
  });
  EXPECT_EQ(allocations, 0);

  StateRows grown;
  for (std::size_t k = 0; k < kRows; ++k) {
    x[0] = static_cast<double>(k);
    grown.push_back(x);
  }
  ASSERT_EQ(grown.size(), kRows);
  for (std::size_t k = 0; k < kRows; k += 997) {
    EXPECT_EQ(grown[k][0], static_cast<double>(k));
    EXPECT_EQ(grown[k], reserved[k]);
  }
  EXPECT_EQ(grown.back(), reserved.back());
}

TEST(StateRows, RowsOfAnotherLengthAndRowsPastTheEndAreRefused) {
  StateRows rows;
  rows.push_back(vec({1, 2}));
  EXPECT_EQ(zerkol::test_support::message_of<std::invalid_argument>([&] { rows.push_back(vec({1, 2, 3})); }),
            "StateRows::push_back: a state of length 3 cannot join rows of length 2");
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(zerkol::test_support::message_of<std::out_of_range>([&] { rows.at(1); }), "StateRows::at: row 1 of 1");
  EXPECT_THROW(rows.reserve(std::numeric_limits<std::size_t>::max() / 2, 2), std::length_error);

  // Cleared rows take any length again.
  rows.clear();
  rows.push_back(vec({1, 2, 3}));
  EXPECT_EQ(rows.width(), 3);
}

TEST(StateRows, EmptyStatesAreCountedRows) {
  StateRows rows;
  rows.push_back(StateVector());
  rows.push_back(StateVector());
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.width(), 0);
  EXPECT_EQ(rows[1].size(), 0);
}

// The recorder's copy checks the row as it copies it: the answer is whether
// every entry is finite, and the row is stored bit for bit whatever it holds.
TEST(StateRows, CheckedCopyTellsWhetherEveryEntryIsFinite) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    StateVector x;
    bool finite;
  };
  const std::vector<Case> cases = {
      {vec({1, 2, 3, 4, 5}), true},
      {vec({kMax, -kMax, kTiny, -0.0, 0.0}), true},  // extremes that stay finite (x * 0 is +-0)
      {vec({1, 2, 3, 4, kInf}), false},              // last entry: past any vector-width chunk
      {vec({-kInf, 2, 3, 4, 5}), false},
      {vec({1, 2, kNan, 4, 5}), false},
      {vec({1, 2, -kNan, 4, 5}), false},  // sign bit set
  };
  StateRows rows;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(rows.push_back_checking_finite(cases[k].x), cases[k].finite) << k;
    ASSERT_EQ(rows.size(), k + 1);
    EXPECT_EQ(std::memcmp(rows[k].data(), cases[k].x.data(), 5 * sizeof(double)), 0) << k;
  }
  // One bad entry in a wide row, at every position.
  StateVector wide = StateVector::Constant(37, 1.5);
  StateRows wide_rows;
  for (Eigen::Index i = 0; i < wide.size(); ++i) {
    wide[i] = kNan;
    EXPECT_FALSE(wide_rows.push_back_checking_finite(wide)) << i;
    wide[i] = 1.5;
  }
  EXPECT_TRUE(wide_rows.push_back_checking_finite(wide));
  EXPECT_EQ(zerkol::test_support::message_of<std::invalid_argument>(
                [&] { wide_rows.push_back_checking_finite(vec({1, 2})); }),
            "StateRows::push_back: a state of length 2 cannot join rows of length 37");
  EXPECT_EQ(wide_rows.size(), 38u);
}

}  // namespace
