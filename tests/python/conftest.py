import gc
import importlib
import importlib.util
import subprocess
import sys
import textwrap

import pytest

from deadlines import deadline

MODULE = "_orvo_moe_C"


@pytest.fixture(scope="session")
def orvo():
    return importlib.import_module(MODULE)


@pytest.fixture(scope="session")
def so_path():
    spec = importlib.util.find_spec(MODULE)
    assert spec is not None and spec.origin, f"{MODULE} is not installed"
    return spec.origin


@pytest.fixture(scope="session")
def run_python():
    """Runs a snippet in a fresh interpreter (this one unless `python` is
    given) and returns its stdout; a non-zero exit fails the test."""

    def run(code, python=sys.executable):
        proc = subprocess.run([python, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=deadline(120))
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run


@pytest.fixture
def free_layers():
    """Collects garbage after the test: layers held by tracebacks of expected
    errors must go before the next test, which may start a new lifetime of
    the same instantiation."""
    yield
    gc.collect()
