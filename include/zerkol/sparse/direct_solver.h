#pragma once
// analyse -> factorise -> solve. A false analyze() is reported by callers as
// "structurally singular", a false factorize() as "numerically singular".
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
  virtual bool is_analyzed() const = 0;
  virtual bool is_factorized() const = 0;
};

// Eigen's SparseLU with COLAMD ordering at default settings.
//
// solve() runs the permutations and the two triangular sweeps itself, directly
// on the library's supernodal L and compressed U storage, through one scratch
// vector sized at factorisation time: once x has the right length a solve
// allocates nothing (the library's own solve allocates a work vector per call).
class SparseLuSolver final : public DirectSolver {
 public:
  bool analyze(const SparseMatrix& M) override;
  bool factorize(const SparseMatrix& M) override;
  void solve(const Vector& b, Vector& x) const override;
  bool is_analyzed() const override { return analyzed_; }
  bool is_factorized() const override { return factorized_; }

 private:
  Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> lu_;
  bool analyzed_ = false;
  bool factorized_ = false;
  Eigen::Index analyzed_size_ = 0;
  mutable Vector work_;  // permuted right-hand side, overwritten by each solve
};

}  // namespace zerkol::sparse
