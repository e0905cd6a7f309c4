#pragma once
// Python callables <-> kernel function objects.
//
// A kernel function object handed to Python (a schedule, a chain's observer
// or b_extra function) is an instance of one of the callable types below.
// Passed back into a run it is unwrapped, so the engine calls the function
// object directly: no interpreter round trip per step. Any other Python
// callable is wrapped so that each call takes the interpreter lock.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>

#include "zerkol/solver/callbacks.h"
#include "zerkol/util/busy.h"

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
  // The use count of what the observer steps (a chain's), when it writes
  // state that a second run must not share; a run claims it.
  const util::UseCount* steps = nullptr;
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
py::object wrap_step_observer(StepObserverFn fn, py::object owner = py::none(),
                              const util::UseCount* steps = nullptr);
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

// Claims, for one run, what a native step observer steps (a chain); nothing
// for any other observer. Throws std::runtime_error naming `operation` when
// another run holds it.
std::unique_ptr<util::ExclusiveUse> claim_observed(const char* operation, const py::object& observer);

std::function<int(const std::string&)> to_node_resolver(const py::object& obj);

}  // namespace zerkol::bindings
