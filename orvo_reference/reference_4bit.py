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

from .reference import LayerShape, expert_reference, fp8_values

TINY = 2.0 ** -149  # float32 subnormal spacing: the absolute rounding error of a tiny sum

E2M1 = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6], np.float32)


def unpack(packed: np.ndarray) -> np.ndarray:
    """uint8 [rows][K/2] -> codes [rows][K], element 2j from the low nibble."""
    out = np.empty(packed.shape[:-1] + (packed.shape[-1] * 2,), np.uint8)
    out[..., 0::2] = packed & 0x0F
    out[..., 1::2] = packed >> 4
    return out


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
    s = fp8_values(entries) if fmt == "nvfp4" else e8m0_values(entries)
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
    with np.errstate(invalid="ignore"):
        return expert_reference(
            shape, lambda e: expert_matrices(fmt, shape, w13, w2, s13, s2, g13, g2, e),
            x, expert_ids, weights, TINY)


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
