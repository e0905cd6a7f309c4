#include "bindings.h"

namespace zerkol::bindings {

void register_simulation_types(py::module_& /*m*/) {}
void register_dc(py::module_& /*m*/) {}

}  // namespace zerkol::bindings
