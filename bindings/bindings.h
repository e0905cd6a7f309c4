#pragma once
// Registration functions of the _zerkol module, one binding source per area.
// module.cpp calls them in the module's registration order.
#include <pybind11/pybind11.h>

namespace zerkol::bindings {

namespace py = pybind11;

void register_circuit(py::module_& m);             // 1-6   circuit_py.cpp
void register_simulation_types(py::module_& m);    // 7-10  simulation_py.cpp
void register_yaml(py::module_& m);                // 11-13 yaml_py.cpp
void register_schedules(py::module_& m);           // 14-20 control_py.cpp
void register_transient(py::module_& m);           // 21    transient_py.cpp
void register_dc(py::module_& m);                  // 22-24 simulation_py.cpp
void register_sweep(py::module_& m);               // 25-26 analysis_py.cpp
void register_control(py::module_& m);             // 27-42 control_py.cpp
void register_analysis_runs(py::module_& m);       // 43-44 analysis_py.cpp
void register_more_schedules(py::module_& m);      // after the 44 names: control_py.cpp
void register_steady_state(py::module_& m);        // after the 44 names: transient_py.cpp
void register_output(py::module_& m);              // after the 44 names: simulation_py.cpp
void register_losses(py::module_& m);              // after the 44 names: losses_py.cpp

}  // namespace zerkol::bindings
