#include "zerkol/sparse/direct_solver.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "zerkol/util/format.h"

namespace zerkol::sparse {

SparseLuSolver::SparseLuSolver() = default;
SparseLuSolver::SparseLuSolver(Method method) : method_(method) {}
SparseLuSolver::~SparseLuSolver() = default;

bool SparseLuSolver::analyze(const SparseMatrix& M) {
  factorized_ = false;
  if (M.rows() != M.cols() || M.rows() == 0) {
    analyzed_ = false;
    size_ = 0;
    lu_.reset();
    return false;
  }
  if (method_ == Method::Supernodal) {
    lu_ = std::make_unique<Lu>();
    lu_->analyzePattern(M);
  }
  analyzed_ = true;
  size_ = static_cast<int>(M.rows());
  return true;
}

bool SparseLuSolver::factorize(const SparseMatrix& M) {
  if (!analyzed_) {
    throw std::logic_error(
        "SparseLuSolver::factorize called before analyze (or analyze returned false). Call analyze(M) "
        "first and check its return value.");
  }
  // The library indexes through the analysed column permutation: a matrix of
  // another size would be read out of bounds.
  if (M.rows() != size_ || M.cols() != size_) {
    throw std::invalid_argument("SparseLuSolver::factorize: matrix is " + util::fmt(M.rows()) + "x" +
                                util::fmt(M.cols()) + " but the analysed matrix is " + util::fmt(size_) + "x" +
                                util::fmt(size_));
  }
  if (method_ == Method::DensePartialPivoting) {
    factorized_ = factorize_dense(M);
    return factorized_;
  }
  if (!lu_) {
    // The previous factorisation released the analysis; the pattern is the
    // same, so analysing again reproduces it.
    lu_ = std::make_unique<Lu>();
    lu_->analyzePattern(M);
  }
  lu_->factorize(M);
  factorized_ = lu_->info() == Eigen::Success;
  if (factorized_) {
    keep_factors(*lu_);
    lu_.reset();
  }
  return factorized_;
}

// The library keeps L in supernodal form: the columns fsupc..fsupc+nsupc-1 of
// a supernode share one list of nsupr row indices whose first nsupc entries
// are those same columns, in order, so a column's values hold U's part of the
// diagonal block (rows < j), U's diagonal (row j) and L's strictly lower part
// (rows > j). A column's value array may be padded beyond nsupr entries. The
// rest of U (rows above the supernode) is a separate compressed column matrix.
void SparseLuSolver::keep_factors(const Lu& lu) {
  const int n = size_;
  const auto& L = lu.matrixL().m_mapL;
  const auto U_ret = lu.matrixU();
  const auto& U_rest = U_ret.m_mapU;
  const double* values = L.valuePtr();
  const auto* value_start = L.colIndexPtr();
  const auto* rows = L.rowIndex();
  const auto* row_start = L.rowIndexPtr();
  const auto* sup_to_col = L.supToCol();
  const auto* u_rest_start = U_rest.outerIndexPtr();
  const auto* u_rest_rows = U_rest.innerIndexPtr();
  const double* u_rest_values = U_rest.valuePtr();

  perm_r_.assign(lu.rowsPermutation().indices().data(), lu.rowsPermutation().indices().data() + n);
  perm_c_.assign(lu.colsPermutation().indices().data(), lu.colsPermutation().indices().data() + n);

  // Sizes first, so every array is allocated once at its final length.
  std::size_t l_count = 0;
  std::size_t u_count = static_cast<std::size_t>(U_rest.nonZeros());
  for (Eigen::Index k = 0; k <= L.nsuper(); ++k) {
    const int fsupc = sup_to_col[k];
    const int nsupc = sup_to_col[k + 1] - fsupc;
    const int nsupr = row_start[fsupc + 1] - row_start[fsupc];
    for (int jj = 0; jj < nsupc; ++jj) {
      l_count += static_cast<std::size_t>(nsupr - jj - 1);
      u_count += static_cast<std::size_t>(jj);
    }
  }
  l_start_.assign(static_cast<std::size_t>(n) + 1, 0);
  l_rows_.resize(l_count);
  l_values_.resize(l_count);
  u_start_.assign(static_cast<std::size_t>(n) + 1, 0);
  u_rows_.resize(u_count);
  u_values_.resize(u_count);
  u_diag_.resize(static_cast<std::size_t>(n));

  std::size_t lp = 0, up = 0;
  for (Eigen::Index k = 0; k <= L.nsuper(); ++k) {
    const int fsupc = sup_to_col[k];
    const int nsupc = sup_to_col[k + 1] - fsupc;
    const int nsupr = row_start[fsupc + 1] - row_start[fsupc];
    const auto* col_rows = rows + row_start[fsupc];
    for (int jj = 0; jj < nsupc; ++jj) {
      const int j = fsupc + jj;
      const double* col = values + value_start[j];
      for (int r = jj + 1; r < nsupr; ++r) {
        l_rows_[lp] = col_rows[r];
        l_values_[lp++] = col[r];
      }
      l_start_[j + 1] = static_cast<int>(lp);
      for (int r = 0; r < jj; ++r) {
        u_rows_[up] = fsupc + r;
        u_values_[up++] = col[r];
      }
      for (auto p = u_rest_start[j]; p < u_rest_start[j + 1]; ++p) {
        u_rows_[up] = u_rest_rows[p];
        u_values_[up++] = u_rest_values[p];
      }
      u_start_[j + 1] = static_cast<int>(up);
      u_diag_[j] = col[jj];
    }
  }
  work_.resize(n);
}

// P*M = L*U by Gaussian elimination with partial (row) pivoting; the column
// permutation is the identity. P*b puts b[i] at position indices[i], as the
// stored row permutation does. Exact zeros are not stored. A zero pivot (a
// column with no usable entry left) leaves the matrix unfactorised.
bool SparseLuSolver::factorize_dense(const SparseMatrix& M) {
  const int n = size_;
  const Eigen::MatrixXd dense(M);
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(dense);
  const Eigen::MatrixXd& LU = lu.matrixLU();
  for (int j = 0; j < n; ++j) {
    if (!(LU(j, j) != 0.0) || !std::isfinite(LU(j, j))) return false;
  }
  perm_r_.assign(lu.permutationP().indices().data(), lu.permutationP().indices().data() + n);
  perm_c_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) perm_c_[static_cast<std::size_t>(i)] = i;
  l_start_.assign(static_cast<std::size_t>(n) + 1, 0);
  u_start_.assign(static_cast<std::size_t>(n) + 1, 0);
  l_rows_.clear();
  l_values_.clear();
  u_rows_.clear();
  u_values_.clear();
  u_diag_.resize(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    for (int r = 0; r < j; ++r) {
      if (LU(r, j) == 0.0) continue;
      u_rows_.push_back(r);
      u_values_.push_back(LU(r, j));
    }
    u_start_[static_cast<std::size_t>(j) + 1] = static_cast<int>(u_rows_.size());
    u_diag_[static_cast<std::size_t>(j)] = LU(j, j);
    for (int r = j + 1; r < n; ++r) {
      if (LU(r, j) == 0.0) continue;
      l_rows_.push_back(r);
      l_values_.push_back(LU(r, j));
    }
    l_start_[static_cast<std::size_t>(j) + 1] = static_cast<int>(l_rows_.size());
  }
  work_.resize(n);
  return true;
}

