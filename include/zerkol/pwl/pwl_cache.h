#pragma once
// Per-switch-state cache of assembled and LU-factorised MNA systems: a
// transient step is then one right-hand side and one pair of triangular
// solves.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/neighbour_update.h"
#include "zerkol/sparse/direct_solver.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"
#include "zerkol/util/busy.h"

namespace zerkol::pwl {

// M(dt)^-1 R_J for one switch state, where R_J holds the columns J of the
// reactive pattern that have entries (PwlStateSpaceCache::solve_piece_from).
struct PieceUpdate {
  std::vector<double> solved;            // W = M(dt)^-1 R_J, n x |J| row-major
  std::vector<double> solved_rows_of_j;  // W_J = E_J^T W, |J| x |J| row-major
  // M(dt) by rows, so that M(dt) x sums each row in a register.
  Eigen::SparseMatrix<double, Eigen::RowMajor, int> rows;
  // s and (I + s W_J)^-1 for a few recent steps h (lengths recur), each
  // inverse |J| x |J| row-major; a slot's h is 0 while it is empty.
  static constexpr std::size_t kInverseSlots = 8;
  mutable std::array<double, kInverseSlots> inverse_h{};
  mutable std::array<double, kInverseSlots> inverse_s{};
  mutable std::vector<double> inverses;
};

// One cached switch-state combination.
struct Segment {
  sparse::SparseMatrix M;  // compressed
  sparse::Vector b_constant;
  std::unique_ptr<sparse::DirectSolver> solver;  // holds the factorisation of M
  std::size_t state_size = 0;
  // Built by the first solve_piece_from with this segment, dropped with it.
  mutable std::unique_ptr<const PieceUpdate> piece_update = nullptr;
};

struct SegmentError {
  // NonFinite: a component value makes the matrix, b_constant or a companion
  // coefficient infinite or NaN.
  enum class Reason { StructurallySingular = 0, NumericallySingular = 1, NoSegmentBuilt = 2, NonFinite = 3 };
  Reason reason;
  topology::SwitchStateMask mask;
  double dt;
  std::string detail = {};  // what to change, naming components and nodes; may be empty
  // "PwlStateSpaceCache: {reason words} for mask {mask} (dt={dt})", then
  // ": {detail}" when there is one.
  std::string to_string() const;
};

// Two ways to fill the cache. Eager: build() assembles and factorises every
// one of the 2^n switch states up front. Lazy: build() only checks the
// circuit; a switch state's segment is built the first time a lookup
// (segment_for, solve, solve_substep with h == dt()) asks for it, and kept,
// so start-up time and memory follow the switch states a run visits. The
// segments and their solves are identical either way.
//
// Segment lifetime: a reference from segment_for() stays valid until the
// next build() or, when max_segments() is set, until a lookup of another
// mask (which may drop it to make room). Hold it across no other lookup.
//
// One cache serves one run at a time: lookups through a const cache insert
// segments and move the lookup memo, without locking.
class PwlStateSpaceCache {
 public:
  // An eager build enumerates 2^n switch states; above this many switches it
  // refuses at once (std::invalid_argument) instead of running for hours and
  // exhausting memory, and the default mode builds lazily instead. A segment
  // of a 40-unknown inverter costs about 40 us and 7 kB
  // (bench/bench_cache.cpp), so 18 switches take ~10 s and ~2 GB eagerly and
  // every further switch doubles both.
  static constexpr std::size_t kMaxEagerSwitches = 18;

  PwlStateSpaceCache(const topology::Graph& graph, const DevicePool& pool);

  // Build the PWL cache eagerly. dt=0 means static-only (no trap companion).
  // Eager builds enumerate the masks in reflected Gray-code order.
  //   lazy unset: eager up to kMaxEagerSwitches switches (when max_segments,
  //     if set, holds all 2^n masks), lazy otherwise;
  //   lazy = true: lazy at any switch count;
  //   lazy = false: eager; std::invalid_argument above kMaxEagerSwitches or
  //     when max_segments is set below 2^n.
  // max_segments (0 = no limit) bounds the main segments held: the least
  // recently used one is dropped before a new one is added, and rebuilt if
  // met again. Throws std::invalid_argument above 64 switches (the mask's
  // limit); an eager build throws std::runtime_error for the first singular
  // segment or one with an unusable (non-finite) value, a lazy one when a
  // run meets it (same message). Throws std::invalid_argument for a graph
  // and pool of different circuits (check_circuit) and std::runtime_error
  // while a run uses the cache.
  //
  // neighbour_updates (lazy builds only): a switch state met for the first
  // time is solved from the factors of a recently factorised state a few
  // switches away plus a low-rank update, or factorised in that state's
  // pivot order, while that is cheaper than factorising it with a pivot
  // search (pwl/neighbour_update.h says when). Its solves then differ from
  // the state's own factors by rounding. Unset: on when the circuit has more
  // than kMaxEagerSwitches switches (where switch states rarely repeat and
  // the build is lazy), off otherwise, so the segments are those of an eager
  // build, bit for bit.
  void build(double dt, std::optional<bool> lazy = std::nullopt, std::size_t max_segments = 0,
             std::optional<bool> neighbour_updates = std::nullopt);
  bool neighbour_updates() const { return neighbour_updates_; }
  // Main segments served by an update since build() (those that outlived
  // their account and were factorised included).
  std::uint64_t segments_updated() const { return segments_updated_; }
  double dt() const { return dt_; }
  // Whether the last build() completed, and the graph's revision it saw.
  // Sub-step segments are kept across builds at one revision.
  bool built() const { return built_; }
  std::uint64_t built_revision() const { return built_revision_; }
  // Marked by the run that solves with this cache: a run writes the cache's
  // scratch vector and sub-step segments, so only one run at a time.
  const util::UseCount& use() const { return use_; }

