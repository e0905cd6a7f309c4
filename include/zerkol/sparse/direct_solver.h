#pragma once
// analyse -> factorise -> solve. A false analyze() is reported by callers as
// "structurally singular", a false factorize() as "numerically singular".
#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/SparseLU>

#include "zerkol/sparse/types.h"

namespace zerkol::sparse {

class DirectSolver {
 public:
  virtual ~DirectSolver() = default;
  // False for a non-square or empty matrix (the solver is then fresh again).
  virtual bool analyze(const SparseMatrix& M) = 0;
  // Throws std::logic_error when called before a successful analyze(); M must
  // have the analysed pattern. False when no usable pivot is found.
  virtual bool factorize(const SparseMatrix& M) = 0;
  // x = M^-1 b; b and x may be the same vector. Throws std::logic_error
  // unless factorised.
  virtual void solve(const Vector& b, Vector& x) const = 0;
  // x = -M^-1 (b + c), each entry of the sum formed as the solve reads it
  // (bit for bit solve() of -(b + c), without that vector). x may alias b or
  // c. Throws as solve() does.
  virtual void solve_negated_sum(const Vector& b, const Vector& c, Vector& x) const = 0;
  virtual bool is_analyzed() const = 0;
  virtual bool is_factorized() const = 0;
};

// Eigen's SparseLU with COLAMD ordering at default settings.
//
// The PWL cache keeps one factorisation per switch state, so the factors are
// stored compactly: after a successful factorisation the permutations and the
// L and U entries are copied into plain compressed columns and the library
// object, whose working storage is several times the size of the factors, is
// released. solve() then runs the two triangular sweeps in place through one
// scratch vector: once x has the right length it allocates nothing.
//
// Two ways to factorise, one way to store and solve. Supernodal (the default)
// orders the columns by COLAMD and factorises with the library's supernodal
// LU. DensePartialPivoting copies the matrix to a dense one and factorises it
// with row pivoting, no column ordering: for systems of a few dozen unknowns
// that is several times cheaper to build (no symbolic analysis, no workspace),
// which matters where many systems are factorised for a short life, as the
// pieces of edge-timed steps are. Both reach the factors' roundoff; their
// last bits differ.
class SharedLuAnalysis;

class SparseLuSolver final : public DirectSolver {
 public:
  enum class Method { Supernodal, DensePartialPivoting };

  SparseLuSolver();
  explicit SparseLuSolver(Method method);
  ~SparseLuSolver() override;

  bool analyze(const SparseMatrix& M) override;
  bool factorize(const SparseMatrix& M) override;
  void solve(const Vector& b, Vector& x) const override;
  void solve_negated_sum(const Vector& b, const Vector& c, Vector& x) const override;
  bool is_analyzed() const override { return analyzed_; }
  bool is_factorized() const override { return factorized_; }
  // Factorises M through an analysis shared by every matrix of M's pattern
  // (supernodal): the factors and solves are bit for bit those of analyze(M)
  // and factorize(M). The solver's arrays keep their storage, so a solver
  // factorised again allocates nothing where the new factors fit. Throws
  // std::logic_error for an analysis not done, std::invalid_argument for a
  // matrix of another pattern; false when no usable pivot is found (the
  // solver is then unfactorised).
  bool factorize_with(const SharedLuAnalysis& analysis, const SparseMatrix& M);
  // Factorises M with the row and column order and the fill pattern of
  // `reference` (a supernodal factorisation of a matrix of M's pattern, or a
  // refactorisation of one), without a pivot search or symbolic work: a
  // numeric refactorisation, several times cheaper than factorize_with for
  // systems of tens to hundreds of unknowns. Its factors reach the same
  // roundoff as a factorisation with pivoting of M while each pivot stays
  // at least pivot_threshold times the largest entry below it in its column;
  // where one does not, it returns false (unfactorised) and the caller
  // factorises with a pivot search. `reference` may be this solver. Throws
  // std::logic_error for a reference that is not a supernodal
  // factorisation, std::invalid_argument for a matrix of another size or
  // not compressed.
  bool refactorize_like(const SparseLuSolver& reference, const SparseMatrix& M, double pivot_threshold);
  // Stored entries of L (strictly lower) and U (diagonal included), and the
  // size: what a solve reads.
  std::size_t factor_nonzeros() const { return l_values_.size() + u_values_.size() + u_diag_.size(); }
  int size() const { return size_; }
  // Floating-point operations of a refactorize_like in these factors' order
  // (its multiply-adds, divisions and the scatter of the matrix), and of one
  // solve: what the PWL cache weighs a factorisation against.
  double refactorisation_operations() const;
  double solve_operations() const { return 2.0 * static_cast<double>(factor_nonzeros()) + size_; }

 private:
  friend class SharedLuAnalysis;
  using Lu = Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>>;
  void keep_factors(const Lu& lu);
  bool factorize_dense(const SparseMatrix& M);
  // Throws unless factorised with n rows and b has length n (the test is
  // inline, the message is not).
  void check_solvable(const char* operation, const Vector& b) const {
    if (!factorized_ || b.size() != size_) throw_unsolvable(operation, b);
  }
  [[noreturn]] void throw_unsolvable(const char* operation, const Vector& b) const;
  void sort_u_columns();
  // The two triangular sweeps over work_ (the permuted right-hand side),
  // then x from work_ in the column order.
  void substitute_into(Vector& x) const;

  Method method_ = Method::Supernodal;
  // Holds the pattern analysis until the factorisation; released after a
  // successful one (a later factorize() re-analyses the same pattern).
  std::unique_ptr<Lu> lu_;
  bool analyzed_ = false;
  bool factorized_ = false;
  int size_ = 0;

  // Pr*M*Pc = L*U. L is unit lower triangular (strictly lower part stored),
  // U upper triangular (diagonal apart, strictly upper part stored), both by
  // compressed columns.
  std::vector<int> perm_r_, perm_c_;
  std::vector<int> l_start_, l_rows_;
  std::vector<double> l_values_;
  std::vector<double> u_diag_;
  std::vector<int> u_start_, u_rows_;
  std::vector<double> u_values_;
  mutable Vector work_;  // permuted right-hand side, overwritten by each solve
  std::vector<int> column_at_;  // refactorize_like: the matrix column at each position
};

// The fill-reducing ordering (COLAMD) and symbolic analysis of one sparsity
// pattern, done once for every matrix of that pattern (the PWL cache's switch
// states: a switch is a conductance either way). The analysis reads the
// pattern alone, so factorising through it gives the factors of a fresh
// analysis. The numeric factorisation runs in the analysis' workspace, which
// it reuses from one matrix to the next: one thread at a time.
class SharedLuAnalysis {
 public:
  SharedLuAnalysis();
  ~SharedLuAnalysis();
  SharedLuAnalysis(const SharedLuAnalysis&) = delete;
  SharedLuAnalysis& operator=(const SharedLuAnalysis&) = delete;

  // False for a non-square or empty matrix (nothing is analysed then).
  bool analyze(const SparseMatrix& M);
  bool is_analyzed() const { return lu_ != nullptr; }
  // Whether M (compressed) has the analysed pattern.
  bool matches(const SparseMatrix& M) const;

 private:
  friend class SparseLuSolver;
  std::unique_ptr<SparseLuSolver::Lu> lu_;
  std::vector<int> outer_;
  std::vector<int> inner_;
};

}  // namespace zerkol::sparse
