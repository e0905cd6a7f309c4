#include "zerkol/topology/graph.h"

#include <algorithm>
#include <utility>

namespace zerkol::topology {

namespace {
constexpr const char* kCircuitAdvice = "change the circuit between runs, or give each thread its own circuit";
}  // namespace

int Graph::add_node(std::string name) {
  util::require_unused(use_, "Graph::add_node", "circuit", kCircuitAdvice);
  ++revision_;
  const int id = num_nodes();
  nodes_.push_back(NodeRecord{id, std::move(name)});
  return id;
}

int Graph::add_branch(int from, int to, BranchKind kind) {
  util::require_unused(use_, "Graph::add_branch", "circuit", kCircuitAdvice);
  ++revision_;
  const int id = static_cast<int>(branches_.size());
  branches_.push_back(BranchRecord{id, from, to, kind});
  return id;
}

std::size_t Graph::num_switches() const {
  return static_cast<std::size_t>(std::count_if(
      branches_.begin(), branches_.end(),
      [](const BranchRecord& b) { return b.kind == BranchKind::Switch; }));
}

}  // namespace zerkol::topology
