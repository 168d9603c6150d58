"""The Python surface of the ten MoE classes: signatures, argument
conversion, the cfg copy, object lifetime, and the calls this build refuses."""

import gc
import os

import numpy as np
import pytest

import _orvo_moe_C as C
from orvo_reference.layers import CLASSES as CLASS_OF, Layer, addr, make_config, random_layer_weights
from orvo_reference.reference import LayerShape, random_input, random_routing

pytestmark = pytest.mark.usefixtures("free_layers")

CLASSES = ["MOE_BF16", "MOE_FP8", "MOE_WNA16", "MOE_NVFP4", "MOE_MXFP4",
           "MOE_FP16", "MOE_FP8_FP16", "MOE_WNA16_FP16", "MOE_NVFP4_FP16", "MOE_MXFP4_FP16"]
SMALL = dict(expert_num=4, top_k=2, hidden_size=64, intermediate_size=64)

INT = "typing.SupportsInt | typing.SupportsIndex"
CFG = "_orvo_moe_C.MOEConfigV2"
SIGNATURES = {
    "__init__": f"cfg: {CFG}, w13_weight: {INT}, w2_weight: {INT}, w13_scale: {INT} = 0, "
                f"w2_scale: {INT} = 0, w13_global_scale: {INT} = 0, w2_global_scale: {INT} = 0",
    "cpu_decode": f"stream: {INT}, batch_size: {INT}, k: {INT}, input_gpu: {INT}, "
                  f"expert_ids_gpu: {INT}, weights_gpu: {INT}, output_gpu: {INT}",
    "cpu_prefill": f"qlen: {INT}, k: {INT}, expert_ids: {INT}, weights: {INT}, input: {INT}, output: {INT}",
    "gpu_prefill": f"input: {INT}, output: {INT}, topk_ids: {INT}, topk_weights: {INT}, qlen: {INT}, "
                   f"k: {INT}, stream: {INT}",
    "register_numa_weights": "",
    "unregister_numa_weights": "",
}


@pytest.fixture
def bf16():
    return Layer.random("bf16", "bf16", np.random.default_rng(20), **SMALL)


@pytest.mark.parametrize("cls", CLASSES)
def test_signatures(cls):
    klass = getattr(C, cls)
    assert klass.__doc__ is None
    for method, params in SIGNATURES.items():
        sep = ", " if params else ""
        assert getattr(klass, method).__doc__ == (
            f"{method}(self: _orvo_moe_C.{cls}{sep}{params}) -> None\n"), method
    assert klass.cfg.fget.__doc__ == f"(self: _orvo_moe_C.{cls}) -> {CFG}\n"
    public = {n for n in dir(klass) if not n.startswith("_")}
    assert public == set(SIGNATURES) - {"__init__"} | {"cfg"}


def test_scale_arguments_default_to_zero_and_take_keywords(bf16):
    x = random_input(np.random.default_rng(21), 3, 64, "bf16")
    ids, w = random_routing(np.random.default_rng(22), 3, 2, 4)
    want = bf16.prefill(x, ids, w)
    w13, w2 = addr(bf16.w13), addr(bf16.w2)
    for layer in (C.MOE_BF16(bf16.cfg, w13, w2),
                  C.MOE_BF16(w2_weight=w2, w13_scale=0, cfg=bf16.cfg, w13_weight=w13),
                  C.MOE_BF16(bf16.cfg, np.int64(w13), np.int64(w2), 0, 0, 0, 0)):
        out = np.empty_like(want)
        layer.cpu_prefill(3, 2, addr(ids), addr(w), addr(x), addr(out))
        np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("cls", CLASSES)
def test_unconvertible_arguments_raise_type_error_before_anything_runs(cls, bf16):
    klass = getattr(C, cls)
    with pytest.raises(TypeError):
        klass(bf16.cfg, 1.0e9, addr(bf16.w2))
    with pytest.raises(TypeError):
        klass(bf16.cfg, 2**63, addr(bf16.w2))
    with pytest.raises(TypeError):
        klass(bf16.cfg, addr(bf16.w13), addr(bf16.w2), w13_scale="0")
    with pytest.raises(TypeError):
        klass(C.EmbeddingConfigV2(), addr(bf16.w13), addr(bf16.w2))
    with pytest.raises(TypeError):
        klass(bf16.cfg, addr(bf16.w13), addr(bf16.w2), scale=0)
    with pytest.raises(RuntimeError):
        klass(None, addr(bf16.w13), addr(bf16.w2))


def test_count_out_of_int32_raises_type_error(bf16):
    out = np.full((1, 64), 7.0, np.float32)
    with pytest.raises(TypeError):
        bf16.moe.cpu_prefill(2**31, 1, 1, 1, 1, addr(out))
    with pytest.raises(TypeError):
        bf16.moe.cpu_prefill(1, 1.0, 1, 1, 1, addr(out))
    assert np.all(out == 7.0)


