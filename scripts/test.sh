#!/usr/bin/env bash
# Runs every test: builds the module with its C++ tests (all CUDA
# architectures), runs them with CTest, runs the C++ tests and pytest again
# against a build under AddressSanitizer/UndefinedBehaviorSanitizer and the
# worker-pool tests under ThreadSanitizer, then runs pytest against the
# installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source .venv/bin/activate
JOBS=${ORVO_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS

status=0
run() { echo "+ $*"; "$@" || status=1; }

pip install -q --no-build-isolation -C build-dir=build/py \
  -C cmake.define.ORVO_BUILD_TESTS=ON ${ORVO_CUDA_ARCHS:+-C cmake.define.ORVO_CUDA_ARCHS=$ORVO_CUDA_ARCHS} .
run ctest --test-dir build/py --output-on-failure -j "$JOBS"

if [ -z "${ORVO_SKIP_SANITIZERS:-}" ]; then
  # The C++ tests and the module (one CUDA image) under AddressSanitizer and
  # UndefinedBehaviorSanitizer; pytest then imports that module (PYTHONPATH)
  # with the ASan runtime preloaded into the uninstrumented interpreter, and
  # libstdc++ right after it so that ASan finds the C++ runtime's throw.
  # detect_leaks=0: the interpreter's own allocations alive at exit would bury
  # any report of ours.
  cmake -S . -B build/asan -DORVO_BUILD_MODULE=ON -DORVO_BUILD_TESTS=ON -DORVO_CUDA_ARCHS=80-real \
    "-DORVO_SANITIZE=address;undefined" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$(command -v python)" >/dev/null
  cmake --build build/asan
  run ctest --test-dir build/asan --output-on-failure -j "$JOBS"
  run env PYTHONPATH="$PWD/build/asan/csrc" LD_PRELOAD="$(g++ -print-file-name=libasan.so) libstdc++.so.6" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 python -m pytest -q tests/python

  cmake -S . -B build/tsan -DORVO_BUILD_MODULE=OFF -DORVO_BUILD_TESTS=ON \
    -DORVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/tsan --target test_backend_pool
  run ctest --test-dir build/tsan --output-on-failure -L backend_pool
fi

run python -m pytest -q tests/python
exit $status
