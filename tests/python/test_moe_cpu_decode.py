"""cpu_decode of the MoE classes: arguments are refused on the calling thread
before anything is queued, and a failed enqueue raises the CUDA error instead
of returning as if the work were queued. (The queued computation itself is
tested in C++ against a host stand-in of the runtime.)"""

import gc

import numpy as np
import pytest

from orvo_reference.layers import Layer
from orvo_reference.reference import random_input, random_routing

SMALL = dict(expert_num=4, top_k=2, hidden_size=64, intermediate_size=64, max_num_seqs=3)
FAKE = 0x7F0000001000  # a device address nothing here will read: no call may get that far


@pytest.fixture(scope="module", params=[("bf16", "bf16"), ("fp16", "fp16")], ids=["MOE_BF16", "MOE_FP16"])
def layer(request):
    fmt, act = request.param
    layer = Layer.random(fmt, act, np.random.default_rng(40), **SMALL)
    yield layer
    del layer.moe
    gc.collect()


@pytest.mark.parametrize("name,args", [
    ("batch_size", (-1, 2, FAKE, FAKE, FAKE, FAKE)),
    ("batch_size", (4, 2, FAKE, FAKE, FAKE, FAKE)),
    ("k", (1, 0, FAKE, FAKE, FAKE, FAKE)),
    ("k", (1, 3, FAKE, FAKE, FAKE, FAKE)),
    ("input_gpu", (2, 2, 0, FAKE, FAKE, FAKE)),
    ("expert_ids_gpu", (2, 2, FAKE, 0, FAKE, FAKE)),
    ("weights_gpu", (2, 2, FAKE, FAKE, 0, FAKE)),
    ("output_gpu", (2, 2, FAKE, FAKE, FAKE, 0)),
])
def test_bad_arguments_raise_value_error_naming_them(layer, name, args):
    with pytest.raises(ValueError, match=f"cpu_decode: {name}"):
        layer.moe.cpu_decode(0, *args)


def test_no_token_queues_nothing(layer):
    assert layer.moe.cpu_decode(0, 0, 2, 0, 0, 0, 0) is None


@pytest.mark.parametrize("batch_size,k", [(1, 2), (3, 1)])
def test_failed_enqueue_raises_the_cuda_error(layer, batch_size, k):
    # No CUDA driver on the test machines: the first copy cannot be queued.
    with pytest.raises(RuntimeError) as err:
        layer.moe.cpu_decode(0, batch_size, k, FAKE, FAKE, FAKE, FAKE)
    assert str(err.value).startswith("CUDA error at csrc/cuda/moe_v2_cpu_decode.cu:")
    # The layer is unharmed: its CPU forward still runs.
    rng = np.random.default_rng(41)
    x = random_input(rng, 2, 64, layer.act)
    ids, w = random_routing(rng, 2, 2, 4)
    assert np.isfinite(layer.prefill(x, ids, w)).all()
