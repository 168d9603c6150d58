"""Addresses are used as given: arrays at any byte offset give the results of
aligned ones, and the only addresses refused are those no array can have,
zero where data must be read or written and any negative value (no user-space
address on x86-64 is negative). A refused address raises ValueError naming the
argument before anything is read, written or queued."""

import gc
import re

import numpy as np
import pytest

import _orvo_moe_C as C
from orvo_reference.layers import SERVED_GROUPS, Layer, addr, make_config, random_layer_weights
from orvo_reference.reference import LayerShape, random_input, random_routing

pytestmark = pytest.mark.usefixtures("free_layers")

SMALL = dict(expert_num=4, top_k=2, hidden_size=64, intermediate_size=64, max_num_seqs=3)
NEGATIVE = -4096
FAKE = 0x7F0000001000  # a device address nothing here reads: no call may get that far
MARK = np.float32(-7.25)


def at_offset(a, offset):
    """A copy of `a` whose data starts `offset` bytes past a 64-byte boundary."""
    buf = np.zeros(a.nbytes + 64 + offset, np.uint8)
    start = (-buf.ctypes.data) % 64 + offset
    view = buf[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


def bad_values(required):
    """Refused values of an address: negative always, zero where it must be given."""
    return [NEGATIVE, 0] if required else [NEGATIVE]


def cases(required, optional=()):
    return [pytest.param(name, value, id=f"{name}={value}")
            for names, req in ((required, True), (optional, False)) for name in names
            for value in bad_values(req)]


@pytest.fixture(scope="module")
def bf16():
    layer = Layer.random("bf16", "bf16", np.random.default_rng(60), **SMALL)
    yield layer
    del layer.moe
    gc.collect()


CTOR_ARGS = ("w13_weight", "w2_weight", "w13_scale", "w2_scale", "w13_global_scale", "w2_global_scale")


@pytest.mark.parametrize("name,value", cases(CTOR_ARGS[:4], CTOR_ARGS[4:]))
def test_constructor_refuses_bad_addresses(name, value):
    # NVFP4 reads all six arrays; the global scales are optional.
    cfg = make_config(**SMALL, **SERVED_GROUPS["nvfp4"])
    w = random_layer_weights(LayerShape.from_config(cfg), "nvfp4", np.random.default_rng(61))
    args = dict(zip(CTOR_ARGS, (addr(a) for a in w)))
    with pytest.raises(ValueError, match=rf"\b{name}\b"):
        C.MOE_NVFP4(cfg, **{**args, name: value})
    C.MOE_NVFP4(cfg, **args)  # nothing was left behind


PREFILL_ARGS = ("expert_ids", "weights", "input", "output")


@pytest.mark.parametrize("name,value", cases(PREFILL_ARGS))
def test_cpu_prefill_refuses_bad_addresses(bf16, name, value):
    rng = np.random.default_rng(62)
    x = random_input(rng, 3, 64, "bf16")
    ids, w = random_routing(rng, 3, 2, 4)
    out = np.full((3, 64), MARK, np.float32)
    args = dict(zip(PREFILL_ARGS, (addr(ids), addr(w), addr(x), addr(out))))
    with pytest.raises(ValueError, match=rf"\b{name}\b"):
        bf16.moe.cpu_prefill(qlen=3, k=2, **{**args, name: value})
    assert np.all(out == MARK), "a refused call wrote output"


DECODE_ARGS = ("input_gpu", "expert_ids_gpu", "weights_gpu", "output_gpu")


@pytest.mark.parametrize("name,value", cases(DECODE_ARGS))
def test_cpu_decode_refuses_bad_addresses(bf16, name, value):
    # A call that got past the checks would fail to queue (no CUDA driver
    # here) with RuntimeError.
    with pytest.raises(ValueError, match=rf"\b{name}\b"):
        bf16.moe.cpu_decode(stream=0, batch_size=2, k=2, **{**dict.fromkeys(DECODE_ARGS, FAKE), name: value})


GPU_PREFILL_ARGS = ("input", "output", "topk_ids", "topk_weights")


@pytest.mark.parametrize("name,value", cases((), GPU_PREFILL_ARGS))
def test_gpu_prefill_refuses_negative_addresses(bf16, name, value):
    # Negative ones are refused by the binding; zero ones by the layer, after
    # its GPU context check (which fails here: the layer has none).
    with pytest.raises(ValueError, match=rf"\b{name}\b"):
        bf16.moe.gpu_prefill(**{**dict.fromkeys(GPU_PREFILL_ARGS, FAKE), name: value}, qlen=2, k=2, stream=0)


def embedding_config(rows, dim):
    cfg = C.EmbeddingConfigV2()
    cfg.num_embeddings, cfg.embedding_dim, cfg.max_batch_size = rows, dim, 4
    return cfg


@pytest.mark.parametrize("call,name,value",
                         [pytest.param(call, *p.values, id=f"{call}-{p.id}")
                          for call, names in (("init", ("table",)), ("prefill", ("ids_cpu", "output_cpu")),
                                              ("decode", ("ids_gpu", "output_gpu")))
                          for p in cases(names)])
def test_embedding_refuses_bad_addresses(bf16, call, name, value):
    table = np.arange(40, dtype=np.uint16).reshape(5, 8)
    ids = np.array([1, 4], np.int32)
    out = np.full((2, 8), 0xABCD, np.uint16)
    with pytest.raises(ValueError, match=rf"\b{name}\b"):
        if call == "init":
            C.OrvoEmbedding(embedding_config(5, 8), **{"table": value})
        else:
            emb = C.OrvoEmbedding(embedding_config(5, 8), addr(table))
            if call == "prefill":
                emb.prefill(qlen=2, **{"ids_cpu": addr(ids), "output_cpu": addr(out), name: value})
            else:
                emb.decode(stream=0, qlen=2, **{"ids_gpu": FAKE, "output_gpu": FAKE, name: value})
    assert np.all(out == 0xABCD), "a refused call wrote output"


def test_no_token_still_takes_zero_addresses(bf16):
    # Zero stays legal where nothing is read; a negative address never is.
    bf16.moe.cpu_prefill(0, 2, 0, 0, 0, 0)
    with pytest.raises(ValueError, match=r"\bweights\b"):
        bf16.moe.cpu_prefill(0, 2, 0, NEGATIVE, 0, 0)


ALIGNMENT_CASES = [
    # (format, activation, scale groups): every scale width the layers copy
    pytest.param("bf16", "bf16", {}, id="bf16"),
    pytest.param("fp8", "fp16", dict(groupN=1, groupK=64), id="fp8-float-row-scales"),
    pytest.param("wna16", "bf16", SERVED_GROUPS["wna16"], id="wna16-bf16-scales"),
    pytest.param("nvfp4", "fp16", SERVED_GROUPS["nvfp4"], id="nvfp4-global-scales"),
]


@pytest.mark.parametrize("offset", [1, 2, 3])
@pytest.mark.parametrize("fmt,act,groups", ALIGNMENT_CASES)
def test_layer_arrays_at_any_offset_give_the_aligned_result(fmt, act, groups, offset):
    rng = np.random.default_rng(63)
    cfg = make_config(**SMALL, **groups)
    w = random_layer_weights(LayerShape.from_config(cfg), fmt, rng)
    aligned = Layer(fmt, act, cfg, *(None if a is None else at_offset(a, 0) for a in w))
    shifted = Layer(fmt, act, cfg, *(None if a is None else at_offset(a, offset) for a in w))
    x = random_input(rng, 7, 64, act)
    ids, weights = random_routing(rng, 7, 2, 4, 0.2)
    want = aligned.prefill(at_offset(x, 0), at_offset(ids, 0), at_offset(weights, 0))
    # Named, so that each copy lives through the call that reads it.
    args = [at_offset(a, offset) for a in (ids, weights, x, np.full((7, 64), MARK, np.float32))]
    shifted.moe.cpu_prefill(7, 2, *(addr(a) for a in args))
    assert args[-1].tobytes() == want.tobytes()


@pytest.mark.parametrize("offset", [1, 2, 3])
def test_embedding_arrays_at_any_offset_give_the_aligned_result(bf16, offset):
    table = np.random.default_rng(64).integers(0, 1 << 16, (9, 24), dtype=np.uint16)
    ids = np.array([8, -1, 0, 3, 9, 3], np.int32)

    def gather(o):
        emb = C.OrvoEmbedding(embedding_config(9, 24), addr(at_offset(table, o)))  # copied at once
        src, out = at_offset(ids, o), at_offset(np.full((6, 24), 0xABCD, np.uint16), o)
        emb.prefill(6, addr(src), addr(out))
        return out.tobytes()

    assert gather(offset) == gather(0)


STREAM_CALLS = ["cpu_decode", "gpu_prefill", "embedding-decode"]


def call_with_stream(layer, call, stream, tokens=2):
    if call == "cpu_decode":
        return layer.moe.cpu_decode(stream=stream, batch_size=tokens, k=2, **dict.fromkeys(DECODE_ARGS, FAKE))
    if call == "gpu_prefill":
        return layer.moe.gpu_prefill(**dict.fromkeys(GPU_PREFILL_ARGS, FAKE), qlen=tokens, k=2, stream=stream)
    table = np.arange(40, dtype=np.uint16).reshape(5, 8)
    return C.OrvoEmbedding(embedding_config(5, 8), addr(table)).decode(stream=stream, qlen=tokens, ids_gpu=FAKE,
                                                                      output_gpu=FAKE)


@pytest.mark.parametrize("call", STREAM_CALLS)
def test_negative_stream_is_refused_as_a_handle(bf16, call):
    # A stream is a handle, not an address, though of an address's width:
    # never negative. cpu_decode refuses it even with nothing to decode.
    with pytest.raises(ValueError, match=r"^stream = -4096 is not a CUDA stream handle: handles are never negative"):
        call_with_stream(bf16, call, NEGATIVE, tokens=0 if call == "cpu_decode" else 2)


@pytest.mark.parametrize("call", STREAM_CALLS)
def test_stream_zero_is_the_default_stream(bf16, call):
    # 0 passes: what the call raises next here (no GPU context, no CUDA
    # driver) is not about the stream.
    with pytest.raises(RuntimeError) as raised:
        call_with_stream(bf16, call, 0)
    assert not re.search(r"\bstream\b", str(raised.value)), raised.value
    if call == "cpu_decode":
        assert call_with_stream(bf16, call, 0, tokens=0) is None  # nothing to decode: nothing queued
