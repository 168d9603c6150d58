"""Routing edge cases and the weighted combine.

The combine is fixed bit for bit: slot 0 gives +0.0 when empty, else the
float32 product weight * expert row; every later non-empty slot adds a fused
multiply-add, in slot order. Expert rows are taken from k = 1 calls with
weight 1.0 (an exact product), so the expected output of any routing can be
formed here in numpy and compared exactly.
"""

import numpy as np
import pytest

from orvo_reference.layers import Layer
from orvo_reference.reference import check_close, moe_reference, random_input

pytestmark = pytest.mark.usefixtures("free_layers")

H = 256


def fma32(a, b, c):
    # a * b is exact in float64; one rounding to float32 follows (the double
    # rounding differs from a true FMA with negligible probability, and the
    # inputs are fixed by the seed).
    return (np.float64(a) * np.asarray(b, np.float64) + np.asarray(c, np.float64)).astype(np.float32)


def expert_rows(layer, x):
    """rows[e][t]: the output of expert e for token t, from k = 1 calls."""
    q = x.shape[0]
    ones = np.ones((q, 1), np.float32)
    return [layer.prefill(x, np.full((q, 1), e, np.int32), ones) for e in range(layer.shape.expert_num)]


def expected_combine(ids, weights, rows):
    q, k = ids.shape
    out = np.zeros((q, H), np.float32)
    for t in range(q):
        acc = (np.zeros(H, np.float32) if ids[t, 0] < 0
               else np.float32(weights[t, 0]) * rows[ids[t, 0]][t])
        for j in range(1, k):
            if ids[t, j] >= 0:
                acc = fma32(weights[t, j], rows[ids[t, j]][t], acc)
        out[t] = acc
    return out


ROUTINGS = [
    # (expert_num, top_k, ids per token); weights are drawn per case.
    pytest.param(3, 2, [[2, 0], [2, -1], [0, 2]], id="grouping-example"),
    pytest.param(8, 4, [[-1, -1, -1, -1], [1, 2, 3, 4]], id="all-slots-empty"),
    pytest.param(8, 4, [[-1, 5, -1, -1], [-1, -1, -1, 6]], id="slot-0-empty"),
    pytest.param(8, 4, [[3, 3, 1, 3], [3, 1, 1, -1]], id="duplicate-experts"),
    pytest.param(8, 4, [[7, 0], [0, 7], [7, 7]], id="k-below-top_k"),
    pytest.param(8, 4, [[5]], id="k-1"),
    pytest.param(8, 4, [[1, 2, 3, 4]] * 5 + [[4, 3, 2, 1]] * 5, id="unused-experts"),
]


@pytest.mark.parametrize("fmt,act,fields", [
    pytest.param("bf16", "bf16", {}, id="bf16"),
    pytest.param("fp8", "fp16", dict(groupN=1, groupK=128), id="fp8-fp16"),
])
@pytest.mark.parametrize("experts,top_k,table", ROUTINGS)
def test_combine_is_weighted_sum_in_slot_order(fmt, act, fields, experts, top_k, table):
    rng = np.random.default_rng(5)
    layer = Layer.random(fmt, act, rng, expert_num=experts, top_k=top_k, hidden_size=H,
                         intermediate_size=128, **fields)
    ids = np.array(table, np.int32)
    weights = rng.uniform(-1, 1, ids.shape).astype(np.float32)
    x = random_input(rng, ids.shape[0], H, act)
    out = layer.prefill(x, ids, weights)
    np.testing.assert_array_equal(out, expected_combine(ids, weights, expert_rows(layer, x)))
    check_close(out, *moe_reference(layer.shape, fmt, layer.w13, layer.w2, x, ids, weights,
                                    layer.w13_scale, layer.w2_scale))


def test_token_without_experts_gets_positive_zeros():
    rng = np.random.default_rng(6)
    layer = Layer.random("bf16", "bf16", rng, expert_num=4, top_k=2, hidden_size=H, intermediate_size=128)
    ids = np.array([[-1, -1], [0, 1], [-1, -1]], np.int32)
    out = layer.prefill(random_input(rng, 3, H, "bf16"), ids, np.ones((3, 2), np.float32))
    assert np.all(out[[0, 2]] == 0) and not np.any(np.signbit(out[[0, 2]]))
