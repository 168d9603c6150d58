"""Independent numpy reference of one MoE layer, with an error bound.

The layer is computed in float64 from the exact values the module sees:
16-bit inputs and weights widen exactly; an FP8 weight is decoded by
ml_dtypes (E4M3 with subnormals, 0x80 = -0.0) and multiplied by its float32
scale in float32, since the module rounds that product before it enters a
multiply-add. Everything after that (projections, activation, down
projection, weighted combine) runs in float32 in the module, so the reference
also returns a per-element bound on the float32 error, propagated forward
from the standard rounding-error bounds of each stage. A comparison against
the bound fails for any misplaced weight, scale, row or slot, because those
errors are of the order of the values themselves.

Weight and scale layouts are the ones the engine passes at construction:
  w13: [E][n_mats * I][H] (gate rows first when the layer has a gate)
  w2:  [E][H][I]
  FP8 w13_scale: [E * n_mats * I / groupN][max(H / groupK, 1)] float32
  FP8 w2_scale:  [E * H / groupN][max(I / groupK, 1)] float32
"""

from __future__ import annotations

from dataclasses import dataclass

import ml_dtypes
import numpy as np

U32 = 2.0 ** -24          # unit roundoff of float32
LOG2E = 1.0 / np.log(2.0)
SAFETY = 2.0              # margin over the first-order bounds


@dataclass
class LayerShape:
    """The configuration fields the computation depends on."""
    expert_num: int
    hidden_size: int
    intermediate_size: int
    has_gate_proj: bool = True
    activation_type: int = 0
    swiglu_alpha: float = 1.702
    swiglu_limit: float = 0.0
    groupN: int = 1
    groupK: int = 1

    @classmethod
    def from_config(cls, cfg) -> "LayerShape":
        return cls(**{f: getattr(cfg, f) for f in cls.__dataclass_fields__})

    @property
    def n_mats(self) -> int:
        return 2 if self.has_gate_proj else 1


def gamma(n: int) -> float:
    """Bound on the relative error of an n-term float32 multiply-add chain."""
    return n * U32 / (1.0 - n * U32)


def _f32(v: float) -> float:
    return float(np.float32(v))


def _sigmoid_log2(y: np.ndarray) -> np.ndarray:
    """sigmoid of y / log2(e): the exponent is limited to [-126, 127]."""
    e = np.exp2(np.clip(y, -126.0, 127.0))
    return e / (1.0 + e)


def activation(shape: LayerShape, g: np.ndarray | None, u: np.ndarray):
    """The layer's activation in float64, with its float32 error terms.

    Returns (a, dg, du, y): the activation, bounds on |da/dg| and |da/du|
    (clamps are 1-Lipschitz; d/dx of x*sigmoid(x) stays below 1.1), and the
    base-2 sigmoid argument whose size scales the exponential's error.
    """
    lim = _f32(shape.swiglu_limit)
    if not shape.has_gate_proj:
        r = u
        if lim > 0:
            r = np.maximum(np.minimum(r, lim), -lim)
        r = np.maximum(r, 0.0)
        return r * r, np.zeros_like(u), 2.0 * np.abs(r), np.zeros_like(u)
    if shape.activation_type == 1:
        alpha = _f32(shape.swiglu_alpha)
        gc = np.minimum(g, lim)  # the gate has no lower bound here
        uc = np.minimum(np.maximum(u, -lim), lim)
        y = gc * (alpha * LOG2E)
        sg = gc * _sigmoid_log2(y)
        return sg * (uc + 1.0), 1.1 * np.abs(uc + 1.0), np.abs(sg), y
    if lim > 0:
        g = np.maximum(np.minimum(g, lim), -lim)
        u = np.minimum(np.maximum(u, -lim), lim)
    y = g * LOG2E
    sg = g * _sigmoid_log2(y)
    return sg * u, 1.1 * np.abs(u), np.abs(sg), y


