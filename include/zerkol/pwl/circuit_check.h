#pragma once
// Whether a graph and a device pool describe one circuit.
#include "zerkol/pwl/device_pool.h"
#include "zerkol/topology/graph.h"

namespace zerkol::pwl {

// Throws std::invalid_argument "<operation>: ..." unless graph and pool
// describe one circuit: every branch has a device of its branch's kind, every
// device belongs to a branch, and every node a branch or a device refers to
// (gate, controlling input) is ground or a node of the graph. The engines
// index their matrices with these ids, so a pool from one builder with the
// graph of another would write past the ends. One pass over the branches.
void check_circuit(const char* operation, const topology::Graph& graph, const DevicePool& pool);

}  // namespace zerkol::pwl
