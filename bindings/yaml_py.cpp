// LoadedCircuit and the two YAML entry points. Loading a string keeps the
// interpreter lock: it is short. Loading a file releases it: the read waits
// on the file system.
#include "bindings.h"
#include "kernel_call.h"
#include "zerkol/yaml/loader.h"

namespace zerkol::bindings {

void register_yaml(py::module_& m) {
  using yaml::LoadedCircuit;

  // No py::init: instances come only from the loader functions.
  py::class_<LoadedCircuit>(m, "LoadedCircuit",
                            "Result of `load_yaml_*`: a populated `CircuitBuilder` + `SimulationOptions`.")
      .def_property_readonly(
          "builder", [](LoadedCircuit& self) -> builder::CircuitBuilder& { return self.builder; },
          py::return_value_policy::reference_internal)
      .def_readwrite("options", &LoadedCircuit::options);

  m.def("load_yaml_string", &yaml::load_string, py::arg("yaml_text"),
        "Parse a YAML circuit description from an in-memory string. Returns LoadedCircuit(builder, options).");
  m.def("load_yaml_file", &yaml::load_file, py::arg("path"), py::call_guard<ReleasedLock>(),
        "Parse a YAML circuit description from disk. Returns LoadedCircuit(builder, options).");
}

}  // namespace zerkol::bindings
