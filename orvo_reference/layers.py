"""Building MoE layers of the module from numpy arrays, for tests, the demo
and the benchmark. Arrays are passed by address, as the engine does."""

from __future__ import annotations

import numpy as np

import _orvo_moe_C as C
from .reference import ACT_DTYPES, LayerShape, moe_reference, random_weights
from .reference_4bit import moe_reference_4bit, random_weights_4bit

# Class of each (weight format, activation type).
CLASSES = {
    ("bf16", "bf16"): "MOE_BF16",
    ("fp8", "bf16"): "MOE_FP8",
    ("fp16", "fp16"): "MOE_FP16",
    ("fp8", "fp16"): "MOE_FP8_FP16",
    ("wna16", "bf16"): "MOE_WNA16", ("wna16", "fp16"): "MOE_WNA16_FP16",
    ("nvfp4", "bf16"): "MOE_NVFP4", ("nvfp4", "fp16"): "MOE_NVFP4_FP16",
    ("mxfp4", "bf16"): "MOE_MXFP4", ("mxfp4", "fp16"): "MOE_MXFP4_FP16",
}

FOUR_BIT = ("wna16", "nvfp4", "mxfp4")

# Scale groups (groupN rows x groupK columns) each quantised format is served
# with on layers of realistic shape.
SERVED_GROUPS = {
    "fp8": dict(groupN=128, groupK=128),
    "wna16": dict(groupN=1, groupK=32),
    "nvfp4": dict(groupN=1, groupK=16),
    "mxfp4": dict(groupN=1, groupK=32),
}
SCALE_BYTES = {"fp8": 4, "wna16": 2, "nvfp4": 1, "mxfp4": 1}


def expert_bytes(fmt: str, shape: LayerShape) -> int:
    """Weight and scale bytes of one expert's three matrices."""
    n = 3 * shape.hidden_size * shape.intermediate_size
    if fmt in ("bf16", "fp16"):
        return 2 * n
    weights = n if fmt == "fp8" else n // 2
    return weights + SCALE_BYTES[fmt] * n // (shape.groupN * shape.groupK)


def random_layer_weights(shape: LayerShape, fmt: str, rng: np.random.Generator) -> tuple:
    """Random source arrays of any format, in Layer's argument order."""
    if fmt in FOUR_BIT:
        return random_weights_4bit(shape, fmt, rng)
    return random_weights(shape, fmt, rng)


def addr(a) -> int:
    return 0 if a is None else a.ctypes.data


def make_config(**fields) -> "C.MOEConfigV2":
    """An MOEConfigV2 for the CPU paths: no GPU prefill unless asked."""
    cfg = C.MOEConfigV2()
    cfg.use_gpu_prefill = False
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


class Layer:
    """A layer object together with the source arrays it was built from."""

    def __init__(self, fmt: str, act: str, cfg, w13, w2, w13_scale=None, w2_scale=None,
                 w13_global=None, w2_global=None):
        self.fmt, self.act, self.cfg = fmt, act, cfg
        self.shape = LayerShape.from_config(cfg)
        self.w13, self.w2, self.w13_scale, self.w2_scale = w13, w2, w13_scale, w2_scale
        self.w13_global, self.w2_global = w13_global, w2_global
        cls = getattr(C, CLASSES[(fmt, act)])
        self.moe = cls(cfg, addr(w13), addr(w2), addr(w13_scale), addr(w2_scale),
                       addr(w13_global), addr(w2_global))

    @classmethod
    def random(cls, fmt: str, act: str, rng: np.random.Generator, **fields) -> "Layer":
        cfg = make_config(**fields)
        w = random_layer_weights(LayerShape.from_config(cfg), fmt, rng)
        return cls(fmt, act, cfg, *w)

    def reference(self, x: np.ndarray, ids: np.ndarray, weights: np.ndarray) -> tuple:
        """(output, bound) of the numpy reference for prefill(x, ids, weights)."""
        if self.fmt in FOUR_BIT:
            return moe_reference_4bit(self.shape, self.fmt, self.w13, self.w2, self.w13_scale, self.w2_scale,
                                      x, ids, weights, self.w13_global, self.w2_global)
        with np.errstate(invalid="ignore"):  # NaN weights or inputs
            return moe_reference(self.shape, self.fmt, self.w13, self.w2, x, ids, weights,
                                 self.w13_scale, self.w2_scale)

    def prefill(self, x: np.ndarray, ids: np.ndarray, weights: np.ndarray,
                out: np.ndarray | None = None) -> np.ndarray:
        """cpu_prefill over the rows of x; returns the float32 output."""
        assert x.dtype == ACT_DTYPES[self.act] and x.flags.c_contiguous
        ids = np.ascontiguousarray(ids, dtype=np.int32)
        weights = np.ascontiguousarray(weights, dtype=np.float32)
        qlen, k = ids.shape
        if out is None:
            out = np.full((qlen, self.shape.hidden_size), np.nan, np.float32)
        self.moe.cpu_prefill(qlen, k, addr(ids), addr(weights), addr(x), addr(out))
        return out

