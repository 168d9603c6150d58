"""The worker pool across the life of a process: fork before and after it
started (os.fork and multiprocessing), a process count that leaves no core,
and worker threads that cannot be created. The pool is one per process, so
each scenario runs as a script in a fresh interpreter; every child it forks
is ended by an alarm, so a hang fails the test instead of stalling the suite."""

import os
import subprocess
import sys
import textwrap

import pytest

from deadlines import ASAN_MODULE, deadline

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))  # the orvo_reference package

PRELUDE = '''
import multiprocessing, os, resource, signal, sys, warnings
import numpy as np
import _orvo_moe_C as C
from deadlines import deadline
from orvo_reference.layers import Layer
from orvo_reference.reference import check_close, moe_reference, random_input, random_routing

# Forking a process that runs threads is what these scenarios are about.
warnings.filterwarnings("ignore", category=DeprecationWarning)
SHAPE = dict(expert_num=4, top_k=2, hidden_size=64, intermediate_size=32)


def say(*args):
    # One write per line: the children print to the same pipe.
    sys.stdout.write(" ".join([">", *map(str, args)]) + "\\n")
    sys.stdout.flush()


def new_layer(seed=1, **fields):
    return Layer.random("bf16", "bf16", np.random.default_rng(seed), **SHAPE, **fields)


def checked_prefill(layer, seed=2):
    rng = np.random.default_rng(seed)
    x = random_input(rng, 5, SHAPE["hidden_size"], "bf16")
    ids, w = random_routing(rng, 5, SHAPE["top_k"], SHAPE["expert_num"])
    out = layer.prefill(x, ids, w)
    check_close(out, *moe_reference(layer.shape, "bf16", layer.w13, layer.w2, x, ids, w))
    return "ok"


def verdict(e):
    text = str(e)
    if "does not survive fork" in text and "spawn start method" in text:
        return "refused"
    return "error: " + text


def outcome(fn):
    try:
        return fn()
    except RuntimeError as e:
        return verdict(e)


def in_forked_child(fn):
    """fn's outcome in a child made by os.fork, which an alarm ends at its deadline."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(deadline(20))  # default action: the child ends, even inside the module
        os.close(r)
        try:
            text = str(outcome(fn))
        except BaseException as e:
            text = "error: " + repr(e)
        os.write(w, text.encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        text = f.read()
    _, status = os.waitpid(pid, 0)
    return text if os.WIFEXITED(status) else "killed by signal %d" % os.WTERMSIG(status)
'''


def run_script(tmp_path, body, **env):
    """Runs PRELUDE + body as a script file (so spawned children can import it)
    and returns the lines it said."""
    script = tmp_path / "scenario.py"
    script.write_text(PRELUDE + textwrap.dedent(body))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=deadline(180),
                          cwd=HERE, env=dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, HERE]), **env))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return [line[2:] for line in proc.stdout.splitlines() if line.startswith("> ")]


def test_fork_before_the_first_layer_leaves_the_child_its_own_pool(tmp_path):
    said = run_script(tmp_path, """
        say("child", in_forked_child(lambda: checked_prefill(new_layer())))
        say("parent", checked_prefill(new_layer()))
    """)
    assert said == ["child ok", "parent ok"]


def test_child_forked_after_the_pool_started_refuses_every_pool_call(tmp_path):
    said = run_script(tmp_path, """
        layer = new_layer()
        checked_prefill(layer)
        table = np.arange(40, dtype=np.uint16).reshape(10, 4)
        cfg = C.EmbeddingConfigV2()
        cfg.num_embeddings, cfg.embedding_dim = 10, 4
        emb = C.OrvoEmbedding(cfg, table.ctypes.data)
        ids = np.array([3, 7], np.int32)
        rows = np.zeros((2, 4), np.uint16)
        calls = {
            "inherited layer prefill": lambda: checked_prefill(layer),
            "new layer": lambda: new_layer(3),
            "embedding prefill": lambda: emb.prefill(2, ids.ctypes.data, rows.ctypes.data),
        }
        for name, call in calls.items():
            say(name, in_forked_child(call))
        # The parent's pool is untouched.
        say("parent", checked_prefill(layer), checked_prefill(new_layer(4)))
    """)
    assert said == ["inherited layer prefill refused", "new layer refused", "embedding prefill refused",
                    "parent ok ok"]


def test_multiprocessing_children_refuse_under_fork_and_work_under_spawn(tmp_path):
    said = run_script(tmp_path, """
        def inherited_prefill(_):
            return checked_prefill(layer)

        def own_prefill(_):
            return checked_prefill(new_layer())

        if __name__ == "__main__":
            layer = new_layer()
            checked_prefill(layer)
            for method, job in (("fork", inherited_prefill), ("spawn", own_prefill)):
                # Each worker process ends by an alarm, whatever it is doing.
                with multiprocessing.get_context(method).Pool(2, signal.alarm, (deadline(60),)) as pool:
                    for result in [pool.apply_async(job, (i,)) for i in range(2)]:
                        try:
                            say(method, result.get(timeout=deadline(30)))
                        except RuntimeError as e:
                            say(method, verdict(e))
                        except multiprocessing.TimeoutError:
                            say(method, "hung")
            say("parent", checked_prefill(layer))
    """, ORVO_THREADS="2")
    assert said == ["fork refused", "fork refused", "spawn ok", "spawn ok", "parent ok"]


def test_more_processes_than_cores_is_refused_and_leaves_no_pool(tmp_path):
    said = run_script(tmp_path, """
        try:
            new_layer(num_processes=os.cpu_count() + 1)
            say("built")
        except RuntimeError as e:
            say("refused:", "exceeds the physical cores" in str(e))
        say("next layer", checked_prefill(new_layer()))
    """)
    assert said == ["refused: True", "next layer ok"]


@pytest.mark.skipif(ASAN_MODULE,
                    reason="AddressSanitizer reserves terabytes of shadow memory, so an address-space limit "
                           "stops it before any worker")
def test_worker_that_cannot_be_created_raises_and_leaves_no_pool(tmp_path):
    # The address-space limit rises step by step from what the process uses,
    # so thread stacks run out at the first worker, then at later ones, until
    # every worker fits. Each failed start must raise and keep no pool, so
    # that the next layer starts a whole one.
    said = run_script(tmp_path, """
        from orvo_reference.layers import make_config, random_layer_weights
        from orvo_reference.reference import LayerShape

        def address_space():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
        stack = stack if 0 < stack < 1 << 30 else 8 << 20
        cfg = make_config(**SHAPE)
        weights = random_layer_weights(LayerShape.from_config(cfg), "bf16", np.random.default_rng(1))
        base = address_space()
        failed_at, layer = set(), None
        for step in range(64):
            resource.setrlimit(resource.RLIMIT_AS, (base + step * stack // 4, hard))
            try:
                layer = Layer("bf16", "bf16", cfg, *weights)
            except (RuntimeError, MemoryError) as e:
                if str(e).startswith("Backend_NUMA: cannot start worker thread "):
                    failed_at.add(int(str(e).split()[5]))
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            if layer is not None:
                break
        say("first worker failed:", 0 in failed_at)
        say("a later worker failed:", any(i > 0 for i in failed_at))
        say("prefill", checked_prefill(layer))
    """, ORVO_THREADS="3")
    assert said == ["first worker failed: True", "a later worker failed: True", "prefill ok"]
