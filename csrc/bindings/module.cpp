// The extension module. pybind11's multi-phase init does the rest of the
// import contract: the 3.12-only version check in PyInit__orvo_moe_C, the
// per-interpreter module cache that makes a repeated import return the same
// module and classes without registering anything twice, and the translation
// of failures into ImportError. Import only creates Python objects: no thread,
// buffer, GPU resource or worker pool appears before the first layer is built.

#include "bindings/pybind.h"
#include "bindings/moe_bindings.h"
#include "bindings/registrations.h"

namespace py = pybind11;

PYBIND11_MODULE(_orvo_moe_C, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "MOE V2 (Mixture of Experts) bindings";
  orvo::bindings::register_config_classes(m);
  orvo::bindings::register_embedding_class(m);
  orvo::bindings::register_moe_classes(m);
}
