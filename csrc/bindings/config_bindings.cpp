// Python classes of the two configuration records: a no-argument constructor
// giving the defaults and one read/write attribute per field. Conversions are
// pybind11's own (convert mode), which is what the engine relies on: ints
// reject floats and out-of-range values, bools take None and numeric truth,
// floats round to single precision.

#include "bindings/config_casters.h"
#include "bindings/registrations.h"
#include "embedding/embedding_config.h"
#include "moe/moe_config.h"

namespace py = pybind11;

namespace orvo::bindings {

void register_config_classes(py::module_& m) {
  py::class_<MOEConfigV2>(m, "MOEConfigV2")
      .def(py::init<>())
      .def_readwrite("num_processes", &MOEConfigV2::num_processes)
      .def_readwrite("process_id", &MOEConfigV2::process_id)
      .def_readwrite("gpu_id", &MOEConfigV2::gpu_id)
      .def_readwrite("has_gate_proj", &MOEConfigV2::has_gate_proj)
      .def_readwrite("expert_num", &MOEConfigV2::expert_num)
      .def_readwrite("top_k", &MOEConfigV2::top_k)
      .def_readwrite("hidden_size", &MOEConfigV2::hidden_size)
      .def_readwrite("intermediate_size", &MOEConfigV2::intermediate_size)
      .def_readwrite("max_batch_size", &MOEConfigV2::max_batch_size)
      .def_readwrite("max_num_seqs", &MOEConfigV2::max_num_seqs)
      .def_readwrite("stride", &MOEConfigV2::stride)
      .def_readwrite("group_min_len", &MOEConfigV2::group_min_len)
      .def_readwrite("group_max_len", &MOEConfigV2::group_max_len)
      .def_readwrite("groupN", &MOEConfigV2::groupN)
      .def_readwrite("groupK", &MOEConfigV2::groupK)
      .def_readwrite("swiglu_alpha", &MOEConfigV2::swiglu_alpha)
      .def_readwrite("swiglu_limit", &MOEConfigV2::swiglu_limit)
      .def_readwrite("activation_type", &MOEConfigV2::activation_type)
      .def_readwrite("use_gpu_prefill", &MOEConfigV2::use_gpu_prefill);

  py::class_<EmbeddingConfigV2>(m, "EmbeddingConfigV2")
      .def(py::init<>())
      .def_readwrite("num_processes", &EmbeddingConfigV2::num_processes)
      .def_readwrite("process_id", &EmbeddingConfigV2::process_id)
      .def_readwrite("gpu_id", &EmbeddingConfigV2::gpu_id)
      .def_readwrite("num_embeddings", &EmbeddingConfigV2::num_embeddings)
      .def_readwrite("embedding_dim", &EmbeddingConfigV2::embedding_dim)
      .def_readwrite("max_batch_size", &EmbeddingConfigV2::max_batch_size);
}

}  // namespace orvo::bindings
