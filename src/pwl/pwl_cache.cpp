/*
 * Caches factorised state-space systems of a piecewise-linear circuit, one per switch mask, so
 * each step solves x = -M^-1 (b + b_constant) without refactorising. build fixes the step dt and
 * prepares one SwitchedAssembly and one shared LU analysis for all masks. It then either
 * factorises all 2^n_sw masks up front or lets lookup build them on first use, with an optional
 * LRU bound. Dropped segments are recycled, and neighbour updates reuse a nearby mask's factors.
 * Steps of another length h get separately assembled sub-step segments, pieces refactorised from
 * the mask's main segment, or, when few unknowns carry companions, a low-rank correction of the
 * main factors.
 */
#include "zerkol/pwl/pwl_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/circuit_check.h"
#include "zerkol/pwl/diagnostics.h"
#include "zerkol/util/format.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::pwl {

using topology::SwitchStateMask;
using util::fmt;

namespace {

// An enum value outside the four listed reasons reads as "unknown failure".
const char* reason_words(SegmentError::Reason reason) {
  switch (reason) {
    case SegmentError::Reason::StructurallySingular:
      return "structurally singular";
    case SegmentError::Reason::NumericallySingular:
      return "numerically singular";
    case SegmentError::Reason::NoSegmentBuilt:
      return "no segment built";
    case SegmentError::Reason::NonFinite:
      return "non-finite values";
  }
  return "unknown failure";
}

// 2^n_sw, or 0 when that overflows the word (n_sw = 64).
std::uint64_t mask_count(std::size_t n_sw) { return n_sw >= 64 ? 0 : std::uint64_t{1} << n_sw; }

// The masks of a circuit of n_sw switches: that switch count, no bit beyond it.
bool covers(const SwitchStateMask& mask, std::size_t n_sw) {
  // The shift is skipped at 64 switches, where shifting a 64-bit word by 64 would be undefined.
  // For example, with n_sw = 3, bits 0b101 pass but 0b1001 does not.
  return mask.size() == n_sw && (n_sw >= 64 || (mask.bits() >> n_sw) == 0);
}

// x = -M^-1 (b + b_constant). The solver forms the negated sum as it
// permutes the right-hand side, so no vector holds it; nothing is allocated
// once x has the state size.
void solve_with(const Segment& seg, const sparse::Vector& b, sparse::Vector& x, const char* operation) {
  if (b.size() != seg.b_constant.size()) {
    throw std::invalid_argument(std::string(operation) + ": b has length " + fmt(b.size()) +
                                " but the state size is " + fmt(seg.b_constant.size()));
  }
  seg.solver->solve_negated_sum(b, seg.b_constant, x);
}

}  // namespace

std::string SegmentError::to_string() const {
  return std::string("PwlStateSpaceCache: ") + reason_words(reason) + " for mask " + mask.to_string() +
         " (dt=" + fmt(dt) + ")" + (detail.empty() ? std::string() : ": " + detail);
}

PwlStateSpaceCache::PwlStateSpaceCache(const topology::Graph& graph, const DevicePool& pool)
    : graph_(graph), pool_(pool) {}

std::variant<Segment, SegmentError> PwlStateSpaceCache::build_segment(const SwitchStateMask& mask,
                                                                      double h) const {
  // Full-step and sub-step segments use the supernodal LU; held_substep picks the dense method for
  // pieces of small systems.
  return build_segment_with(mask, h, sparse::SparseLuSolver::Method::Supernodal);
}

std::variant<Segment, SegmentError> PwlStateSpaceCache::build_segment_with(const SwitchStateMask& mask, double h,
                                                                           sparse::SparseLuSolver::Method method) const {
  using Reason = SegmentError::Reason;
  // A value that cannot be stamped would factorise into infinities or NaN and
  // run "successfully" to the end; it is refused here, naming the component.
  // Some are finite in the matrix and only blow up in the history (L = 0).
  if (std::string unusable = describe_unusable_values(graph_, pool_, h); !unusable.empty()) {
    return SegmentError{Reason::NonFinite, mask, h, std::move(unusable)};
  }
  Segment seg;
  assemble_pwl_system(graph_, pool_, mask, seg.M, seg.b_constant, h);
  seg.M.makeCompressed();
  seg.state_size = static_cast<std::size_t>(seg.b_constant.size());
  // The finiteness test reads the compressed value array directly, which is why makeCompressed
  // runs first.
  const bool finite = Eigen::Map<const sparse::Vector>(seg.M.valuePtr(), seg.M.nonZeros()).allFinite() &&
                      seg.b_constant.allFinite();
  if (!finite) {
    return SegmentError{Reason::NonFinite, mask, h, describe_non_finite_system(graph_, pool_, seg.M, seg.b_constant)};
  }
  auto solver = std::make_unique<sparse::SparseLuSolver>(method);
  // An analysis failure means the pattern has no pivot order; a factorisation failure means the
  // numbers gave an unusable pivot.
  if (!solver->analyze(seg.M)) {
    return SegmentError{Reason::StructurallySingular, mask, h, describe_singular_system(graph_, pool_, seg.M)};
  }
  if (!solver->factorize(seg.M)) {
    return SegmentError{Reason::NumericallySingular, mask, h, describe_singular_system(graph_, pool_, seg.M)};
  }
  seg.solver = std::move(solver);
  return seg;
}

