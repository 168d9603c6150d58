"""The project's command-line tools explain themselves and refuse what they
do not understand; the benchmark's goals name the run's own figures."""

import importlib.util
import os
import re
import subprocess
import sys

import pytest

from deadlines import deadline

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
TOOLS = ["scripts/demo.py", "bench/bench_moe.py"]


def run(tool, *args):
    # Wide enough that argparse does not wrap an option's help.
    env = dict(os.environ, COLUMNS="400")
    return subprocess.run([sys.executable, os.path.join(ROOT, tool), *args], capture_output=True, text=True,
                          env=env, timeout=deadline(120))


@pytest.mark.parametrize("tool", TOOLS)
def test_every_option_has_help_with_its_default(tool):
    proc = run(tool, "--help")
    assert proc.returncode == 0, proc.stderr
    # One entry per option: its line and, for a long name, the help's own line.
    entries = re.split(r"\n(?=  -)", proc.stdout.split("\noptions:\n")[1])
    options = [e for e in entries if e.startswith("  --")]
    assert len(options) == len(entries) - 1  # all but -h
    for entry in options:
        assert re.search(r"\S\s+\S.* \(default: .+\)$", entry.strip(), re.S), entry


@pytest.mark.parametrize("tool", TOOLS)
@pytest.mark.parametrize("args,message", [(["--no-such-option"], "unrecognized arguments"),
                                          (["--formats", "bf16,fp9"], "unknown format(s): fp9"),
                                          (["--singles", "0"], "--singles")])
def test_bad_arguments_are_refused(tool, args, message):
    proc = run(tool, *args)
    assert proc.returncode == 2 and message in proc.stderr, proc.stderr
    assert proc.stdout == ""


def test_goals_name_the_figures_of_the_run():
    spec = importlib.util.spec_from_file_location("orvo_bench_moe", os.path.join(ROOT, "bench", "bench_moe.py"))
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    (fp8_bw, fp8_peak), (bf16_bw, bf16_peak) = bench.GOALS["fp8"], bench.GOALS["bf16"]
    line = bench.goals_line(["fp8", "bf16"], 64)
    assert f"prefill of 64 tokens >= {fp8_peak:.2f} of FMA peak for fp8, >= {bf16_peak:.2f} for bf16;" in line
    assert f"single tokens >= {fp8_bw:.2f} of read bandwidth for fp8, >= {bf16_bw:.2f} for bf16;" in line
    assert "2048" not in line and "fp16" not in line
