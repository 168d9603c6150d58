"""The six 4-bit layer classes through cpu_prefill against the independent
numpy reference: each format with both activation types, gated and
ungated, NVFP4 global scales present, absent or only one given, MXFP4 in
column- and block-scale modes; special nibbles and scale codes."""

import ml_dtypes
import numpy as np
import pytest

from orvo_reference.layers import SERVED_GROUPS, Layer, make_config
from orvo_reference.reference import LayerShape, check_close, random_input, random_routing
from orvo_reference.reference_4bit import moe_reference_4bit, random_weights_4bit

pytestmark = pytest.mark.usefixtures("free_layers")

SMALL = dict(expert_num=6, top_k=3, hidden_size=256, intermediate_size=128)


def small_layer(fmt, rng, globals_given=("w13", "w2"), **fields):
    """(cfg, source arrays) of a small 4-bit layer; global scales only for
    the matrices named."""
    cfg = make_config(**{**SMALL, **SERVED_GROUPS[fmt], **fields})
    w13, w2, s13, s2, g13, g2 = random_weights_4bit(LayerShape.from_config(cfg), fmt, rng)
    return cfg, [w13, w2, s13, s2, g13 if "w13" in globals_given else None,
                 g2 if "w2" in globals_given else None]


def check(layer, rng, qlen=20, ids=None, weights=None):
    """cpu_prefill of a routed batch against the reference; returns the output."""
    x = random_input(rng, qlen, layer.shape.hidden_size, layer.act)
    if ids is None:
        ids, weights = random_routing(rng, qlen, layer.cfg.top_k, layer.shape.expert_num, 0.15)
    out = layer.prefill(x, ids, weights)
    ref, bound = moe_reference_4bit(layer.shape, layer.fmt, layer.w13, layer.w2, layer.w13_scale,
                                    layer.w2_scale, x, ids, weights, layer.w13_global, layer.w2_global)
    check_close(out, ref, bound)
    return out


CASES = [
    # (format, activation, global scales given, extra configuration)
    pytest.param("wna16", "bf16", (), {}, id="wna16"),
    pytest.param("wna16", "fp16", (), dict(has_gate_proj=False), id="wna16-fp16-no-gate"),
    pytest.param("nvfp4", "bf16", ("w13", "w2"), {}, id="nvfp4-global"),
    pytest.param("nvfp4", "fp16", (), {}, id="nvfp4-fp16-no-global"),
    pytest.param("nvfp4", "bf16", ("w13",), {}, id="nvfp4-w13-global-only"),
    pytest.param("nvfp4", "fp16", ("w2",), dict(stride=64), id="nvfp4-fp16-w2-global-only-block64"),
    pytest.param("nvfp4", "bf16", ("w13", "w2"), dict(has_gate_proj=False), id="nvfp4-no-gate-global"),
    pytest.param("mxfp4", "bf16", (), {}, id="mxfp4-column"),
    pytest.param("mxfp4", "fp16", (), dict(stride=64), id="mxfp4-fp16-column-block64"),
    pytest.param("mxfp4", "bf16", (), dict(stride=0, has_gate_proj=False), id="mxfp4-column-stride0-no-gate"),
    pytest.param("mxfp4", "fp16", (), dict(groupN=32), id="mxfp4-fp16-block"),
    pytest.param("mxfp4", "bf16", (), dict(groupN=64, activation_type=1, swiglu_limit=7.0),
                 id="mxfp4-block-shared-row-group-swiglu"),
    # Row groups over the stacked rows, I = 96: across the gate/up edge, and
    # without a gate across the edge between experts.
    pytest.param("mxfp4", "bf16", (), dict(groupN=64, intermediate_size=96), id="mxfp4-block-group-across-gate-and-up"),
    pytest.param("mxfp4", "fp16", (), dict(groupN=64, intermediate_size=96, has_gate_proj=False),
                 id="mxfp4-fp16-block-group-across-experts"),
]


@pytest.mark.parametrize("fmt,act,given,fields", CASES)
def test_formats_match_reference(fmt, act, given, fields):
    rng = np.random.default_rng(1)
    cfg, w = small_layer(fmt, rng, given, **fields)
    check(Layer(fmt, act, cfg, *w), rng)


def test_nvfp4_global_scales_are_copied():
    # The layer reads its own copies: later changes to the engine's arrays
    # change nothing.
    rng = np.random.default_rng(2)
    cfg, w = small_layer("nvfp4", rng)
    layer = Layer("nvfp4", "bf16", cfg, *w)
    x = random_input(rng, 8, 256, "bf16")
    ids, w = random_routing(rng, 8, 3, 6)
    before = layer.prefill(x, ids, w)
    layer.w13_global[...] = 0
    layer.w2_global[...] = 0
    np.testing.assert_array_equal(layer.prefill(x, ids, w), before)


