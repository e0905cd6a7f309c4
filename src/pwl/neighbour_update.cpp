/*
 * Serves a switch state from the LU factors of a nearby state, using a rank-k Woodbury correction
 * instead of a factorisation of its own. make compares the two masks and reads each toggled
 * switch's stamp (nodes a and c, value delta) from the SwitchedAssembly. It forms W = M^-1 U with
 * one base solve per switch, builds the k x k matrix C = D^-1 + U^T W, and keeps Z = W C^-1. Each
 * solve runs the base factors and then subtracts Z (U^T y). charge meters that extra work; once it
 * has cost as much as a factorisation, the state is factorised, and from then on (or after analyze
 * or factorize) solves use those own factors.
 */
#include "zerkol/pwl/neighbour_update.h"

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Dense>

namespace zerkol::pwl {

namespace {

// A refactorised pivot is kept while it is this fraction of the largest entry
// below it (PwlStateSpaceCache::kRefactorPivotThreshold).
constexpr double kPivotThreshold = 0.1;

// x[a] - x[c], ground reading 0.
double difference(const double* x, int a, int c) { return (a >= 0 ? x[a] : 0.0) - (c >= 0 ? x[c] : 0.0); }

}  // namespace

std::unique_ptr<NeighbourUpdateSolver> NeighbourUpdateSolver::make(std::shared_ptr<const sparse::SparseLuSolver> base,
                                                                   const topology::SwitchStateMask& base_mask,
                                                                   const topology::SwitchStateMask& mask,
                                                                   const SwitchedAssembly& assembly,
                                                                   const sparse::SharedLuAnalysis& analysis,
                                                                   double factorisation_cost) {
  // No update is built without factored base factors, with masks of different widths, or with an
  // assembly that cannot be patched; a null result leaves the caller to factorise.
  if (base == nullptr || !base->is_factorized() || !(base_mask.size() == mask.size()) || !assembly.patchable()) {
    return nullptr;
  }
  const auto& changes = assembly.switch_changes();
  std::vector<std::size_t> toggled;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (base_mask.get(i) == mask.get(i)) continue;
    // At most kMaxUpdateRank switches may differ, and each one needs a valid recorded change; a
    // switch past the end of the change list also refuses the update.
    if (toggled.size() == kMaxUpdateRank || i >= changes.size() || !changes[i].valid) return nullptr;
    toggled.push_back(i);
  }
  const std::size_t k = toggled.size();
  const int n = base->size();
  const double solve_cost = base->solve_operations();
  // The setup cost is in the solver's operation units: k base solves for W, about 2 n k^2 to form
  // C and Z, and k^3 to invert C. For example, with k = 2, n = 100 and 1000 operations per solve:
  // 2000 + 800 + 8 = 2808, and the update is kept only if this is below factorisation_cost.
  const double setup_cost = static_cast<double>(k) * solve_cost + 2.0 * n * static_cast<double>(k * k) +
                            static_cast<double>(k * k * k);
  // k == 0 means the masks are identical, so there is nothing to correct and the base is not
  // wrapped.
  if (k == 0 || !(setup_cost < factorisation_cost)) return nullptr;

  std::unique_ptr<NeighbourUpdateSolver> solver(new NeighbourUpdateSolver());
  solver->a_.resize(k);
  solver->c_.resize(k);
  Eigen::VectorXd inverse_delta(static_cast<Eigen::Index>(k));
  for (std::size_t j = 0; j < k; ++j) {
    const auto& change = changes[toggled[j]];
    solver->a_[j] = change.a;
    solver->c_[j] = change.c;
    // A switch set in the new mask adds its delta to the base matrix, and a cleared one subtracts
    // it. D holds those signed deltas, and C needs their reciprocals.
    inverse_delta[static_cast<Eigen::Index>(j)] = 1.0 / (mask.get(toggled[j]) ? change.delta : -change.delta);
  }
  // W = M^-1 U, one solve per toggled switch.
  Eigen::MatrixXd W(n, static_cast<Eigen::Index>(k));
  // u holds column j of U: +1 at a and -1 at c, with ground rows left out. Its entries are set
  // before each solve and cleared after it, so the vector is all zero between columns and is never
  // reallocated.
  sparse::Vector u = sparse::Vector::Zero(n);
  sparse::Vector w(n);
  for (std::size_t j = 0; j < k; ++j) {
    if (solver->a_[j] >= 0) u[solver->a_[j]] = 1.0;
    if (solver->c_[j] >= 0) u[solver->c_[j]] = -1.0;
    base->solve(u, w);
    W.col(static_cast<Eigen::Index>(j)) = w;
    if (solver->a_[j] >= 0) u[solver->a_[j]] = 0.0;
    if (solver->c_[j] >= 0) u[solver->c_[j]] = 0.0;
  }
  // C = D^-1 + U^T W, and the size of what it is formed from.
  const auto kk = static_cast<Eigen::Index>(k);
  Eigen::MatrixXd C(kk, kk);
  Eigen::MatrixXd formed_from(kk, kk);
  for (Eigen::Index i = 0; i < kk; ++i) {
    const int a = solver->a_[static_cast<std::size_t>(i)];
    const int c = solver->c_[static_cast<std::size_t>(i)];
    for (Eigen::Index j = 0; j < kk; ++j) {
      const double wa = a >= 0 ? W(a, j) : 0.0;
      const double wc = c >= 0 ? W(c, j) : 0.0;
      // Row i of U^T W reads as W(a_i, j) - W(c_i, j). formed_from sums the magnitudes of the same
      // terms, so cancellation inside C shows up as a large ratio below.
      C(i, j) = (i == j ? inverse_delta[i] : 0.0) + (wa - wc);
      formed_from(i, j) = (i == j ? std::abs(inverse_delta[i]) : 0.0) + std::abs(wa) + std::abs(wc);
    }
  }
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(C);
  const Eigen::MatrixXd C_inverse = lu.inverse();
  // This is the largest row sum of |C^-1| times the magnitudes C was formed from. An update above
  // kMaxUpdateSensitivity, or one with a non-finite inverse, is refused and the state gets
  // factorised instead.
  const double sensitivity = (C_inverse.cwiseAbs() * formed_from).rowwise().sum().maxCoeff();
  if (!(sensitivity <= kMaxUpdateSensitivity) || !C_inverse.allFinite()) return nullptr;

