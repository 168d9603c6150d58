#!/usr/bin/env bash
# Builds and installs the module, then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh  # also gives `step` and `quietly`
source .venv/bin/activate
export CMAKE_BUILD_PARALLEL_LEVEL=${ORVO_JOBS:-$(nproc)}
step "Building and installing the module into .venv (pip, $CMAKE_BUILD_PARALLEL_LEVEL jobs; a first build of" \
  "all six CUDA images takes about 2 minutes on 8 cores, about 5 on 2)"
quietly pip install --no-build-isolation -C build-dir=build/py \
  ${ORVO_CUDA_ARCHS:+-C cmake.define.ORVO_CUDA_ARCHS=$ORVO_CUDA_ARCHS} .
step "Running the demo"
exec python scripts/demo.py "$@"