def activation_rel_error(y: np.ndarray) -> np.ndarray:
    """Relative float32 error of the activation's evaluation.

    The exponential is 2^j times a degree-6 Taylor polynomial on
    |t| <= ln2/2 (truncation 1.2e-7) and the reciprocal one Newton step from
    a 14-bit estimate (2^-28); the argument's own rounding (including the
    float32 log2(e) and alpha*log2(e)) grows with |y|; a few float32 products
    follow.
    """
    return 5e-7 + np.abs(y) * 3e-8


def fp8_values(w8: np.ndarray) -> np.ndarray:
    """E4M3 bytes (float8_e4m3fn array or raw uint8) as float32."""
    if w8.dtype == np.uint8:
        w8 = w8.view(ml_dtypes.float8_e4m3fn)
    return w8.astype(np.float32)


def scaled_fp8(w8: np.ndarray, scale: np.ndarray, row0: int,
               group_n: int, group_k: int) -> np.ndarray:
    """Effective weights of a run of stacked rows: float32(decoded * scale).

    w8 holds rows row0 .. row0 + R - 1 of the stacked source (global row
    index, over all experts and matrices); scale is the whole scale source.
    """
    rows, cols = w8.shape
    rg = (row0 + np.arange(rows)) // group_n
    cg = np.arange(cols) // group_k
    s = scale[rg][:, cg].astype(np.float32)
    return fp8_values(w8) * s  # float32 product, rounded as the module does


def expert_matrices(shape: LayerShape, fmt: str, w13, w2, w13_scale, w2_scale, e):
    """(gate or None, up, down) of expert e as float64, exactly as the module
    multiplies them."""
    n_mats, inter, hid = shape.n_mats, shape.intermediate_size, shape.hidden_size
    if fmt == "fp8":
        m13 = scaled_fp8(w13[e], w13_scale, e * n_mats * inter, shape.groupN, shape.groupK)
        m2 = scaled_fp8(w2[e], w2_scale, e * hid, shape.groupN, shape.groupK)
    else:
        m13 = np.asarray(w13[e]).astype(np.float32)
        m2 = np.asarray(w2[e]).astype(np.float32)
    m13 = m13.astype(np.float64)
    m2 = m2.astype(np.float64)
    if shape.has_gate_proj:
        return m13[:inter], m13[inter:], m2
    return None, m13, m2


def expert_reference(shape: LayerShape, matrices, x, expert_ids, weights, tiny: float = 0.0):
    """Reference output and error bound of a layer for a batch of tokens.

    matrices(e) gives (gate or None, up, down) of expert e in float64, as the
    module multiplies them. tiny is the absolute rounding error of one float32
    term that may fall into the subnormal range (0 where no sum gets there).
    x: [qlen][H] bfloat16 or float16. expert_ids: int32 [qlen][k] (-1 marks
    an empty slot); weights: float32 [qlen][k]. Returns (out, bound), both
    float64 [qlen][H]: the module's float32 result must lie within bound of
    out, element by element.
    """
    qlen, k = expert_ids.shape
    hid, inter = shape.hidden_size, shape.intermediate_size
    xf = np.asarray(x).astype(np.float64)
    wts = np.asarray(weights, dtype=np.float32).astype(np.float64)
    contrib = np.zeros((qlen, k, hid))   # w_j * down_j
    err = np.zeros((qlen, k, hid))       # bound on |w_j| * error of down_j
    for e in np.unique(expert_ids):
        if e < 0:
            continue
        tok, slot = np.nonzero(expert_ids == e)
        wg, wu, wd = matrices(int(e))
        xe = xf[tok]
        ax = np.abs(xe)
        u = xe @ wu.T
        eu = gamma(hid) * (ax @ np.abs(wu).T) + hid * tiny
        if wg is not None:
            g = xe @ wg.T
            eg = gamma(hid) * (ax @ np.abs(wg).T) + hid * tiny
        else:
            g, eg = None, 0.0
        a, dg, du, y = activation(shape, g, u)
        ea = (dg * eg + du * eu + eg * eu + np.abs(eu) ** 2
              + activation_rel_error(y) * np.abs(a) + 1e-37)
        d = a @ wd.T
        awd = np.abs(wd).T
        ed = gamma(inter) * (np.abs(a) @ awd) + ea @ awd + inter * tiny
        w = wts[tok, slot][:, None]
        contrib[tok, slot] = w * d
        err[tok, slot] = np.abs(w) * ed
    out = contrib.sum(axis=1)
    bound = err.sum(axis=1) + gamma(k + 1) * np.abs(contrib).sum(axis=1)
    return out, SAFETY * bound + 1e-30


