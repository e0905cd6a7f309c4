#pragma once
// Topology of a circuit: nodes and two-terminal branches, each branch tagged
// with its topological category. Electrical values live in the DevicePool.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zerkol/util/busy.h"

namespace zerkol::topology {

enum class BranchKind : std::uint8_t {
  PassiveLinear = 0,
  Source = 1,
  Switch = 2,  // enumerated by the PWL cache; one bit of the switch-state mask each
  Nonlinear = 3,
};

struct NodeRecord {
  int id;
  std::string name;
};

// Positive branch current flows from `from` through the element to `to`.
// Node id -1 is ground.
struct BranchRecord {
  int id;
  int from;
  int to;
  BranchKind kind;
};

class Graph {
 public:
  int add_node(std::string name);
  // Endpoints are taken as given (the builder resolves them). Both throw
  // std::runtime_error while a run uses the graph.
  int add_branch(int from, int to, BranchKind kind);

  int num_nodes() const { return static_cast<int>(nodes_.size()); }
  std::size_t num_branches() const { return branches_.size(); }
  // Linear walk over the branch list on every call.
  std::size_t num_switches() const;
  static int ground() { return -1; }

  const std::vector<NodeRecord>& nodes() const { return nodes_; }
  const std::vector<BranchRecord>& branches() const { return branches_; }

  // Component name of a branch, so kernel messages can name what is wrong
  // ("R1: R = 0 ..."); set by the builder. Empty when it has none.
  void set_branch_name(int branch_id, std::string name);
  const std::string& branch_name(int branch_id) const;
  // Grows by one with every node and branch added: a PWL cache built at one
  // revision is stale at any other.
  std::uint64_t revision() const { return revision_; }
  // Marked by the runs that walk this graph; add_node, add_branch and
  // set_branch_name refuse while it is marked.
  const util::UseCount& use() const { return use_; }

 private:
  std::vector<NodeRecord> nodes_;
  std::vector<BranchRecord> branches_;
  std::vector<std::string> branch_names_;  // by branch id; may be shorter than branches_
  std::uint64_t revision_ = 0;
  util::UseCount use_;
};

}  // namespace zerkol::topology
