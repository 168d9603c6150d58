"""Independent numpy reference of the 4-bit MoE layers (WNA16, NVFP4, MXFP4),
with an error bound.

Each weight is decoded here from its nibble and its scale entry and rounded
to float32 as the module does (value x scale, one float32 product), then the
layer runs in float64; the NVFP4 global scale multiplies each finished sum,
which in float64 is the same as folding it into the matrix. The bound follows
moe_reference (first-order float32 rounding of every stage) plus an absolute
term for sums that fall into float32's subnormal range (E8M0 code 0 scales
by 2^-127).

Decoding, one set for every path of the module:
  nibble pair: byte j of a row holds element 2j (bits 0..3) and 2j+1 (bits 4..7)
  WNA16: code q means q - 8; scale bfloat16
  E2M1:  0, 0.5, 1, 1.5, 2, 3, 4, 6 and their negatives (bit 3 the sign)
  E4M3:  subnormals, 0x80 = -0.0, 0x7F / 0xFF NaN (ml_dtypes float8_e4m3fn)
  E8M0:  2^(code - 127); code 0 is 2^-127, code 255 NaN

Source layouts (the engine's, as passed at construction):
  w13: uint8 [E][n_mats * I][H / 2]     w2: uint8 [E][H][I / 2]
  WNA16 / MXFP4 scales: [E * n_mats * I / groupN][H / groupK], [E * H / groupN][I / groupK]
  NVFP4 scales: [E * n_mats * I][H / 16], [E * H][I / 16]
  global scales (NVFP4 reads them): float32 [E][n_mats] and [E]
"""

from __future__ import annotations

import ml_dtypes
import numpy as np

from moe_reference import SAFETY, LayerShape, activation, activation_rel_error, gamma

TINY = 2.0 ** -149  # float32 subnormal spacing: the absolute rounding error of a tiny sum

E2M1 = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6], np.float32)

CLASSES = {
    ("wna16", "bf16"): "MOE_WNA16", ("wna16", "fp16"): "MOE_WNA16_FP16",
    ("nvfp4", "bf16"): "MOE_NVFP4", ("nvfp4", "fp16"): "MOE_NVFP4_FP16",
    ("mxfp4", "bf16"): "MOE_MXFP4", ("mxfp4", "fp16"): "MOE_MXFP4_FP16",
}


def unpack(packed: np.ndarray) -> np.ndarray:
    """uint8 [rows][K/2] -> codes [rows][K], element 2j from the low nibble."""
    out = np.empty(packed.shape[:-1] + (packed.shape[-1] * 2,), np.uint8)
    out[..., 0::2] = packed & 0x0F
    out[..., 1::2] = packed >> 4
    return out


def e4m3_values(codes: np.ndarray) -> np.ndarray:
    return np.asarray(codes, np.uint8).view(ml_dtypes.float8_e4m3fn).astype(np.float32)


def e8m0_values(codes: np.ndarray) -> np.ndarray:
    c = np.asarray(codes, np.uint8).astype(np.float64)
    return np.where(c == 255, np.nan, np.exp2(c - 127.0)).astype(np.float32)  # 2^-127 is exact in float32


def bf16_values(scales: np.ndarray) -> np.ndarray:
    return np.asarray(scales).view(ml_dtypes.bfloat16).astype(np.float32)


def group_k(fmt: str, shape: LayerShape) -> int:
    return 16 if fmt == "nvfp4" else shape.groupK


def group_n(fmt: str, shape: LayerShape) -> int:
    return 1 if fmt == "nvfp4" else shape.groupN


def decoded(fmt: str, shape: LayerShape, packed: np.ndarray, scales: np.ndarray, row0: int) -> np.ndarray:
    """float32(value x scale) of stacked rows row0 .. row0 + R - 1."""
    codes = unpack(packed)
    rows, cols = codes.shape
    rg = (row0 + np.arange(rows)) // group_n(fmt, shape)
    cg = np.arange(cols) // group_k(fmt, shape)
    entries = np.asarray(scales)[rg][:, cg]
    if fmt == "wna16":
        return (codes.astype(np.float32) - 8) * bf16_values(entries)
    s = e4m3_values(entries) if fmt == "nvfp4" else e8m0_values(entries)
    return E2M1[codes] * s


def expert_matrices(fmt, shape, w13, w2, s13, s2, g13, g2, e):
    """(gate or None, up, down) of expert e in float64, global factors folded in."""
    n_mats, inter, hid = shape.n_mats, shape.intermediate_size, shape.hidden_size
    m13 = decoded(fmt, shape, w13[e], s13, e * n_mats * inter).astype(np.float64)
    m2 = decoded(fmt, shape, w2[e], s2, e * hid).astype(np.float64)
    if fmt == "nvfp4":
        if g13 is not None:
            f = np.asarray(g13, np.float32).reshape(-1, n_mats)[e].astype(np.float64)
            m13 = m13 * np.repeat(f, inter)[:, None]
        if g2 is not None:
            m2 = m2 * float(np.float32(g2[e]))
    if shape.has_gate_proj:
        return m13[:inter], m13[inter:], m2
    return None, m13, m2