  // How the last build() fills the cache, and what it holds now.
  bool lazy() const { return lazy_; }
  std::size_t max_segments() const { return max_segments_; }
  // Main (full-step) segments held now: 2^n after an eager build.
  std::size_t num_segments() const { return segments_.size(); }
  // Main segments assembled and factorised since build(), rebuilds of
  // dropped segments included.
  std::uint64_t segments_built() const { return segments_built_; }

  // A segment is refused (NonFinite) when a component value is unusable at
  // step h, before any factorisation; a singular one names the nodes or
  // branch currents it leaves undetermined.
  std::variant<Segment, SegmentError> build_segment(const topology::SwitchStateMask& mask, double h) const;
  // The mask's main segment, built first if the cache is lazy. Throws
  // std::out_of_range ("no segment built") for a mask the cache does not
  // cover (not built eagerly, another switch count, bits beyond it; the
  // message says how many switches the circuit has) and
  // std::runtime_error when a lazily built segment is singular.
  const Segment& segment_for(const topology::SwitchStateMask& mask) const;
  // x = -M^-1 (b + b_constant) with the mask's segment; allocation-free once
  // x has the right size and the segment exists.
  void solve(const topology::SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x) const;
  // As solve(), with a segment for step h built on first use (h == dt() uses
  // the main segments). Throws std::runtime_error when that segment is
  // singular, std::invalid_argument for a NaN h.
  void solve_substep(const topology::SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x,
                     double h) const;
  // The mask's segment for step h (the main one when h == dt()), built on
  // first use; valid until the next lookup of a segment for another step.
  // Throws as solve_substep does.
  const Segment& substep_segment_for(const topology::SwitchStateMask& mask, double h) const;

  // The main segments held now (every mask after an eager build; those built
  // so far, less any dropped, after a lazy one).
  const std::map<topology::SwitchStateMask, Segment>& segments() const { return segments_; }
  // Segments for other step sizes, keyed by step then mask (grown by
  // solve_substep). At most kMaxSubstepSegments are held: the least recently
  // used one is dropped before a new one is added, and rebuilt (identically)
  // if met again. Sub-step lengths that recur (the quantised lengths of
  // switch-edge timing, 62 per switch state) are each factorised once while
  // they fit; lengths that never recur (exact commutation instants) cost a
  // factorisation each, as they always did, but no longer grow the store.
  static constexpr std::size_t kMaxSubstepSegments = 4096;
  // The bound where pieces are refactorised from their main segments (see
  // solve_piece_from), whose rebuild costs about a solve.
  static constexpr std::size_t kMaxRefactorisedPieces = 256;
  const std::map<double, std::map<topology::SwitchStateMask, Segment>>& substep_segments() const {
    return substep_segments_;
  }
  // Sub-step and piece segments held now (one bound covers both stores).
  std::size_t num_substep_segments() const { return substep_lru_.size(); }
  // Sub-step and piece segments built since build(), rebuilds of dropped
  // ones included.
  std::uint64_t substep_segments_built() const { return substep_segments_built_; }

  // The pieces of edge-timed steps: as solve_substep / substep_segment_for,
  // from a store of their own (under the same bound), for the runs that need
  // a piece's own factors (see solve_piece_from for the others). Their
  // lengths recur, a few dozen per switch state, and each is met first in the
  // middle of a run,
  // so their factorisation is on the run's path. Where pieces of any length
  // are not served (too many reactive unknowns), a piece is its switch
  // state's main matrix with the companions for h, refactorised in the main
  // segment's pivot order (about a solve's work; a pivot that no longer holds
  // is found with a search). Otherwise (a run that needs a piece's own
  // matrix) up to kDensePieceUnknowns unknowns they are factorised densely
  // (several times cheaper to build than the supernodal factors, see
  // sparse::SparseLuSolver), larger systems as the other segments are.
  // h == dt() uses the main segments.
  static constexpr std::size_t kDensePieceUnknowns = 48;
  void solve_piece(const topology::SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x,
                   double h) const;
  const Segment& piece_segment_for(const topology::SwitchStateMask& mask, double h) const;
  const std::map<double, std::map<topology::SwitchStateMask, Segment>>& piece_segments() const {
    return piece_segments_;
  }
  std::size_t num_piece_segments() const;

