/*
 * Serves small requests from operator new. Requests of at least kLargeBufferBytes go to 2
 * MiB-aligned memory with huge pages advised. Callers must free with the same size so the matching
 * release is chosen.
 */
#include "zerkol/util/large_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace zerkol::util {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// aligned_alloc needs a size that is a multiple of the alignment, so 3 MiB rounds up to 4 MiB.
std::size_t rounded_to_huge_pages(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* large_buffer_allocate(std::size_t bytes) {
  if (bytes < kLargeBufferBytes) return ::operator new(bytes);
  const std::size_t size = rounded_to_huge_pages(bytes);
  if (size < bytes) throw std::bad_alloc();  // the rounding wrapped around
  void* p = std::aligned_alloc(kHugePage, size);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: where transparent huge pages are off, nothing changes.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void large_buffer_free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kLargeBufferBytes) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

}  // namespace zerkol::util
