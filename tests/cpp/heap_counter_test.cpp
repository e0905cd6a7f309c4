// Allocations are counted where they all end. In a plain build that is
// malloc, which glibc lets an executable interpose (the originals stay
// reachable under their __libc_ names). Under AddressSanitizer the sanitizer
// owns malloc and must see every call, so the count comes from its
// allocation hook instead, which sees malloc, calloc, realloc and operator
// new alike.
#include "heap_counter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <Eigen/Dense>

#if defined(__SANITIZE_ADDRESS__)
#define ZERKOL_HEAP_COUNTER_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZERKOL_HEAP_COUNTER_HOOK 1
#endif
#endif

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

#ifdef ZERKOL_HEAP_COUNTER_HOOK

// The sanitizer runtime's public hook (declared here: not every compiler
// installation ships the sanitizer headers).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_allocation(const volatile void*, std::size_t) { count_one(); }
void on_release(const volatile void*) {}
// Installed before main, so before any test counts.
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_allocation, on_release);
}  // namespace

#else

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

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

#endif

TEST(HeapCounter, SeesEigenVectorsAndOperatorNew) {
  using zerkol::test_support::count_allocations;
  EXPECT_EQ(count_allocations([] { Eigen::VectorXd v(17); v.setZero(); }), 1);
  EXPECT_EQ(count_allocations([] { std::vector<int> v(3); }), 1);
  EXPECT_EQ(count_allocations([] {}), 0);
}