  // Pieces of any length without a factorisation of their own. The
  // trapezoidal companions are linear in 1/h: M(h) = M(dt) + s R with
  // s = 2/h - 2/dt and R the reactive pattern (+C between a capacitor's
  // nodes, -L on an inductor's row, -M between coupled windings; saturable
  // inductors stamp no companion). R has entries in few columns J (a grounded
  // capacitor or an inductor adds one), so R = R_J E_J^T and
  //   M(h)^-1 = M(dt)^-1 - s W (I + s W_J)^-1 E_J^T M(dt)^-1,  W = M(dt)^-1 R_J
  // (Sherman-Morrison-Woodbury): a piece is the mask's full-step solve, a
  // |J| x |J| elimination and |J| columns of W; what is kept is a
  // PieceUpdate per main segment (W, M(dt) by rows, a few |J| x |J|
  // inverses), dropped with it. Available when |J| <= kMaxPieceUpdateColumns
  // and the cache steps (dt > 0). With more reactive unknowns the update's
  // |J| x |J| elimination per length costs more than refactorising the piece
  // (|J| grows with the circuit): solve_piece's pieces are then the mask's
  // main matrix with the companions for h, refactorised in the main
  // segment's pivot order, and kept for the lengths that recur.
  static constexpr std::size_t kMaxPieceUpdateColumns = 16;
  // A piece refactorised in its main segment's pivot order keeps a pivot
  // while it is at least this fraction of the largest entry below it
  // (multipliers up to 10); otherwise it is factorised with a pivot search.
  static constexpr double kRefactorPivotThreshold = 0.1;
  static constexpr double kIncrementalPieceFraction = 1.0 / 64.0;
  bool solves_pieces_of_any_length() const;
  // x on entry: a state near the solution (the piece's start, or an earlier
  // pass); on return, x = -M(h)^-1 (b + b_constant) of the mask's system for
  // step h. A piece shorter than kIncrementalPieceFraction * dt is solved for
  // the change from the entry state, so that its history terms, about dt/h
  // times the state, cost no more digits than a solve with its own factors;
  // a longer one directly (they cost at most a few bits there). Throws
  // std::logic_error when !solves_pieces_of_any_length(), std::invalid_argument
  // for a NaN or non-positive h or a wrong length of b or x, and as segment_for
  // for the mask; allocation-free once the mask's update is built.
  void solve_piece_from(const topology::SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x,
                        double h) const;
  const topology::Graph& graph() const { return graph_; }
  const DevicePool& pool() const { return pool_; }

 private:
  using SegmentMap = std::map<topology::SwitchStateMask, Segment>;

  const Segment& lookup(const topology::SwitchStateMask& mask) const;
  // Drops every sub-step and piece segment with its index and memo.
  void clear_substeps() const;
  const Segment& held_substep(const topology::SwitchStateMask& mask, double h, bool piece) const;
  std::variant<Segment, SegmentError> build_segment_with(const topology::SwitchStateMask& mask, double h,
                                                         sparse::SparseLuSolver::Method method) const;
  // A main segment (step dt) from the build's shared assembly and analysis:
  // the matrix patched for the mask and factorised numerically, into the
  // storage of a dropped segment when there is one. Bit for bit
  // build_segment(mask, dt()), with the same errors.
  std::variant<Segment, SegmentError> build_main_segment(const topology::SwitchStateMask& mask) const;
  void drop(Segment&& segment) const;
  // build_main_segment with neighbour updates: the factors or the update of
  // a main segment, its matrix already filled.
  bool serve_from_neighbour(const topology::SwitchStateMask& mask, Segment& seg) const;
  // A piece (mask, h) from the mask's main segment: its matrix with the
  // companions for h, refactorised in the main segment's pivot order (or
  // factorised with a pivot search where a pivot would be too small).
  std::variant<Segment, SegmentError> build_piece_from_main(const topology::SwitchStateMask& mask, double h) const;
  // The same into `seg` (its storage reused where the pattern matches).
  std::optional<SegmentError> fill_piece_from_main(const topology::SwitchStateMask& mask, double h,
                                                   Segment& seg) const;
  void find_reactive_positions(double dt);
  const Segment& build_on_first_use(const topology::SwitchStateMask& mask) const;
  void remember(const topology::SwitchStateMask& mask, const Segment& segment) const;
  const PieceUpdate& piece_update_for(const Segment& segment) const;
  void find_reactive_columns(double dt);

