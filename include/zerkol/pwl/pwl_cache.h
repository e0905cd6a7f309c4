#pragma once
// Per-switch-state cache of assembled and LU-factorised MNA systems: a
// transient step is then one right-hand side and one pair of triangular
// solves.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/sparse/direct_solver.h"
#include "zerkol/sparse/types.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"
#include "zerkol/util/busy.h"

namespace zerkol::pwl {

// One cached switch-state combination.
struct Segment {
  sparse::SparseMatrix M;  // compressed
  sparse::Vector b_constant;
  std::unique_ptr<sparse::DirectSolver> solver;  // holds the factorisation of M
  std::size_t state_size = 0;
};

struct SegmentError {
  enum class Reason { StructurallySingular = 0, NumericallySingular = 1, NoSegmentBuilt = 2 };
  Reason reason;
  topology::SwitchStateMask mask;
  double dt;
  // "PwlStateSpaceCache: {reason words} for mask {mask} (dt={dt})"
  std::string to_string() const;
};

class PwlStateSpaceCache {
 public:
  // build() enumerates 2^n switch states; above this many switches it refuses
  // at once (std::invalid_argument) instead of running for hours and
  // exhausting memory. A segment of a 40-unknown inverter costs about 40 us
  // and 7 kB (bench/bench_cache.cpp), so 18 switches take ~10 s and ~2 GB and
  // every further switch doubles both.
  static constexpr std::size_t kMaxEagerSwitches = 18;

  PwlStateSpaceCache(const topology::Graph& graph, const DevicePool& pool);

  // Build the PWL cache eagerly. dt=0 means static-only (no trap companion).
  // Enumerates all 2^n masks in reflected Gray-code order. Throws
  // std::invalid_argument above 64 switches (the mask's limit) or above
  // kMaxEagerSwitches or for a graph and pool of different circuits
  // (check_circuit), std::runtime_error for the first singular segment or
  // while a run uses the cache.
  void build(double dt);
  double dt() const { return dt_; }
  // Whether the last build() completed, and the graph's revision it saw.
  // Sub-step segments are kept across builds at one revision.
  bool built() const { return built_; }
  std::uint64_t built_revision() const { return built_revision_; }
  // Marked by the run that solves with this cache: a run writes the cache's
  // scratch vector and sub-step segments, so only one run at a time.
  const util::UseCount& use() const { return use_; }

  std::variant<Segment, SegmentError> build_segment(const topology::SwitchStateMask& mask, double h) const;
  // Throws std::out_of_range ("no segment built") for a mask not in the cache.
  const Segment& segment_for(const topology::SwitchStateMask& mask) const;
  // x = -M^-1 (b + b_constant) with the mask's segment; allocation-free once
  // x has the right size.
  void solve(const topology::SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x) const;
  // As solve(), with a segment for step h built on first use (h == dt() uses
  // the main segments). Throws std::runtime_error when that segment is
  // singular, std::invalid_argument for a NaN h.
  void solve_substep(const topology::SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x,
                     double h) const;

  const std::map<topology::SwitchStateMask, Segment>& segments() const { return segments_; }
  // Segments for other step sizes, keyed by step then mask (grown by solve_substep).
  const std::map<double, std::map<topology::SwitchStateMask, Segment>>& substep_segments() const {
    return substep_segments_;
  }
  const topology::Graph& graph() const { return graph_; }
  const DevicePool& pool() const { return pool_; }

 private:
  const topology::Graph& graph_;
  const DevicePool& pool_;
  std::map<topology::SwitchStateMask, Segment> segments_;
  double dt_ = 0.0;
  bool built_ = false;
  std::uint64_t built_revision_ = 0;
  util::UseCount use_;
  mutable std::map<double, std::map<topology::SwitchStateMask, Segment>> substep_segments_;
  mutable sparse::Vector rhs_scratch_;  // b + b_constant, reused across solves
};

}  // namespace zerkol::pwl
