/*
 * Tests the phased sparse LU solver, which is used as analyze on a matrix, then factorize with its
 * values, then solve. Calls made out of that order throw std::logic_error with fixed messages, and
 * size mismatches throw std::invalid_argument. Random systems are solved with both methods and
 * compared with a dense partial-pivoting LU, and the tests also require that in-place solves and
 * the fused negated-sum solve match an ordinary solve bit for bit. The last parts reuse a pivot
 * order through SharedLuAnalysis::factorize_with and refactorize_like, and check which matrices
 * these refuse.
 */
#include "zerkol/sparse/direct_solver.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zerkol::sparse::SparseLuSolver;
using zerkol::sparse::SparseMatrix;
using zerkol::sparse::Vector;

// expect_logic_error compares these texts exactly, so any change to the solver's wording must be
// made here too.
const std::string kFactorizeMessage =
    "SparseLuSolver::factorize called before analyze (or analyze returned false). Call analyze(M) first and "
    "check its return value.";
const std::string kSolveMessage =
    "SparseLuSolver::solve called before factorize (or factorize returned false). Call factorize(M) first and "
    "check its return value.";

// sparseView keeps only the nonzero entries, so exact zeros in the dense input leave no slot in
// the pattern; compressed storage lets the random test scale every stored value through
// valuePtr()[0..nonZeros()).
SparseMatrix from_dense(const Eigen::MatrixXd& d) {
  SparseMatrix m = d.sparseView();
  m.makeCompressed();
  return m;
}