  // R_J of solves_pieces_of_any_length (dense, n x |J|), its nonzeros and J,
  // set by build().
  Eigen::MatrixXd reactive_columns_;
  struct ReactiveEntry {
    Eigen::Index row;
    std::size_t column;  // position in J
    double value;
  };
  std::vector<ReactiveEntry> reactive_entries_;
  std::vector<int> reactive_column_ids_;
  bool pieces_of_any_length_ = false;
  // Scratch of solve_piece_from: the right-hand side's correction, the
  // full-step solve and the small system.
  mutable sparse::Vector piece_rhs_;
  mutable sparse::Vector piece_y_;
  mutable std::array<double, kMaxPieceUpdateColumns * kMaxPieceUpdateColumns> piece_small_{};
  mutable std::array<double, kMaxPieceUpdateColumns> piece_z_{};

  const topology::Graph& graph_;
  const DevicePool& pool_;
  mutable SegmentMap segments_;  // grown by lookups when lazy
  // Every main segment has one pattern (a switch stamps a conductance on or
  // off): one assembly and one ordering and symbolic analysis per build,
  // each mask's values patched in and factorised numerically.
  std::unique_ptr<SwitchedAssembly> assembly_;
  std::unique_ptr<sparse::SharedLuAnalysis> analysis_;
  bool analysed_ = false;  // analysis_ holds the pattern's analysis
  std::string unusable_;   // describe_unusable_values at dt, found once per build
  // Where the companions sit in the main segments' values and their R
  // entries (+C, -L, -M), for build_piece_from_main.
  struct ReactivePosition {
    Eigen::Index position;
    double value;
  };
  std::vector<ReactivePosition> reactive_positions_;
  bool pieces_from_main_ = false;
  // Segments dropped from the bounded store, whose matrix and factor storage
  // the next main segment takes over (at most kSpareSegments).
  static constexpr std::size_t kSpareSegments = 4;
  mutable std::vector<Segment> spare_;
  // Neighbour updates: the masks last factorised (most recent first; a mask
  // dropped from the store since is skipped) and the cost of a
  // refactorisation in operations.
  bool neighbour_updates_ = false;
  static constexpr std::size_t kRecentBases = 4;
  mutable std::array<topology::SwitchStateMask, kRecentBases> recent_bases_;
  mutable std::size_t recent_base_count_ = 0;
  mutable double refactorisation_cost_ = 0.0;
  mutable std::uint64_t segments_updated_ = 0;
  mutable std::uint64_t substep_segments_built_ = 0;
  double dt_ = 0.0;
  bool built_ = false;
  std::uint64_t built_revision_ = 0;
  util::UseCount use_;
  mutable std::map<double, std::map<topology::SwitchStateMask, Segment>> substep_segments_;
  mutable std::map<double, std::map<topology::SwitchStateMask, Segment>> piece_segments_;
  // (piece, step, mask) of every sub-step and piece segment held, least
  // recently used last.
  using SubstepKey = std::tuple<bool, double, topology::SwitchStateMask>;
  mutable std::list<SubstepKey> substep_lru_;
  struct SubstepEntry {
    std::list<SubstepKey>::iterator position;
    const Segment* segment;  // map nodes do not move
  };
  mutable std::map<SubstepKey, SubstepEntry> substep_lru_position_;
  // A few recent (step, mask) lookups, so that the edge-timed pieces of a
  // run, which cycle through a handful of lengths, skip the ordered-map
  // search. A slot names an entry of substep_lru_position_; eviction and
  // clearing reset the slots that name what they remove.
  struct SubstepMemoSlot {
    bool piece = false;
    double h = 0.0;
    topology::SwitchStateMask mask = topology::SwitchStateMask(0);
    SubstepEntry* entry = nullptr;
  };
  static constexpr std::size_t kSubstepMemoSlots = 16;
  mutable std::array<SubstepMemoSlot, kSubstepMemoSlots> substep_memo_;

  bool lazy_ = false;
  std::size_t num_switches_ = 0;  // of the last build
  std::size_t max_segments_ = 0;
  mutable std::uint64_t segments_built_ = 0;
  // Least recently used last; kept only when max_segments_ is set.
  mutable std::list<SegmentMap::iterator> lru_;
  mutable std::map<topology::SwitchStateMask, std::list<SegmentMap::iterator>::iterator> lru_position_;
  // The last mask looked up and its segment: a run that stays in one switch
  // state finds it without searching the map. Never the one dropped, since
  // it is the most recently used.
  mutable topology::SwitchStateMask last_mask_;
  mutable const Segment* last_segment_ = nullptr;
};

}  // namespace zerkol::pwl
