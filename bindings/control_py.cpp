#include "bindings.h"

namespace zerkol::bindings {

void register_schedules(py::module_& /*m*/) {}
void register_control(py::module_& /*m*/) {}

}  // namespace zerkol::bindings