// Passes only if f throws std::logic_error with exactly this message; returning normally fails,
// and any other exception type escapes the catch and fails the test.
template <typename F>
void expect_logic_error(F&& f, const std::string& message) {
  try {
    f();
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(SparseLuSolverPhases, RejectsEmptyAndNonSquareMatrices) {
  // A 0x0 matrix and a 2x3 matrix: analyze must return false for both, and neither phase flag may
  // be set.
  for (const SparseMatrix& m : {SparseMatrix(0, 0), SparseMatrix(2, 3)}) {
    SparseLuSolver s;
    EXPECT_FALSE(s.analyze(m));
    EXPECT_FALSE(s.is_analyzed());
    EXPECT_FALSE(s.is_factorized());
  }
}

TEST(SparseLuSolverPhases, MisorderedCallsThrowLogicError) {
  const SparseMatrix good = from_dense(Eigen::Matrix2d{{2.0, 1.0}, {0.0, 3.0}});
  const Vector b = Vector::Ones(2);
  Vector x;

  SparseLuSolver fresh;
  expect_logic_error([&] { fresh.factorize(good); }, kFactorizeMessage);
  expect_logic_error([&] { fresh.solve(b, x); }, kSolveMessage);

  // A failed analysis counts as no analysis, so factorize throws the same message as on a fresh
  // solver.
  SparseLuSolver failed_analysis;
  ASSERT_FALSE(failed_analysis.analyze(SparseMatrix(2, 3)));
  expect_logic_error([&] { failed_analysis.factorize(good); }, kFactorizeMessage);

  SparseLuSolver analysed_only;
  ASSERT_TRUE(analysed_only.analyze(good));
  expect_logic_error([&] { analysed_only.solve(b, x); }, kSolveMessage);

  // A fresh successful analysis drops the previous factorisation.
  SparseLuSolver reanalysed;
  ASSERT_TRUE(reanalysed.analyze(good));
  ASSERT_TRUE(reanalysed.factorize(good));
  ASSERT_TRUE(reanalysed.analyze(good));
  EXPECT_TRUE(reanalysed.is_analyzed());
  EXPECT_FALSE(reanalysed.is_factorized());
  expect_logic_error([&] { reanalysed.solve(b, x); }, kSolveMessage);
  ASSERT_TRUE(reanalysed.factorize(good));
  reanalysed.solve(b, x);
  // Upper triangular system with b = (1, 1): 3*x1 = 1 gives x1 = 1/3, then 2*x0 + 1/3 = 1 gives x0
  // = 1/3.
  EXPECT_NEAR(x[1], 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(x[0], (1.0 - 1.0 / 3.0) / 2.0, 1e-15);
}

TEST(SparseLuSolverPhases, RefactorisingTheSamePatternNeedsNoNewAnalysis) {
  SparseMatrix m = from_dense(Eigen::Matrix2d{{2.0, 1.0}, {1.0, 3.0}});
  SparseLuSolver s;
  ASSERT_TRUE(s.analyze(m));
  ASSERT_TRUE(s.factorize(m));
  // coeffRef on a stored entry changes the value but not the pattern. The new matrix [[2,1],[1,5]]
  // has det 9, so x = (5-1, -1+2)/9 = (4/9, 1/9).
  m.coeffRef(1, 1) = 5.0;  // same pattern, new values
  ASSERT_TRUE(s.factorize(m));
  Vector x;
  s.solve(Vector::Ones(2), x);
  EXPECT_NEAR(x[0], 4.0 / 9.0, 1e-15);
  EXPECT_NEAR(x[1], 1.0 / 9.0, 1e-15);
}

TEST(SparseLuSolverPhases, ZeroColumnAnalysesButFailsToFactorise) {
  // The middle column is entirely zero, so the matrix is singular. Both methods accept it in
  // analyze, report failure from factorize by returning false rather than throwing, and keep their
  // analysis.
  const SparseMatrix m = from_dense(Eigen::Matrix3d{{1.0, 0.0, 2.0}, {3.0, 0.0, 1.0}, {0.0, 0.0, 5.0}});
  for (const auto method : {SparseLuSolver::Method::Supernodal, SparseLuSolver::Method::DensePartialPivoting}) {
    SparseLuSolver s(method);
    ASSERT_TRUE(s.analyze(m));
    EXPECT_FALSE(s.factorize(m));
    EXPECT_TRUE(s.is_analyzed());
    EXPECT_FALSE(s.is_factorized());
    Vector x;
    expect_logic_error([&] { s.solve(Vector::Ones(3), x); }, kSolveMessage);
  }
}

TEST(SparseLuSolverPhases, OneByOne) {
  // 2*x = 4 gives exactly 2, which is why the check below uses exact equality.
  const SparseMatrix m = from_dense(Eigen::Matrix<double, 1, 1>{2.0});
  SparseLuSolver s;
  ASSERT_TRUE(s.analyze(m));
  ASSERT_TRUE(s.factorize(m));
  Vector x;
  s.solve(Vector::Constant(1, 4.0), x);
  ASSERT_EQ(x.size(), 1);
  EXPECT_EQ(x[0], 2.0);
}

TEST(SparseLuSolverPhases, WrongSizesAreRejectedNotReadOutOfBounds) {
  const SparseMatrix m = from_dense(Eigen::Matrix2d{{2.0, 1.0}, {1.0, 3.0}});
  SparseLuSolver s;
  ASSERT_TRUE(s.analyze(m));
  // A factorize whose size differs from the analysed size throws std::invalid_argument, and a
  // correct factorize still succeeds afterwards.
  EXPECT_THROW(s.factorize(from_dense(Eigen::Matrix3d::Identity())), std::invalid_argument);
  ASSERT_TRUE(s.factorize(m));
  Vector x;
  EXPECT_THROW(s.solve(Vector::Ones(3), x), std::invalid_argument);
  // solve_negated_sum checks the size of both operands, first one and then the other.
  EXPECT_THROW(s.solve_negated_sum(Vector::Ones(2), Vector::Ones(3), x), std::invalid_argument);
  EXPECT_THROW(s.solve_negated_sum(Vector::Ones(3), Vector::Ones(2), x), std::invalid_argument);
  SparseLuSolver fresh;
  // solve_negated_sum has its own message, naming that method.
  expect_logic_error([&] { fresh.solve_negated_sum(Vector::Ones(2), Vector::Ones(2), x); },
                     "SparseLuSolver::solve_negated_sum called before factorize (or factorize returned false). "
                     "Call factorize(M) first and check its return value.");
}

// Random sparse systems: some diagonally weighted, some with dense blocks
// (which the factorisation groups into supernodes) and some needing row pivots
// (zero diagonal). The solution is checked against a dense LU of the same matrix.
struct RandomCase {
  int n;
  // The chance that each entry of the matrix is drawn from [-1, 1).
  double density;
  int dense_block;  // size of a dense block on the diagonal (0: none)
  // When true, the diagonal is zeroed and a cyclic off-diagonal keeps the matrix regular, so the
  // solver must exchange rows.
  bool zero_diagonal;
  unsigned seed;
};

class SparseLuSolverRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(SparseLuSolverRandom, MatchesDenseLuAndAllowsAliasing) {
  const RandomCase c = GetParam();
  std::mt19937 rng(c.seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  Eigen::MatrixXd d = Eigen::MatrixXd::Zero(c.n, c.n);
  for (int i = 0; i < c.n; ++i) {
    for (int j = 0; j < c.n; ++j) {
      // value(rng) is drawn only for entries that hit, so the whole random sequence depends on
      // density as well as on seed.
      if (coin(rng) < c.density) d(i, j) = value(rng);
    }
    if (!c.zero_diagonal) d(i, i) += 4.0;
  }
  for (int i = 0; i < c.dense_block; ++i) {
    // The block starts at row and column n/3; for n = 60 and a block of 12 it fills rows and
    // columns 20..31. It overwrites those entries, including the diagonal that was shifted by 4
    // above.
    for (int j = 0; j < c.dense_block; ++j) d(c.n / 3 + i, c.n / 3 + j) = value(rng);
  }
  if (c.zero_diagonal) {
    // A permuted diagonal keeps the matrix regular while its own diagonal is zero.
    for (int i = 0; i < c.n; ++i) {
      d(i, i) = 0.0;
      // Row i gets an entry of magnitude [2, 4) in column (i+1) mod n, so the pivots must come
      // from a cyclic row exchange.
      d(i, (i + 1) % c.n) += 3.0 + value(rng);
    }
  }
  // Rejects a random draw that happens to be singular before any comparison is made.
  ASSERT_GT(std::abs(d.determinant()), 0.0);
  const SparseMatrix m = from_dense(d);
  Vector b(c.n);
  for (int i = 0; i < c.n; ++i) b[i] = value(rng);

  const Vector expected = d.partialPivLu().solve(b);
  for (const auto method : {SparseLuSolver::Method::Supernodal, SparseLuSolver::Method::DensePartialPivoting}) {
    SparseLuSolver s(method);
    ASSERT_TRUE(s.analyze(m));
    ASSERT_TRUE(s.factorize(m));
    Vector x;
    s.solve(b, x);
    // The error bound is relative to max|expected|, with the 1 added keeping it meaningful when
    // the solution is near zero.
    EXPECT_LT((x - expected).lpNorm<Eigen::Infinity>(), 1e-9 * (1.0 + expected.lpNorm<Eigen::Infinity>()));

    Vector in_place = b;
    // Output aliased to input; the result must equal the separate solve exactly.
    s.solve(in_place, in_place);
    EXPECT_EQ(in_place, x);  // same operations, same rounding

    // The negated sum formed inside the solve: bit for bit the solve of the
    // vector -(b + c), into x or over either operand.
    Vector c_vec(c.n);
    for (int i = 0; i < c.n; ++i) c_vec[i] = value(rng);
    Vector summed;
    // The explicit Vector forces -(b + c) to be evaluated before solve, which gives the reference
    // for the fused form.
    s.solve(Vector(-(b + c_vec)), summed);
    Vector fused;
    s.solve_negated_sum(b, c_vec, fused);
    EXPECT_EQ(fused, summed);
    Vector over_b = b, over_c = c_vec;
    // The output aliases the first operand, and on the next line the second; both must still give
    // the unaliased result.
    s.solve_negated_sum(over_b, c_vec, over_b);
    s.solve_negated_sum(b, over_c, over_c);
    EXPECT_EQ(over_b, summed);
    EXPECT_EQ(over_c, summed);
  }

  // Through an analysis shared by the pattern: the factors of a fresh
  // analysis, bit for bit, also for a solver factorised before.
  SparseLuSolver own;
  // own uses the default method with its own analysis; its result is the bitwise reference for the
  // shared path.
  ASSERT_TRUE(own.analyze(m) && own.factorize(m));
  Vector x_own;
  own.solve(b, x_own);
  zerkol::sparse::SharedLuAnalysis analysis;
  ASSERT_TRUE(analysis.analyze(m));
  SparseLuSolver shared(SparseLuSolver::Method::DensePartialPivoting);
  SparseMatrix other = m;
  // Multiplies each stored value by a factor in [1, 1.5), so other has m's pattern with different
  // values.
  for (int k = 0; k < other.nonZeros(); ++k) other.valuePtr()[k] *= 1.0 + 0.5 * coin(rng);
  ASSERT_TRUE(shared.factorize_with(analysis, other));
  // other was factorised first, so the exact equality below also shows that earlier factors leave
  // no trace.
  ASSERT_TRUE(shared.factorize_with(analysis, m));
  Vector x_shared;
  shared.solve(b, x_shared);
  EXPECT_EQ(x_shared, x_own);

  // Refactorised in m's pivot order: the same pattern with other values
  // solves to the factors' roundoff, as does the refactorisation of a
  // refactorisation.
  const Eigen::MatrixXd other_dense(other);
  const Vector other_expected = other_dense.partialPivLu().solve(b);
  SparseLuSolver again;
  // The first pass reuses own's pivot order. In the second pass again is its own reference, so it
  // refactorises a refactorisation.
  for (const SparseLuSolver* reference : {&own, &again}) {
    // Returns false when a pivot of the reference order falls below the given fraction of its
    // column; the break stops the loop from solving without factors.
    if (!again.refactorize_like(*reference, other, 1e-3)) {
      ADD_FAILURE() << "a pivot of the reference order fell below 1e-3 of its column";
      break;
    }
    Vector x_again;
    again.solve(b, x_again);
    EXPECT_LT((x_again - other_expected).lpNorm<Eigen::Infinity>(),
              1e-9 * (1.0 + other_expected.lpNorm<Eigen::Infinity>()));
  }
  EXPECT_GT(own.refactorisation_operations(), 0.0);
}

// The cases cover a small dense system, sparse systems, dense blocks (60 with 12, 120 with 20) and
// zero diagonals (n = 30 and 120); the 120 case has both a block and a zero diagonal.
INSTANTIATE_TEST_SUITE_P(Systems, SparseLuSolverRandom,
                         ::testing::Values(RandomCase{5, 0.3, 0, false, 1}, RandomCase{40, 0.05, 0, false, 2},
                                           RandomCase{60, 0.08, 12, false, 3}, RandomCase{30, 0.1, 0, true, 4},
                                           RandomCase{120, 0.02, 20, true, 5}, RandomCase{80, 0.5, 0, false, 6}));

}  // namespace

namespace {

TEST(SparseLuSolverShared, OtherPatternsAndPivotsThatNoLongerHoldAreRefused) {
  // [[2, 1], [1, 2]] factorises without a row exchange; with its diagonal
  // made small the same pivot order would take 1e-9 as a pivot.
  const SparseMatrix m = from_dense((Eigen::Matrix2d() << 2.0, 1.0, 1.0, 2.0).finished());
  // Taken in the same order as m, the pivot 1e-9 is 1e-9 of its column's largest entry 1, far
  // below the 0.1 threshold used below.
  const SparseMatrix tiny = from_dense((Eigen::Matrix2d() << 1e-9, 1.0, 1.0, 1e-9).finished());
  zerkol::sparse::SharedLuAnalysis analysis;
  SparseLuSolver s;
  // The analysis has not been run yet, so factorize_with throws std::logic_error.
  EXPECT_THROW(s.factorize_with(analysis, m), std::logic_error);
  EXPECT_FALSE(analysis.analyze(SparseMatrix(2, 3)));
  ASSERT_TRUE(analysis.analyze(m));
  EXPECT_THROW(s.factorize_with(analysis, from_dense(Eigen::Matrix3d::Identity())), std::invalid_argument);
  // Same size but another pattern, with no off-diagonal entries, which is also
  // std::invalid_argument.
  EXPECT_THROW(s.factorize_with(analysis, from_dense(Eigen::Matrix2d::Identity())), std::invalid_argument);
  ASSERT_TRUE(s.factorize_with(analysis, m));

  SparseLuSolver refactorised;
  EXPECT_FALSE(refactorised.refactorize_like(s, tiny, 0.1));
  // A refused refactorisation leaves the solver without factors, so solve throws.
  EXPECT_FALSE(refactorised.is_factorized());
  Vector x;
  EXPECT_THROW(refactorised.solve(Vector::Ones(2), x), std::logic_error);
  // With a pivot search the same matrix factorises (rows exchanged).
  ASSERT_TRUE(refactorised.factorize_with(analysis, tiny));
  refactorised.solve(Vector::Ones(2), x);
  // For [[e,1],[1,e]] with b = (1, 1), symmetry gives x0 = x1, so x0 * (1 + e) = 1.
  EXPECT_NEAR(x[0], 1.0 / (1.0 + 1e-9), 1e-15);
  EXPECT_NEAR(x[1], 1.0 / (1.0 + 1e-9), 1e-15);

  SparseLuSolver dense(SparseLuSolver::Method::DensePartialPivoting);
  ASSERT_TRUE(dense.analyze(m) && dense.factorize(m));
  // A solver factorised with DensePartialPivoting cannot serve as the reference order, so this
  // throws std::logic_error.
  EXPECT_THROW(refactorised.refactorize_like(dense, m, 0.1), std::logic_error);
  EXPECT_THROW(refactorised.refactorize_like(s, from_dense(Eigen::Matrix3d::Identity()), 0.1), std::invalid_argument);
}

}  // namespace
