/*
 * Checks that a graph and a device pool describe the same circuit before an operation uses them.
 * Every node that a branch references, including VCVS inputs and MOSFET or IGBT gates, must lie in
 * -1..num_nodes-1. Each branch must have a device whose kind belongs to the branch's category. The
 * pool must hold no device for a branch id outside 0..num_branches-1. A failure throws
 * invalid_argument, prefixed with the operation's name.
 */
#include "zerkol/pwl/circuit_check.h"

#include <stdexcept>
#include <string>

#include "zerkol/util/format.h"

namespace zerkol::pwl {

namespace {

using util::fmt;

[[noreturn]] void mismatch(const char* operation, const std::string& what) {
  throw std::invalid_argument(std::string(operation) + ": graph and pool do not belong together: " + what +
                              "; pass the graph and the pool of the same builder");
}

void check_node(const char* operation, int node, int num_nodes, int branch_id, const char* role) {
  if (node < -1 || node >= num_nodes) {
    mismatch(operation, std::string("the ") + role + " of branch " + fmt(branch_id) + " is node " + fmt(node) +
                            ", but the graph has nodes 0.." + fmt(num_nodes - 1));
  }
}

}  // namespace

void check_circuit(const char* operation, const topology::Graph& graph, const pwl::DevicePool& pool) {
  const int num_nodes = graph.num_nodes();
  const auto& devices = pool.devices();
  for (const auto& br : graph.branches()) {
    check_node(operation, br.from, num_nodes, br.id, "from-node");
    check_node(operation, br.to, num_nodes, br.id, "to-node");
    const auto it = devices.find(br.id);
    if (it == devices.end()) mismatch(operation, "the pool holds no device for branch " + fmt(br.id));
    const DeviceKind kind = kind_of(it->second);
    // Catches a device placed on a branch of a different kind, for example a switch device on a
    // passive branch.
    if (describe(kind).branch != br.kind) {
      mismatch(operation, "the device of branch " + fmt(br.id) + " is not of the branch's kind");
    }
    switch (kind) {
      case DeviceKind::VCVS: {
        const auto [in_pos, in_neg] = pool.vcvs_input_nodes(br.id);
        check_node(operation, in_pos, num_nodes, br.id, "positive input");
        check_node(operation, in_neg, num_nodes, br.id, "negative input");
        break;
      }
      case DeviceKind::MosfetLevel1:
        check_node(operation, pool.mosfet_level1_gate_node(br.id), num_nodes, br.id, "gate");
        break;
      case DeviceKind::IgbtLevel1:
        check_node(operation, pool.igbt_level1_gate_node(br.id), num_nodes, br.id, "gate");
        break;
      default:
        break;
    }
  }
  // Once every branch has a device, the pool can hold extra devices only when the counts differ,
  // so the scan runs only then.
  if (devices.size() != graph.num_branches()) {
    for (const auto& [id, record] : devices) {
      if (id < 0 || static_cast<std::size_t>(id) >= graph.num_branches()) {
        mismatch(operation, "the pool holds a device for branch " + fmt(id) + ", which the graph does not have");
      }
    }
  }
}

}  // namespace zerkol::pwl
