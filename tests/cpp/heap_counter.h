#pragma once
// Heap-allocation counter shared by the tests that check hot paths for
// allocations. malloc itself is interposed (heap_counter_test.cpp), not only
// operator new, because Eigen allocates its vectors with malloc directly;
// under AddressSanitizer the sanitizer's allocation hook counts instead.
#include <atomic>

namespace zerkol::test_support {

// Allocations (malloc, calloc, realloc) are counted while g_counting is set.
extern std::atomic<bool> g_counting;
extern std::atomic<long> g_allocations;

// Counts the allocations made while `f` runs.
template <typename F>
long count_allocations(F&& f) {
  g_allocations = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_allocations.load();
}

}  // namespace zerkol::test_support
