#include "bindings.h"

namespace zerkol::bindings {

void register_circuit(py::module_& /*m*/) {}

}  // namespace zerkol::bindings
