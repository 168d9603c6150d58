"""The main job: an MoE layer of realistic shape on the CPU.

Builds a layer with random weights (hidden 2048, intermediate 768, 128
experts, top-8) in each format asked for (by default BF16, FP8 with
128 x 128 block scales, and the 4-bit NVFP4 with E4M3 scales per 16 columns
and global scales; also fp16, wna16 and mxfp4), runs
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

# numpy's BLAS threads spin between products; on a busy machine they would
# compete with the layer's pinned workers. The reference runs single-threaded.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from orvo_reference.layers import (FOUR_BIT, SERVED_GROUPS, Layer, expert_bytes,  # noqa: E402
                                   make_config)
from orvo_reference.reference import (ACT_DTYPES, LayerShape, check_close,  # noqa: E402
                                      moe_reference, random_input, random_routing)
from orvo_reference.reference_4bit import moe_reference_4bit, random_weights_4bit  # noqa: E402

import ml_dtypes  # noqa: E402

SHAPE = dict(expert_num=128, top_k=8, hidden_size=2048, intermediate_size=768)


def weights_for(fmt: str, shape: LayerShape, rng: np.random.Generator):
    """Random weights in the engine's layout. Each expert matrix is a window
    at a random offset into one pool of random values, which is much faster
    than drawing a gigabyte of fresh values."""
    if fmt in FOUR_BIT:
        return random_weights_4bit(shape, fmt, rng)
    e, hid, inter = shape.expert_num, shape.hidden_size, shape.intermediate_size
    wide = fmt in ("bf16", "fp16")
    dt = ACT_DTYPES.get(fmt, ml_dtypes.float8_e4m3fn)
    pool = rng.standard_normal(1 << 24, np.float32)
    n13, n2 = 2 * inter * hid, hid * inter
    pool13 = (pool * (1 / np.sqrt(hid) if wide else 2.0)).astype(dt)
    pool2 = (pool * (1 / np.sqrt(inter) if wide else 2.0)).astype(dt)
    w13 = np.empty((e, 2 * inter, hid), dt)
    w2 = np.empty((e, hid, inter), dt)
    for x in range(e):
        o13, o2 = rng.integers(0, pool.size - n13), rng.integers(0, pool.size - n2)
        w13[x] = pool13[o13:o13 + n13].reshape(2 * inter, hid)
        w2[x] = pool2[o2:o2 + n2].reshape(hid, inter)
    if wide:
        return w13, w2, None, None
    gn, gk = shape.groupN, shape.groupK  # one scale per groupN x groupK block of the stacked rows
    s13 = (rng.uniform(0.5, 1.5, (e * 2 * inter // gn, hid // gk)) / (2 * np.sqrt(hid))).astype(np.float32)
    s2 = (rng.uniform(0.5, 1.5, (e * hid // gn, inter // gk)) / (2 * np.sqrt(inter))).astype(np.float32)
    return w13, w2, s13, s2


def run_format(fmt: str, batch: int, singles: int, rng: np.random.Generator) -> bool:
    act = "fp16" if fmt == "fp16" else "bf16"
    cfg = make_config(**SHAPE, **SERVED_GROUPS.get(fmt, {}))
    shape = LayerShape.from_config(cfg)
    print(f"\n== {fmt.upper()}: {shape.expert_num} experts, top-{cfg.top_k}, "
          f"hidden {shape.hidden_size}, intermediate {shape.intermediate_size}")
    t0 = time.perf_counter()
    w_all = weights_for(fmt, shape, rng)
    print(f"random weights: {sum(a.nbytes for a in w_all if a is not None) / 2**30:.2f} GiB "
          f"in {time.perf_counter() - t0:.1f} s")
    t0 = time.perf_counter()
    layer = Layer(fmt, act, cfg, *w_all)
    print(f"layer built (weights copied into NUMA-local tiles) in {time.perf_counter() - t0:.2f} s")

    k = cfg.top_k
    # A batch of tokens.
    x = random_input(rng, batch, shape.hidden_size, act)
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

    # Single tokens, each routed at random, as in decoding.
    x1 = random_input(rng, singles, shape.hidden_size, act)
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
    if med > 0.01 and not os.environ.get("ORVO_POWER_SAVING") and not os.environ.get("ORVO_THREADS"):
        print("  (milliseconds per token: the caller shares a core with a spinning worker; on machines "
              "without SMT set ORVO_POWER_SAVING=1 or ORVO_THREADS=cores-1, see the README)")

    # Checks last: numpy's own threads stay busy for a while after its
    # products and would disturb the timings above.
    ok = True
    xs, idss, wtss = np.concatenate([x, x1]), np.concatenate([ids, ids1]), np.concatenate([wts, w1])
    if fmt in FOUR_BIT:
        ref, bound = moe_reference_4bit(shape, fmt, *w_all[:4], xs, idss, wtss, *w_all[4:])
    else:
        ref, bound = moe_reference(shape, fmt, w_all[0], w_all[1], xs, idss, wtss, w_all[2], w_all[3])
    for what, rows, o in (("batch", slice(0, batch), out), ("single tokens", slice(batch, None), out1)):
        try:
            ratio = check_close(o, ref[rows], bound[rows])
            print(f"{what}: matches the numpy reference (largest error {ratio:.2e} of its bound)")
        except AssertionError as err:
            print(f"{what}: MISMATCH against the numpy reference: {err}")
            ok = False
    del layer
    return ok


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--batch", type=int, default=512)
    ap.add_argument("--singles", type=int, default=64)
    ap.add_argument("--formats", default="bf16,fp8,nvfp4",
                    help="comma-separated, of bf16, fp16, fp8, wna16, nvfp4, mxfp4")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    formats = args.formats.split(",")
    unknown = [f for f in formats if f not in ("bf16", "fp16", "fp8", *FOUR_BIT)]
    if unknown:
        ap.error(f"unknown format(s): {', '.join(unknown)}")
    rng = np.random.default_rng(args.seed)
    ok = all([run_format(f, args.batch, args.singles, rng) for f in formats])
    print("\nall results match the reference" if ok else "\nSOME RESULTS DO NOT MATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