void SparseLuSolver::throw_unsolvable(const char* operation, const Vector& b) const {
  if (!factorized_) {
    throw std::logic_error(std::string(operation) +
                           " called before factorize (or factorize returned false). Call factorize(M) "
                           "first and check its return value.");
  }
  throw std::invalid_argument(std::string(operation) + ": b has length " + util::fmt(b.size()) +
                              " but the factored matrix has " + util::fmt(size_) + " rows");
}

void SparseLuSolver::solve(const Vector& b, Vector& x) const {
  check_solvable("SparseLuSolver::solve", b);
  double* w = work_.data();
  // b is read completely before x is written, so b and x may alias.
  for (int i = 0; i < size_; ++i) w[perm_r_[i]] = b[i];
  substitute_into(x);
}

void SparseLuSolver::solve_negated_sum(const Vector& b, const Vector& c, Vector& x) const {
  check_solvable("SparseLuSolver::solve_negated_sum", b);
  check_solvable("SparseLuSolver::solve_negated_sum", c);
  double* w = work_.data();
  for (int i = 0; i < size_; ++i) w[perm_r_[i]] = -(b[i] + c[i]);
  substitute_into(x);
}

void SparseLuSolver::substitute_into(Vector& x) const {
  const int n = size_;
  double* w = work_.data();
  // Forward substitution with the unit lower triangle, column by column.
  for (int j = 0; j < n; ++j) {
    const double wj = w[j];
    if (wj == 0.0) continue;
    for (int p = l_start_[j]; p < l_start_[j + 1]; ++p) w[l_rows_[p]] -= l_values_[p] * wj;
  }
  // Back substitution with U, last column first.
  for (int j = n - 1; j >= 0; --j) {
    w[j] /= u_diag_[j];
    const double wj = w[j];
    if (wj == 0.0) continue;
    for (int p = u_start_[j]; p < u_start_[j + 1]; ++p) w[u_rows_[p]] -= u_values_[p] * wj;
  }

  x.resize(n);
  for (int i = 0; i < n; ++i) x[i] = w[perm_c_[i]];
}

}  // namespace zerkol::sparse
