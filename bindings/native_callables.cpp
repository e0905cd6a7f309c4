#include "native_callables.h"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "conversions.h"
#include "kernel_call.h"
#include "zerkol/util/format.h"

namespace zerkol::bindings {

namespace {

// A Python object shared by copies of a kernel function object. Copies and
// moves happen with or without the interpreter lock; the last owner takes the
// lock to release the object.
using PyHandle = std::shared_ptr<py::object>;

PyHandle make_handle(py::object obj) {
  return PyHandle(new py::object(std::move(obj)), release_reference);
}

// The same refusal, error type and message as the binding layer gives any
// function that is not reachable from a module.
[[noreturn]] void raise_not_pickleable(const py::object& self) {
  throw std::runtime_error(py::repr(self).cast<std::string>() + " is not pickleable.");
}

}  // namespace

void register_native_callable_types() {
  // A private module object as scope; one reference is kept for the life of
  // the process, like the types themselves.
  py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("_zerkol.native"));
  if (!scope) throw py::error_already_set();

  py::class_<NativeSchedule>(scope, "SwitchSchedule", "Switch schedule t -> SwitchStateMask evaluated in native code.")
      .def("__call__", [](const NativeSchedule& s, double t) { return s.fn(t); }, py::arg("t"))
      .def("__reduce_ex__", [](py::object self, py::object) { raise_not_pickleable(self); });

  py::class_<NativeStepObserver>(scope, "StepObserver", "Step observer (t, x) evaluated in native code.")
      .def("__call__", [](const NativeStepObserver& s, double t, const StateVector& x) { s.fn(t, x); },
           py::arg("t"), py::arg("x"))
      .def("__reduce_ex__", [](py::object self, py::object) { raise_not_pickleable(self); });

  py::class_<NativeBExtraFn>(scope, "BExtraFn", "Right-hand-side function t -> vector evaluated in native code.")
      .def("__call__", [](const NativeBExtraFn& s, double t) { return numpy_from(s.fn(t)); }, py::arg("t"))
      .def("__reduce_ex__", [](py::object self, py::object) { raise_not_pickleable(self); });

  for (const char* name : {"SwitchSchedule", "StepObserver", "BExtraFn"}) refuse_bare_new(scope.attr(name));
  scope.release();
}

void refuse_bare_new(py::handle type) {
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
  // Nothing legitimate calls __new__ by name: Cls(...) goes through the
  // tp_new slot, which stays untouched.
  py::cpp_function guard(
      [](const py::args& args, const py::kwargs&) -> py::object {
        const py::handle cls = args.empty() ? py::handle() : args[0];
        const std::string name = cls && PyType_Check(cls.ptr())
                                     ? py::str(cls.attr("__qualname__")).cast<std::string>()
                                     : std::string("__new__");
        throw py::type_error(name +
                             ".__new__(): an instance without __init__ would hold no constructed object; "
                             "instances come from the class's constructor or the functions that return them");
      },
      py::name("__new__"));
  // A Python subclass would route Sub(...) through the __new__ it inherits
  // (the guard): give it back the construction slot, unless it defines its
  // own __new__. Then hand on to the next __init_subclass__ in the MRO.
  const newfunc construct = type_object->tp_new;
  py::cpp_function init_subclass(
      [type, construct](const py::handle& cls, const py::kwargs& kwargs) {
        auto* sub = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (PyDict_GetItemString(sub->tp_dict, "__new__") == nullptr) sub->tp_new = construct;
        const py::object super = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
        super(type, cls).attr("__init_subclass__")(**kwargs);
      },
      py::name("__init_subclass__"));
  const py::object as_classmethod = py::reinterpret_steal<py::object>(PyClassMethod_New(init_subclass.ptr()));
  if (!as_classmethod) throw py::error_already_set();
  // Written into the type's dict directly: setting the attribute would also
  // replace the tp_new slot that Cls(...) goes through.
  if (PyDict_SetItemString(type_object->tp_dict, "__new__", guard.ptr()) != 0) throw py::error_already_set();
  if (PyDict_SetItemString(type_object->tp_dict, "__init_subclass__", as_classmethod.ptr()) != 0) {
    throw py::error_already_set();
  }
  PyType_Modified(type_object);
}