std::variant<Segment, SegmentError> PwlStateSpaceCache::build_main_segment(const SwitchStateMask& mask) const {
  using Reason = SegmentError::Reason;
  // Without a patchable assembly, every mask is assembled from scratch at dt.
  if (assembly_ == nullptr || !assembly_->patchable()) return build_segment(mask, dt_);
  // unusable_ is described once per build; a non-empty description refuses every mask.
  if (!unusable_.empty()) return SegmentError{Reason::NonFinite, mask, dt_, unusable_};
  Segment seg;
  // Recycled segments come from drop, which keeps only those matching the shared analysis, so fill
  // can overwrite their values in place. Otherwise the assembly's template matrix is copied.
  if (!spare_.empty()) {
    seg = std::move(spare_.back());
    spare_.pop_back();
  } else {
    seg.M = assembly_->matrix();
  }
  assembly_->fill(mask, seg.M);
  seg.b_constant = assembly_->b_constant();
  seg.state_size = static_cast<std::size_t>(seg.b_constant.size());
  // Any piece update belonged to the recycled segment's old matrix, so it is cleared.
  seg.piece_update = nullptr;
  const bool finite = Eigen::Map<const sparse::Vector>(seg.M.valuePtr(), seg.M.nonZeros()).allFinite() &&
                      seg.b_constant.allFinite();
  if (!finite) {
    return SegmentError{Reason::NonFinite, mask, dt_, describe_non_finite_system(graph_, pool_, seg.M, seg.b_constant)};
  }
  // The template matrix could not be analysed in build, so no mask can be factorised with the
  // shared analysis.
  if (!analysed_) {
    return SegmentError{Reason::StructurallySingular, mask, dt_, describe_singular_system(graph_, pool_, seg.M)};
  }
  if (neighbour_updates_) {
    if (!serve_from_neighbour(mask, seg)) {
      return SegmentError{Reason::NumericallySingular, mask, dt_, describe_singular_system(graph_, pool_, seg.M)};
    }
    return seg;
  }
  // The recycled segment's LU object and its storage are reused when it is a plain SparseLuSolver;
  // otherwise a new one is made.
  auto* held = dynamic_cast<sparse::SparseLuSolver*>(seg.solver.get());
  if (held == nullptr) {
    seg.solver = std::make_unique<sparse::SparseLuSolver>();
    held = static_cast<sparse::SparseLuSolver*>(seg.solver.get());
  }
  if (!held->factorize_with(*analysis_, seg.M)) {
    return SegmentError{Reason::NumericallySingular, mask, dt_, describe_singular_system(graph_, pool_, seg.M)};
  }
  return seg;
}

bool PwlStateSpaceCache::serve_from_neighbour(const SwitchStateMask& mask, Segment& seg) const {
  // The nearest of the recently factorised states still held.
  std::shared_ptr<sparse::SparseLuSolver> nearest;
  SwitchStateMask nearest_mask;
  int distance = 0;
  // Bases that have been evicted, or that are not held as shared factors, are skipped.
  for (std::size_t r = 0; r < recent_base_count_; ++r) {
    const auto it = segments_.find(recent_bases_[r]);
    if (it == segments_.end()) continue;
    const auto* shared = dynamic_cast<const SharedFactorsSolver*>(it->second.solver.get());
    if (shared == nullptr) continue;
    // This is the Hamming distance between masks: 0b0110 and 0b0011 differ in two switches.
    // Because the comparison is strict, ties keep the earlier, more recent base.
    const int d = __builtin_popcountll(it->first.bits() ^ mask.bits());
    if (nearest == nullptr || d < distance) {
      nearest = shared->factors();
      nearest_mask = it->first;
      distance = d;
    }
  }
  if (nearest != nullptr) {
    // The refactorisation cost is read once, from the first base found, and then serves as every
    // update's budget until the next build.
    if (refactorisation_cost_ == 0.0) refactorisation_cost_ = nearest->refactorisation_operations();
    auto update = NeighbourUpdateSolver::make(nearest, nearest_mask, mask, *assembly_, *analysis_, refactorisation_cost_);
    if (update != nullptr) {
      seg.solver = std::move(update);
      // segments_updated_ counts states served by an update; such states never become bases
      // themselves.
      ++segments_updated_;
      return true;
    }
  }
  // Factorised: in the nearest state's pivot order where its pivots hold,
  // else with a pivot search; into a dropped segment's factors when no other
  // segment shares them.
  std::shared_ptr<sparse::SparseLuSolver> factors;
  // Storage is reused where possible: a SharedFactorsSolver's factors are taken only when no other
  // holder shares them (use count 1), a plain SparseLuSolver is adopted, and anything else starts
  // fresh.
  if (const auto* shared = dynamic_cast<const SharedFactorsSolver*>(seg.solver.get());
      shared != nullptr && shared->factors().use_count() == 1) {
    factors = shared->factors();
  } else if (dynamic_cast<sparse::SparseLuSolver*>(seg.solver.get()) != nullptr) {
    factors.reset(static_cast<sparse::SparseLuSolver*>(seg.solver.release()));
  } else {
    factors = std::make_shared<sparse::SparseLuSolver>();
  }
  // This releases the old solver; factors taken from it stay alive through the local pointer.
  seg.solver.reset();
  // Refactorising in the nearest base's pivot order skips the pivot search as long as every pivot
  // stays above kRefactorPivotThreshold; otherwise the matrix is fully factorised with the shared
  // analysis.
  const bool ok = (nearest != nullptr && factors->refactorize_like(*nearest, seg.M, kRefactorPivotThreshold)) ||
                  factors->factorize_with(*analysis_, seg.M);
  if (!ok) return false;
  // The factors are wrapped so that later neighbour updates can share them with this segment.
  seg.solver = std::make_unique<SharedFactorsSolver>(std::move(factors));
  // Most recent first.
  const std::size_t kept = std::min(recent_base_count_ + 1, kRecentBases);
  // The list shifts down one place, and the oldest entry falls off past kRecentBases. For example,
  // [m1, m2] with room for three becomes [mask, m1, m2].
  for (std::size_t r = kept - 1; r > 0; --r) recent_bases_[r] = recent_bases_[r - 1];
  recent_bases_[0] = mask;
  recent_base_count_ = kept;
  return true;
}

