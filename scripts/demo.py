"""The main job: an MoE layer of realistic shape on the CPU.

Builds a layer with random weights (hidden 2048, intermediate 768, 128
experts, top-8) in BF16 and in FP8 with 128 x 128 block scales, runs
cpu_prefill on a batch of 512 tokens and on single tokens, checks every
result against the numpy reference, and prints throughput, single-token
latency and the weight bytes per second the single-token calls achieve.
Exits non-zero when a result is outside the reference's error bound.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

import _orvo_moe_C as C  # noqa: E402
from moe_layers import Layer, make_config  # noqa: E402
from moe_reference import (LayerShape, check_close, moe_reference,  # noqa: E402
                           random_input, random_routing)

import ml_dtypes  # noqa: E402

SHAPE = dict(expert_num=128, top_k=8, hidden_size=2048, intermediate_size=768)


def weights_for(fmt: str, shape: LayerShape, rng: np.random.Generator):
    """Random weights in the engine's layout, built one expert at a time to
    keep the float32 temporaries small."""
    e, hid, inter = shape.expert_num, shape.hidden_size, shape.intermediate_size
    dt = ml_dtypes.bfloat16 if fmt == "bf16" else ml_dtypes.float8_e4m3fn
    w13 = np.empty((e, 2 * inter, hid), dt)
    w2 = np.empty((e, hid, inter), dt)
    gain13, gain2 = (1 / np.sqrt(hid), 1 / np.sqrt(inter)) if fmt == "bf16" else (2.0, 2.0)
    for x in range(e):
        w13[x] = (rng.standard_normal((2 * inter, hid), np.float32) * gain13).astype(dt)
        w2[x] = (rng.standard_normal((hid, inter), np.float32) * gain2).astype(dt)
    if fmt == "bf16":
        return w13, w2, None, None
    g = shape.groupN  # 128 x 128 blocks: one scale per block of the stacked rows
    s13 = (rng.uniform(0.5, 1.5, (e * 2 * inter // g, hid // g)) / (2 * np.sqrt(hid))).astype(np.float32)
    s2 = (rng.uniform(0.5, 1.5, (e * hid // g, inter // g)) / (2 * np.sqrt(inter))).astype(np.float32)
    return w13, w2, s13, s2


def expert_bytes(fmt: str, shape: LayerShape) -> int:
    per_weight = 2 if fmt == "bf16" else 1
    weights = 3 * shape.hidden_size * shape.intermediate_size * per_weight
    scales = 0 if fmt == "bf16" else 4 * 3 * shape.hidden_size * shape.intermediate_size // (shape.groupN * shape.groupK)
    return weights + scales


def run_format(fmt: str, batch: int, singles: int, rng: np.random.Generator) -> bool:
    fields = dict(SHAPE)
    if fmt == "fp8":
        fields.update(groupN=128, groupK=128)
    cfg = make_config(**fields)
    shape = LayerShape.from_config(cfg)
    print(f"\n== {fmt.upper()}: {shape.expert_num} experts, top-{cfg.top_k}, "
          f"hidden {shape.hidden_size}, intermediate {shape.intermediate_size}")
    t0 = time.perf_counter()
    w = weights_for(fmt, shape, rng)
    print(f"random weights: {sum(a.nbytes for a in w if a is not None) / 2**30:.2f} GiB "
          f"in {time.perf_counter() - t0:.1f} s")
    t0 = time.perf_counter()
    layer = Layer(fmt, "bf16", cfg, *w)
    print(f"layer built (weights copied into NUMA-local tiles) in {time.perf_counter() - t0:.2f} s")

    ok = True
    k = cfg.top_k
    # A batch of tokens.
    x = random_input(rng, batch, shape.hidden_size, "bf16")
    ids, wts = random_routing(rng, batch, k, shape.expert_num)
    out = layer.prefill(x, ids, wts)
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        layer.prefill(x, ids, wts, out)
        times.append(time.perf_counter() - t0)
    best = min(times)
    flops = 2 * batch * k * 3 * shape.hidden_size * shape.intermediate_size
    print(f"prefill of {batch} tokens: {best * 1e3:.1f} ms, {batch / best:,.0f} tokens/s, "
          f"{flops / best / 1e9:.1f} GFLOP/s")
    ref, bound = moe_reference(shape, fmt, *w[:2], x, ids, wts, *w[2:])
    try:
        ratio = check_close(out, ref, bound)
        print(f"  matches the numpy reference (largest error {ratio:.2e} of its bound)")
    except AssertionError as err:
        print(f"  MISMATCH against the numpy reference: {err}")
        ok = False

    # Single tokens, each routed at random, as in decoding.
    x1 = random_input(rng, singles, shape.hidden_size, "bf16")
    ids1, w1 = random_routing(rng, singles, k, shape.expert_num)
    out1 = np.empty((singles, shape.hidden_size), np.float32)
    lat = []
    for t in range(singles):
        t0 = time.perf_counter()
        layer.prefill(x1[t:t + 1], ids1[t:t + 1], w1[t:t + 1], out1[t:t + 1])
        lat.append(time.perf_counter() - t0)
    lat = np.array(lat[1:])  # the first call warms the call path
    med = float(np.median(lat))
    gbs = k * expert_bytes(fmt, shape) / med / 1e9
    print(f"single token: median latency {med * 1e6:.0f} us (min {lat.min() * 1e6:.0f} us), "
          f"{1 / med:,.0f} tokens/s, weights read at {gbs:.1f} GB/s")
    ref1, bound1 = moe_reference(shape, fmt, *w[:2], x1, ids1, w1, *w[2:])
    try:
        ratio = check_close(out1, ref1, bound1)
        print(f"  matches the numpy reference (largest error {ratio:.2e} of its bound)")
    except AssertionError as err:
        print(f"  MISMATCH against the numpy reference: {err}")
        ok = False
    del layer
    return ok


def print_defaults():
    for cls in (C.MOEConfigV2, C.EmbeddingConfigV2):
        rec = cls()
        fields = [n for n in dir(rec) if not n.startswith("_")]
        print(f"{cls.__name__} defaults:")
        for n in fields:
            print(f"  {n} = {getattr(rec, n)!r}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--batch", type=int, default=512)
    ap.add_argument("--singles", type=int, default=64)
    ap.add_argument("--formats", default="bf16,fp8")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    if not hasattr(C, "MOE_BF16"):
        print("This build has no MoE layer classes yet; configuration defaults:")
        print_defaults()
        return 0
    rng = np.random.default_rng(args.seed)
    ok = all([run_format(f, args.batch, args.singles, rng) for f in args.formats.split(",")])
    print("\nall results match the reference" if ok else "\nSOME RESULTS DO NOT MATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