def _one_expert_routing(qlen, k):
    ids = np.full((qlen, k), -1, np.int32)
    ids[:, 0] = 0
    weights = np.ones((qlen, k), np.float32)
    return ids, weights


SPECIAL_NIBBLES = [
    # byte: low nibble (element 2j), high nibble (element 2j + 1)
    pytest.param(0x21, id="0x21"),   # E2M1 0.5, 1;   WNA16 -7, -6
    pytest.param(0x80, id="0x80"),   # E2M1 0, -0;    WNA16 -8, 0
    pytest.param(0x70, id="0x70"),   # E2M1 0, 6;     WNA16 -8, -1
    pytest.param(0x8F, id="0x8F"),   # E2M1 -6, -0;   WNA16 7, 0
]


@pytest.mark.parametrize("byte", SPECIAL_NIBBLES)
@pytest.mark.parametrize("fmt", ["wna16", "nvfp4", "mxfp4"])
def test_special_nibbles(fmt, byte):
    # Every third weight byte of expert 0 holds the code pair.
    rng = np.random.default_rng(4)
    cfg, w = small_layer(fmt, rng)
    w[0][0].reshape(-1)[::3] = byte
    w[1][0].reshape(-1)[::3] = byte
    check(Layer(fmt, "bf16", cfg, *w), rng, 6, *_one_expert_routing(6, 3))


def _special_scale(fmt, code):
    return np.array([code], np.uint16).view(ml_dtypes.bfloat16)[0] if fmt == "wna16" else np.uint8(code)


SPECIAL_SCALES = [
    # (format, extra configuration, scale code, matrix that holds it)
    pytest.param("wna16", {}, 0x0000, "w13", id="wna16-zero-gate-up"),
    pytest.param("wna16", {}, 0x7FC0, "w2", id="wna16-nan-down"),
    pytest.param("wna16", {}, 0x7FC0, "w13", id="wna16-nan-gate-up"),
    pytest.param("nvfp4", {}, 0x00, "w13", id="nvfp4-e4m3-zero"),
    pytest.param("nvfp4", {}, 0x80, "w2", id="nvfp4-e4m3-negative-zero"),
    pytest.param("nvfp4", {}, 0x7F, "w2", id="nvfp4-e4m3-nan"),
    pytest.param("nvfp4", {}, 0xFF, "w13", id="nvfp4-e4m3-negative-nan"),
    pytest.param("mxfp4", {}, 0, "w2", id="mxfp4-column-e8m0-0"),
    pytest.param("mxfp4", {}, 255, "w2", id="mxfp4-column-e8m0-255"),
    pytest.param("mxfp4", dict(groupN=32), 0, "w13", id="mxfp4-block-e8m0-0"),
    pytest.param("mxfp4", dict(groupN=32), 255, "w2", id="mxfp4-block-e8m0-255"),
]


@pytest.mark.parametrize("fmt,fields,code,where", SPECIAL_SCALES)
def test_special_scale_codes(fmt, fields, code, where):
    # Scale entries of expert 0: one row group's entries over every column
    # group but the last, so zeros, tiny values and NaN reach some outputs
    # and not others.
    rng = np.random.default_rng(5)
    cfg, w = small_layer(fmt, rng, **fields)
    scales = w[2] if where == "w13" else w[3]
    scales[1, :-1] = _special_scale(fmt, code)
    out = check(Layer(fmt, "fp16", cfg, *w), rng, 6, *_one_expert_routing(6, 3))
    if code in (0x7F, 0xFF, 255, 0x7FC0):
        assert np.isnan(out).any() and (where == "w13" or not np.isnan(out).all())


@pytest.mark.parametrize("fmt,fields,name", [
    pytest.param("mxfp4", dict(groupN=64, stride=64), "groupN", id="mxfp4-block-scales-on-64-rows"),
    pytest.param("nvfp4", dict(groupK=32), "groupK", id="nvfp4-groupK-32"),
    pytest.param("wna16", dict(stride=64), "stride", id="wna16-block-64"),
])
def test_group_sizes_the_kernels_cannot_serve_are_refused(fmt, fields, name):
    _, w = small_layer(fmt, np.random.default_rng(6))
    with pytest.raises(ValueError, match=name):
        Layer(fmt, "bf16", make_config(**{**SMALL, **SERVED_GROUPS[fmt], **fields}), *w)