void PwlStateSpaceCache::drop(Segment&& segment) const {
  // Only the pattern every main segment and piece shares is taken over.
  if (spare_.size() < kSpareSegments && analysed_ && analysis_->matches(segment.M)) spare_.push_back(std::move(segment));
}

void PwlStateSpaceCache::build(double dt, std::optional<bool> lazy, std::size_t max_segments,
                               std::optional<bool> neighbour_updates) {
  util::require_unused(use_, "PwlStateSpaceCache::build", "cache", "give each thread its own cache");
  check_circuit("PwlStateSpaceCache::build", graph_, pool_);
  // Sub-step segments outlive a rebuild, unless the circuit has grown since
  // they were assembled.
  if (graph_.revision() != built_revision_) clear_substeps();
  built_ = false;
  built_revision_ = graph_.revision();
  dt_ = dt;
  segments_.clear();
  lru_.clear();
  lru_position_.clear();
  last_segment_ = nullptr;
  segments_built_ = 0;
  lazy_ = false;
  max_segments_ = 0;
  assembly_.reset();
  analysis_.reset();
  analysed_ = false;
  unusable_.clear();
  spare_.clear();
  neighbour_updates_ = false;
  recent_base_count_ = 0;
  refactorisation_cost_ = 0.0;
  segments_updated_ = 0;
  substep_segments_built_ = 0;
  find_reactive_columns(dt);

  const std::size_t n_sw = graph_.num_switches();
  if (n_sw > SwitchStateMask::kMaxSwitches) static_cast<void>(SwitchStateMask{n_sw});  // throws its own message
  num_switches_ = n_sw;
  // One assembly and analysis for every mask of this build (build_main_segment).
  unusable_ = describe_unusable_values(graph_, pool_, dt);
  assembly_ = std::make_unique<SwitchedAssembly>(graph_, pool_, dt);
  analysis_ = std::make_unique<sparse::SharedLuAnalysis>();
  // analysed_ records whether the template matrix's pattern could be analysed; every main segment
  // built from the assembly depends on it.
  analysed_ = analysis_->analyze(assembly_->matrix());
  find_reactive_positions(dt);
  const std::uint64_t count = mask_count(n_sw);
  // max_segments 0 means no bound. For example, 3 switches give 8 masks, so a bound of 0 or 8
  // holds them all, while 5 does not and leads to a lazy build. At 64 switches count is 0, so any
  // non-zero bound fails.
  const bool bound_holds_all = max_segments == 0 || (count != 0 && max_segments >= count);
  const bool eager = lazy.has_value() ? !*lazy : (n_sw <= kMaxEagerSwitches && bound_holds_all);
  if (eager && n_sw > kMaxEagerSwitches) {
    throw std::invalid_argument("PwlStateSpaceCache::build: " + fmt(std::uint64_t{n_sw}) +
                                " switches exceed the eager-build cap of " +
                                fmt(std::uint64_t{kMaxEagerSwitches}) + " switches (2^" +
                                fmt(std::uint64_t{n_sw}) +
                                " switch states would each be assembled, factorised and kept); build lazily instead");
  }
  if (eager && !bound_holds_all) {
    throw std::invalid_argument("PwlStateSpaceCache::build: an eager build keeps all " + fmt(count) +
                                " switch states, more than max_segments = " + fmt(std::uint64_t{max_segments}) +
                                "; build lazily or raise max_segments");
  }
  if (!eager) {
    lazy_ = true;
    max_segments_ = max_segments;
    // Neighbour updates are on by default only beyond the eager cap, where masks are many and are
    // built on demand.
    neighbour_updates_ = neighbour_updates.value_or(n_sw > kMaxEagerSwitches);
    built_ = true;
    return;
  }

  for (std::uint64_t i = 0; i < count; ++i) {
    util::poll_interrupt();  // up to 2^18 factorisations
    // Reflected Gray code: consecutive masks differ in exactly one switch.
    SwitchStateMask mask(n_sw);
    mask.set_bits(i ^ (i >> 1));
    // neighbour_updates_ was reset above and only the lazy branch sets it, so each eager mask is
    // factorised with the shared analysis.
    auto result = build_main_segment(mask);
    // A single mask that cannot be factorised aborts the whole eager build.
    if (auto* error = std::get_if<SegmentError>(&result)) throw std::runtime_error(error->to_string());
    ++segments_built_;
    segments_.try_emplace(mask, std::move(std::get<Segment>(result)));
  }
  built_ = true;
}

