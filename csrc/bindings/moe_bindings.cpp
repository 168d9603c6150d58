// The ten MoE layer classes. One template registers them all: they differ
// only in the class name and the MOE_V2 instantiation they wrap.
//
// The binding is thin. Addresses and streams arrive as signed 64-bit ints,
// counts as signed 32-bit ints; each method converts them (address.h refuses
// negative addresses and streams) and calls one member of the layer. Checks of
// shapes, ids, counts and zero addresses live in the layer
// (std::invalid_argument, which pybind11 raises as ValueError) and run before
// anything is written.
// No method releases the interpreter lock: holding it is what keeps
// Python-thread users of the worker pool from overlapping.

#include "bindings/moe_bindings.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/address.h"
#include "bindings/config_casters.h"
#include "bindings/constructed_caster.h"
#include "cuda/moe_v2_cpu_decode.h"
#include "moe/layer_classes.h"
#include "moe/moe_config.h"
#include "moe/moe_v2.h"

namespace pybind11::detail {
template <class W, class T>
class type_caster<orvo::MOE_V2<W, T>> : public orvo::bindings::constructed_caster<orvo::MOE_V2<W, T>> {};
}  // namespace pybind11::detail

namespace py = pybind11;

namespace orvo::bindings {
namespace {

template <class Layer>
void register_moe_class(py::module_& m, const char* name) {
  using T = typename Layer::Activation;
  py::class_<Layer> cls(m, name);
  cls.def(py::init([](const MOEConfigV2* cfg, int64_t w13_weight, int64_t w2_weight, int64_t w13_scale,
                       int64_t w2_scale, int64_t w13_global_scale, int64_t w2_global_scale) {
             // None converts to a null record. pybind11 would turn a null
             // reference into an overload miss (TypeError); a missing record
             // is a failed reference cast, RuntimeError with an empty message.
             if (cfg == nullptr) throw std::runtime_error("");
             // A constructor that throws frees the storage and leaves the
             // Python object empty; the layer undoes its own partial work.
             return new Layer(*cfg, address_arg("w13_weight", w13_weight), address_arg("w2_weight", w2_weight),
                              address_arg("w13_scale", w13_scale), address_arg("w2_scale", w2_scale),
                              address_arg("w13_global_scale", w13_global_scale),
                              address_arg("w2_global_scale", w2_global_scale));
           }),
           py::arg("cfg"), py::arg("w13_weight"), py::arg("w2_weight"), py::arg("w13_scale") = 0,
           py::arg("w2_scale") = 0, py::arg("w13_global_scale") = 0, py::arg("w2_global_scale") = 0)
      .def(
          "cpu_decode",
          [](Layer& layer, int64_t stream, int32_t batch_size, int32_t k, int64_t input_gpu, int64_t expert_ids_gpu,
             int64_t weights_gpu, int64_t output_gpu) {
            enqueue_cpu_decode(layer, stream_arg(stream), batch_size, k, address_arg("input_gpu", input_gpu),
                               address_arg("expert_ids_gpu", expert_ids_gpu), address_arg("weights_gpu", weights_gpu),
                               address_arg("output_gpu", output_gpu));
          },
          py::arg("stream"), py::arg("batch_size"), py::arg("k"), py::arg("input_gpu"), py::arg("expert_ids_gpu"),
          py::arg("weights_gpu"), py::arg("output_gpu"))
      .def(
          "cpu_prefill",
          [](Layer& layer, int32_t qlen, int32_t k, int64_t expert_ids, int64_t weights, int64_t input,
             int64_t output) {
            layer.forward_prefill(qlen, k, host_ptr_arg<const int32_t>("expert_ids", expert_ids),
                                  host_ptr_arg<const float>("weights", weights), host_ptr_arg<const T>("input", input),
                                  host_ptr_arg<float>("output", output));
          },
          py::arg("qlen"), py::arg("k"), py::arg("expert_ids"), py::arg("weights"), py::arg("input"),
          py::arg("output"))
      .def(
          "gpu_prefill",
          [](Layer& layer, int64_t input, int64_t output, int64_t topk_ids, int64_t topk_weights, int32_t qlen,
             int32_t k, int64_t stream) {
            layer.gpu_prefill(address_arg("input", input), address_arg("output", output),
                              address_arg("topk_ids", topk_ids), address_arg("topk_weights", topk_weights), qlen, k,
                              stream_arg(stream));
          },
          py::arg("input"), py::arg("output"), py::arg("topk_ids"), py::arg("topk_weights"), py::arg("qlen"),
          py::arg("k"), py::arg("stream"))
      .def("register_numa_weights", &Layer::register_numa_weights)
      .def("unregister_numa_weights", &Layer::unregister_numa_weights);
  // A new record holding a copy: changing it never reaches the layer. Built
  // as a method so that the generated signature names its argument self.
  cls.def_property_readonly(
      "cfg", py::cpp_function([](const Layer& layer) { return layer.get_config(); }, py::is_method(cls)));
}

}  // namespace

void register_moe_classes(py::module_& m) {
#define ORVO_REGISTER_MOE_CLASS(name, W, T, unit) register_moe_class<name>(m, #name);
  ORVO_LAYER_CLASSES(ORVO_REGISTER_MOE_CLASS)
#undef ORVO_REGISTER_MOE_CLASS
}

}  // namespace orvo::bindings
