#include "zerkol/pwl/pwl_cache.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "zerkol/pwl/assembly.h"
#include "zerkol/pwl/circuit_check.h"
#include "zerkol/util/format.h"

namespace zerkol::pwl {

using topology::SwitchStateMask;
using util::fmt;

namespace {

const char* reason_words(SegmentError::Reason reason) {
  switch (reason) {
    case SegmentError::Reason::StructurallySingular:
      return "structurally singular";
    case SegmentError::Reason::NumericallySingular:
      return "numerically singular";
    case SegmentError::Reason::NoSegmentBuilt:
      return "no segment built";
  }
  return "unknown failure";
}

// x = -M^-1 (b + b_constant). The sum is formed negated in the scratch vector,
// so the solve writes the result directly; nothing is allocated once scratch
// and x have the state size.
void solve_with(const Segment& seg, const sparse::Vector& b, sparse::Vector& x, sparse::Vector& scratch,
                const char* operation) {
  if (b.size() != seg.b_constant.size()) {
    throw std::invalid_argument(std::string(operation) + ": b has length " + fmt(b.size()) +
                                " but the state size is " + fmt(seg.b_constant.size()));
  }
  scratch.resize(seg.b_constant.size());
  scratch.noalias() = -(b + seg.b_constant);
  seg.solver->solve(scratch, x);
}

}  // namespace

std::string SegmentError::to_string() const {
  return std::string("PwlStateSpaceCache: ") + reason_words(reason) + " for mask " + mask.to_string() +
         " (dt=" + fmt(dt) + ")";
}

PwlStateSpaceCache::PwlStateSpaceCache(const topology::Graph& graph, const DevicePool& pool)
    : graph_(graph), pool_(pool) {}

std::variant<Segment, SegmentError> PwlStateSpaceCache::build_segment(const SwitchStateMask& mask,
                                                                      double h) const {
  Segment seg;
  assemble_pwl_system(graph_, pool_, mask, seg.M, seg.b_constant, h);
  seg.M.makeCompressed();
  seg.state_size = static_cast<std::size_t>(seg.b_constant.size());
  auto solver = std::make_unique<sparse::SparseLuSolver>();
  if (!solver->analyze(seg.M)) return SegmentError{SegmentError::Reason::StructurallySingular, mask, h};
  if (!solver->factorize(seg.M)) return SegmentError{SegmentError::Reason::NumericallySingular, mask, h};
  seg.solver = std::move(solver);
  return seg;
}

void PwlStateSpaceCache::build(double dt) {
  util::require_unused(use_, "PwlStateSpaceCache::build", "cache", "give each thread its own cache");
  check_circuit("PwlStateSpaceCache::build", graph_, pool_);
  // Sub-step segments outlive a rebuild, unless the circuit has grown since
  // they were assembled.
  if (graph_.revision() != built_revision_) substep_segments_.clear();
  built_ = false;
  built_revision_ = graph_.revision();
  dt_ = dt;
  segments_.clear();

  const std::size_t n_sw = graph_.num_switches();
  if (n_sw > SwitchStateMask::kMaxSwitches) static_cast<void>(SwitchStateMask{n_sw});  // throws its own message
  if (n_sw > kMaxEagerSwitches) {
    throw std::invalid_argument("PwlStateSpaceCache::build: " + fmt(std::uint64_t{n_sw}) +
                                " switches exceed the eager-build cap of " +
                                fmt(std::uint64_t{kMaxEagerSwitches}) + " switches (2^" +
                                fmt(std::uint64_t{n_sw}) +
                                " switch states would each be assembled, factorised and kept)");
  }

  const std::uint64_t count = std::uint64_t{1} << n_sw;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Reflected Gray code: consecutive masks differ in exactly one switch.
    SwitchStateMask mask(n_sw);
    mask.set_bits(i ^ (i >> 1));
    auto result = build_segment(mask, dt);
    if (auto* error = std::get_if<SegmentError>(&result)) throw std::runtime_error(error->to_string());
    segments_.try_emplace(mask, std::move(std::get<Segment>(result)));
  }
  built_ = true;
}

const Segment& PwlStateSpaceCache::segment_for(const SwitchStateMask& mask) const {
  const auto it = segments_.find(mask);
  if (it == segments_.end()) {
    throw std::out_of_range(SegmentError{SegmentError::Reason::NoSegmentBuilt, mask, dt_}.to_string());
  }
  return it->second;
}

void PwlStateSpaceCache::solve(const SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x) const {
  solve_with(segment_for(mask), b, x, rhs_scratch_, "PwlStateSpaceCache::solve");
}

void PwlStateSpaceCache::solve_substep(const SwitchStateMask& mask, const sparse::Vector& b, sparse::Vector& x,
                                       double h) const {
  if (h == dt_) {
    solve(mask, b, x);
    return;
  }
  // A NaN key would break the ordering of the step-size map.
  if (std::isnan(h)) throw std::invalid_argument("PwlStateSpaceCache::solve_substep: step h is nan");
  auto& by_mask = substep_segments_[h];
  auto it = by_mask.find(mask);
  if (it == by_mask.end()) {
    auto result = build_segment(mask, h);
    if (auto* error = std::get_if<SegmentError>(&result)) throw std::runtime_error(error->to_string());
    it = by_mask.emplace(mask, std::move(std::get<Segment>(result))).first;
  }
  solve_with(it->second, b, x, rhs_scratch_, "PwlStateSpaceCache::solve_substep");
}

}  // namespace zerkol::pwl
