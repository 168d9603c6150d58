"""A CPU without the kernels' instruction sets, emulated by qemu-user: the
import is clean, and the first layer and embedding table raise RuntimeError
naming what is missing, before any worker starts."""
import os
import shutil
import subprocess
import sys

import pytest

from deadlines import ASAN_MODULE, deadline

QEMU = shutil.which("qemu-x86_64")
AVX512 = ["AVX512F", "AVX512BW", "AVX512DQ", "AVX512VL"]
OS_STATE = "OS support for the AVX-512 register state (XCR0)"
# qemu's CPU models and what each lacks: "max" has AVX2, FMA and F16C but no
# AVX-512; "qemu64" is plain x86-64 without OSXSAVE, where XGETBV itself
# would be an illegal instruction.
CPUS = {
    "max": AVX512 + [OS_STATE],
    "qemu64": AVX512 + ["FMA", "F16C", OS_STATE],
}

SCRIPT = """
import ctypes, os
threads = len(os.listdir("/proc/self/task"))
import _orvo_moe_C as C
print("imported")
cfg = C.MOEConfigV2()
cfg.expert_num, cfg.top_k, cfg.hidden_size, cfg.intermediate_size = 4, 2, 64, 64
cfg.use_gpu_prefill = False
w13 = ctypes.create_string_buffer(4 * 2 * 64 * 64 * 2)
w2 = ctypes.create_string_buffer(4 * 64 * 64 * 2)
emb = C.EmbeddingConfigV2()
emb.num_embeddings, emb.embedding_dim = 8, 64
table = ctypes.create_string_buffer(8 * 64 * 2)
builds = [lambda: C.MOE_BF16(cfg, ctypes.addressof(w13), ctypes.addressof(w2)),
          lambda: C.OrvoEmbedding(emb, ctypes.addressof(table))]
for build in builds:
    try:
        build()
        print("built")
    except RuntimeError as e:
        print("RuntimeError:", e)
print("threads unchanged:", len(os.listdir("/proc/self/task")) == threads)
"""


@pytest.mark.skipif(QEMU is None, reason="qemu-user (qemu-x86_64) is not installed; scripts/setup.sh installs it")
@pytest.mark.skipif(ASAN_MODULE,
                    reason="qemu-user cannot run the AddressSanitizer runtime")
@pytest.mark.parametrize("cpu", CPUS)
def test_cpu_without_avx512_gets_runtime_error(so_path, cpu):
    # The venv's interpreter by its venv path, so that it finds its prefix;
    # the module under test first on the path.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(so_path))
    proc = subprocess.run([QEMU, "-cpu", cpu, sys.executable, "-c", SCRIPT],
                          capture_output=True, text=True, timeout=deadline(300), env=env)
    assert proc.returncode == 0, proc.stderr
    error = ("RuntimeError: this CPU cannot run the _orvo_moe_C kernels, which need AVX-512 F, BW, DQ and VL, "
             "FMA and F16C with the AVX-512 register state enabled by the OS; missing: " + ", ".join(CPUS[cpu]))
    # Nothing else on stdout: no pool start-up line appeared.
    assert proc.stdout.splitlines() == ["imported", error, error, "threads unchanged: True"]