  const Eigen::MatrixXd Z = W * C_inverse;
  // Z is stored row-major, n rows of k, so correct reads one contiguous row per state entry.
  solver->z_.resize(static_cast<std::size_t>(n) * k);
  for (int i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < k; ++j) solver->z_[static_cast<std::size_t>(i) * k + j] = Z(i, static_cast<Eigen::Index>(j));
  }
  solver->base_ = std::move(base);
  solver->assembly_ = &assembly;
  solver->analysis_ = &analysis;
  solver->mask_ = mask;
  // The account starts with the setup already paid. Each solve adds per_solve_, the 2nk + 3k
  // operations of the correction, and the state gets its own factors once the account reaches
  // budget_.
  solver->account_ = setup_cost;
  solver->budget_ = factorisation_cost;
  solver->per_solve_ = 2.0 * n * static_cast<double>(k) + 3.0 * static_cast<double>(k);
  return solver;
}

bool NeighbourUpdateSolver::analyze(const sparse::SparseMatrix& M) {
  // Replaces the update with freshly analysed factors of M; from then on, solves bypass the base
  // and the correction.
  own_ = std::make_unique<sparse::SparseLuSolver>();
  return own_->analyze(M);
}

bool NeighbourUpdateSolver::factorize(const sparse::SparseMatrix& M) {
  if (own_ == nullptr) own_ = std::make_unique<sparse::SparseLuSolver>();
  // The own factors are analysed first if they have not been analysed yet.
  if (!own_->is_analyzed() && !own_->analyze(M)) return false;
  return own_->factorize(M);
}

void NeighbourUpdateSolver::charge() const {
  // Once the state has its own factors, no more metering is needed.
  if (own_ != nullptr) return;
  account_ += per_solve_;
  if (account_ < budget_) return;
  // The state stayed long enough for its own factors to have been cheaper:
  // factorise it (in the neighbour's pivot order where that holds).
  sparse::SparseMatrix M = assembly_->matrix();
  assembly_->fill(mask_, M);
  auto own = std::make_unique<sparse::SparseLuSolver>();
  // The state is first refactorised in the base's pivot order with the same pivot threshold as the
  // cache, and otherwise factorised with the shared analysis.
  if (own->refactorize_like(*base_, M, kPivotThreshold) || own->factorize_with(*analysis_, M)) {
    own_ = std::move(own);
  } else {
    budget_ = std::numeric_limits<double>::infinity();  // no usable pivot: keep updating
  }
}

void NeighbourUpdateSolver::correct(sparse::Vector& x) const {
  const std::size_t k = a_.size();
  // k never exceeds kMaxUpdateRank because make refuses more, so t fits on the stack.
  double t[kMaxUpdateRank];
  const double* y = x.data();
  // t = U^T y: for each toggled switch, the difference between the base solution at its two nodes.
  for (std::size_t j = 0; j < k; ++j) t[j] = difference(y, a_[j], c_[j]);
  double* out = x.data();
  const double* z = z_.data();
  const Eigen::Index n = x.size();
  for (Eigen::Index i = 0; i < n; ++i, z += k) {
    double change = 0.0;
    for (std::size_t j = 0; j < k; ++j) change += z[j] * t[j];
    // x becomes y - Z t, the Woodbury-corrected solution for the toggled state.
    out[i] -= change;
  }
}

void NeighbourUpdateSolver::solve(const sparse::Vector& b, sparse::Vector& x) const {
  // Charging comes first, so the solve that crosses the budget already uses the new factors.
  charge();
  if (own_ != nullptr) {
    own_->solve(b, x);
    return;
  }
  base_->solve(b, x);
  correct(x);
}

void NeighbourUpdateSolver::solve_negated_sum(const sparse::Vector& b, const sparse::Vector& c, sparse::Vector& x) const {
  charge();
  if (own_ != nullptr) {
    own_->solve_negated_sum(b, c, x);
    return;
  }
  base_->solve_negated_sum(b, c, x);
  correct(x);
}

// Returns the sparse LU factors behind any of the three solver kinds and null for any other
// solver.
const sparse::SparseLuSolver* factors_of(const sparse::DirectSolver& solver) {
  if (const auto* lu = dynamic_cast<const sparse::SparseLuSolver*>(&solver)) return lu;
  if (const auto* shared = dynamic_cast<const SharedFactorsSolver*>(&solver)) return shared->factors().get();
  if (const auto* update = dynamic_cast<const NeighbourUpdateSolver*>(&solver)) return &update->factors();
  return nullptr;
}

}  // namespace zerkol::pwl
