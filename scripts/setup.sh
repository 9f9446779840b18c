#!/usr/bin/env bash
# Sets up everything the build and the tests need, skipping what is already there:
# system packages, a Python 3.12 virtualenv in .venv, the Python packages, and the
# installed extension module.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

log() { echo "[setup] $*"; }

# --- system packages -------------------------------------------------------
# (util-linux brings taskset, which the tests of the granted cores run under)
need_pkgs=()
for pkg in g++ make git libtbb-dev libgtest-dev util-linux; do
  if ! dpkg -s "$pkg" >/dev/null 2>&1; then need_pkgs+=("$pkg"); fi
done
if [ ${#need_pkgs[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  log "installing system packages: ${need_pkgs[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
fi

# --- Python 3.12 ------------------------------------------------------------
find_python() {
  local root
  if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root)
    for p in "$root"/versions/3.12.*/bin/python3.12; do
      if [ -x "$p" ]; then echo "$p"; return 0; fi
    done
    log "installing Python 3.12 with pyenv" >&2
    pyenv install -s 3.12 >&2
    for p in "$root"/versions/3.12.*/bin/python3.12; do
      if [ -x "$p" ]; then echo "$p"; return 0; fi
    done
  fi
  if command -v python3.12 >/dev/null 2>&1; then command -v python3.12; return 0; fi
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' 2>/dev/null; then
  PY=$(find_python) || { echo "[setup] no Python 3.12 found" >&2; exit 1; }
  log "creating .venv with $PY"
  rm -rf .venv
  "$PY" -m venv .venv
fi
VPY="$ROOT/.venv/bin/python"

# --- Python packages --------------------------------------------------------
req_hash=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat .venv/.requirements-hash 2>/dev/null || true)" != "$req_hash" ]; then
  log "installing Python packages"
  "$VPY" -m pip install -q --upgrade pip
  "$VPY" -m pip install -q -r requirements-dev.txt
  echo "$req_hash" > .venv/.requirements-hash
fi

# --- the extension module ---------------------------------------------------
log "building and installing gravelwick"
"$VPY" -m pip install -q --no-build-isolation --no-deps .
log "ready"
