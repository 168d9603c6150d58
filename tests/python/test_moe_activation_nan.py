"""NaN reaches the output through every activation form. A NaN input
element, or a NaN among one expert's gate or up weights (a bfloat16 NaN, an
E4M3 0x7F code, an E8M0 scale code 255), makes exactly the outputs of the
tokens it touches NaN, in a 16-bit, an FP8 and a 4-bit layer; every other
output stays within the reference's bound."""

import numpy as np
import pytest

from orvo_reference.layers import SERVED_GROUPS, Layer, make_config, random_layer_weights
from orvo_reference.reference import LayerShape, check_close, random_input, random_routing

pytestmark = pytest.mark.usefixtures("free_layers")

SMALL = dict(expert_num=4, top_k=2, hidden_size=256, intermediate_size=128)
QLEN = 8
EXPERT, ROW, COL, TOKEN = 1, 3, 7, 2  # where the NaN goes

FORMS = {
    "silu": dict(),
    "clamped-silu": dict(swiglu_limit=1.5),
    "swiglu-oai": dict(activation_type=1, swiglu_limit=7.0),
    "swiglu-oai-limit-0": dict(activation_type=1, swiglu_limit=0.0),
    "squared-relu": dict(has_gate_proj=False),
    "squared-relu-clamped": dict(has_gate_proj=False, swiglu_limit=1.5),
}
# Each form with each place of the NaN it has: the input, the gate (when
# there is one) and the up weights.
CASES = [pytest.param(form, where, id=f"{name}-{where}")
         for name, form in FORMS.items()
         for where in ("input", "gate", "up") if where != "gate" or form.get("has_gate_proj", True)]

LAYERS = [
    # (weight format, activation type, group sizes)
    pytest.param("bf16", "bf16", {}, id="bf16"),
    pytest.param("fp8", "fp16", SERVED_GROUPS["fp8"], id="fp8"),
    pytest.param("mxfp4", "bf16", SERVED_GROUPS["mxfp4"], id="mxfp4"),
]


def poison_weight(fmt, shape, w, row):
    """A NaN in row `row` (of the stacked gate/up rows) of expert EXPERT."""
    w13 = w[0]
    if fmt == "bf16":
        w13[EXPERT, row, COL] = np.nan
    elif fmt == "fp8":
        w13.view(np.uint8)[EXPERT, row, COL] = 0x7F
    else:  # MXFP4: the E8M0 scale of the row's first 32 columns
        stacked = EXPERT * shape.n_mats * shape.intermediate_size + row
        w[2][stacked // shape.groupN, COL // shape.groupK] = 255


@pytest.mark.parametrize("form,where", CASES)
@pytest.mark.parametrize("fmt,act,groups", LAYERS)
def test_nan_propagates(fmt, act, groups, form, where):
    cfg = make_config(**SMALL, **groups, **form)
    shape = LayerShape.from_config(cfg)
    rng = np.random.default_rng(7)
    w = list(random_layer_weights(shape, fmt, rng))
    x = random_input(rng, QLEN, shape.hidden_size, act)
    ids, weights = random_routing(rng, QLEN, cfg.top_k, shape.expert_num)
    if where == "input":
        x[TOKEN, COL] = np.nan
        touched = np.arange(QLEN) == TOKEN
    else:
        poison_weight(fmt, shape, w, ROW if where == "gate" else (shape.n_mats - 1) * shape.intermediate_size + ROW)
        touched = (ids == EXPERT).any(axis=1)
    assert 0 < touched.sum() < QLEN
    layer = Layer(fmt, act, cfg, *w)
    ref, bound = layer.reference(x, ids, weights)
    np.testing.assert_array_equal(np.isnan(ref).all(axis=1), touched)
    np.testing.assert_array_equal(np.isnan(ref).any(axis=1), touched)
    check_close(layer.prefill(x, ids, weights), ref, bound)