def test_cfg_is_a_copy(bf16):
    cfg = make_config(group_min_len=3, swiglu_limit=2.5, activation_type=5, max_num_seqs=3, **SMALL)
    layer_a = C.MOE_BF16(cfg, addr(bf16.w13), addr(bf16.w2))
    layer_b = C.MOE_BF16(cfg, addr(bf16.w13), addr(bf16.w2))
    fields = [f for f in dir(cfg) if not f.startswith("_")]
    assert len(fields) == 19
    before = {f: getattr(cfg, f) for f in fields}
    cfg.top_k = 1
    cfg.hidden_size = 128
    for layer in (layer_a, layer_b):
        got = layer.cfg
        assert got is not layer.cfg
        assert {f: getattr(got, f) for f in fields} == before
        got.top_k = 3
        assert layer.cfg.top_k == 2
        with pytest.raises(AttributeError):
            layer.cfg = cfg


def test_no_instance_attributes_and_subclassing(bf16):
    with pytest.raises(AttributeError):
        bf16.moe.extra = 1

    class Sub(C.MOE_BF16):
        pass

    sub = Sub(bf16.cfg, addr(bf16.w13), addr(bf16.w2))
    assert isinstance(sub, C.MOE_BF16) and sub.cfg.hidden_size == 64


def test_pinning_calls_leave_the_layer_computing_the_same(bf16):
    x = random_input(np.random.default_rng(23), 2, 64, "bf16")
    ids, w = random_routing(np.random.default_rng(24), 2, 2, 4)
    want = bf16.prefill(x, ids, w)
    for call in ("register_numa_weights", "unregister_numa_weights", "unregister_numa_weights",
                 "register_numa_weights"):
        assert getattr(bf16.moe, call)() is None
        np.testing.assert_array_equal(bf16.prefill(x, ids, w), want)


@pytest.mark.skipif(os.path.exists("/dev/nvidiactl"), reason="a GPU driver is present")
@pytest.mark.parametrize("cls,fmt,act", [("MOE_BF16", "bf16", "bf16"), ("MOE_FP8", "fp8", "bf16")])
def test_gpu_prefill_layer_is_refused_and_leaves_nothing_behind(cls, fmt, act):
    rng = np.random.default_rng(26)
    fields = dict(groupN=1, groupK=64) if fmt == "fp8" else {}
    small = Layer.random(fmt, act, rng, **SMALL, **fields)
    x = random_input(rng, 3, 64, act)
    ids, w = random_routing(rng, 3, 2, 4)
    want = small.prefill(x, ids, w)
    del small.moe
    gc.collect()
    # The first layer of the type allocates the GPU context, which a machine
    # without a driver cannot give.
    cfg = make_config(use_gpu_prefill=True, **SMALL, **fields)
    with pytest.raises(RuntimeError):
        getattr(C, cls)(cfg, addr(small.w13), addr(small.w2), addr(small.w13_scale), addr(small.w2_scale))
    # A new lifetime of the instantiation may be sized differently: the
    # refused layer left no instance or buffers behind.
    bigger = Layer(fmt, act, make_config(group_max_len=2048, **SMALL, **fields),
                   small.w13, small.w2, small.w13_scale, small.w2_scale)
    np.testing.assert_array_equal(bigger.prefill(x, ids, w), want)


# Scale groups every format serves on the SMALL shape.
SMALL_GROUPS = {"fp8": dict(groupN=1, groupK=64), "wna16": dict(groupN=1, groupK=32),
                "nvfp4": dict(groupN=1, groupK=16), "mxfp4": dict(groupN=1, groupK=32)}


@pytest.mark.parametrize("fmt,act", list(CLASS_OF))
def test_gpu_prefill_without_a_gpu_context_raises_runtime_error(fmt, act):
    # Built with use_gpu_prefill=False, the layer's type holds no GPU context.
    layer = Layer.random(fmt, act, np.random.default_rng(25), **SMALL, **SMALL_GROUPS.get(fmt, {}))
    with pytest.raises(RuntimeError, match=rf"gpu_prefill: the GPU context of {fmt.upper()} layers .* is not "
                                           "allocated: build the first layer of the type with use_gpu_prefill = True"):
        layer.moe.gpu_prefill(1, 1, 1, 1, 1, 1, 0)


@pytest.mark.skipif(os.path.exists("/dev/nvidiactl"), reason="a GPU driver is present")
@pytest.mark.parametrize("fmt,act", list(CLASS_OF))
def test_gpu_prefill_layer_without_a_driver_raises_the_cuda_error_then_builds_without(fmt, act):
    rng = np.random.default_rng(27)
    fields = dict(SMALL, **SMALL_GROUPS.get(fmt, {}))
    weights = random_layer_weights(LayerShape.from_config(make_config(**fields)), fmt, rng)
    cls = getattr(C, CLASS_OF[(fmt, act)])
    with pytest.raises(RuntimeError, match=r"^CUDA error at csrc/cuda/moe_v2_gpu_memory\.cu:\d+ - \S"):
        cls(make_config(use_gpu_prefill=True, **fields), *(addr(a) for a in weights))
    # Nothing was left behind: the same process builds and runs the layer without it.
    layer = Layer(fmt, act, make_config(**fields), *weights)
    x = random_input(rng, 3, 64, act)
    ids, w = random_routing(rng, 3, 2, 4)
    assert np.isfinite(layer.prefill(x, ids, w)).all()