def moe_reference(shape: LayerShape, fmt: str, w13, w2, x, expert_ids, weights,
                  w13_scale=None, w2_scale=None):
    """expert_reference of a "bf16", "fp16" or "fp8" layer."""
    return expert_reference(
        shape, lambda e: expert_matrices(shape, fmt, w13, w2, w13_scale, w2_scale, e),
        x, expert_ids, weights)


def check_close(got: np.ndarray, ref: np.ndarray, bound: np.ndarray) -> float:
    """NaN exactly where the reference is NaN; elsewhere got is finite and
    |got - ref| <= bound. Returns the largest error as a share of its bound."""
    nan = np.isnan(ref)
    np.testing.assert_array_equal(np.isnan(got), nan, err_msg="NaN positions differ")
    assert np.all(np.isfinite(got[~nan])), "non-finite output"
    ratio = np.zeros(ref.shape)
    ratio[~nan] = np.abs(got[~nan].astype(np.float64) - ref[~nan]) / bound[~nan]
    if ratio.size == 0:
        return 0.0
    worst = np.unravel_index(np.argmax(ratio), ratio.shape)
    assert ratio[worst] <= 1.0, (
        f"element {tuple(int(i) for i in worst)}: got {got[worst]!r}, "
        f"reference {ref[worst]!r}, bound {bound[worst]!r}")
    return float(ratio[worst])


# ----------------------------------------------------------------------------
# Random layers in the engine's layouts.

ACT_DTYPES = {"bf16": ml_dtypes.bfloat16, "fp16": np.float16}


def random_weights(shape: LayerShape, fmt: str, rng: np.random.Generator):
    """(w13, w2, w13_scale, w2_scale) with outputs of order one for inputs of
    order one."""
    e, hid, inter, n_mats = shape.expert_num, shape.hidden_size, shape.intermediate_size, shape.n_mats
    if fmt in ("bf16", "fp16"):
        dt = ACT_DTYPES[fmt]
        w13 = (rng.standard_normal((e, n_mats * inter, hid), np.float32) / np.sqrt(hid)).astype(dt)
        w2 = (rng.standard_normal((e, hid, inter), np.float32) / np.sqrt(inter)).astype(dt)
        return w13, w2, None, None
    assert fmt == "fp8"
    f8 = ml_dtypes.float8_e4m3fn
    # Values around 2 exercise normal and subnormal codes; no NaN codes.
    w13 = (rng.standard_normal((e, n_mats * inter, hid), np.float32) * 2).astype(f8)
    w2 = (rng.standard_normal((e, hid, inter), np.float32) * 2).astype(f8)

    def scales(rows, cols, k_dim):
        nr = rows // shape.groupN
        nc = max(k_dim // shape.groupK, 1)
        return (rng.uniform(0.5, 1.5, (nr, nc)) / (2 * np.sqrt(k_dim))).astype(np.float32)

    return (w13, w2, scales(e * n_mats * inter, hid, hid), scales(e * hid, inter, inter))


def random_routing(rng: np.random.Generator, qlen: int, k: int, expert_num: int,
                   empty_fraction: float = 0.0):
    """Distinct experts per token, routing weights of either sign around 1/k."""
    ids = np.stack([rng.permutation(expert_num)[:k] for _ in range(qlen)]).astype(np.int32)
    ids = ids.reshape(qlen, k)
    if empty_fraction:
        ids[rng.random((qlen, k)) < empty_fraction] = -1
    w = (rng.uniform(0.2, 1.0, (qlen, k)) / k).astype(np.float32)
    w[rng.random((qlen, k)) < 0.1] *= -1
    return ids, w


def random_input(rng: np.random.Generator, qlen: int, hidden: int, act: str):
    return rng.standard_normal((qlen, hidden), np.float32).astype(ACT_DTYPES[act])
