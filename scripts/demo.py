"""The main job: an MoE layer of realistic shape on the CPU.

Builds a layer with random weights (by default hidden 2048, intermediate
768, 128 experts, top-8) in each format asked for (by default BF16, FP8 with
128 x 128 block scales, and the 4-bit NVFP4 with E4M3 scales per 16 columns
and global scales; also fp16, wna16 and mxfp4), runs
cpu_prefill on a batch of 512 tokens and on single tokens, checks every
result against the numpy reference, and prints throughput, single-token
latency and the weight bytes per second the single-token calls achieve.
Exits non-zero when a result is outside the reference's error bound.

On a machine whose cores each run one hardware thread, and unless
ORVO_THREADS or ORVO_POWER_SAVING is set, the demo leaves one core to its
own thread (ORVO_THREADS = cores - 1) and says so.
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


def parse_cpu_list(text: str) -> list[int]:
    """CPU ids of a sysfs list such as "0-3,8,10-11"."""
    ids = []
    for part in text.strip().split(","):
        lo, _, hi = part.partition("-")
        ids.extend(range(int(lo), int(hi or lo) + 1))
    return ids


def single_thread_cores(sysfs: str = "/sys") -> int | None:
    """The number of online cores when each runs one hardware thread; None
    with SMT siblings, or when sysfs does not tell."""
    cpu_dir = os.path.join(sysfs, "devices", "system", "cpu")

    def read(*path: str) -> str:
        with open(os.path.join(cpu_dir, *path)) as f:
            return f.read().strip()

    try:
        online = parse_cpu_list(read("online"))
    except (OSError, ValueError):
        return None
    try:
        siblings = [parse_cpu_list(read(f"cpu{c}", "topology", "thread_siblings_list")) for c in online]
        return len(online) if all(len(s) == 1 for s in siblings) else None
    except (OSError, ValueError):
        pass
    try:  # the kernel's own summary, where the per-CPU topology is not shown
        return len(online) if read("smt", "active") == "0" else None
    except OSError:
        return None


def leave_core_to_caller(env=os.environ, sysfs: str = "/sys") -> str | None:
    """The README's remedy for machines without SMT. The pool puts a worker on
    every core by default; there this thread shares a core with a spinning
    worker and a single token waits for scheduler slices (tens of ms). Sets
    ORVO_THREADS to cores - 1 before the pool starts, unless the user chose
    ORVO_THREADS or ORVO_POWER_SAVING, and returns what it did and why."""
    if env.get("ORVO_THREADS") or env.get("ORVO_POWER_SAVING"):
        return None
    cores = single_thread_cores(sysfs)
    if cores is None or cores < 2:
        return None
    env["ORVO_THREADS"] = str(cores - 1)
    return (f"ORVO_THREADS={cores - 1} set by the demo: each of the {cores} cores runs one hardware thread, "
            f"so with a worker on every core\nthis thread would share a core with a spinning worker "
            f"(tens of ms per single token). One core is left to the caller;\nset ORVO_THREADS or "
            f"ORVO_POWER_SAVING to choose otherwise.")


def weights_for(fmt: str, shape: LayerShape, rng: np.random.Generator):
    """Random weights in the engine's layout. Each expert matrix is a window
    at a random offset into one pool of random values, which is much faster
    than drawing a gigabyte of fresh values."""
    if fmt in FOUR_BIT:
        return random_weights_4bit(shape, fmt, rng)
    e, hid, inter = shape.expert_num, shape.hidden_size, shape.intermediate_size
    wide = fmt in ("bf16", "fp16")
    dt = ACT_DTYPES.get(fmt, ml_dtypes.float8_e4m3fn)
    n13, n2 = 2 * inter * hid, hid * inter
    pool = rng.standard_normal(max(1 << 24, 2 * n13), np.float32)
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


def run_format(fmt: str, dims: dict, batch: int, singles: int, rng: np.random.Generator) -> bool:
    act = "fp16" if fmt == "fp16" else "bf16"
    cfg = make_config(**dims, **SERVED_GROUPS.get(fmt, {}))
    shape = LayerShape.from_config(cfg)
    print(f"\n== {fmt.upper()}: {shape.expert_num} experts, top-{cfg.top_k}, "
          f"hidden {shape.hidden_size}, intermediate {shape.intermediate_size}")
    t0 = time.perf_counter()
    w_all = weights_for(fmt, shape, rng)
    print(f"random weights: {sum(a.nbytes for a in w_all if a is not None) / 2**30:.2f} GiB "
          f"in {time.perf_counter() - t0:.1f} s")
    t0 = time.perf_counter()
    try:
        layer = Layer(fmt, act, cfg, *w_all)
    except ValueError as err:
        sys.exit(f"the module refuses this {fmt} layer: {err}")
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
            print(f"{what}: matches the numpy reference (largest error {ratio:.2e} of its float32 rounding bound)")
        except AssertionError as err:
            print(f"{what}: MISMATCH against the numpy reference: {err}")
            ok = False
    del layer
    return ok


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive integer")
    return value


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    ap.add_argument("--experts", type=positive, default=SHAPE["expert_num"], help="experts of the layer")
    ap.add_argument("--top-k", type=positive, default=SHAPE["top_k"], help="experts each token is routed to")
    ap.add_argument("--hidden", type=positive, default=SHAPE["hidden_size"], help="hidden size")
    ap.add_argument("--intermediate", type=positive, default=SHAPE["intermediate_size"],
                    help="intermediate size of each expert")
    ap.add_argument("--batch", type=positive, default=512, help="tokens of the prefill batch")
    ap.add_argument("--singles", type=positive, default=64,
                    help="single tokens timed one by one, at least 2 as the first only warms the call path")
    ap.add_argument("--formats", default="bf16,fp8,nvfp4",
                    help="weight formats to run, comma-separated, of bf16, fp16, fp8, wna16, nvfp4, mxfp4")
    ap.add_argument("--seed", type=int, default=0, help="seed of the random weights, inputs and routing")
    args = ap.parse_args()
    formats = args.formats.split(",")
    unknown = [f for f in formats if f not in ("bf16", "fp16", "fp8", *FOUR_BIT)]
    if unknown:
        ap.error(f"unknown format(s): {', '.join(unknown)}")
    if args.singles < 2:
        ap.error("--singles must be at least 2: the first call only warms the call path")
    if args.top_k > args.experts:
        ap.error(f"--top-k {args.top_k} exceeds --experts {args.experts}")
    dims = dict(expert_num=args.experts, top_k=args.top_k, hidden_size=args.hidden,
                intermediate_size=args.intermediate)
    # The pool writes its start-up lines straight to the process's stdout:
    # flushing ours line by line keeps the two in order in a pipe or file too.
    sys.stdout.reconfigure(line_buffering=True)
    note = leave_core_to_caller()
    if note:
        print(note)
    rng = np.random.default_rng(args.seed)
    ok = all([run_format(f, dims, args.batch, args.singles, rng) for f in formats])
    print("\nall results match the reference" if ok else "\nSOME RESULTS DO NOT MATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