void PwlStateSpaceCache::find_reactive_positions(double dt) {
  reactive_positions_.clear();
  pieces_from_main_ = false;
  // Pieces from the main segment need a positive dt, an analysed pattern and a patchable assembly.
  if (!(dt > 0.0) || !analysed_ || !assembly_->patchable()) return;
  const sparse::SparseMatrix& M = assembly_->matrix();
  const ComplexSparseMatrix reactive = assemble_reactive_matrix(graph_, pool_);
  for (int col = 0; col < reactive.outerSize(); ++col) {
    for (ComplexSparseMatrix::InnerIterator it(reactive, col); it; ++it) {
      if (it.value().real() == 0.0) continue;
      // Binary search within the column's sorted row indices gives the companion's offset into M's
      // value array, so a piece only has to shift those values.
      const int* first = M.innerIndexPtr() + M.outerIndexPtr()[col];
      const int* last = M.innerIndexPtr() + M.outerIndexPtr()[col + 1];
      const int* at = std::lower_bound(first, last, static_cast<int>(it.row()));
      if (at == last || *at != it.row()) return;  // a companion the step's matrix does not store
      reactive_positions_.push_back({at - M.innerIndexPtr(), it.value().real()});
    }
  }
  pieces_from_main_ = true;
}

std::variant<Segment, SegmentError> PwlStateSpaceCache::build_piece_from_main(const SwitchStateMask& mask,
                                                                             double h) const {
  Segment seg;
  // A recycled segment is used when one is available, so its matrix and LU storage can be
  // overwritten.
  if (!spare_.empty()) {
    seg = std::move(spare_.back());
    spare_.pop_back();
  }
  if (auto error = fill_piece_from_main(mask, h, seg)) return std::move(*error);
  return seg;
}

std::optional<SegmentError> PwlStateSpaceCache::fill_piece_from_main(const SwitchStateMask& mask, double h,
                                                                     Segment& seg) const {
  using Reason = SegmentError::Reason;
  // The main segment refuses the values unusable at any step; those unusable
  // at h alone (a companion coefficient that overflows) make M(h) non-finite.
  const Segment& main = lookup(mask);
  // The main segment's factors, reached through any wrapper, supply the pivot order to reuse.
  const sparse::SparseLuSolver* reference = factors_of(*main.solver);
  // If the number of stored entries differs, the matrix becomes a copy of the main one; otherwise
  // its index arrays are kept and only the values are copied.
  if (seg.M.nonZeros() != main.M.nonZeros()) seg.M = main.M;
  // M(h) = M(dt) + (2/h - 2/dt) R: the companions are linear in 1/h.
  std::copy(main.M.valuePtr(), main.M.valuePtr() + main.M.nonZeros(), seg.M.valuePtr());
  // For example, with dt = 1e-6 and h = 5e-7, s = 4e6 - 2e6 = 2e6.
  const double s = 2.0 / h - 2.0 / dt_;
  double* values = seg.M.valuePtr();
  for (const ReactivePosition& r : reactive_positions_) values[r.position] += s * r.value;
  seg.b_constant = main.b_constant;
  seg.state_size = main.state_size;
  // A piece update left on a recycled segment would describe another matrix, so it is cleared.
  seg.piece_update = nullptr;
  if (!Eigen::Map<const sparse::Vector>(values, seg.M.nonZeros()).allFinite()) {
    std::string unusable = describe_unusable_values(graph_, pool_, h);
    // When no component is unusable at h, the error names the non-finite entries instead.
    if (unusable.empty()) unusable = describe_non_finite_system(graph_, pool_, seg.M, seg.b_constant);
    return SegmentError{Reason::NonFinite, mask, h, std::move(unusable)};
  }
  auto* solver = dynamic_cast<sparse::SparseLuSolver*>(seg.solver.get());
  if (solver == nullptr) {
    seg.solver = std::make_unique<sparse::SparseLuSolver>();
    solver = static_cast<sparse::SparseLuSolver*>(seg.solver.get());
  }
  // Reuse of the main segment's pivot order is tried only when those factors exist and are
  // factorised; the full factorisation is the fallback.
  const bool refactorised = reference != nullptr && reference->is_factorized() &&
                            solver->refactorize_like(*reference, seg.M, kRefactorPivotThreshold);
  if (!refactorised && !solver->factorize_with(*analysis_, seg.M)) {
    return SegmentError{Reason::NumericallySingular, mask, h, describe_singular_system(graph_, pool_, seg.M)};
  }
  return std::nullopt;
}

