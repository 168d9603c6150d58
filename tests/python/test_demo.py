"""The demo's thread remedy: on fabricated sysfs trees, one core is left to
the caller exactly where every online core runs one hardware thread and the
user chose neither ORVO_THREADS nor ORVO_POWER_SAVING."""

import importlib.util
import os

import pytest

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo.py")


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("orvo_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    before = set(os.environ)
    spec.loader.exec_module(module)
    for name in set(os.environ) - before:  # the demo's own settings stay out of later tests
        del os.environ[name]
    return module


def make_sysfs(root, online, siblings=None, smt_active=None):
    """online: the cpu/online list; siblings: CPU id -> thread_siblings_list."""
    cpu = root / "devices" / "system" / "cpu"
    cpu.mkdir(parents=True)
    if online is not None:
        (cpu / "online").write_text(online + "\n")
    for c, text in (siblings or {}).items():
        (cpu / f"cpu{c}" / "topology").mkdir(parents=True)
        (cpu / f"cpu{c}" / "topology" / "thread_siblings_list").write_text(text + "\n")
    if smt_active is not None:
        (cpu / "smt").mkdir()
        (cpu / "smt" / "active").write_text(smt_active + "\n")
    return str(root)


ALONE = {c: str(c) for c in range(4)}

# (online, siblings, smt/active, environment, ORVO_THREADS afterwards)
CASES = {
    "no-smt": ("0-3", ALONE, "0", {}, "3"),
    "no-smt-siblings-only": ("0-3", ALONE, None, {}, "3"),
    "offline-cpu-skipped": ("0-2,4", {0: "0", 1: "1", 2: "2", 4: "4"}, None, {}, "3"),
    "smt-pairs": ("0-3", {0: "0,2", 1: "1,3", 2: "0,2", 3: "1,3"}, "1", {}, None),
    "smt-range": ("0-3", {0: "0-1", 1: "0-1", 2: "2", 3: "3"}, None, {}, None),
    "siblings-outrank-smt-active": ("0-3", {0: "0,2", 1: "1,3", 2: "0,2", 3: "1,3"}, "0", {}, None),
    "smt-active-only-off": ("0-7", None, "0", {}, "7"),
    "smt-active-only-on": ("0-7", None, "1", {}, None),
    "topology-unknown": ("0-7", None, None, {}, None),
    "online-unknown": (None, ALONE, "0", {}, None),
    "single-core": ("0", {0: "0"}, "0", {}, None),
    "user-threads": ("0-3", ALONE, "0", {"ORVO_THREADS": "4"}, "4"),
    "user-power-saving": ("0-3", ALONE, "0", {"ORVO_POWER_SAVING": "0"}, None),
}


@pytest.mark.parametrize("online,siblings,smt_active,env,threads", CASES.values(), ids=CASES.keys())
def test_one_core_is_left_to_the_caller_only_without_smt(demo, tmp_path, online, siblings, smt_active,
                                                          env, threads):
    env = dict(env)
    chosen = dict(env)
    note = demo.leave_core_to_caller(env, make_sysfs(tmp_path, online, siblings, smt_active))
    assert env.get("ORVO_THREADS") == threads
    if threads is not None and not chosen:
        assert note.startswith(f"ORVO_THREADS={threads} set by the demo") and "one hardware thread" in note
    else:
        assert note is None and env == chosen
