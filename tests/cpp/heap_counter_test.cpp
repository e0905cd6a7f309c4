// glibc lets an executable interpose malloc; the originals stay reachable
// under their __libc_ names.
#include "heap_counter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <Eigen/Dense>

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace zerkol::test_support {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace zerkol::test_support

namespace {
void count_one() {
  using namespace zerkol::test_support;
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void* malloc(std::size_t n) {
  count_one();
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t count, std::size_t n) {
  count_one();
  return __libc_calloc(count, n);
}
extern "C" void* realloc(void* p, std::size_t n) {
  count_one();
  return __libc_realloc(p, n);
}

TEST(HeapCounter, SeesEigenVectorsAndOperatorNew) {
  using zerkol::test_support::count_allocations;
  EXPECT_EQ(count_allocations([] { Eigen::VectorXd v(17); v.setZero(); }), 1);
  EXPECT_EQ(count_allocations([] { std::vector<int> v(3); }), 1);
  EXPECT_EQ(count_allocations([] {}), 0);
}
