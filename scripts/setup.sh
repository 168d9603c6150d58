#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need on a fresh
# Debian 12 machine: system packages, a Python 3.12 virtual environment in
# .venv and the pinned Python packages. Safe to run again.
#
# demo.sh and test.sh source this file: besides the set-up it gives them
# `step` and `quietly` below, so that every script reports its steps alike.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Says what starts now, for whoever watches a first run.
step() { echo "==> $*"; }

# Runs a command with its output in a log; on failure shows the log and stops
# the script with the command's status.
quietly() {
  local log rc
  log=$(mktemp)
  if "$@" >"$log" 2>&1; then
    rm -f "$log"
  else
    rc=$?
    cat "$log" >&2
    rm -f "$log"
    echo "FAILED (exit status $rc): $*" >&2
    exit "$rc"
  fi
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# qemu-user emulates a CPU without AVX-512 for the CPU-check test.
apt_packages=(libnuma-dev libgtest-dev g++ make qemu-user)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  step "System packages: installing ${missing[*]} (apt-get, a minute or two)"
  quietly $SUDO apt-get update
  quietly $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y "${apt_packages[@]}"
else
  step "System packages: all present"
fi

PY=${ORVO_PYTHON:-}
if [ -z "$PY" ]; then
  for cand in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 "$(command -v python3.12 || true)"; do
    if [ -n "$cand" ] && [ -x "$cand" ]; then PY=$cand; break; fi
  done
fi
[ -n "$PY" ] || { echo "Python 3.12 not found (set ORVO_PYTHON)" >&2; exit 1; }

if [ ! -x .venv/bin/python ]; then
  step "Python: making the virtual environment .venv from $PY"
  quietly "$PY" -m venv .venv
fi
step "Python packages: the pinned ones of scripts/requirements.txt and the CUTLASS headers, into .venv (pip)"
quietly .venv/bin/python -m pip install --upgrade pip
quietly .venv/bin/python -m pip install -r scripts/requirements.txt
# Only the CUTLASS headers of this wheel are used; its Python dependencies are not.
quietly .venv/bin/python -m pip install --no-deps nvidia-cutlass==4.2.0.0
