#pragma once
// Allocator for the large buffers a long run writes once, front to back
// (recorded states). Such a buffer is touched page by page as the run fills
// it, and each first touch of a 4 KiB page costs a fault; a buffer of at least
// kLargeBufferBytes is placed on 2 MiB boundaries and offered to the kernel
// for transparent huge pages, which takes 512 times fewer faults where the
// system allows it (and changes nothing where it does not). Smaller buffers
// come from operator new as usual. A value made without arguments (a
// vector's resize) is left uninitialised, so a buffer grown to be written at
// once costs no zero fill.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace zerkol::util {

inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Raw storage of `bytes`; large_buffer_free with the same size releases it.
// Throws std::bad_alloc.
void* large_buffer_allocate(std::size_t bytes);
void large_buffer_free(void* p, std::size_t bytes) noexcept;

template <typename T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(large_buffer_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { large_buffer_free(p, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;  // default-initialised: a double keeps whatever the memory holds
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zerkol::util
