"""cpu_prefill against the independent numpy reference, per weight format,
scale mode, block size, activation and gate setting."""

import numpy as np
import pytest

from orvo_reference.layers import Layer, make_config
from orvo_reference.reference import (LayerShape, check_close, moe_reference, random_input,
                           random_routing, random_weights)

pytestmark = pytest.mark.usefixtures("free_layers")

SMALL = dict(expert_num=8, top_k=4, hidden_size=256, intermediate_size=128)


def run_against_reference(fmt, act, seed, qlen=24, empty=0.15, **fields):
    rng = np.random.default_rng(seed)
    layer = Layer.random(fmt, act, rng, **{**SMALL, **fields})
    x = random_input(rng, qlen, layer.shape.hidden_size, act)
    ids, w = random_routing(rng, qlen, layer.cfg.top_k, layer.shape.expert_num, empty)
    out = layer.prefill(x, ids, w)
    ref, bound = moe_reference(layer.shape, fmt, layer.w13, layer.w2, x, ids, w,
                               layer.w13_scale, layer.w2_scale)
    check_close(out, ref, bound)
    return layer, out


FORMATS = [
    # (weight format, activation type, extra configuration)
    pytest.param("bf16", "bf16", {}, id="bf16"),
    pytest.param("fp16", "fp16", {}, id="fp16"),
    pytest.param("bf16", "bf16", dict(stride=64), id="bf16-block64"),
    pytest.param("bf16", "bf16", dict(stride=0), id="bf16-stride0-is-32"),
    pytest.param("fp16", "fp16", dict(stride=128, hidden_size=384, intermediate_size=256), id="fp16-block128"),
    # FP8 scale modes: 128 x 128 blocks and whole-block row groups share one
    # scale per 128 (or all) columns; groupN 1 gives every output row its own.
    pytest.param("fp8", "bf16", dict(groupN=128, groupK=128), id="fp8-block-128x128"),
    pytest.param("fp8", "bf16", dict(groupN=32, groupK=128), id="fp8-block-rows-eq-block"),
    pytest.param("fp8", "bf16", dict(groupN=64, groupK=256), id="fp8-block-groupK-ge-K"),
    # Row groups count over the stacked rows: with I = 96 a group of 64 rows
    # spans the gate/up edge, and without a gate the edge between experts.
    pytest.param("fp8", "bf16", dict(groupN=64, groupK=128, intermediate_size=96),
                 id="fp8-block-group-across-gate-and-up"),
    pytest.param("fp8", "fp16", dict(groupN=64, groupK=128, intermediate_size=96, has_gate_proj=False),
                 id="fp8-fp16-block-group-across-experts"),
    pytest.param("fp8", "bf16", dict(groupN=1, groupK=128), id="fp8-column"),
    pytest.param("fp8", "bf16", dict(groupN=1, groupK=4096), id="fp8-column-one-k-group"),
    pytest.param("fp8", "bf16", dict(groupN=1, groupK=128, stride=64), id="fp8-column-block64"),
    pytest.param("fp8", "fp16", dict(groupN=128, groupK=128), id="fp8-fp16-block"),
    pytest.param("fp8", "fp16", dict(groupN=1, groupK=128), id="fp8-fp16-column"),
]


@pytest.mark.parametrize("fmt,act,fields", FORMATS)
def test_formats_match_reference(fmt, act, fields):
    run_against_reference(fmt, act, seed=1, **fields)


ACTIVATIONS = [
    # (has_gate_proj, activation_type, swiglu_alpha, swiglu_limit)
    pytest.param(True, 0, 1.702, 0.0, id="silu"),
    pytest.param(True, 0, 1.702, 1.5, id="clamped-silu"),
    pytest.param(True, 2, 1.702, 0.0, id="other-type-is-silu"),
    pytest.param(True, 1, 1.702, 7.0, id="swiglu-oai"),
    pytest.param(True, 1, 1.0, 0.5, id="swiglu-oai-tight-limit"),
    pytest.param(True, 1, 1.702, 0.0, id="swiglu-oai-limit-0"),
    pytest.param(False, 0, 1.702, 0.0, id="squared-relu"),
    pytest.param(False, 1, 1.702, 0.75, id="squared-relu-clamped"),
]


@pytest.mark.parametrize("gate,act_type,alpha,limit", ACTIVATIONS)
@pytest.mark.parametrize("fmt,act,fields", [
    pytest.param("bf16", "bf16", {}, id="bf16"),
    pytest.param("fp16", "fp16", {}, id="fp16"),
    pytest.param("fp8", "bf16", dict(groupN=1, groupK=128), id="fp8"),
])
def test_activations_match_reference(fmt, act, fields, gate, act_type, alpha, limit):
    # Gate and up values are of order one: the limits clamp a good share.
    run_against_reference(fmt, act, seed=2, has_gate_proj=gate, activation_type=act_type,
                          swiglu_alpha=alpha, swiglu_limit=limit, **fields)


def test_fp8_subnormal_and_signed_zero_codes():
    # Every E4M3 code except the two NaNs, in every weight position of one
    # expert, decoded with subnormals and 0x80 as -0.0.
    rng = np.random.default_rng(3)
    cfg = make_config(groupN=1, groupK=128, **SMALL)
    w13, w2, s13, s2 = random_weights(LayerShape.from_config(cfg), "fp8", rng)
    codes = np.array([c for c in range(256) if c not in (0x7F, 0xFF)], np.uint8)
    w13.view(np.uint8)[0] = np.resize(codes, w13[0].shape)
    w2.view(np.uint8)[0] = np.resize(codes[::-1], w2[0].shape)
    layer = Layer("fp8", "bf16", cfg, w13, w2, s13, s2)
    x = random_input(rng, 8, 256, "bf16")
    ids, w = random_routing(rng, 8, 4, 8)
    ids[:, 0] = 0
    out = layer.prefill(x, ids, w)
    check_close(out, *moe_reference(layer.shape, "fp8", w13, w2, x, ids, w, s13, s2))


def test_layer_keeps_its_own_copy_of_the_weights():
    rng = np.random.default_rng(4)
    layer, out = run_against_reference("bf16", "bf16", seed=4)
    x = random_input(rng, 4, 256, "bf16")
    ids, w = random_routing(rng, 4, 4, 8)
    before = layer.prefill(x, ids, w)
    layer.w13[...] = 0
    layer.w2[...] = 0
    np.testing.assert_array_equal(layer.prefill(x, ids, w), before)
