#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_orvo_moe_C, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "MOE V2 (Mixture of Experts) bindings";
}
