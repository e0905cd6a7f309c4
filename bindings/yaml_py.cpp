#include "bindings.h"

namespace zerkol::bindings {

void register_yaml(py::module_& /*m*/) {}

}  // namespace zerkol::bindings