def moe_reference_4bit(shape: LayerShape, fmt: str, w13, w2, s13, s2, x, expert_ids, weights,
                       g13=None, g2=None):
    """Reference output and error bound, both float64 [qlen][H]; NaN where
    the module's output must be NaN."""
    qlen, k = expert_ids.shape
    hid, inter = shape.hidden_size, shape.intermediate_size
    xf = np.asarray(x).astype(np.float64)
    wts = np.asarray(weights, dtype=np.float32).astype(np.float64)
    contrib = np.zeros((qlen, k, hid))
    err = np.zeros((qlen, k, hid))
    with np.errstate(invalid="ignore"):
        for e in np.unique(expert_ids):
            if e < 0:
                continue
            tok, slot = np.nonzero(expert_ids == e)
            wg, wu, wd = expert_matrices(fmt, shape, w13, w2, s13, s2, g13, g2, int(e))
            xe = xf[tok]
            ax = np.abs(xe)
            u = xe @ wu.T
            eu = gamma(hid) * (ax @ np.abs(wu).T) + hid * TINY
            if wg is not None:
                g = xe @ wg.T
                eg = gamma(hid) * (ax @ np.abs(wg).T) + hid * TINY
            else:
                g, eg = None, 0.0
            a, dg, du, y = activation(shape, g, u)
            ea = (dg * eg + du * eu + eg * eu + np.abs(eu) ** 2
                  + activation_rel_error(y) * np.abs(a) + 1e-37)
            d = a @ wd.T
            awd = np.abs(wd).T
            ed = gamma(inter) * (np.abs(a) @ awd) + ea @ awd + inter * TINY
            w = wts[tok, slot][:, None]
            contrib[tok, slot] = w * d
            err[tok, slot] = np.abs(w) * ed
        out = contrib.sum(axis=1)
        bound = err.sum(axis=1) + gamma(k + 1) * np.abs(contrib).sum(axis=1)
    return out, SAFETY * bound + 1e-30


def check_close_nan(got: np.ndarray, ref: np.ndarray, bound: np.ndarray) -> float:
    """NaN exactly where the reference is NaN; elsewhere |got - ref| <= bound.
    Returns the largest error as a share of its bound."""
    nan = np.isnan(ref)
    np.testing.assert_array_equal(np.isnan(got), nan, err_msg="NaN positions differ")
    g, r, b = got[~nan].astype(np.float64), ref[~nan], bound[~nan]
    assert np.all(np.isfinite(g)), "non-finite output"
    ratio = np.abs(g - r) / b
    i = int(np.argmax(ratio)) if ratio.size else 0
    assert ratio.size == 0 or ratio[i] <= 1.0, f"got {g[i]!r}, reference {r[i]!r}, bound {b[i]!r}"
    return float(ratio[i]) if ratio.size else 0.0


# ----------------------------------------------------------------------------
# Random layers in the engine's layouts, outputs of order one for inputs of order one.

def random_weights_4bit(shape: LayerShape, fmt: str, rng: np.random.Generator):
    """(w13, w2, w13_scale, w2_scale, w13_global_scale, w2_global_scale)."""
    e, hid, inter, n_mats = shape.expert_num, shape.hidden_size, shape.intermediate_size, shape.n_mats
    w13 = rng.integers(0, 256, (e, n_mats * inter, hid // 2), dtype=np.uint8)
    w2 = rng.integers(0, 256, (e, hid, inter // 2), dtype=np.uint8)
    gn, gk = group_n(fmt, shape), group_k(fmt, shape)

    def scales(rows, k_dim):
        size = rng.uniform(0.5, 1.5, (rows // gn, k_dim // gk)) / (3 * np.sqrt(k_dim))
        sign = np.where(rng.random(size.shape) < 0.2, -1.0, 1.0)
        if fmt == "wna16":
            return (size * sign / 2).astype(ml_dtypes.bfloat16)
        if fmt == "nvfp4":  # normal and subnormal E4M3 codes, a few negative
            return (size * sign).astype(ml_dtypes.float8_e4m3fn).view(np.uint8)
        return (127 + np.round(np.log2(size))).astype(np.uint8)  # E8M0 codes

    g13 = rng.uniform(0.5, 2.0, (e, n_mats)).astype(np.float32)
    g2 = rng.uniform(0.5, 2.0, e).astype(np.float32)
    return w13, w2, scales(e * n_mats * inter, hid), scales(e * hid, inter), g13, g2
