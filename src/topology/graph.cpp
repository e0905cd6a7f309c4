/*
 * Graph stores nodes and branches in append-only vectors whose positions are their ids, with
 * optional branch names in a separate vector. Every mutator first refuses while the use count
 * shows a simulation holds the circuit. Only add_node and add_branch bump revision_.
 */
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
  // Ids are dense: the new id is the count before the push, so the first node gets 0.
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

void Graph::set_branch_name(int branch_id, std::string name) {
  util::require_unused(use_, "Graph::set_branch_name", "circuit", kCircuitAdvice);
  // Negative ids are ignored. The name vector grows to fit, so naming branch 5 first leaves
  // branches 0 to 4 with empty names.
  if (branch_id < 0) return;
  const auto id = static_cast<std::size_t>(branch_id);
  if (branch_names_.size() <= id) branch_names_.resize(id + 1);
  branch_names_[id] = std::move(name);
}

const std::string& Graph::branch_name(int branch_id) const {
  static const std::string kNone;
  // Unnamed or out-of-range ids return a reference to one static empty string, which lives for the
  // whole program.
  if (branch_id < 0 || static_cast<std::size_t>(branch_id) >= branch_names_.size()) return kNone;
  return branch_names_[static_cast<std::size_t>(branch_id)];
}

std::size_t Graph::num_switches() const {
  return static_cast<std::size_t>(std::count_if(
      branches_.begin(), branches_.end(),
      [](const BranchRecord& b) { return b.kind == BranchKind::Switch; }));
}

}  // namespace zerkol::topology
