#!/usr/bin/env bash
# Runs every test: builds the module with its C++ tests (all CUDA
# architectures), runs them with CTest, runs the C++ tests and pytest again
# against a build under AddressSanitizer/UndefinedBehaviorSanitizer and the
# worker-pool and GPU host-road tests under ThreadSanitizer, then runs pytest
# against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh  # also gives `step` and `quietly`
source .venv/bin/activate
JOBS=${ORVO_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS

status=0
run() { echo "+ $*"; "$@" || status=1; }

step "Building and installing the module with its C++ tests into .venv (pip, $JOBS jobs; a first build takes" \
  "about 7 minutes on 2 cores)"
quietly pip install --no-build-isolation -C build-dir=build/py \
  -C cmake.define.ORVO_BUILD_TESTS=ON ${ORVO_CUDA_ARCHS:+-C cmake.define.ORVO_CUDA_ARCHS=$ORVO_CUDA_ARCHS} .
step "C++ tests (CTest)"
run ctest --test-dir build/py --output-on-failure -j "$JOBS"

# `pip install .` as users run it, in a fresh virtual environment with build
# isolation: the build must fetch every pinned build dependency itself (the
# CUTLASS headers included). One CUDA image and no tests keep this step short.
step "pip install . in a fresh virtual environment, as users run it (one CUDA image)"
fresh=$(mktemp -d)
start=$SECONDS
run python -m venv "$fresh/venv"
run "$fresh/venv/bin/python" -m pip install -q --disable-pip-version-check \
  -C cmake.define.ORVO_CUDA_ARCHS=80-real .
run "$fresh/venv/bin/python" -I -c "import _orvo_moe_C, sys
assert _orvo_moe_C.__file__.startswith(sys.prefix), _orvo_moe_C.__file__"
echo "fresh-venv pip install and import: $((SECONDS - start)) s"
rm -rf "$fresh"

if [ -z "${ORVO_SKIP_SANITIZERS:-}" ]; then
  # The C++ tests and the module (one CUDA image) under AddressSanitizer and
  # UndefinedBehaviorSanitizer; pytest then imports that module (PYTHONPATH)
  # with the ASan runtime preloaded into the uninstrumented interpreter, and
  # libstdc++ right after it so that ASan finds the C++ runtime's throw.
  # detect_leaks=0: the interpreter's own allocations alive at exit would bury
  # any report of ours.
  step "Building the module and the C++ tests under AddressSanitizer/UndefinedBehaviorSanitizer (build/asan;" \
    "a first build takes about 15 minutes on 2 cores)"
  quietly cmake -S . -B build/asan -DORVO_BUILD_MODULE=ON -DORVO_BUILD_TESTS=ON -DORVO_CUDA_ARCHS=80-real \
    "-DORVO_SANITIZE=address;undefined" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$(command -v python)"
  quietly cmake --build build/asan
  step "C++ tests under AddressSanitizer/UndefinedBehaviorSanitizer (CTest)"
  run ctest --test-dir build/asan --output-on-failure -j "$JOBS"
  step "Python tests against the AddressSanitizer/UndefinedBehaviorSanitizer module (pytest)"
  run env PYTHONPATH="$PWD/build/asan/csrc" ORVO_CUDA_ARCHS=80-real LD_PRELOAD="$(g++ -print-file-name=libasan.so) libstdc++.so.6" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 python -m pytest -q tests/python

  # The worker pool and the GPU road on the host (the runtime stand-in's
  # streams, the launch loops, the atomics) under ThreadSanitizer. A report
  # halts the process, so one inside a forked test child fails its test too.
  step "Building the worker-pool and GPU host-road tests under ThreadSanitizer (build/tsan)"
  quietly cmake -S . -B build/tsan -DORVO_BUILD_MODULE=OFF -DORVO_BUILD_TESTS=ON \
    -DORVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
  tsan_tests="test_backend_pool test_cuda_host_road test_grouped_gemm_runner $(cd tests/cpp && ls test_gpu_*.cpp | sed 's/\.cpp$//')"
  quietly cmake --build build/tsan --target $tsan_tests
  step "Worker-pool and GPU host-road tests under ThreadSanitizer (CTest)"
  run env TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$JOBS" \
    -L '^(backend_pool|cuda_host_road|grouped_gemm_runner|gpu_.*)$'
fi

step "Python tests against the installed module (pytest)"
run python -m pytest -q tests/python

# The main job's command on a small shape and the installed module, so it cannot break unnoticed.
step "The demo on a small shape, all six weight formats"
run python scripts/demo.py --experts 8 --top-k 2 --hidden 256 --intermediate 128 --batch 64 \
  --singles 8 --formats bf16,fp16,fp8,wna16,nvfp4,mxfp4
exit $status
