"""Deadlines of the Python tests. A deadline turns a hang into a failure and
must never fail a correct run: a call site states what its work may take
with the plain module on the slowest machine the test command runs on (2
cores busy with other work, at least four times what was measured there),
and deadline() alone scales that for the module under test (the
AddressSanitizer build multiplies the time) and for ORVO_TEST_TIME_SCALE, a
factor >= 1 for a machine slower still."""

import math
import os

# The AddressSanitizer module runs only with the ASan runtime preloaded
# into the interpreter (scripts/test.sh), which is how it is recognised.
ASAN_MODULE = "libasan" in os.environ.get("LD_PRELOAD", "")
BUILD_SLOWDOWN = 4 if ASAN_MODULE else 1


def machine_scale():
    try:
        scale = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return scale if math.isfinite(scale) and scale >= 1 else 1.0


def deadline(plain_seconds):
    """Whole seconds allowed for work that takes up to `plain_seconds`."""
    return math.ceil(plain_seconds * BUILD_SLOWDOWN * machine_scale())