void PwlStateSpaceCache::find_reactive_columns(double dt) {
  reactive_column_ids_.clear();
  reactive_entries_.clear();
  reactive_columns_.resize(0, 0);
  pieces_of_any_length_ = false;
  if (!(dt > 0.0)) return;
  const ComplexSparseMatrix reactive = assemble_reactive_matrix(graph_, pool_);
  // A column counts as reactive when it holds any non-zero real companion value.
  for (int col = 0; col < reactive.outerSize(); ++col) {
    for (ComplexSparseMatrix::InnerIterator it(reactive, col); it; ++it) {
      if (it.value().real() != 0.0) {
        reactive_column_ids_.push_back(col);
        break;
      }
    }
  }
  // With too many reactive columns, pieces of any length stay off and held_substep builds each
  // piece instead.
  if (reactive_column_ids_.size() > kMaxPieceUpdateColumns) {
    reactive_column_ids_.clear();
    return;
  }
  const auto n = static_cast<Eigen::Index>(pool_.state_size(graph_));
  // R_J is kept dense, n rows by k columns, while reactive_entries_ lists only its non-zero values
  // for the incremental right-hand side.
  reactive_columns_ = Eigen::MatrixXd::Zero(n, static_cast<Eigen::Index>(reactive_column_ids_.size()));
  for (std::size_t j = 0; j < reactive_column_ids_.size(); ++j) {
    for (ComplexSparseMatrix::InnerIterator it(reactive, reactive_column_ids_[j]); it; ++it) {
      reactive_columns_(it.row(), static_cast<Eigen::Index>(j)) = it.value().real();
      if (it.value().real() != 0.0) reactive_entries_.push_back({it.row(), j, it.value().real()});
    }
  }
  // The scratch vectors are sized once here, so piece solves do not allocate.
  piece_rhs_.resize(n);
  piece_y_.resize(n);
  pieces_of_any_length_ = true;
}

void PwlStateSpaceCache::remember(const SwitchStateMask& mask, const Segment& segment) const {
  last_mask_ = mask;
  last_segment_ = &segment;
}

const Segment& PwlStateSpaceCache::build_on_first_use(const SwitchStateMask& mask) const {
  if (max_segments_ != 0 && segments_.size() >= max_segments_) {
    // Dropped first, so that the new segment can take over its storage.
    const SegmentMap::iterator oldest = lru_.back();
    // The fast-path pointer must not outlive the evicted segment.
    if (last_segment_ == &oldest->second) last_segment_ = nullptr;
    lru_position_.erase(oldest->first);
    lru_.pop_back();
    drop(std::move(oldest->second));
    segments_.erase(oldest);
  }
  auto result = build_main_segment(mask);
  if (auto* error = std::get_if<SegmentError>(&result)) throw std::runtime_error(error->to_string());
  ++segments_built_;
  const auto it = segments_.emplace(mask, std::move(std::get<Segment>(result))).first;
  if (max_segments_ != 0) {
    // Only a bounded cache tracks LRU order; without a bound nothing is evicted.
    lru_.push_front(it);
    lru_position_.emplace(mask, lru_.begin());
  }
  return it->second;
}

const Segment& PwlStateSpaceCache::lookup(const SwitchStateMask& mask) const {
  // The step loop mostly asks for the mask it asked for last.
  if (last_segment_ != nullptr && mask == last_mask_) return *last_segment_;
  const auto it = segments_.find(mask);
  const Segment* segment = nullptr;
  if (it != segments_.end()) {
    if (max_segments_ != 0) {
      // Moves the mask's list node to the front without allocating; the back of the list is the
      // next to be evicted.
      const auto position = lru_position_.find(mask)->second;
      lru_.splice(lru_.begin(), lru_, position);
    }
    segment = &it->second;
  } else if (lazy_ && covers(mask, num_switches_)) {
    segment = &build_on_first_use(mask);
  } else {
    SegmentError error{SegmentError::Reason::NoSegmentBuilt, mask, dt_};
    const std::size_t n_sw = graph_.num_switches();
    // An empty cache that is not lazy means build was never called; a wrong width gets its own
    // hint. Other misses carry no detail.
    if (segments_.empty() && !lazy_) {
      error.detail = "the cache is empty; call build(dt) before a run";
    } else if (mask.size() != n_sw) {
      error.detail = "the mask is " + fmt(std::uint64_t{mask.size()}) + " switches wide but the circuit has " +
                     fmt(std::uint64_t{n_sw}) + (n_sw == 1 ? " switch" : " switches") +
                     "; make masks with SwitchStateMask(graph.num_switches)";
    }
    throw std::out_of_range(error.to_string());
  }
  remember(mask, *segment);
  return *segment;
}

const Segment& PwlStateSpaceCache::segment_for(const SwitchStateMask& mask) const { return lookup(mask); }

void PwlStateSpaceCache::solve(const SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x) const {
  solve_with(lookup(mask), b, x, "PwlStateSpaceCache::solve");
}

