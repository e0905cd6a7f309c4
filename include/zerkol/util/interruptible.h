#pragma once
// A computation that cannot poll for an interrupt itself, made interruptible.
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "zerkol/util/interrupt.h"

namespace zerkol::util {

// Runs `work` (a callable without arguments) and returns its result, for a
// computation that cannot poll itself (a dense factorisation in a library):
// with a poller installed, on a helper thread while this thread polls every
// few milliseconds. A poll that throws ends the call at once with its
// exception; the helper then finishes on its own, so `work` must own
// everything it touches (captures by value). Without a poller it runs here.
template <typename Work>
auto run_interruptibly(Work work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  if (detail::t_interrupt_poller == nullptr) return work();
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
  std::future<Result> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) poll_interrupt();
  return done.get();
}

}  // namespace zerkol::util
