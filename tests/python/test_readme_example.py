"""The README's first example runs as printed and computes the layer: it is
taken from README.md (the first python block after the heading "A first
layer"), run in a fresh interpreter outside the project root (users have no
orvo_reference), and its output is compared with a float64 numpy computation
of the same layer written here."""

import os
import re
import subprocess
import sys

import numpy as np

from deadlines import deadline

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")

# After the example has run: its arrays, widened exactly to float32 (numpy
# cannot save bfloat16), for the comparison in this process.
SAVE = """
np.savez(OUT_PATH, w13=w13.astype(np.float32), w2=w2.astype(np.float32),
         x=x.astype(np.float32), ids=ids, weights=weights, out=out)
"""


def readme_example() -> str:
    with open(README, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^#+ A first layer\n.*?^```python\n(.*?)^```", text, re.S | re.M)
    assert m, "README.md has no python block after a heading 'A first layer'"
    return m.group(1)


def silu_layer(w13, w2, x, ids, weights):
    """out[t] = sum_j weights[t, j] * W2[e] (silu(Wg[e] x) * (Wu[e] x)), in float64."""
    inter = w2.shape[2]
    out = np.zeros((x.shape[0], w2.shape[1]))
    for t in range(x.shape[0]):
        for j, e in enumerate(ids[t]):
            if e < 0:
                continue
            g = w13[e, :inter].astype(np.float64) @ x[t]
            u = w13[e, inter:].astype(np.float64) @ x[t]
            out[t] += float(weights[t, j]) * (w2[e].astype(np.float64) @ (g / (1 + np.exp(-g)) * u))
    return out


def test_readme_example_runs_and_computes_the_layer(tmp_path):
    code = readme_example()
    assert "orvo_reference" not in code
    npz = tmp_path / "example.npz"
    proc = subprocess.run([sys.executable, "-c", code + SAVE.replace("OUT_PATH", repr(str(npz)))],
                          cwd=tmp_path, capture_output=True, text=True, timeout=deadline(300))
    assert proc.returncode == 0, proc.stderr

    r = np.load(npz)
    assert r["ids"].dtype == np.int32 and r["weights"].dtype == np.float32 and r["out"].dtype == np.float32
    ref = silu_layer(r["w13"], r["w2"], r["x"].astype(np.float64), r["ids"], r["weights"])
    # float32 accumulation over a few hundred terms of order one: errors near
    # 1e-6; a wrong row, expert, slot or element type is off by order one.
    np.testing.assert_allclose(r["out"], ref, rtol=1e-4, atol=1e-4)
    assert np.abs(ref).max() > 0.1
