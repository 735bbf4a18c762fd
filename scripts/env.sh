#!/usr/bin/env bash
# Creates (once) and activates the project's Python environment.
# The environment lives outside the clone, in a folder keyed by the pins,
# so a fresh clone reuses it and a change of pins builds a new one.
# Source it: `. scripts/env.sh`.
set -e
_kavro_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
_kavro_cache="${KAVRO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavro-mla}"
_kavro_key="$(cat "$_kavro_root/requirements.txt" | sha256sum | cut -c1-16)"
KAVRO_VENV="$_kavro_cache/venv-$_kavro_key"
if [ ! -f "$KAVRO_VENV/.complete" ]; then
  echo "[env] creating $KAVRO_VENV" >&2
  rm -rf "$KAVRO_VENV"
  mkdir -p "$_kavro_cache"
  python3 -m venv "$KAVRO_VENV"
  "$KAVRO_VENV/bin/python" -m pip install --quiet --upgrade pip
  "$KAVRO_VENV/bin/python" -m pip install --quiet -r "$_kavro_root/requirements.txt"
  touch "$KAVRO_VENV/.complete"
fi
export KAVRO_VENV
export PATH="$KAVRO_VENV/bin:$PATH"
unset _kavro_root _kavro_cache _kavro_key
set +e
