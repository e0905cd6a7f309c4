#pragma once
// A switch state solved from the factors of a neighbouring one.
//
// Turning switch i on adds delta_i u_i u_i^T to the matrix (u_i = e_a - e_c,
// SwitchedAssembly::switch_changes), turning it off subtracts it, so a state
// that differs from a factorised one in k switches has M' = M + U D U^T, and
// (Sherman-Morrison-Woodbury)
//   x' = y - Z U^T y,   y = M^-1 r,   Z = W C^-1,   W = M^-1 U,   C = D^-1 + U^T W:
// the neighbour's solve, k differences read off it and an n x k product.
//
// Setting it up costs k solves with the neighbour's factors and a k x k
// elimination; each solve then costs 2nk more than the neighbour's. Whether
// that beats factorising the state is a matter of how long it stays in
// force, which nobody knows when it is first met; so the update is taken
// when its set-up is cheaper than a factorisation, and each solve charges its
// extra work to the update's account: the solve that would take the account
// past the cost of a factorisation factorises the state instead (never more
// than twice the work of the better choice made in hindsight).
//
// Accuracy. C is formed from D^-1 and U^T W, which can nearly cancel (a
// switch that carries almost all the current between its nodes, turned off):
// its entries then keep fewer digits than the factors. The update is refused
// when the sensitivity of C^-1 to the rounding of its entries,
// || |C^-1| (|D^-1| + |U|^T |W|) ||_inf, exceeds kMaxUpdateSensitivity (about
// the digits the correction may lose); the state is factorised instead.
// Solves through an update differ from the state's own factors by rounding.
#include <cstddef>
#include <memory>
#include <vector>

#include "zerkol/pwl/assembly.h"
#include "zerkol/sparse/direct_solver.h"
#include "zerkol/topology/switch_state_mask.h"

namespace zerkol::pwl {

// Factors a segment holds and shares with the segments solved from them.
class SharedFactorsSolver final : public sparse::DirectSolver {
 public:
  explicit SharedFactorsSolver(std::shared_ptr<sparse::SparseLuSolver> factors) : factors_(std::move(factors)) {}
  bool analyze(const sparse::SparseMatrix& M) override { return factors_->analyze(M); }
  bool factorize(const sparse::SparseMatrix& M) override { return factors_->factorize(M); }
  void solve(const sparse::Vector& b, sparse::Vector& x) const override { factors_->solve(b, x); }
  void solve_negated_sum(const sparse::Vector& b, const sparse::Vector& c, sparse::Vector& x) const override {
    factors_->solve_negated_sum(b, c, x);
  }
  bool is_analyzed() const override { return factors_->is_analyzed(); }
  bool is_factorized() const override { return factors_->is_factorized(); }
  const std::shared_ptr<sparse::SparseLuSolver>& factors() const { return factors_; }

 private:
  std::shared_ptr<sparse::SparseLuSolver> factors_;
};

class NeighbourUpdateSolver final : public sparse::DirectSolver {
 public:
  // Up to this many switches apart.
  static constexpr std::size_t kMaxUpdateRank = 8;
  static constexpr double kMaxUpdateSensitivity = 1e4;

  // The solver of `mask` from `base` (the factors of `base_mask`), or null
  // when the update does not serve: the masks differ in more than
  // kMaxUpdateRank switches or in a switch whose stamp is not a conductance,
  // the set-up would cost more than `factorisation_cost` (in floating-point
  // operations), or C is too sensitive (see above). `assembly` and
  // `analysis` (used when the state is factorised later) must outlive the
  // solver.
  static std::unique_ptr<NeighbourUpdateSolver> make(std::shared_ptr<const sparse::SparseLuSolver> base,
                                                     const topology::SwitchStateMask& base_mask,
                                                     const topology::SwitchStateMask& mask,
                                                     const SwitchedAssembly& assembly,
                                                     const sparse::SharedLuAnalysis& analysis,
                                                     double factorisation_cost);

  // The state's own factorisation of M (it then solves with them).
  bool analyze(const sparse::SparseMatrix& M) override;
  bool factorize(const sparse::SparseMatrix& M) override;
  void solve(const sparse::Vector& b, sparse::Vector& x) const override;
  void solve_negated_sum(const sparse::Vector& b, const sparse::Vector& c, sparse::Vector& x) const override;
  bool is_analyzed() const override { return true; }
  bool is_factorized() const override { return true; }

  std::size_t rank() const { return a_.size(); }
  // True once the account ran out and the state has factors of its own.
  bool factorised() const { return own_ != nullptr; }
  // The factors a solve reads first: the neighbour's, or the state's own.
  const sparse::SparseLuSolver& factors() const { return own_ != nullptr ? *own_ : *base_; }

 private:
  NeighbourUpdateSolver() = default;
  // Charges one solve; factorises the state when the account runs out.
  void charge() const;
  void correct(sparse::Vector& x) const;

  std::shared_ptr<const sparse::SparseLuSolver> base_;
  std::vector<int> a_, c_;  // u_j = e_a - e_c per toggled switch (-1: ground)
  std::vector<double> z_;   // Z = W C^-1, n x k by rows
  mutable double account_ = 0.0;
  mutable double budget_ = 0.0;
  double per_solve_ = 0.0;
  const SwitchedAssembly* assembly_ = nullptr;
  const sparse::SharedLuAnalysis* analysis_ = nullptr;
  topology::SwitchStateMask mask_;
  mutable std::unique_ptr<sparse::SparseLuSolver> own_;
};

// The LU factors a segment's solver solves with first (its own, shared, or
// the neighbour's it updates), or null for a solver of another kind.
const sparse::SparseLuSolver* factors_of(const sparse::DirectSolver& solver);

}  // namespace zerkol::pwl