void refuse_bare_new_in(const py::module_& m) {
  for (const auto& item : m.attr("__dict__").cast<py::dict>()) {
    const py::handle value = item.second;
    if (!PyType_Check(value.ptr()) || py::hasattr(value, "__members__")) continue;
    if (py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr())) == nullptr) continue;
    refuse_bare_new(value);
  }
}

py::object wrap_schedule(SwitchScheduleFn fn, py::object owner) {
  return py::cast(NativeSchedule{std::move(fn), std::move(owner)});
}
py::object wrap_step_observer(StepObserverFn fn, py::object owner, const util::UseCount* steps) {
  return py::cast(NativeStepObserver{std::move(fn), std::move(owner), steps});
}
py::object wrap_b_extra_fn(BExtraFn fn, py::object owner) {
  return py::cast(NativeBExtraFn{std::move(fn), std::move(owner)});
}

SwitchScheduleFn to_switch_fn(const py::object& obj, bool retain_owner) {
  if (obj.is_none()) return {};
  if (py::isinstance<NativeSchedule>(obj)) {
    const auto& native = obj.cast<const NativeSchedule&>();
    if (!retain_owner || native.owner.is_none()) return native.fn;
    return [fn = native.fn, owner = make_handle(native.owner)](double t) { return fn(t); };
  }
  return [h = make_handle(obj)](double t) {
    const CallbackLock gil;
    const py::object mask = (*h)(t);
    if (!py::isinstance<topology::SwitchStateMask>(mask)) {
      // A cast error, as for any wrong return value, but one that says what
      // came back and what to return instead.
      std::string shown = py::repr(mask).cast<std::string>();
      if (shown.size() > 60) shown = shown.substr(0, 60) + "...";
      throw py::cast_error("switch_fn: returned " + shown + " (" +
                           py::str(py::type::of(mask).attr("__name__")).cast<std::string>() +
                           ") at t=" + util::fmt(t) +
                           "; it must return a SwitchStateMask: m = SwitchStateMask(graph.num_switches), then "
                           "m.set(i, True) for each switch i that conducts");
    }
    return mask.cast<topology::SwitchStateMask>();
  };
}

BExtraFn to_b_extra_fn(const py::object& obj) {
  if (obj.is_none()) return {};
  if (py::isinstance<NativeBExtraFn>(obj)) return obj.cast<const NativeBExtraFn&>().fn;
  return [h = make_handle(obj)](double t) {
    const CallbackLock gil;
    return (*h)(t).cast<StateVector>();
  };
}

StepObserverFn to_step_observer(const py::object& obj) {
  if (obj.is_none()) return {};
  if (py::isinstance<NativeStepObserver>(obj)) return obj.cast<const NativeStepObserver&>().fn;
  return [h = make_handle(obj)](double t, const StateVector& x) {
    const CallbackLock gil;
    (*h)(t, numpy_copy(x));
  };
}

ShouldContinueFn to_should_continue(const py::object& obj) {
  if (obj.is_none()) return {};
  return [h = make_handle(obj)]() {
    const CallbackLock gil;
    const py::object answer = (*h)();
    // Strict: None or 0 would end a run silently after one step.
    py::detail::make_caster<bool> as_bool;
    if (!as_bool.load(answer, /*convert=*/false)) {
      throw py::type_error("should_continue: must return a bool, returned " +
                           py::str(py::type::handle_of(answer).attr("__name__")).cast<std::string>());
    }
    return static_cast<bool>(as_bool);
  };
}

std::unique_ptr<util::ExclusiveUse> claim_observed(const char* operation, const py::object& observer) {
  if (!py::isinstance<NativeStepObserver>(observer)) return nullptr;
  const util::UseCount* steps = observer.cast<const NativeStepObserver&>().steps;
  if (steps == nullptr) return nullptr;
  return std::make_unique<util::ExclusiveUse>(*steps, operation, "chain", "give each thread its own chain");
}

std::function<int(const std::string&)> to_node_resolver(const py::object& obj) {
  if (obj.is_none()) return {};
  return [h = make_handle(obj)](const std::string& name) {
    const CallbackLock gil;
    return (*h)(name).cast<int>();
  };
}

}  // namespace zerkol::bindings
