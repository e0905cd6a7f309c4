/*
 * UseCount marks an object held by running simulations. SharedUse raises the count for its
 * lifetime. ExclusiveUse claims the object only from zero and stores zero when it ends.
 * require_unused throws while any use is live.
 */
#include "zerkol/util/busy.h"

#include <stdexcept>
#include <string>

namespace zerkol::util {

namespace {

[[noreturn]] void refuse(const char* operation, const char* object, const char* advice) {
  throw std::runtime_error(std::string(operation) + ": this " + object + " is in use by a running simulation; " +
                           advice);
}

}  // namespace

void require_unused(const UseCount& use, const char* operation, const char* object, const char* advice) {
  if (use.in_use()) refuse(operation, object, advice);
}

SharedUse::SharedUse(const UseCount& use) : use_(use) { use_.count_.fetch_add(1, std::memory_order_acq_rel); }

SharedUse::~SharedUse() { use_.count_.fetch_sub(1, std::memory_order_acq_rel); }

ExclusiveUse::ExclusiveUse(const UseCount& use, const char* operation, const char* object, const char* advice)
    : use_(use) {
  std::uint32_t idle = 0;
  // The exchange succeeds only from 0, so an exclusive claim fails against any shared or exclusive
  // holder.
  if (!use_.count_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) refuse(operation, object, advice);
}

ExclusiveUse::~ExclusiveUse() { use_.count_.store(0, std::memory_order_release); }

}  // namespace zerkol::util
