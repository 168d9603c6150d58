// The embedding table class. Thin like the layer classes: addresses and
// streams arrive as signed 64-bit ints (address.h refuses negative ones),
// counts as signed 32-bit ints, and the table object checks them
// (std::invalid_argument, ValueError in Python) before anything is written.
// No method releases the interpreter lock, which keeps `prefill`'s pool job
// apart from every other Python-thread user of the pool.

#include <cstdint>
#include <stdexcept>

#include "bindings/address.h"
#include "bindings/config_casters.h"
#include "bindings/constructed_caster.h"
#include "bindings/registrations.h"
#include "embedding/embedding_config.h"
#include "embedding/orvo_embedding.h"

namespace pybind11::detail {
template <>
class type_caster<OrvoEmbedding> : public orvo::bindings::constructed_caster<OrvoEmbedding> {};
}  // namespace pybind11::detail

namespace py = pybind11;

namespace orvo::bindings {

void register_embedding_class(py::module_& m) {
  py::class_<OrvoEmbedding> cls(m, "OrvoEmbedding");
  cls.def(py::init([](const EmbeddingConfigV2* cfg, int64_t table) {
            // None converts to a null record: a failed reference cast, as for
            // the layer classes (RuntimeError with an empty message).
            if (cfg == nullptr) throw std::runtime_error("");
            return new OrvoEmbedding(*cfg, int64_t(address_arg("table", table)));
          }),
          py::arg("cfg"), py::arg("table"))
      .def("register_numa_weights", &OrvoEmbedding::register_numa_weights)
      .def("unregister_numa_weights", &OrvoEmbedding::unregister_numa_weights)
      .def(
          "decode",
          [](OrvoEmbedding& table, int64_t stream, int32_t qlen, int64_t ids_gpu, int64_t output_gpu) {
            table.decode(stream_arg(stream), qlen, int64_t(address_arg("ids_gpu", ids_gpu)),
                         int64_t(address_arg("output_gpu", output_gpu)));
          },
          py::arg("stream"), py::arg("qlen"), py::arg("ids_gpu"), py::arg("output_gpu"))
      .def(
          "prefill",
          [](const OrvoEmbedding& table, int32_t qlen, int64_t ids_cpu, int64_t output_cpu) {
            table.gather_cpu(qlen, host_ptr_arg<const int32_t>("ids_cpu", ids_cpu),
                             host_ptr_arg<BFloat16>("output_cpu", output_cpu));
          },
          py::arg("qlen"), py::arg("ids_cpu"), py::arg("output_cpu"));
  // A new record holding a copy; built as a method so that the generated
  // signature names its argument self.
  cls.def_property_readonly(
      "cfg", py::cpp_function([](const OrvoEmbedding& table) { return table.cfg; }, py::is_method(cls)));
}

}  // namespace orvo::bindings
