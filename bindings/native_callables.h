#pragma once
// Python callables <-> kernel function objects.
//
// A kernel function object handed to Python (a schedule, a chain's observer
// or b_extra function) is an instance of one of the callable types below.
// Passed back into a run it is unwrapped, so the engine calls the function
// object directly: no interpreter round trip per step. Any other Python
// callable is wrapped so that each call takes the interpreter lock.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>

#include "zerkol/solver/callbacks.h"

namespace zerkol::bindings {

namespace py = pybind11;

// `owner` is kept alive by the Python callable: a chain's observer refers to
// the chain without owning it, so the callable holds the chain object.
struct NativeSchedule {
  SwitchScheduleFn fn;
  py::object owner;
};
struct NativeStepObserver {
  StepObserverFn fn;
  py::object owner;
};
struct NativeBExtraFn {
  BExtraFn fn;
  py::object owner;
};

// Registers the callable types in a private scope (nothing is added to the
// module namespace). Called once from the module entry, before any other
// registration.
void register_native_callable_types();

// A bare Cls.__new__(Cls) gives an instance whose C++ object was never
// constructed; every method call on it is undefined behaviour. Gives the class
// its own __new__ that refuses such a call with TypeError, for the class and
// for every Python subclass of it (`Sub.__new__(Sub)`, `super().__new__(cls)`
// included). Construction does not go through that __new__: the class keeps
// its tp_new slot, and an __init_subclass__ gives each Python subclass that
// does not define __new__ the same slot.
void refuse_bare_new(py::handle type);
// The same for every class registered in the module, enumerations excepted:
// they unpickle through __new__ followed by __setstate__.
void refuse_bare_new_in(const py::module_& m);

py::object wrap_schedule(SwitchScheduleFn fn, py::object owner = py::none());
py::object wrap_step_observer(StepObserverFn fn, py::object owner = py::none());
py::object wrap_b_extra_fn(BExtraFn fn, py::object owner = py::none());

// Python object -> kernel function object; None gives an empty function.
// With retain_owner, the result also keeps a native callable's owner alive
// (for function objects that outlive the call, e.g. a combined schedule).
SwitchScheduleFn to_switch_fn(const py::object& obj, bool retain_owner = false);
BExtraFn to_b_extra_fn(const py::object& obj);
StepObserverFn to_step_observer(const py::object& obj);
// The function raises TypeError ("should_continue: ...") when the callable
// returns anything but a bool (numpy.bool_ included).
ShouldContinueFn to_should_continue(const py::object& obj);
std::function<int(const std::string&)> to_node_resolver(const py::object& obj);

// Wraps a step observer (possibly empty) for a run that has released the
// interpreter lock: every so often the lock is taken briefly to ask whether a
// signal is pending (Ctrl-C); if one is, its exception (KeyboardInterrupt)
// ends the run. The observer is called at the start of every step of every
// engine, so this bounds the reaction time by one step plus the poll period.
StepObserverFn with_signal_check(StepObserverFn observer);

// Wraps a step observer so that `progress` (a Python callable, or None for no
// wrapping at all) is called with the fraction of [t_start, t_end] done, at
// most every 0.1 s of wall time; the lock is taken only for that call.
StepObserverFn with_progress_report(StepObserverFn observer, const py::object& progress, double t_start,
                                    double t_end);

}  // namespace zerkol::bindings
