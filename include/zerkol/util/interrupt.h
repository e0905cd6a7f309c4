#pragma once
// Interruption of long kernel calls, without the kernel knowing who asks.
//
// A front end installs a poller for the calls it makes on one thread
// (InterruptScope); every loop whose length a caller's limit bounds (event
// iterations, Newton iterations, DC strategies, source steps, sweep
// frequencies) calls poll_interrupt() once per pass. Without a poller the
// call is a thread-local load and a branch. The poller decides how often it
// really looks (a counter and a clock) and throws to end the call.
namespace zerkol::util {

class InterruptPoller {
 public:
  virtual ~InterruptPoller() = default;
  // Throws (any exception) to end the kernel call in progress.
  virtual void poll() = 0;
};

namespace detail {
// constinit: statically initialised, so other translation units read and
// write it directly instead of through a thread-local wrapper function that
// may have to run a dynamic initialiser.
extern thread_local constinit InterruptPoller* t_interrupt_poller;
}  // namespace detail

inline void poll_interrupt() {
  if (InterruptPoller* poller = detail::t_interrupt_poller) poller->poll();
}

// Installs `poller` for this thread until the scope ends; scopes nest.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptPoller& poller) : previous_(detail::t_interrupt_poller) {
    detail::t_interrupt_poller = &poller;
  }
  ~InterruptScope() { detail::t_interrupt_poller = previous_; }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptPoller* previous_;
};

}  // namespace zerkol::util
