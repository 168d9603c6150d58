"""Cross-path identities: the result of a token does not depend on how the
batch is cut into chunks, on which layer object of the instantiation runs
before, or on the number of worker threads."""

import os
import subprocess
import sys

import numpy as np
import pytest

from orvo_reference.layers import Layer, make_config
from orvo_reference.reference import LayerShape, random_input, random_routing, random_weights

from deadlines import deadline

pytestmark = pytest.mark.usefixtures("free_layers")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))  # holds orvo_reference
SHAPE = dict(expert_num=8, top_k=4, hidden_size=256, intermediate_size=128)
FORMATS = [
    pytest.param("bf16", "bf16", {}, id="bf16"),
    pytest.param("fp16", "fp16", {}, id="fp16"),
    pytest.param("fp8", "bf16", dict(groupN=128, groupK=128), id="fp8-block"),
    pytest.param("fp8", "fp16", dict(groupN=1, groupK=128), id="fp8-fp16-column"),
]


def batch(seed, qlen, act, top_k=4):
    rng = np.random.default_rng(seed)
    x = random_input(rng, qlen, SHAPE["hidden_size"], act)
    ids, w = random_routing(rng, qlen, top_k, SHAPE["expert_num"], empty_fraction=0.1)
    return x, ids, w


@pytest.mark.parametrize("fmt,act,fields", FORMATS)
def test_chunkings_equal_rows_alone(fmt, act, fields):
    rng = np.random.default_rng(7)
    cfg_one = make_config(group_max_len=16, **SHAPE, **fields)
    w = random_weights(LayerShape.from_config(cfg_one), fmt, rng)
    # The instantiation's scratch is sized by its first layer: the larger one.
    one_chunk = Layer(fmt, act, cfg_one, *w)
    chunked = Layer(fmt, act, make_config(group_max_len=4, **SHAPE, **fields), *w)
    x, ids, wt = batch(8, 10, act)
    alone = np.concatenate([chunked.prefill(x[t:t + 1], ids[t:t + 1], wt[t:t + 1]) for t in range(10)])
    # 10 = 2.5 chunks of 4, 5 = one chunk and a single token, 4 = one full chunk.
    for q in (10, 5, 4, 3):
        np.testing.assert_array_equal(chunked.prefill(x[:q], ids[:q], wt[:q]), alone[:q])
        np.testing.assert_array_equal(one_chunk.prefill(x[:q], ids[:q], wt[:q]), alone[:q])


def test_layers_of_one_instantiation_share_scratch_without_mixing():
    rng = np.random.default_rng(9)
    a = Layer.random("bf16", "bf16", rng, group_max_len=4, **SHAPE)
    b = Layer.random("bf16", "bf16", rng, group_max_len=4, **SHAPE)
    x, ids, w = batch(10, 9, "bf16")
    first_a, first_b = a.prefill(x, ids, w), b.prefill(x, ids, w)
    assert not np.array_equal(first_a, first_b)
    for _ in range(2):
        np.testing.assert_array_equal(b.prefill(x, ids, w), first_b)
        np.testing.assert_array_equal(a.prefill(x, ids, w), first_a)


CHILD = """
import sys, numpy as np
from test_moe_identities import child_result
np.save(sys.argv[2], child_result(sys.argv[1]))
"""


def child_result(fmt: str) -> np.ndarray:
    """The output that every thread count must reproduce bit for bit."""
    act, fields = {"bf16": ("bf16", {}), "fp8": ("fp16", dict(groupN=1, groupK=128))}[fmt]
    layer = Layer.random(fmt, act, np.random.default_rng(11), group_max_len=16, **SHAPE, **fields)
    x, ids, w = batch(12, 40, act)
    return layer.prefill(x, ids, w)


@pytest.mark.parametrize("fmt", ["bf16", "fp8"])
def test_result_is_the_same_for_every_thread_count(fmt, tmp_path):
    here = child_result(fmt)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, ROOT, os.environ.get("PYTHONPATH", "")]))
    for threads in ("1", "2", "3"):
        path = tmp_path / f"{fmt}-{threads}.npy"
        subprocess.run([sys.executable, "-c", CHILD, fmt, str(path)], env=dict(env, ORVO_THREADS=threads),
                       capture_output=True, check=True, cwd=HERE, timeout=deadline(120))
        np.testing.assert_array_equal(np.load(path), here, err_msg=f"ORVO_THREADS={threads}")
