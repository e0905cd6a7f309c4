#pragma once
// Marks an object as in use by a running simulation. A run takes its marks
// once at its start and drops them at its end (no per-step cost); while an
// object is marked, the calls that add, remove or reallocate what the run
// walks refuse with std::runtime_error instead of pulling memory from under
// the run.
//
// The marks are a guard, not a lock: taking a mark and the refusal it causes
// are atomic, but a mutator that checked before a run took its mark is not
// stopped. Callers that share objects between threads serialise the start of
// a run with the mutators (the Python bindings hold the interpreter lock for
// both).
#include <atomic>
#include <cstdint>

namespace zerkol::util {

// Number of runs using an object now. A copy starts unused: it is another
// object, which no run refers to.
class UseCount {
 public:
  UseCount() = default;
  UseCount(const UseCount&) noexcept {}
  UseCount& operator=(const UseCount&) noexcept { return *this; }

  bool in_use() const { return count_.load(std::memory_order_acquire) != 0; }

 private:
  friend class SharedUse;
  friend class ExclusiveUse;
  mutable std::atomic<std::uint32_t> count_{0};
};

// Throws std::runtime_error "<operation>: this <object> is in use by a running
// simulation; <advice>" when `use` is marked.
void require_unused(const UseCount& use, const char* operation, const char* object, const char* advice);

// A mark that any number of runs may hold at once (they only read the object).
class SharedUse {
 public:
  explicit SharedUse(const UseCount& use);
  ~SharedUse();
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

 private:
  const UseCount& use_;
};

// A mark only one run may hold (the run writes the object's working state).
// Throws as require_unused does when the object is marked already.
class ExclusiveUse {
 public:
  ExclusiveUse(const UseCount& use, const char* operation, const char* object, const char* advice);
  ~ExclusiveUse();
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  const UseCount& use_;
};

}  // namespace zerkol::util
