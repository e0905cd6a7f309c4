#include "zerkol/sparse/direct_solver.h"

#include <algorithm>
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

bool SparseLuSolver::factorize_with(const SharedLuAnalysis& analysis, const SparseMatrix& M) {
  if (!analysis.is_analyzed()) {
    throw std::logic_error("SparseLuSolver::factorize_with: the shared analysis is not done; call analyze(M) on it first");
  }
  // The library indexes through the analysed permutation and elimination
  // tree: a matrix of another pattern would be factorised out of bounds.
  if (!analysis.matches(M)) {
    throw std::invalid_argument("SparseLuSolver::factorize_with: the matrix does not have the analysed pattern (" +
                                util::fmt(M.rows()) + "x" + util::fmt(M.cols()) + ", " + util::fmt(M.nonZeros()) +
                                " stored entries)");
  }
  method_ = Method::Supernodal;
  lu_.reset();
  size_ = static_cast<int>(M.rows());
  analyzed_ = true;
  Lu& lu = *analysis.lu_;
  lu.factorize(M);
  factorized_ = lu.info() == Eigen::Success;
  if (factorized_) keep_factors(lu);
  return factorized_;
}

SharedLuAnalysis::SharedLuAnalysis() = default;
SharedLuAnalysis::~SharedLuAnalysis() = default;

bool SharedLuAnalysis::analyze(const SparseMatrix& M) {
  lu_.reset();
  outer_.clear();
  inner_.clear();
  if (M.rows() != M.cols() || M.rows() == 0 || !M.isCompressed()) return false;
  lu_ = std::make_unique<SparseLuSolver::Lu>();
  lu_->analyzePattern(M);
  outer_.assign(M.outerIndexPtr(), M.outerIndexPtr() + M.cols() + 1);
  inner_.assign(M.innerIndexPtr(), M.innerIndexPtr() + M.nonZeros());
  return true;
}

bool SharedLuAnalysis::matches(const SparseMatrix& M) const {
  if (lu_ == nullptr || !M.isCompressed() || M.rows() != M.cols() ||
      static_cast<std::size_t>(M.cols()) + 1 != outer_.size() ||
      static_cast<std::size_t>(M.nonZeros()) != inner_.size()) {
    return false;
  }
  return std::equal(outer_.begin(), outer_.end(), M.outerIndexPtr()) &&
         std::equal(inner_.begin(), inner_.end(), M.innerIndexPtr());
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
  sort_u_columns();
  work_.resize(n);
}

// Each column's U entries by ascending row: the order a numeric
// refactorisation reads them in. A back substitution updates each row of a
// column once, so the order of a column's entries does not change a solve.
void SparseLuSolver::sort_u_columns() {
  for (int j = 0; j < size_; ++j) {
    const int begin = u_start_[static_cast<std::size_t>(j)];
    const int end = u_start_[static_cast<std::size_t>(j) + 1];
    bool sorted = true;
    for (int p = begin + 1; p < end && sorted; ++p) sorted = u_rows_[static_cast<std::size_t>(p - 1)] < u_rows_[static_cast<std::size_t>(p)];
    if (sorted) continue;
    for (int p = begin + 1; p < end; ++p) {  // insertion sort: columns hold few entries
      const int row = u_rows_[static_cast<std::size_t>(p)];
      const double value = u_values_[static_cast<std::size_t>(p)];
      int q = p;
      for (; q > begin && u_rows_[static_cast<std::size_t>(q - 1)] > row; --q) {
        u_rows_[static_cast<std::size_t>(q)] = u_rows_[static_cast<std::size_t>(q - 1)];
        u_values_[static_cast<std::size_t>(q)] = u_values_[static_cast<std::size_t>(q - 1)];
      }
      u_rows_[static_cast<std::size_t>(q)] = row;
      u_values_[static_cast<std::size_t>(q)] = value;
    }
  }
}

double SparseLuSolver::refactorisation_operations() const {
  double operations = 0.0;
  for (int j = 0; j < size_; ++j) {
    const auto column = static_cast<std::size_t>(j);
    for (int p = u_start_[column]; p < u_start_[column + 1]; ++p) {
      const auto k = static_cast<std::size_t>(u_rows_[static_cast<std::size_t>(p)]);
      operations += 2.0 * (l_start_[k + 1] - l_start_[k]);
    }
    operations += 2.0 * (l_start_[column + 1] - l_start_[column]) + (u_start_[column + 1] - u_start_[column]) + 1.0;
  }
  return operations;
}

