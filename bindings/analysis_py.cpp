#include "bindings.h"

namespace zerkol::bindings {

void register_sweep(py::module_& /*m*/) {}
void register_analysis_runs(py::module_& /*m*/) {}

}  // namespace zerkol::bindings
