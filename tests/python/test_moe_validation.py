"""Bad input is refused with a ValueError naming the argument, before
anything is written: the output buffer stays untouched and the layer keeps
working."""

import gc

import numpy as np
import pytest

import _orvo_moe_C as C
from orvo_reference.layers import Layer, addr, make_config
from orvo_reference.reference import LayerShape, random_input, random_routing, random_weights

pytestmark = pytest.mark.usefixtures("free_layers")

SMALL = dict(expert_num=8, top_k=4, hidden_size=64, intermediate_size=64)
SENTINEL = np.float32(-7.25)


@pytest.fixture(params=[("bf16", "bf16", {}), ("fp8", "fp16", dict(groupN=1, groupK=64))],
                ids=["bf16", "fp8-fp16"])
def layer(request):
    fmt, act, fields = request.param
    # Small chunks: a bad id in a late chunk must stop the early ones too.
    return Layer.random(fmt, act, np.random.default_rng(30), group_max_len=3, **SMALL, **fields)


def set_id(value, at):
    def mutate(a):
        a["ids"].flat[at] = value
    return mutate


def set_arg(name, value):
    def mutate(a):
        a[name] = value
    return mutate


BAD_CALLS = [
    # (mutation of the call's arguments, word the message must contain)
    pytest.param(set_id(8, 0), "expert_ids", id="id-equal-to-expert_num"),
    pytest.param(set_id(-2, 5), "expert_ids", id="id-below-minus-1"),
    pytest.param(set_id(2**31 - 1, -1), "expert_ids", id="bad-id-in-last-chunk"),
    pytest.param(set_arg("k", 0), "k", id="k-0"),
    pytest.param(set_arg("k", 5), "k", id="k-above-top_k"),
    pytest.param(set_arg("qlen", -1), "qlen", id="negative-qlen"),
    pytest.param(set_arg("ids_addr", 0), "expert_ids", id="null-expert_ids"),
    pytest.param(set_arg("weights_addr", 0), "weights", id="null-weights"),
    pytest.param(set_arg("input_addr", 0), "input", id="null-input"),
    pytest.param(set_arg("output_addr", 0), "output", id="null-output"),
]


@pytest.mark.parametrize("mutate,word", BAD_CALLS)
def test_bad_prefill_arguments_change_nothing(layer, mutate, word):
    rng = np.random.default_rng(31)
    q, k = 10, 4
    x = random_input(rng, q, 64, layer.act)
    ids, w = random_routing(rng, q, k, 8)
    want = layer.prefill(x, ids, w)
    out = np.full((q, 64), SENTINEL, np.float32)
    a = dict(qlen=q, k=k, ids=ids.copy(), ids_addr=None, weights_addr=addr(w), input_addr=addr(x),
             output_addr=addr(out))
    mutate(a)
    ids_addr = addr(a["ids"]) if a["ids_addr"] is None else a["ids_addr"]
    with pytest.raises(ValueError, match=rf"\b{word}\b"):
        layer.moe.cpu_prefill(a["qlen"], a["k"], ids_addr, a["weights_addr"], a["input_addr"], a["output_addr"])
    assert np.all(out == SENTINEL), "a refused call wrote output"
    np.testing.assert_array_equal(layer.prefill(x, ids, w), want)


def test_empty_batch_does_nothing(layer):
    out = np.full((2, 64), SENTINEL, np.float32)
    assert layer.moe.cpu_prefill(0, 4, 0, 0, 0, addr(out)) is None
    assert np.all(out == SENTINEL)


BAD_CONFIGS = [
    # (format, configuration fields, word the message must contain)
    pytest.param("bf16", dict(stride=16), "stride", id="stride-16"),
    pytest.param("bf16", dict(stride=48), "stride", id="stride-48"),
    pytest.param("bf16", dict(hidden_size=80), "hidden_size", id="hidden-not-whole-blocks"),
    pytest.param("bf16", dict(intermediate_size=100), "intermediate_size", id="inter-not-whole-blocks"),
    pytest.param("bf16", dict(stride=128), "hidden_size", id="block-above-hidden"),
    pytest.param("bf16", dict(hidden_size=0), "hidden_size", id="hidden-0"),
    pytest.param("bf16", dict(expert_num=0), "expert_num", id="no-experts"),
    pytest.param("bf16", dict(top_k=0), "top_k", id="top_k-0"),
    pytest.param("bf16", dict(group_max_len=0), "group_max_len", id="group_max_len-0"),
    pytest.param("bf16", dict(max_num_seqs=-1), "max_num_seqs", id="max_num_seqs-negative"),
    pytest.param("fp8", dict(groupN=2, groupK=64), "groupN", id="fp8-groupN-inside-block"),
    pytest.param("fp8", dict(groupN=48, groupK=64), "groupN", id="fp8-groupN-not-whole-blocks"),
    pytest.param("fp8", dict(groupN=96, groupK=64), "groupN", id="fp8-groupN-not-dividing-stacked-rows"),
    pytest.param("fp8", dict(groupN=1, groupK=32), "groupK", id="fp8-groupK-32"),
    pytest.param("fp8", dict(groupN=0, groupK=64), "groupN", id="fp8-groupN-0"),
]


@pytest.mark.parametrize("fmt,fields,word", BAD_CONFIGS)
def test_unservable_configurations_are_refused(fmt, fields, word):
    cfg = make_config(**{**SMALL, **fields})
    # Valid arrays for the small shape: the refusal must come before any read.
    w = random_weights(LayerShape.from_config(make_config(**SMALL, groupN=1, groupK=64)), fmt,
                       np.random.default_rng(32))
    cls = C.MOE_BF16 if fmt == "bf16" else C.MOE_FP8
    with pytest.raises(ValueError, match=rf"\b{word}\b"):
        cls(cfg, *(addr(a) for a in w))


@pytest.mark.parametrize("missing,word", [(0, "w13_weight"), (1, "w2_weight"), (2, "w13_scale"),
                                          (3, "w2_scale")])
def test_missing_weight_addresses_are_refused(missing, word):
    cfg = make_config(**SMALL, groupN=1, groupK=64)
    w = [addr(a) for a in random_weights(LayerShape.from_config(cfg), "fp8", np.random.default_rng(33))]
    w[missing] = 0
    with pytest.raises(ValueError, match=rf"\b{word}\b"):
        C.MOE_FP8(cfg, *w)


def test_layer_larger_than_the_shared_buffers_is_refused():
    rng = np.random.default_rng(34)
    first = Layer.random("bf16", "bf16", rng, **SMALL)
    w = random_weights(LayerShape.from_config(make_config(**{**SMALL, "hidden_size": 128})), "bf16", rng)
    for bigger in (dict(hidden_size=128), dict(intermediate_size=128), dict(top_k=8),
                   dict(group_max_len=2048), dict(max_num_seqs=8)):
        with pytest.raises(ValueError):
            C.MOE_BF16(make_config(**{**SMALL, **bigger}), *(addr(a) for a in w[:2]))
    # Another instantiation has buffers of its own.
    Layer("fp16", "fp16", make_config(**{**SMALL, "hidden_size": 128}),
          *random_weights(LayerShape.from_config(make_config(**{**SMALL, "hidden_size": 128})), "fp16", rng))
    # Once the first layer is gone, a new lifetime takes the larger shape.
    del first
    gc.collect()
    Layer("bf16", "bf16", make_config(**{**SMALL, "hidden_size": 128}), *w)