void PwlStateSpaceCache::solve_substep(const SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x,
                                       double h) const {
  // A step equal to dt is served by the main segment.
  if (h == dt_) {
    solve(mask, b, x);
    return;
  }
  solve_with(substep_segment_for(mask, h), b, x, "PwlStateSpaceCache::solve_substep");
}

void PwlStateSpaceCache::clear_substeps() const {
  // The memo slots are cleared first, because they point into the stores cleared below.
  substep_memo_.fill(SubstepMemoSlot{});
  substep_lru_position_.clear();
  substep_lru_.clear();
  substep_segments_.clear();
  piece_segments_.clear();
}

void PwlStateSpaceCache::solve_piece(const SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x,
                                     double h) const {
  solve_with(piece_segment_for(mask, h), b, x, "PwlStateSpaceCache::solve_piece");
}

const Segment& PwlStateSpaceCache::substep_segment_for(const SwitchStateMask& mask, double h) const {
  return held_substep(mask, h, false);
}

const Segment& PwlStateSpaceCache::piece_segment_for(const SwitchStateMask& mask, double h) const {
  return held_substep(mask, h, true);
}

bool PwlStateSpaceCache::solves_pieces_of_any_length() const { return pieces_of_any_length_; }

const PieceUpdate& PwlStateSpaceCache::piece_update_for(const Segment& segment) const {
  // Builds, once per segment, W = M(dt)^-1 R_J one column at a time. It passes a zero second
  // vector, so solve_negated_sum returns -M^-1 r_j, which is negated back when stored. W is
  // row-major, n by k, and its rows at the reactive unknowns form the k x k matrix W_J.
  if (segment.piece_update == nullptr) {
    auto update = std::make_unique<PieceUpdate>();
    const Eigen::Index n = reactive_columns_.rows();
    const std::size_t k = reactive_column_ids_.size();
    update->solved.resize(static_cast<std::size_t>(n) * k);
    // piece_rhs_ serves as the zero vector here; solve_piece_from later reuses it for its own
    // right-hand side.
    piece_rhs_.setZero();
    for (std::size_t j = 0; j < k; ++j) {
      segment.solver->solve_negated_sum(reactive_columns_.col(static_cast<Eigen::Index>(j)), piece_rhs_, piece_y_);
      for (Eigen::Index i = 0; i < n; ++i) update->solved[static_cast<std::size_t>(i) * k + j] = -piece_y_[i];
    }
    update->solved_rows_of_j.resize(k * k);
    for (std::size_t r = 0; r < k; ++r) {
      for (std::size_t c = 0; c < k; ++c) {
        // Row r of W_J is W's row at unknown reactive_column_ids_[r].
        update->solved_rows_of_j[r * k + c] = update->solved[static_cast<std::size_t>(reactive_column_ids_[r]) * k + c];
      }
    }
    // A copy of the matrix is kept for the incremental right-hand side, M(dt) x0.
    update->rows = segment.M;
    update->rows.makeCompressed();
    // There is one k x k inverse per slot, all zero until solve_piece_from fills a slot for some
    // h.
    update->inverses.assign(PieceUpdate::kInverseSlots * k * k, 0.0);
    segment.piece_update = std::move(update);
  }
  return *segment.piece_update;
}

namespace {

// inverse = a^-1 for the k x k row-major a (overwritten), by Gauss-Jordan
// elimination with partial pivoting; false when a pivot vanishes (the
// piece's system is singular).
bool invert_small(double* a, double* inverse, std::size_t k) {
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t c = 0; c < k; ++c) inverse[r * k + c] = r == c ? 1.0 : 0.0;
  }
  for (std::size_t p = 0; p < k; ++p) {
    std::size_t best = p;
    for (std::size_t r = p + 1; r < k; ++r) {
      if (std::abs(a[r * k + p]) > std::abs(a[best * k + p])) best = r;
    }
    // A zero or non-finite pivot means the system cannot be inverted.
    if (!(a[best * k + p] != 0.0) || !std::isfinite(a[best * k + p])) return false;
    if (best != p) {
      for (std::size_t c = 0; c < k; ++c) {
        std::swap(a[p * k + c], a[best * k + c]);
        std::swap(inverse[p * k + c], inverse[best * k + c]);
      }
    }
    const double pivot = a[p * k + p];
    for (std::size_t c = 0; c < k; ++c) {
      a[p * k + c] /= pivot;
      inverse[p * k + c] /= pivot;
    }
    // Gauss-Jordan clears the pivot column in the rows above as well as below, so no back
    // substitution follows.
    for (std::size_t r = 0; r < k; ++r) {
      if (r == p) continue;
      const double f = a[r * k + p];
      if (f == 0.0) continue;
      for (std::size_t c = 0; c < k; ++c) {
        a[r * k + c] -= f * a[p * k + c];
        inverse[r * k + c] -= f * inverse[p * k + c];
      }
    }
  }
  return true;
}

std::size_t inverse_slot(double h) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &h, sizeof bits);
  // Hashes the bits of h into one of kInverseSlots slots. Different steps may share a slot, and
  // the h recorded in the slot decides whether its inverse applies.
  return static_cast<std::size_t>(((bits ^ (bits >> 31)) * 0x9E3779B97F4A7C15ULL) >> 61) % PieceUpdate::kInverseSlots;
}

}  // namespace