bool SparseLuSolver::refactorize_like(const SparseLuSolver& reference, const SparseMatrix& M, double pivot_threshold) {
  if (!reference.factorized_ || reference.method_ != Method::Supernodal) {
    throw std::logic_error(
        "SparseLuSolver::refactorize_like: the reference is not a supernodal factorisation; factorise it first");
  }
  const int n = reference.size_;
  if (M.rows() != n || M.cols() != n || !M.isCompressed()) {
    throw std::invalid_argument("SparseLuSolver::refactorize_like: matrix is " + util::fmt(M.rows()) + "x" +
                                util::fmt(M.cols()) + " (compressed) but the reference has " + util::fmt(n) +
                                " rows");
  }
  lu_.reset();
  method_ = Method::Supernodal;
  analyzed_ = true;
  factorized_ = false;
  size_ = n;
  if (this != &reference) {
    perm_r_ = reference.perm_r_;
    perm_c_ = reference.perm_c_;
    l_start_ = reference.l_start_;
    l_rows_ = reference.l_rows_;
    u_start_ = reference.u_start_;
    u_rows_ = reference.u_rows_;
  }
  l_values_.resize(l_rows_.size());
  u_values_.resize(u_rows_.size());
  u_diag_.resize(static_cast<std::size_t>(n));
  work_.setZero(n);
  // Column position j holds the matrix's column c with perm_c[c] = j; row r
  // sits at position perm_r[r].
  column_at_.resize(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) column_at_[static_cast<std::size_t>(perm_c_[static_cast<std::size_t>(c)])] = c;

  // Left-looking elimination in the reference's order: column j is the
  // permuted column of M less the columns k < j of L its U entries reach,
  // in ascending k (each U(k, j) is final when read); the fill pattern is the
  // reference's, which holds every entry this pivot order can create.
  double* x = work_.data();
  const int* outer = M.outerIndexPtr();
  const int* inner = M.innerIndexPtr();
  const double* values = M.valuePtr();
  for (int j = 0; j < n; ++j) {
    const int c = column_at_[static_cast<std::size_t>(j)];
    for (int p = outer[c]; p < outer[c + 1]; ++p) x[perm_r_[static_cast<std::size_t>(inner[p])]] = values[p];
    for (int p = u_start_[static_cast<std::size_t>(j)]; p < u_start_[static_cast<std::size_t>(j) + 1]; ++p) {
      const int k = u_rows_[static_cast<std::size_t>(p)];
      const double xk = x[k];
      x[k] = 0.0;
      u_values_[static_cast<std::size_t>(p)] = xk;
      if (xk == 0.0) continue;
      for (int q = l_start_[static_cast<std::size_t>(k)]; q < l_start_[static_cast<std::size_t>(k) + 1]; ++q) {
        x[l_rows_[static_cast<std::size_t>(q)]] -= l_values_[static_cast<std::size_t>(q)] * xk;
      }
    }
    const double pivot = x[j];
    x[j] = 0.0;
    double largest = 0.0;
    for (int q = l_start_[static_cast<std::size_t>(j)]; q < l_start_[static_cast<std::size_t>(j) + 1]; ++q) {
      largest = std::max(largest, std::abs(x[l_rows_[static_cast<std::size_t>(q)]]));
    }
    // The reference's pivot must still dominate its column; otherwise the
    // caller factorises with a pivot search.
    if (!(std::abs(pivot) >= pivot_threshold * largest) || !(pivot != 0.0) || !std::isfinite(pivot)) {
      work_.setZero();
      return false;
    }
    u_diag_[static_cast<std::size_t>(j)] = pivot;
    for (int q = l_start_[static_cast<std::size_t>(j)]; q < l_start_[static_cast<std::size_t>(j) + 1]; ++q) {
      double& xi = x[l_rows_[static_cast<std::size_t>(q)]];
      l_values_[static_cast<std::size_t>(q)] = xi / pivot;
      xi = 0.0;
    }
  }
  factorized_ = true;
  return true;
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
