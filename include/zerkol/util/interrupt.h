#pragma once
// Interruption of long kernel calls, without the kernel knowing who asks.
//
// A front end installs a poller for the calls it makes on one thread
// (InterruptScope); every loop whose length a caller's input bounds (event
// iterations, Newton iterations, DC strategies, source steps, sweep
// frequencies, the periodic steady state's passes) calls poll_interrupt()
// once per pass; the step loops poll through a StepPoll, which hands every
// 16th step's time to the poller, so that it can also report how far a run
// has come. Without a poller a pass costs a thread-local load and a branch,
// a step a branch. The poller decides how often it really looks (a counter
// and a clock) and throws to end the call.
namespace zerkol::util {

class InterruptPoller {
 public:
  virtual ~InterruptPoller() = default;
  // Throws (any exception) to end the kernel call in progress.
  virtual void poll() = 0;
  // Every 16th time step of a run (StepPoll), with the time the step
  // reaches; a poller that reports progress reads it. Polls by default.
  virtual void poll_step(double t) {
    (void)t;
    poll();
  }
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

// The step loops' poll, made once per run: it reads the thread's poller
// once, so that a step costs a branch on a register and a count, and the
// poller is called every 16 steps (a step is microseconds or more).
class StepPoll {
 public:
  StepPoll() : poller_(detail::t_interrupt_poller) {}
  void operator()(double t) {
    if (poller_ != nullptr && (++steps_ & 15u) == 0) poller_->poll_step(t);
  }

 private:
  InterruptPoller* poller_;
  unsigned steps_ = 0;
};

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
