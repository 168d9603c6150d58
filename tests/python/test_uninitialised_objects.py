"""An object whose __init__ never ran (made with cls.__new__, or left behind by
an __init__ that raised) refuses every method and property with TypeError
instead of reading storage that no constructor wrote."""

import numpy as np
import pytest

import _orvo_moe_C as C
from orvo_reference.layers import Layer, addr, make_config

pytestmark = pytest.mark.usefixtures("free_layers")

CLASSES = ["MOE_BF16", "MOE_FP8", "MOE_WNA16", "MOE_NVFP4", "MOE_MXFP4", "MOE_FP16", "MOE_FP8_FP16",
           "MOE_WNA16_FP16", "MOE_NVFP4_FP16", "MOE_MXFP4_FP16", "OrvoEmbedding"]
SMALL = dict(expert_num=2, top_k=1, hidden_size=32, intermediate_size=32)


def every_call(cls):
    """(name, call on an object) for each public method and property of cls;
    a method gets a zero for each of its parameters, read from its signature."""
    for name in sorted(n for n in dir(cls) if not n.startswith("_")):
        attr = getattr(cls, name)
        if isinstance(attr, property):
            yield name, lambda obj, name=name: getattr(obj, name)
        else:
            params = attr.__doc__.split(") ->")[0].count(":") - 1  # every parameter but self
            yield name, lambda obj, name=name, params=params: getattr(obj, name)(*[0] * params)


@pytest.mark.parametrize("cls", CLASSES)
def test_every_call_on_an_uninitialised_object_raises(cls):
    klass = getattr(C, cls)
    obj = klass.__new__(klass)
    calls = dict(every_call(klass))
    assert {"cfg", "register_numa_weights", "unregister_numa_weights"} <= set(calls)
    for name, call in calls.items():
        with pytest.raises(TypeError, match="not initialised"):
            call(obj)
    del obj  # and it goes away without running a destructor on nothing


def test_failed_init_leaves_an_object_that_refuses_calls_until_init_succeeds():
    obj = C.MOE_BF16.__new__(C.MOE_BF16)
    cfg = make_config(**SMALL)
    with pytest.raises(ValueError, match="w13_weight"):
        obj.__init__(cfg, 0, 0)
    with pytest.raises(TypeError, match="not initialised"):
        obj.cpu_prefill(0, 1, 0, 0, 0, 0)
    # The object can still be built: then it computes as a layer made in one step.
    rng = np.random.default_rng(70)
    ref = Layer.random("bf16", "bf16", rng, **SMALL)
    obj.__init__(cfg, addr(ref.w13), addr(ref.w2))
    x = np.ones((1, 32), ref.w13.dtype)
    ids, w = np.array([[1]], np.int32), np.array([[0.5]], np.float32)
    out = np.zeros((1, 32), np.float32)
    obj.cpu_prefill(1, 1, addr(ids), addr(w), addr(x), addr(out))
    np.testing.assert_array_equal(out, ref.prefill(x, ids, w))
    assert obj.cfg.hidden_size == 32


@pytest.mark.parametrize("record", ["MOEConfigV2", "EmbeddingConfigV2"])
def test_uninitialised_record_refuses_fields_and_use(record):
    klass = getattr(C, record)
    obj = klass.__new__(klass)
    for field in ("num_processes", "gpu_id"):
        with pytest.raises(TypeError, match="not initialised"):
            getattr(obj, field)
        with pytest.raises(TypeError, match="not initialised"):
            setattr(obj, field, 1)
    make = C.MOE_BF16 if record == "MOEConfigV2" else C.OrvoEmbedding
    with pytest.raises(TypeError):  # not a record a layer or table can be built from
        make(obj, 0, 0) if record == "MOEConfigV2" else make(obj, 0)
