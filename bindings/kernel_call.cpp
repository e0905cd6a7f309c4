#include "kernel_call.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "native_callables.h"
#include "zerkol/sparse/types.h"

namespace zerkol::bindings {

namespace {

// The exit protocol (kernel_call.h). Sequentially consistent atomics: a
// thread announces that it is taking the lock (g_taking) before it reads
// g_finalising, and the hook sets g_finalising before it reads g_taking, so
// either the thread sees finalisation and parks, or the hook waits until the
// thread holds the lock.
std::atomic<bool> g_exiting{false};     // the exit hook has begun: runs stop
std::atomic<bool> g_finalising{false};  // the hook has ended: only exempt threads take the lock
std::atomic<unsigned long> g_exiting_thread{0};
unsigned long g_main_thread = 0;  // threading.main_thread().ident, read at import
std::atomic<int> g_in_flight{0};  // calls inside the kernel
std::atomic<int> g_taking{0};     // threads between their check and holding the lock

// How long the exit hook waits for the runs in flight to stop (each polls
// every few milliseconds; only a call inside a long computation that cannot
// poll takes longer).
constexpr std::chrono::seconds kExitWait{3};

// The main thread and the thread running the exit hook may always take the
// lock: the interpreter finalises on them.
bool exempt() {
  const unsigned long self = PyThread_get_thread_ident();
  return self == g_main_thread || (g_exiting.load() && self == g_exiting_thread.load());
}

[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Announces a lock acquisition; false (nothing announced) when this thread
// must not take the lock any more.
bool begin_taking() {
  g_taking.fetch_add(1);
  if ((g_finalising.load() || Py_IsFinalizing()) && !exempt()) {
    g_taking.fetch_sub(1);
    return false;
  }
  return true;
}
void end_taking() { g_taking.fetch_sub(1); }

template <typename Done>
void wait_released(Done done, std::chrono::steady_clock::duration limit) {
  const ReleasedLock released;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void on_interpreter_exit() {
  g_exiting_thread.store(PyThread_get_thread_ident());
  g_exiting.store(true);
  wait_released([] { return g_in_flight.load() == 0; }, kExitWait);
  g_finalising.store(true);
  // Threads that began taking the lock before finalising was set get it now.
  wait_released([] { return g_taking.load() == 0; }, std::chrono::hours(24));
}

// The calls in flight by thread, for interrupt_threads: a thread's nesting
// depth (a callback may start a call of its own) and whether it was asked to
// stop. Locked only at a call's start and end and when requests are
// pending.
struct ThreadCalls {
  int depth = 0;
  bool interrupted = false;
};
std::mutex g_calls_mutex;
std::unordered_map<unsigned long, ThreadCalls> g_calls;
std::atomic<int> g_interrupts_pending{0};

// Whether this thread's calls were asked to stop; clears the request.
bool take_interrupt_request() {
  if (g_interrupts_pending.load() == 0) return false;
  const std::lock_guard<std::mutex> lock(g_calls_mutex);
  const auto it = g_calls.find(PyThread_get_thread_ident());
  if (it == g_calls.end() || !it->second.interrupted) return false;
  it->second.interrupted = false;
  g_interrupts_pending.fetch_sub(1);
  return true;
}

constexpr std::chrono::milliseconds kSignalCheckPeriod{50};
constexpr std::chrono::milliseconds kProgressPeriod{100};

}  // namespace

void register_interpreter_exit(py::module_& m) {
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const InterpreterExiting& e) {
      PyErr_SetString(PyExc_SystemExit, e.what());
    }
  });
  m.def(
      "_interrupt_threads",
      [](const std::vector<unsigned long>& threads) { return interrupt_threads(threads); }, py::arg("threads"),
      "Ends the kernel calls running in the threads with these identifiers (threading.Thread.ident) as Ctrl-C "
      "ends the main thread's: each raises KeyboardInterrupt within a few milliseconds. Returns how many calls "
      "were asked to stop; a thread without a call in flight is left alone.");
  // Kept by atexit for the life of the interpreter.
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&on_interpreter_exit, py::name("_stop_runs_at_exit"), py::scope(m)));
}

CallbackLock::CallbackLock() {
  if (g_exiting.load() && !exempt()) throw InterpreterExiting();
  if (!begin_taking()) throw InterpreterExiting();
  state_ = PyGILState_Ensure();
  end_taking();
}

CallbackLock::~CallbackLock() { PyGILState_Release(state_); }

