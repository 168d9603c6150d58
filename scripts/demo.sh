#!/usr/bin/env bash
# Builds and installs the module, then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source .venv/bin/activate
export CMAKE_BUILD_PARALLEL_LEVEL=${ORVO_JOBS:-$(nproc)}
pip install -q --no-build-isolation -C build-dir=build/py \
  ${ORVO_CUDA_ARCHS:+-C cmake.define.ORVO_CUDA_ARCHS=$ORVO_CUDA_ARCHS} .
exec python scripts/demo.py "$@"
