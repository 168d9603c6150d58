#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need on a fresh
# Debian 12 machine: system packages, a Python 3.12 virtual environment in
# .venv and the pinned Python packages. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
need_apt=0
# qemu-user emulates a CPU without AVX-512 for the CPU-check test.
for pkg in libnuma-dev libgtest-dev g++ make qemu-user; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt=1
done
if [ "$need_apt" -eq 1 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
    libnuma-dev libgtest-dev g++ make qemu-user >/dev/null
fi

PY=${ORVO_PYTHON:-}
if [ -z "$PY" ]; then
  for cand in /root/.pyenv/versions/3.12*/bin/python3.12 "$(command -v python3.12 || true)"; do
    if [ -n "$cand" ] && [ -x "$cand" ]; then PY=$cand; break; fi
  done
fi
[ -n "$PY" ] || { echo "Python 3.12 not found (set ORVO_PYTHON)" >&2; exit 1; }

if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r scripts/requirements.txt
# Only the CUTLASS headers of this wheel are used; its Python dependencies are not.
.venv/bin/python -m pip install -q --no-deps nvidia-cutlass==4.2.0.0
