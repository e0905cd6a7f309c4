#pragma once
// What every run and every DC or AC call checks and claims once, at its start.
#include <optional>

#include "zerkol/pwl/circuit_check.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/topology/graph.h"
#include "zerkol/util/busy.h"

namespace zerkol::solver {

// Throws std::invalid_argument "<operation>: ..." unless the cache was made
// from this graph and pool and, when built, built since the graph last grew.
void check_cache(const char* operation, const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                 const pwl::DevicePool& pool);

// Checks the circuit (pwl::check_circuit) and the cache, then marks graph and pool as read by a
// run and the cache as used by this run only, until destroyed. Throws
// std::runtime_error when another run uses the cache.
class RunClaim {
 public:
  RunClaim(const char* operation, const topology::Graph& graph, const pwl::DevicePool& pool,
           const pwl::PwlStateSpaceCache* cache = nullptr);
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;

 private:
  util::SharedUse graph_use_;
  util::SharedUse pool_use_;
  std::optional<util::ExclusiveUse> cache_use_;
};

}  // namespace zerkol::solver
