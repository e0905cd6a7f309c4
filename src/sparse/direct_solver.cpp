#include "zerkol/sparse/direct_solver.h"

#include <stdexcept>

#include "zerkol/util/format.h"

namespace zerkol::sparse {

bool SparseLuSolver::analyze(const SparseMatrix& M) {
  factorized_ = false;
  if (M.rows() != M.cols() || M.rows() == 0) {
    analyzed_ = false;
    analyzed_size_ = 0;
    return false;
  }
  lu_.analyzePattern(M);
  analyzed_ = true;
  analyzed_size_ = M.rows();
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
  if (M.rows() != analyzed_size_ || M.cols() != analyzed_size_) {
    throw std::invalid_argument("SparseLuSolver::factorize: matrix is " + util::fmt(M.rows()) + "x" +
                                util::fmt(M.cols()) + " but the analysed matrix is " +
                                util::fmt(analyzed_size_) + "x" + util::fmt(analyzed_size_));
  }
  lu_.factorize(M);
  factorized_ = lu_.info() == Eigen::Success;
  if (factorized_) work_.resize(analyzed_size_);
  return factorized_;
}

// Pr*A*Pc = L*U with L unit lower triangular. The library keeps L in supernodal
// form: the columns fsupc..fsupc+nsupc-1 of a supernode share one list of nsupr
// row indices whose first nsupc entries are those same columns, in order, so a
// column's values hold U's part of the diagonal block (rows < j), U's diagonal
// (row j) and L's strictly lower part (rows > j). A column's value array may be
// padded beyond nsupr entries; only the first nsupr are rows. The rest of U
// (rows above the supernode) is a compressed column matrix.
void SparseLuSolver::solve(const Vector& b, Vector& x) const {
  if (!factorized_) {
    throw std::logic_error(
        "SparseLuSolver::solve called before factorize (or factorize returned false). Call factorize(M) "
        "first and check its return value.");
  }
  const Eigen::Index n = analyzed_size_;
  if (b.size() != n) {
    throw std::invalid_argument("SparseLuSolver::solve: b has length " + util::fmt(b.size()) +
                                " but the factored matrix has " + util::fmt(n) + " rows");
  }
  const auto& L = lu_.matrixL().m_mapL;
  const auto U_ret = lu_.matrixU();
  const auto& U = U_ret.m_mapU;
  const int* perm_r = lu_.rowsPermutation().indices().data();
  const int* perm_c = lu_.colsPermutation().indices().data();

  const double* values = L.valuePtr();
  const auto* value_start = L.colIndexPtr();
  const auto* rows = L.rowIndex();
  const auto* row_start = L.rowIndexPtr();
  const auto* sup_to_col = L.supToCol();
  const Eigen::Index nsuper = L.nsuper();

  double* w = work_.data();
  // b is read completely before x is written, so b and x may alias.
  for (Eigen::Index i = 0; i < n; ++i) w[perm_r[i]] = b[i];

  // Forward substitution with the unit lower triangle, column by column.
  for (Eigen::Index k = 0; k <= nsuper; ++k) {
    const Eigen::Index fsupc = sup_to_col[k];
    const Eigen::Index nsupc = sup_to_col[k + 1] - fsupc;
    const auto* col_rows = rows + row_start[fsupc];
    const Eigen::Index nsupr = row_start[fsupc + 1] - row_start[fsupc];
    for (Eigen::Index jj = 0; jj < nsupc; ++jj) {
      const Eigen::Index j = fsupc + jj;
      const double* col = values + value_start[j];
      const double wj = w[j];
      if (wj == 0.0) continue;
      for (Eigen::Index r = jj + 1; r < nsupr; ++r) w[col_rows[r]] -= col[r] * wj;
    }
  }

  // Back substitution with U, last column first.
  const auto* u_start = U.outerIndexPtr();
  const auto* u_rows = U.innerIndexPtr();
  const double* u_values = U.valuePtr();
  for (Eigen::Index k = nsuper; k >= 0; --k) {
    const Eigen::Index fsupc = sup_to_col[k];
    const Eigen::Index nsupc = sup_to_col[k + 1] - fsupc;
    for (Eigen::Index jj = nsupc - 1; jj >= 0; --jj) {
      const Eigen::Index j = fsupc + jj;
      const double* col = values + value_start[j];
      w[j] /= col[jj];
      const double wj = w[j];
      if (wj == 0.0) continue;
      for (Eigen::Index r = 0; r < jj; ++r) w[fsupc + r] -= col[r] * wj;
      for (auto p = u_start[j]; p < u_start[j + 1]; ++p) w[u_rows[p]] -= u_values[p] * wj;
    }
  }

  x.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) x[i] = w[perm_c[i]];
}

}  // namespace zerkol::sparse
