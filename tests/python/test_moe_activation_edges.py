"""The activation's edge values through a whole layer.

A one-expert layer whose input is the unit vector e0 makes every gate and up
value a single product (exact), and an identity down matrix with routing
weight 1 passes every activated value unchanged to the output: output column
i is the activation of (gate[i][0], up[i][0]).
"""

import numpy as np
import pytest

from orvo_reference.layers import Layer, make_config
from orvo_reference.reference import ACT_DTYPES, LayerShape, activation, activation_rel_error

pytestmark = pytest.mark.usefixtures("free_layers")

N = 64  # hidden = intermediate = N: one column per case


def activated(act, pairs, **fields):
    dt = ACT_DTYPES[act]
    cfg = make_config(expert_num=1, top_k=1, hidden_size=N, intermediate_size=N, **fields)
    shape = LayerShape.from_config(cfg)
    gate = shape.has_gate_proj
    g = np.zeros(N)
    u = np.zeros(N)
    g[:len(pairs)] = [p[0] for p in pairs]
    u[:len(pairs)] = [p[1] for p in pairs]
    w13 = np.zeros((1, shape.n_mats * N, N), dt)
    if gate:
        w13[0, :N, 0] = g
    w13[0, -N:, 0] = u
    w2 = np.eye(N, dtype=np.float32).astype(dt)[None]
    assert np.array_equal(w13[0, -N:, 0].astype(np.float64), u), "cases must be exact in 16 bits"
    assert not gate or np.array_equal(w13[0, :N, 0].astype(np.float64), g)
    layer = Layer(act, act, cfg, w13, w2)  # 16-bit weights of the activation type
    x = np.zeros((1, N), dt)
    x[0, 0] = 1
    out = layer.prefill(x, np.zeros((1, 1), np.int32), np.ones((1, 1), np.float32))[0]
    a, _, _, y = activation(shape, g if gate else None, u)
    return out[:len(pairs)], a[:len(pairs)], activation_rel_error(y)[:len(pairs)]


# (configuration, [(gate, up, exact expected value or None)]); None compares
# with the reference within the exponential's error.
CASES = [
    pytest.param(dict(), [
        (0, 5, 0.0),                 # sigmoid(0) = 0.5 times a zero product
        (2, 3, None), (-2, 3, None), (0.5, -1, None),
        (88, 2, None),               # sigmoid -> 1: SiLU(g) * u -> g * u
        (-100, 1, None),             # argument limited to 2^-126, not flushed to 0
    ], id="silu"),
    pytest.param(dict(activation_type=2), [(2, 3, None), (-100, 1, None)], id="type-2-is-silu"),
    pytest.param(dict(activation_type=-1), [(2, 3, None)], id="type-minus-1-is-silu"),
    pytest.param(dict(swiglu_limit=1.5), [
        (0, 5, 0.0),
        (4, 4, None), (-4, -4, None), (1, 1, None),  # both clamped to [-1.5, 1.5]
    ], id="clamped-silu"),
    pytest.param(dict(activation_type=1, swiglu_limit=7.0), [
        (10, 10, None),              # (7 + 1) * 7 * sigmoid(1.702 * 7)
        (-100, 10, None),            # the gate has no lower bound
        (-100, -10, None), (3, -0.5, None), (0, 4, 0.0),
    ], id="swiglu-oai"),
    pytest.param(dict(activation_type=1, swiglu_limit=0.0), [
        (2, 5, 0.0),                 # min(g, 0) = 0
        (-1, 5, None),               # up clamped to 0: min(g,0) * sigmoid(alpha * min(g,0))
    ], id="swiglu-oai-limit-0"),
    pytest.param(dict(activation_type=1, swiglu_limit=-2.0), [(1, 1, None), (-3, 0, None)],
                 id="swiglu-oai-negative-limit"),
    pytest.param(dict(has_gate_proj=False), [
        (0, -3, 0.0), (0, 2, 4.0), (0, 0.5, 0.25),
    ], id="squared-relu"),
    pytest.param(dict(has_gate_proj=False, swiglu_limit=1.5), [
        (0, 2, 2.25), (0, -2, 0.0), (0, 1, 1.0),
    ], id="squared-relu-clamped"),
    pytest.param(dict(has_gate_proj=False, activation_type=1, swiglu_alpha=3.0), [
        (0, 2, 4.0), (0, -3, 0.0),
    ], id="squared-relu-ignores-type"),
]


@pytest.mark.parametrize("act", ["bf16", "fp16"])
@pytest.mark.parametrize("fields,cases", CASES)
def test_activation_edges(act, fields, cases):
    got, ref, rel = activated(act, [(g, u) for g, u, _ in cases], **fields)
    for i, (g, u, exact) in enumerate(cases):
        if exact is not None:
            assert got[i] == exact, f"gate {g}, up {u}: {got[i]!r} != {exact!r}"
        else:
            assert got[i] != 0 or ref[i] == 0, f"gate {g}, up {u}: flushed to zero"
            assert abs(got[i] - ref[i]) <= 2 * rel[i] * abs(ref[i]) + 1e-45, (
                f"gate {g}, up {u}: {got[i]!r}, reference {ref[i]!r}")
