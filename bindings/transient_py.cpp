#include "bindings.h"

namespace zerkol::bindings {

void register_transient(py::module_& /*m*/) {}

}  // namespace zerkol::bindings