void PwlStateSpaceCache::solve_piece_from(const SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x,
                                          double h) const {
  constexpr const char* kOperation = "PwlStateSpaceCache::solve_piece_from";
  if (!pieces_of_any_length_) {
    throw std::logic_error(std::string(kOperation) +
                           ": pieces of any length need a cache built with dt > 0 for a circuit whose capacitors "
                           "and inductors touch at most " +
                           fmt(std::uint64_t{kMaxPieceUpdateColumns}) +
                           " unknowns (solves_pieces_of_any_length()); call solve_piece instead");
  }
  // NaN also fails this test.
  if (!(h > 0.0)) throw std::invalid_argument(std::string(kOperation) + ": step h must be positive, got " + fmt(h));
  const Segment& seg = lookup(mask);
  if (b.size() != seg.b_constant.size() || x.size() != seg.b_constant.size()) {
    throw std::invalid_argument(std::string(kOperation) + ": b and x must have the state size " +
                                fmt(seg.b_constant.size()) + " (got " + fmt(b.size()) + " and " + fmt(x.size()) +
                                ")");
  }
  // A full step needs no correction.
  if (h == dt_) {
    seg.solver->solve_negated_sum(b, seg.b_constant, x);
    return;
  }
  const PieceUpdate& update = piece_update_for(seg);
  const std::size_t k = reactive_column_ids_.size();
  // s = 2/h - 2/dt and (I + s W_J)^-1, kept per recent h.
  const std::size_t slot = inverse_slot(h);
  double* inverse = update.inverses.data() + slot * k * k;
  // A slot recorded for another h is recomputed, with A = I + s W_J built in piece_small_.
  if (update.inverse_h[slot] != h) {
    const double s = 2.0 / h - 2.0 / dt_;
    double* a = piece_small_.data();
    const double* w_j = update.solved_rows_of_j.data();
    for (std::size_t r = 0; r < k; ++r) {
      for (std::size_t c = 0; c < k; ++c) a[r * k + c] = s * w_j[r * k + c];
      a[r * k + r] += 1.0;
    }
    // The slot is marked empty while the inversion runs, so a failed inversion never leaves a
    // stale inverse that looks valid for this h.
    update.inverse_h[slot] = 0.0;
    if (!invert_small(a, inverse, k)) {
      throw std::runtime_error(SegmentError{SegmentError::Reason::NumericallySingular, mask, h}.to_string());
    }
    update.inverse_h[slot] = h;
    update.inverse_s[slot] = s;
  }
  const double s = update.inverse_s[slot];
  const Eigen::Index n = x.size();
  // y = -M(dt)^-1 (b + b_constant) is about dt/h times the state where the
  // history terms dominate; from a piece of kIncrementalPieceFraction * dt
  // down, the piece is solved for the change from the entry state x0 instead:
  // x = x0 + d with M(h) d = -(b + b_constant + M(h) x0), where
  // M(h) x0 = M(dt) x0 + s R_J x0_J.
  const bool incremental = h < kIncrementalPieceFraction * dt_;
  // The incremental right-hand side starts with b_constant and adds M(dt) x0 from the copied
  // matrix.
  if (incremental) {
    double* rhs = piece_rhs_.data();
    const double* x0 = x.data();
    const int* outer = update.rows.outerIndexPtr();
    const int* inner = update.rows.innerIndexPtr();
    const double* values = update.rows.valuePtr();
    for (Eigen::Index i = 0; i < n; ++i) {
      double sum = seg.b_constant[i];
      for (int p = outer[i]; p < outer[i + 1]; ++p) sum += values[p] * x0[inner[p]];
      rhs[i] = sum;
    }
    // Adding s R_J x0_J completes M(h) x0.
    for (const ReactiveEntry& e : reactive_entries_) rhs[e.row] += s * e.value * x0[reactive_column_ids_[e.column]];
    // piece_y_ now holds -M(dt)^-1 (b + b_constant + M(h) x0), the change before the low-rank
    // correction.
    seg.solver->solve_negated_sum(b, piece_rhs_, piece_y_);
  } else {
    seg.solver->solve_negated_sum(b, seg.b_constant, piece_y_);
  }
  // The solution (or change) is y - s W (I + s W_J)^-1 y_J; z = s (I + s W_J)^-1 y_J.
  double* z = piece_z_.data();
  // z = s (I + s W_J)^-1 y_J reads y only at the k reactive unknowns.
  for (std::size_t r = 0; r < k; ++r) {
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) sum += inverse[r * k + c] * piece_y_[reactive_column_ids_[c]];
    z[r] = s * sum;
  }
  double* out = x.data();
  const double* y = piece_y_.data();
  const double* w = update.solved.data();
  for (Eigen::Index i = 0; i < n; ++i, w += k) {
    double change = y[i];
    for (std::size_t j = 0; j < k; ++j) change -= z[j] * w[j];
    // The incremental case adds the change to x0; otherwise the result replaces x.
    out[i] = incremental ? out[i] + change : change;
  }
}

