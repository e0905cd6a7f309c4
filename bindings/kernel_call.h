#pragma once
// One call into the kernel from Python, as every entry that runs the kernel
// makes it (transient, chain, BDF1, DC, AC, steady state): the one request
// builder of the bindings.
//
// With the interpreter lock held, a KernelCall
//  * claims what the call reads: graph and pool shared, after checking that
//    they describe one circuit; the cache exclusive, after checking that it
//    was made from them and built since the circuit last grew; a chain (or a
//    chain's native observer) exclusive;
//  * copies the options and converts the callables and the initial state, so
//    that nothing the caller or another thread changes afterwards reaches
//    the run;
// then run() releases the lock for the kernel, with a RunPoller installed
// (Ctrl-C, progress, interpreter exit), and takes it back.
//
// Interpreter exit. A daemon thread may still be inside the kernel when the
// interpreter shuts down; once finalisation has begun, a thread that takes
// the lock back is ended by the interpreter in a way C++ frames cannot
// survive (the process aborts). So the module registers an exit hook
// (atexit, which runs before finalisation): it tells every run in flight to
// stop (its next poll or callback throws InterpreterExiting, raised in
// Python as SystemExit) and waits for them, for at most a few seconds. After
// it, no thread but the exiting one takes the lock again: a call still in
// the kernel then parks its thread when it would, until the process ends.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "zerkol/solver/run_claim.h"
#include "zerkol/solver/run_request.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/topology/graph.h"
#include "zerkol/util/busy.h"
#include "zerkol/util/interrupt.h"

namespace zerkol::bindings {

namespace py = pybind11;

// Thrown inside the kernel when the interpreter is exiting; a call ends with
// SystemExit in Python.
class InterpreterExiting final : public std::exception {
 public:
  const char* what() const noexcept override {
    return "the interpreter is exiting; the kernel call was stopped";
  }
};

// Registers the exit hook, the translation of InterpreterExiting and
// _interrupt_threads. Called once from the module entry.
void register_interpreter_exit(py::module_& m);

// The interpreter lock, taken for a Python callback from a thread that
// released it. Throws InterpreterExiting (without taking the lock) once the
// interpreter is exiting, unless this is the exiting thread itself.
class CallbackLock {
 public:
  CallbackLock();
  ~CallbackLock();
  CallbackLock(const CallbackLock&) = delete;
  CallbackLock& operator=(const CallbackLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// Takes the lock to drop a Python reference from any thread; after the exit
// hook the reference is left alone (the interpreter is going away).
void release_reference(py::object* object);

// The interpreter lock released for this scope; taken back at its end unless
// finalisation has begun, in which case the thread parks for good. Usable as
// a py::call_guard.
class ReleasedLock {
 public:
  ReleasedLock();
  ~ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

// Polls, from inside the kernel's loops, while a call runs without the
// interpreter lock: the clock is read every 16 polls (every 16th step hands
// its time to poll_step, which reads it at once); on the main thread the
// lock is taken at most every 50 ms to run PyErr_CheckSignals (other threads
// receive no signals), and for a progress report at most every 0.1 s. A
// pending signal's exception (KeyboardInterrupt) is thrown, and thrown again
// by every later poll, so a kernel loop that catches failures (the DC
// strategy fallbacks) cannot swallow it; so is InterpreterExiting.
class RunPoller final : public util::InterruptPoller {
 public:
  // `progress` (None for none) is called with the fraction of [t_start,
  // t_end] the steps have reached.
  explicit RunPoller(py::object progress = py::none(), double t_start = 0.0, double t_end = 0.0);
  void poll() override;
  void poll_step(double t) override;
  // Rethrows the exception a poll threw, if any.
  void rethrow_if_interrupted() const;

 private:
  using Clock = std::chrono::steady_clock;
  void look(const double* t);

  std::uint32_t calls_ = 0;
  const bool main_thread_;
  Clock::time_point last_signal_check_ = Clock::now();
  Clock::time_point last_report_ = Clock::now();
  py::object progress_;
  double t_start_;
  double span_;
  std::exception_ptr interrupted_;
};

// Asks the kernel calls in flight on these threads (Python thread
// identifiers) to stop: the next poll of each raises KeyboardInterrupt.
// Returns how many were asked. A sweep's thread pool uses it after Ctrl-C.
std::size_t interrupt_threads(const std::vector<unsigned long>& threads);

// Counts the calls in the kernel, for the exit hook to wait on and for
// interrupt_threads.
class InFlight {
 public:
  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

class KernelCall {
 public:
  // Checks and claims graph, pool and (when given) the cache; throws as
  // solver::RunClaim does, with `operation` as the messages' prefix.
  KernelCall(const char* operation, const topology::Graph& graph, const pwl::DevicePool& pool,
             const pwl::PwlStateSpaceCache* cache = nullptr);
  ~KernelCall();
  KernelCall(const KernelCall&) = delete;
  KernelCall& operator=(const KernelCall&) = delete;

  // Copies the options: the run reads the copy (options()).
  void set_options(const solver::SimulationOptions& opts);
  const solver::SimulationOptions& options() const { return *options_; }
  // The schedule, the injection and the DC start.
  void set_schedule(const py::object& switch_fn, const py::object& b_extra_fn, bool start_from_dc_op);
  // initial_state (None leaves the request without one); the cast error for
  // anything that is not a float vector. The engines check its length.
  void set_initial_state(const py::object& initial_state);
  // The step observer (None for none); a chain's native observer claims the
  // chain it steps.
  void set_observer(const py::object& observer);
  // Claims `use` for this call only (a chain the run steps); throws
  // std::runtime_error naming the operation when another run holds it.
  void claim(const util::UseCount& use, const char* object, const char* advice);
  void set_should_continue(const py::object& should_continue);
  // Progress reports over the options' window (set the options first).
  void set_progress(const py::object& progress);

  solver::RunRequest request;

  // Runs kernel(request, options) (or kernel() for a call without a
  // request) with the lock released and a poller installed; an
  // interruption the kernel swallowed is raised all the same.
  template <typename Kernel>
  auto run(Kernel&& kernel) {
    RunPoller poller(progress_, options_ ? options_->t_start : 0.0, options_ ? options_->t_end : 0.0);
    const util::InterruptScope scope(poller);
    const InFlight in_flight;
    auto result = [&] {
      const ReleasedLock released;
      if constexpr (std::is_invocable_v<Kernel&>) {
        return kernel();
      } else {
        return kernel(static_cast<const solver::RunRequest&>(request), *options_);
      }
    }();
    poller.rethrow_if_interrupted();
    return result;
  }

 private:
  const char* operation_;
  solver::RunClaim claim_;
  std::vector<std::unique_ptr<util::ExclusiveUse>> exclusive_;
  std::optional<solver::SimulationOptions> options_;
  py::object progress_ = py::none();
};

}  // namespace zerkol::bindings
