/*
 * Checks that a run's graph, device pool and optional companion cache belong together, then takes
 * use claims on each of them; check_cache rejects a cache made from other objects or built before
 * the graph's latest revision.
 */
#include "zerkol/solver/run_claim.h"

#include <stdexcept>
#include <string>

#include "zerkol/pwl/circuit_check.h"

namespace zerkol::solver {

void check_cache(const char* operation, const pwl::PwlStateSpaceCache& cache, const topology::Graph& graph,
                 const pwl::DevicePool& pool) {
  if (&cache.graph() != &graph || &cache.pool() != &pool) {
    throw std::invalid_argument(std::string(operation) +
                                ": the cache was made from another graph or pool than the ones given; make the "
                                "cache from this circuit's graph and pool");
  }
  // A cache that is not built yet passes; only a built one is compared with the graph's revision.
  if (cache.built() && cache.built_revision() != graph.revision()) {
    throw std::invalid_argument(std::string(operation) +
                                ": the circuit changed after the cache was built; call cache.build(dt) again");
  }
}

RunClaim::RunClaim(const char* operation, const topology::Graph& graph, const pwl::DevicePool& pool,
                   const pwl::PwlStateSpaceCache* cache)
    : graph_use_((pwl::check_circuit(operation, graph, pool), graph.use())), pool_use_(pool.use()) {
  if (cache != nullptr) {
    check_cache(operation, *cache, graph, pool);
    cache_use_.emplace(cache->use(), operation, "cache", "give each thread its own cache");
  }
}

}  // namespace zerkol::solver
