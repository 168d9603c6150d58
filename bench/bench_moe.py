"""MoE layer benchmark: figures as ratios against limits measured in the same run.

1. Machine limits, by bench_membw (all worker threads): read bandwidth over a
   buffer far larger than the last-level cache (best of one and several
   streams per thread), and the AVX-512 FMA peak. Each is measured right
   before and right after the phase it divides, and the higher of the two
   taken, so that load from elsewhere while a limit is measured cannot push a
   share above 1.
2. Per weight format, on layers of shape hidden 2048, intermediate 768,
   128 experts, top-8:
   - single-token cpu_prefill with random routing over several layers whose
     weights together are far larger than the cache: weight bytes per second
     over the read bandwidth;
   - cpu_prefill of a long batch (--prefill-tokens): FLOP/s over the FMA peak;
   - the same work in numpy float32 as a peer.

Run by hand:  python bench/bench_moe.py [--formats bf16,fp16,fp8,wna16,nvfp4,mxfp4]

4-bit layers use the scale groups the module serves: WNA16 one
bfloat16 scale per 32 columns of a row, NVFP4 one E4M3 scale per 16 columns
(and a global scale per matrix), MXFP4 one E8M0 scale per 32 columns.

The pool's workers and its poster spin while they wait. With a worker pinned
to every core, the Python thread shares a core with a spinning worker and each
job can cost whole scheduler slices, which dominates the single-token figure;
ORVO_POWER_SAVING=1 (yielding waits) or ORVO_THREADS below the core count show
the figure the kernels reach. Limits and layers run with the same settings.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, ROOT)

from orvo_reference.layers import (FOUR_BIT, SERVED_GROUPS, Layer, expert_bytes,  # noqa: E402
                                   make_config, random_layer_weights)
from orvo_reference.reference import LayerShape, expert_matrices, random_input, random_routing  # noqa: E402
from orvo_reference.reference_4bit import expert_matrices as expert_matrices_4bit  # noqa: E402

SHAPE = dict(expert_num=128, top_k=8, hidden_size=2048, intermediate_size=768)
GOALS = {  # (single token: share of read bandwidth, prefill: share of FMA peak)
    "bf16": (0.80, 0.60),
    "fp16": (0.80, 0.60),
    "fp8": (0.60, 0.50),
    **{f: (0.60, 0.50) for f in FOUR_BIT},
}


def worker_threads() -> int:
    v = os.environ.get("ORVO_THREADS", "")
    cores = len(os.sched_getaffinity(0))
    return min(int(v), cores) if v.isdigit() and int(v) > 0 else cores


class MachineLimits:
    """Runs bench_membw (built on first use) for one limit at a time."""

    def __init__(self, bench_dir: str, threads: int):
        self.exe = os.path.join(bench_dir, "bench", "bench_membw")
        self.threads = threads
        if not os.path.exists(self.exe):
            cmake = os.path.join(ROOT, ".venv", "bin", "cmake")
            cmake = cmake if os.path.exists(cmake) else "cmake"
            subprocess.run([cmake, "-S", ROOT, "-B", bench_dir, "-DORVO_BUILD_MODULE=OFF",
                            "-DORVO_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
            subprocess.run([cmake, "--build", bench_dir, "--target", "bench_membw"], check=True,
                           stdout=subprocess.DEVNULL)

    def measure(self, what: str) -> float:
        """Read bandwidth in bytes/s ("bw") or FMA peak in FLOP/s ("fma")."""
        out = subprocess.run([self.exe, str(self.threads), "4096", what], check=True, capture_output=True,
                             text=True).stdout
        vals = dict(line.split() for line in out.splitlines() if line.strip())
        return float(vals["read_bw_GBps"]) * 1e9 if what == "bw" else float(vals["fma_peak_GFLOPS"]) * 1e9

    def around(self, what: str, phase):
        """Runs phase() between two measurements of the limit; returns
        (phase's result, the higher of the two)."""
        before = self.measure(what)
        result = phase()
        return result, max(before, self.measure(what))


# ---------------------------------------------------------------- numpy peer

def silu_mul(g, u):
    return g / (1.0 + np.exp(-g)) * u


class NumpyLayer:
    """The same layer in float32 numpy: weights [E][rows][cols], float32."""

    def __init__(self, shape: LayerShape, w13, w2):
        self.shape = shape
        self.w13 = np.asarray(w13, np.float32)
        self.w2 = np.asarray(w2, np.float32)

    def forward(self, x, ids, weights):
        inter = self.shape.intermediate_size
        out = np.zeros((x.shape[0], self.shape.hidden_size), np.float32)
        for e in np.unique(ids):
            if e < 0:
                continue
            tok, slot = np.nonzero(ids == e)
            h = x[tok] @ self.w13[e].T
            a = silu_mul(h[:, :inter], h[:, inter:])
            # A token names an expert at most once, so its rows are distinct.
            out[tok] += (a @ self.w2[e].T) * weights[tok, slot][:, None]
        return out


def time_best(fn, reps: int) -> float:
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def bench_format(fmt: str, args, limits: MachineLimits, rng, built=lambda: None) -> dict:
    """Figures of one format; built() is called once its layers are built."""
    fields = dict(SHAPE, group_max_len=1024, **SERVED_GROUPS.get(fmt, {}))
    act = "fp16" if fmt == "fp16" else "bf16"
    cfg = make_config(**fields)
    shape = LayerShape.from_config(cfg)
    w = random_layer_weights(shape, fmt, rng)
    layer_bytes = shape.expert_num * expert_bytes(fmt, shape)
    n_layers = max(1, -(-args.working_set_mib * 2**20 // layer_bytes))
    layers = [Layer(fmt, act, cfg, *w) for _ in range(n_layers)]
    built()
    k = cfg.top_k
    res = {"format": fmt, "layers": n_layers, "working_set_GiB": n_layers * layer_bytes / 2**30}

    # Single tokens: each call to a random layer with random routing.
    calls = args.singles
    x1 = random_input(rng, calls, shape.hidden_size, act)
    ids1, w1 = random_routing(rng, calls, k, shape.expert_num)
    out1 = np.empty((calls, shape.hidden_size), np.float32)
    which = rng.integers(0, n_layers, calls)
    for t in range(min(8, calls)):  # warm the call path
        layers[which[t]].prefill(x1[t:t + 1], ids1[t:t + 1], w1[t:t + 1], out1[t:t + 1])

    def singles():
        t0 = time.perf_counter()
        for t in range(calls):
            layers[which[t]].prefill(x1[t:t + 1], ids1[t:t + 1], w1[t:t + 1], out1[t:t + 1])
        return (time.perf_counter() - t0) / calls

    single, bw = limits.around("bw", singles)
    res["bw"] = bw
    res["single_us"] = single * 1e6
    res["single_bw_ratio"] = k * expert_bytes(fmt, shape) / single / bw

    # Prefill of a long batch.
    q = args.prefill_tokens
    xq = random_input(rng, q, shape.hidden_size, act)
    idsq, wq = random_routing(rng, q, k, shape.expert_num)
    outq = np.empty((q, shape.hidden_size), np.float32)
    layers[0].prefill(xq, idsq, wq, outq)
    pre, peak = limits.around("fma", lambda: time_best(lambda: layers[0].prefill(xq, idsq, wq, outq), 3))
    flops = 2.0 * q * k * 3 * shape.hidden_size * shape.intermediate_size
    res["peak"] = peak
    res["prefill_ms"] = pre * 1e3
    res["prefill_tok_s"] = q / pre
    res["prefill_peak_ratio"] = flops / pre / peak
    del layers

    # numpy float32 peer: one layer, already far larger than the cache in
    # float32, its weights decoded (and scaled) before timing.
    if fmt == "fp8" or fmt in FOUR_BIT:
        w13f = np.empty((shape.expert_num, 2 * shape.intermediate_size, shape.hidden_size), np.float32)
        w2f = np.empty((shape.expert_num, shape.hidden_size, shape.intermediate_size), np.float32)
        for e in range(shape.expert_num):
            if fmt == "fp8":
                g, u, d = expert_matrices(shape, fmt, *w, e)
            else:
                g, u, d = expert_matrices_4bit(fmt, shape, *w, e)
            w13f[e] = np.concatenate([g, u])
            w2f[e] = d
    else:
        w13f, w2f = w[0].astype(np.float32), w[1].astype(np.float32)
    peer = NumpyLayer(shape, w13f, w2f)
    x1f, xqf = x1.astype(np.float32), xq.astype(np.float32)
    n_peer = min(calls, 64)
    t0 = time.perf_counter()
    for t in range(n_peer):
        peer.forward(x1f[t:t + 1], ids1[t:t + 1], w1[t:t + 1])
    res["numpy_single_us"] = (time.perf_counter() - t0) / n_peer * 1e6
    res["numpy_prefill_ms"] = time_best(lambda: peer.forward(xqf, idsq, wq), 1) * 1e3
    return res


def goals_line(formats: list[str], prefill_tokens: int) -> str:
    """The goals of the formats run, those sharing a goal named together."""
    def shares(i: int, limit: str) -> str:
        by_goal: dict[float, list[str]] = {}
        for f in formats:
            by_goal.setdefault(GOALS[f][i], []).append(f)
        return ", ".join(f">= {g:.2f}{f' of {limit}' if n == 0 else ''} for {'/'.join(fs)}"
                         for n, (g, fs) in enumerate(by_goal.items()))
    return (f"goals: prefill of {prefill_tokens} tokens {shares(1, 'FMA peak')}; single tokens "
            f"{shares(0, 'read bandwidth')}; every format ahead of the numpy float32 peer (x numpy > 1)")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    ap.add_argument("--formats", default="bf16,fp16,fp8,wna16,nvfp4,mxfp4",
                    help=f"weight formats to run, comma-separated, of {', '.join(GOALS)}")
    ap.add_argument("--singles", type=int, default=400, help="single-token calls timed per format")
    ap.add_argument("--prefill-tokens", type=int, default=2048, help="tokens of the timed prefill batch")
    ap.add_argument("--working-set-mib", type=int, default=2400,
                    help="MiB of weights of all single-token layers together, far beyond the last-level "
                         "cache: the default is 8x a 300 MiB one")
    ap.add_argument("--bench-dir", default=os.path.join(ROOT, "build", "moebench"),
                    help="build folder of bench_membw, built there on first use")
    args = ap.parse_args()
    formats = args.formats.split(",")
    unknown = [f for f in formats if f not in GOALS]
    if unknown:
        ap.error(f"unknown format(s): {', '.join(unknown)}")
    for option in ("--singles", "--prefill-tokens", "--working-set-mib"):
        if getattr(args, option[2:].replace("-", "_")) < 1:
            ap.error(f"{option} must be at least 1")

    # The module writes its own lines straight to the process's stdout:
    # flushing ours line by line keeps the two in order in a pipe or file too.
    sys.stdout.reconfigure(line_buffering=True)
    threads = worker_threads()
    limits = MachineLimits(args.bench_dir, threads)
    print(f"threads {threads}; each share is over its limit measured around its own phase")
    rng = np.random.default_rng(0)
    # Building a format's first layer may print the module's own lines (the
    # pool's start-up; where the GPU is unknown, one per layer class), so the
    # rows so far are printed only once the next format's layers are built:
    # no such line splits the table.
    header = (f"{'format':6} {'single us':>9} {'GB/s':>6} {'bw GB/s':>7} {'of bw':>6} {'goal':>9} "
              f"{'numpy us':>9} {'x numpy':>7} | {'prefill ms':>10} {'tok/s':>7} {'peak GF':>7} {'of peak':>7} "
              f"{'goal':>9} {'numpy ms':>9} {'x numpy':>7}")
    table = [header]

    def print_table():
        if table == [header]:  # the header waits for its first row
            return
        for line in table:
            print(line)
        table.clear()

    def against(value: float, goal: float) -> str:
        return f">={goal:.2f} " + ("ok" if value >= goal else "LOW")

    for fmt in formats:
        r = bench_format(fmt, args, limits, rng, print_table)
        goal_bw, goal_peak = GOALS[fmt]
        x_single = r["numpy_single_us"] / r["single_us"]
        x_pre = r["numpy_prefill_ms"] / r["prefill_ms"]
        table.append(
            f"{fmt:6} {r['single_us']:9.0f} {r['single_bw_ratio'] * r['bw'] / 1e9:6.1f} {r['bw'] / 1e9:7.1f} "
            f"{r['single_bw_ratio']:6.2f} {against(r['single_bw_ratio'], goal_bw):>9} "
            f"{r['numpy_single_us']:9.0f} {x_single:5.1f} {'ok' if x_single > 1 else 'LOW'} | "
            f"{r['prefill_ms']:10.1f} {r['prefill_tok_s']:7.0f} {r['peak'] / 1e9:7.0f} "
            f"{r['prefill_peak_ratio']:7.2f} {against(r['prefill_peak_ratio'], goal_peak):>9} "
            f"{r['numpy_prefill_ms']:9.1f} {x_pre:5.1f} {'ok' if x_pre > 1 else 'LOW'}"
            f"   (single-token working set {r['working_set_GiB']:.1f} GiB in {r['layers']} layers)")
    print_table()
    print(goals_line(formats, args.prefill_tokens))
    return 0


if __name__ == "__main__":
    sys.exit(main())