void release_reference(py::object* object) {
  // Left alone once the interpreter is going away: freeing it would need
  // the lock.
  if (!begin_taking()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  end_taking();
  delete object;
  PyGILState_Release(state);
}

ReleasedLock::ReleasedLock() : state_(PyEval_SaveThread()) {}

ReleasedLock::~ReleasedLock() {
  if (!begin_taking()) park();
  PyEval_RestoreThread(state_);
  end_taking();
}

InFlight::InFlight() {
  g_in_flight.fetch_add(1);
  const std::lock_guard<std::mutex> lock(g_calls_mutex);
  ++g_calls[PyThread_get_thread_ident()].depth;
}

InFlight::~InFlight() {
  g_in_flight.fetch_sub(1);
  const std::lock_guard<std::mutex> lock(g_calls_mutex);
  const auto it = g_calls.find(PyThread_get_thread_ident());
  if (--it->second.depth > 0) return;
  if (it->second.interrupted) g_interrupts_pending.fetch_sub(1);
  g_calls.erase(it);
}

std::size_t interrupt_threads(const std::vector<unsigned long>& threads) {
  const std::lock_guard<std::mutex> lock(g_calls_mutex);
  std::size_t asked = 0;
  for (const unsigned long thread : threads) {
    const auto it = g_calls.find(thread);
    if (it == g_calls.end() || it->second.interrupted) continue;
    it->second.interrupted = true;
    g_interrupts_pending.fetch_add(1);
    ++asked;
  }
  return asked;
}

RunPoller::RunPoller(py::object progress, double t_start, double t_end)
    : main_thread_(PyThread_get_thread_ident() == g_main_thread),
      progress_(std::move(progress)),
      t_start_(t_start),
      span_(t_end - t_start) {}

void RunPoller::poll() {
  rethrow_if_interrupted();
  if ((++calls_ & 15u) == 0) look(nullptr);
}

void RunPoller::poll_step(double t) {
  rethrow_if_interrupted();
  look(&t);  // every 16th step already
}

void RunPoller::look(const double* t) {
  if (g_exiting.load() && !exempt()) {
    interrupted_ = std::make_exception_ptr(InterpreterExiting());
    std::rethrow_exception(interrupted_);
  }
  if (take_interrupt_request()) {
    const CallbackLock lock;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    interrupted_ = std::make_exception_ptr(py::error_already_set());
    std::rethrow_exception(interrupted_);
  }
  const auto now = Clock::now();
  const bool check_signals = main_thread_ && now - last_signal_check_ >= kSignalCheckPeriod;
  const bool report = t != nullptr && !progress_.is_none() && now - last_report_ >= kProgressPeriod;
  if (!check_signals && !report) return;
  const CallbackLock lock;
  if (check_signals) {
    last_signal_check_ = now;
    if (PyErr_CheckSignals() != 0) {
      interrupted_ = std::make_exception_ptr(py::error_already_set());
      std::rethrow_exception(interrupted_);
    }
  }
  if (report) {
    last_report_ = now;
    progress_(span_ > 0.0 ? std::clamp((*t - t_start_) / span_, 0.0, 1.0) : 1.0);
  }
}

void RunPoller::rethrow_if_interrupted() const {
  if (interrupted_) std::rethrow_exception(interrupted_);
}

KernelCall::KernelCall(const char* operation, const topology::Graph& graph, const pwl::DevicePool& pool,
                       const pwl::PwlStateSpaceCache* cache)
    : operation_(operation), claim_(operation, graph, pool, cache) {}

KernelCall::~KernelCall() = default;

void KernelCall::set_options(const solver::SimulationOptions& opts) { options_ = opts; }

void KernelCall::set_schedule(const py::object& switch_fn, const py::object& b_extra_fn, bool start_from_dc_op) {
  request.switch_fn = to_switch_fn(switch_fn);
  request.b_extra_fn = to_b_extra_fn(b_extra_fn);
  request.start_from_dc_op = start_from_dc_op;
}

void KernelCall::set_initial_state(const py::object& initial_state) {
  if (!initial_state.is_none()) request.initial_state = initial_state.cast<StateVector>();
}

void KernelCall::set_observer(const py::object& observer) {
  if (auto use = claim_observed(operation_, observer)) exclusive_.push_back(std::move(use));
  request.step_observer = to_step_observer(observer);
}

void KernelCall::claim(const util::UseCount& use, const char* object, const char* advice) {
  exclusive_.push_back(std::make_unique<util::ExclusiveUse>(use, operation_, object, advice));
}

void KernelCall::set_should_continue(const py::object& should_continue) {
  request.should_continue = to_should_continue(should_continue);
}

void KernelCall::set_progress(const py::object& progress) { progress_ = progress; }

}  // namespace zerkol::bindings