std::size_t PwlStateSpaceCache::num_piece_segments() const {
  std::size_t held = 0;
  // The count sums the masks held under every step length.
  for (const auto& [h, by_mask] : piece_segments_) held += by_mask.size();
  return held;
}

namespace {

std::size_t substep_memo_slot(double h, const SwitchStateMask& mask, std::size_t slots) {
  std::uint64_t h_bits = 0;
  std::memcpy(&h_bits, &h, sizeof h_bits);
  // Mixes the bits of h with the mask to choose a memo slot. Collisions only cost a miss, because
  // a hit compares piece, h and mask.
  const std::uint64_t mixed = (h_bits ^ (h_bits >> 29) ^ (mask.bits() * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<std::size_t>(mixed >> 40) % slots;
}

}  // namespace

const Segment& PwlStateSpaceCache::held_substep(const SwitchStateMask& mask, double h, bool piece) const {
  // A step equal to dt is served by the main segment.
  if (h == dt_) return lookup(mask);
  // A NaN key would break the ordering of the step-size map.
  if (std::isnan(h)) {
    throw std::invalid_argument(std::string(piece ? "PwlStateSpaceCache::solve_piece" : "PwlStateSpaceCache::solve_substep") +
                                ": step h is nan");
  }
  SubstepMemoSlot& slot = substep_memo_[substep_memo_slot(h, mask, kSubstepMemoSlots)];
  // A memo hit still refreshes the entry's LRU place, so often-used steps are not evicted.
  if (slot.entry != nullptr && slot.piece == piece && slot.h == h && slot.mask == mask) {
    substep_lru_.splice(substep_lru_.begin(), substep_lru_, slot.entry->position);
    return *slot.entry->segment;
  }
  SubstepKey key{piece, h, mask};
  if (const auto held = substep_lru_position_.find(key); held != substep_lru_position_.end()) {
    substep_lru_.splice(substep_lru_.begin(), substep_lru_, held->second.position);
    // The memo slot is pointed at the found entry so the next request for this key skips the map
    // search.
    slot = SubstepMemoSlot{piece, h, mask, &held->second};
    return *held->second.segment;
  }
  // Pieces refactorised from their main segments cost about a solve each to
  // rebuild: fewer are held, so that a run whose pieces rarely recur recycles
  // their storage instead of touching new memory for each.
  const bool cheap = pieces_from_main_ && !pieces_of_any_length_;
  // Cheap pieces are bounded by kMaxRefactorisedPieces; all others by kMaxSubstepSegments.
  if (substep_lru_.size() >= (cheap ? kMaxRefactorisedPieces : kMaxSubstepSegments)) {
    const auto& [oldest_piece, oldest_h, oldest_mask] = substep_lru_.back();
    // Memo slots pointing at the evicted entry are cleared, or they would dangle.
    for (SubstepMemoSlot& s : substep_memo_) {
      if (s.entry != nullptr && s.piece == oldest_piece && s.h == oldest_h && s.mask == oldest_mask) s = SubstepMemoSlot{};
    }
    auto& store = oldest_piece ? piece_segments_ : substep_segments_;
    const auto by_step = store.find(oldest_h);
    const auto dropped = by_step->second.find(oldest_mask);
    drop(std::move(dropped->second));
    by_step->second.erase(dropped);
    // An empty per-step map is removed, so step lengths that no longer recur do not pile up.
    if (by_step->second.empty()) store.erase(by_step);
    // The position entry is erased by the list's back key before pop_back destroys that key.
    substep_lru_position_.erase(substep_lru_.back());
    substep_lru_.pop_back();
  }
  // Where pieces cannot be solved from the full-step factors (too many
  // reactive unknowns), a piece of a patchable circuit comes from the mask's
  // main segment: its matrix with the companions for h, factorised in its
  // pivot order. Others (and sub-steps) are assembled and factorised on
  // their own, pieces of small systems densely.
  using Method = sparse::SparseLuSolver::Method;
  // Only pieces of systems with at most kDensePieceUnknowns unknowns use the dense LU.
  const bool dense = piece && pool_.state_size(graph_) <= kDensePieceUnknowns;
  auto result = piece && pieces_from_main_ && !pieces_of_any_length_
                    ? build_piece_from_main(mask, h)
                    : build_segment_with(mask, h, dense ? Method::DensePartialPivoting : Method::Supernodal);
  if (auto* error = std::get_if<SegmentError>(&result)) throw std::runtime_error(error->to_string());
  ++substep_segments_built_;
  auto& store = piece ? piece_segments_ : substep_segments_;
  // store[h] creates the per-step map the first time this h is seen.
  const auto it = store[h].emplace(mask, std::move(std::get<Segment>(result))).first;
  substep_lru_.push_front(key);
  const auto placed = substep_lru_position_.emplace(std::move(key), SubstepEntry{substep_lru_.begin(), &it->second});
  // The new entry also fills the memo slot, so an immediate repeat hits it.
  slot = SubstepMemoSlot{piece, h, mask, &placed.first->second};
  return it->second;
}

}  // namespace zerkol::pwl
