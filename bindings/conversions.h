#pragma once
// State vectors at the boundary: always new float64 numpy arrays that own
// their data; nothing in Python aliases kernel memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "zerkol/sparse/types.h"

namespace zerkol::bindings {

namespace py = pybind11;

// Moves the vector into an array without copying: the array owns its storage.
inline py::array_t<double> numpy_from(StateVector&& v) {
  auto* owned = new StateVector(std::move(v));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<StateVector*>(p); });
  return py::array_t<double>({owned->size()}, {static_cast<py::ssize_t>(sizeof(double))}, owned->data(),
                             free_when_done);
}

inline py::array_t<double> numpy_copy(const StateVector& v) {
  return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

}  // namespace zerkol::bindings
