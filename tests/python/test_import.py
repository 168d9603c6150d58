"""Import of _orvo_moe_C: docstring, public names, re-import, side effects,
interpreter checks, the shared library's dependencies, exports and contents."""
import os
import shutil
import subprocess
import sys

import pytest

# Every class of the module, in registration order.
CLASSES = [
    "MOEConfigV2", "EmbeddingConfigV2", "OrvoEmbedding",
    "MOE_BF16", "MOE_FP8", "MOE_WNA16", "MOE_NVFP4", "MOE_MXFP4",
    "MOE_FP16", "MOE_FP8_FP16", "MOE_WNA16_FP16", "MOE_NVFP4_FP16", "MOE_MXFP4_FP16",
]
DOC = "MOE V2 (Mixture of Experts) bindings"


def test_docstring(orvo):
    assert orvo.__doc__ == DOC


def test_public_names_are_registered_classes_in_order(orvo):
    public = [n for n in vars(orvo) if not n.startswith("_")]
    # Only classes of the list, in its order; the configuration records first.
    assert public == [n for n in CLASSES if n in public]
    assert public[:2] == ["MOEConfigV2", "EmbeddingConfigV2"]
    for name in public:
        cls = getattr(orvo, name)
        assert isinstance(cls, type), name
        assert cls.__module__ == "_orvo_moe_C" and cls.__qualname__ == name


def test_reimport_returns_same_module_and_classes(run_python):
    out = run_python(f"""
        import importlib, sys
        import _orvo_moe_C as first
        classes = {{n: getattr(first, n) for n in dir(first) if not n.startswith("_")}}
        del sys.modules["_orvo_moe_C"]
        second = importlib.import_module("_orvo_moe_C")
        assert second is first
        assert {{n: getattr(second, n) for n in dir(second) if not n.startswith("_")}} == classes
        assert all(getattr(second, n) is c for n, c in classes.items())
        assert second.__doc__ == {DOC!r}
        print("ok")
    """)
    assert out == "ok\n"


def test_import_starts_no_thread(run_python):
    out = run_python("""
        import os, threading
        def tasks(): return sorted(os.listdir("/proc/self/task"))
        before, active = tasks(), threading.active_count()
        import _orvo_moe_C
        cfg = _orvo_moe_C.MOEConfigV2()
        cfg.top_k = 2
        print(tasks() == before, threading.active_count() == active)
    """)
    assert out == "True True\n"


def test_failed_exec_step_becomes_import_error(run_python, so_path):
    # A module object without __spec__ makes the exec step's first attribute
    # read fail; that Python error must surface as the cause of an ImportError.
    out = run_python(f"""
        import importlib.machinery, importlib.util
        loader = importlib.machinery.ExtensionFileLoader("_orvo_moe_C", {so_path!r})
        spec = importlib.util.spec_from_file_location("_orvo_moe_C", {so_path!r}, loader=loader)
        mod = loader.create_module(spec)
        try:
            loader.exec_module(mod)
        except ImportError as e:
            print(str(e), type(e.__cause__).__name__, e.__cause__ is e.__context__)
        assert not hasattr(mod, "MOEConfigV2")
    """)
    assert out == "initialization failed AttributeError True\n"


def test_subinterpreter_refused(run_python):
    out = run_python("""
        try:
            import _xxsubinterpreters as si
        except ImportError:
            print("skip"); raise SystemExit
        interp = si.create()
        try:
            si.run_string(interp, "import _orvo_moe_C")
        except si.RunFailedError as e:
            print("refused" if "does not support loading in subinterpreters" in str(e) else e)
        finally:
            si.destroy(interp)
    """)
    if out == "skip\n":
        pytest.skip("no subinterpreter API in this interpreter")
    assert out == "refused\n"


@pytest.mark.parametrize("version", ["3.11.7", "3.13.0"])
def test_other_interpreter_gets_version_mismatch(run_python, so_path, version):
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    python = os.path.join(pyenv, "versions", version, "bin", "python")
    if not os.access(python, os.X_OK):
        pytest.skip(f"no Python {version} interpreter here")
    out = run_python(f"""
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader("_orvo_moe_C", {so_path!r})
        spec = importlib.util.spec_from_file_location("_orvo_moe_C", {so_path!r}, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(str(e) == ("Python version mismatch: module was compiled for Python 3.12, "
                             "but the interpreter version is incompatible: " + sys.version + "."))
            print(str(e))
    """, python=python)
    assert out.startswith("True\n"), out


def test_shared_library_dependencies(so_path):
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf not available")
    dynamic = subprocess.run([readelf, "-d", so_path], capture_output=True,
                             text=True, check=True).stdout
    needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines()
              if "(NEEDED)" in line]
    # The Python C API comes from the importing interpreter; cudart is static
    # and loads the driver library itself at run time.
    for forbidden in ("libpython", "libcudart", "libcuda."):
        assert not [lib for lib in needed if lib.startswith(forbidden)], needed
    assert any(lib.startswith("libnuma.so") for lib in needed), needed


# What the module may define in its dynamic symbol table: the init function
# Python looks up. The toolchain adds nothing here: the static CUDA runtime's
# symbols are hidden already, and the link keeps the std:: template instances
# compiled here local. Anything a toolchain adds later is listed here by name.
ALLOWED_EXPORTS = {"PyInit__orvo_moe_C"}


def test_exports_only_the_init_function(so_path):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    table = subprocess.run([nm, "-D", "--defined-only", so_path], capture_output=True,
                           text=True, check=True).stdout
    defined = {line.split()[-1] for line in table.splitlines() if line.strip()}
    assert "PyInit__orvo_moe_C" in defined
    assert defined <= ALLOWED_EXPORTS, sorted(defined - ALLOWED_EXPORTS)


# Names that only test code carries: the fake platform, its machines and the
# sysfs folders it writes, and the host stand-in of the CUDA runtime.
TEST_ONLY_NAMES = [b"FakePlatform", b"FakeTopology", b"install_fake_platform", b"orvo_fake", b"standin",
                   b"Standin"]


def test_carries_no_test_code(so_path):
    with open(so_path, "rb") as f:
        image = f.read()
    assert [name for name in TEST_ONLY_NAMES if name in image] == []
