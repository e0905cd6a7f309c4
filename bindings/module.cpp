// Entry point of the _zerkol extension module. PYBIND11_MODULE provides the
// multi-phase initialisation, the refusal of any interpreter other than the
// one the module was compiled for, and the translation of standard exceptions.
#include "bindings.h"
#include "kernel_call.h"
#include "native_callables.h"

#ifndef ZERKOL_VERSION
#define ZERKOL_VERSION "0.1.0"
#endif

namespace zb = zerkol::bindings;

PYBIND11_MODULE(_zerkol, m, pybind11::multiple_interpreters::not_supported()) {
  m.doc() =
      "Zerkol kernel \u2014 PWL state-space cache, trapezoidal companion, Newton, and the high-level "
      "CircuitBuilder API.";
  m.attr("__version__") = ZERKOL_VERSION;
  zb::register_native_callable_types();
  // Order matters: a class is registered before any signature naming it.
  zb::register_circuit(m);
  zb::register_simulation_types(m);
  zb::register_yaml(m);
  zb::register_schedules(m);
  zb::register_transient(m);
  zb::register_dc(m);
  zb::register_sweep(m);
  zb::register_control(m);
  zb::register_analysis_runs(m);
  zb::register_more_schedules(m);
  zb::register_steady_state(m);
  zb::register_output(m);
  zb::register_losses(m);
  zb::register_interpreter_exit(m);
  zb::refuse_bare_new_in(m);
}
