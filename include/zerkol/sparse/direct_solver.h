#pragma once
// analyse -> factorise -> solve. A false analyze() is reported by callers as
// "structurally singular", a false factorize() as "numerically singular".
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

 private:
  using Lu = Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>>;
  void keep_factors(const Lu& lu);
  bool factorize_dense(const SparseMatrix& M);
  // Throws unless factorised with n rows and b has length n (the test is
  // inline, the message is not).
  void check_solvable(const char* operation, const Vector& b) const {
    if (!factorized_ || b.size() != size_) throw_unsolvable(operation, b);
  }
  [[noreturn]] void throw_unsolvable(const char* operation, const Vector& b) const;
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
};

}  // namespace zerkol::sparse
