#!/usr/bin/env bash
# The project's cache outside the clone (venvs, the CUDA 12 assembler, CUDA
# headers, the AArch64 root), in one place. Sourced by scripts/env.sh,
# scripts/cuda12-ptxas.sh, scripts/cuda-headers.sh, scripts/aarch64-setup.sh
# and scripts/build-wheel.sh; sets:
#
#   KAVRO_CACHE_DIR   $KAVRO_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/kavro-mla
#   kavro_pip_target NAME PYTHON PIN...
#                     installs the pinned wheels (no dependencies) once into
#                     $KAVRO_CACHE_DIR/NAME-<key of the pins and machine> and
#                     prints that folder; a finished one has .complete, runs at
#                     once take turns (flock), a failed install is retried
KAVRO_CACHE_DIR="${KAVRO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavro-mla}"

kavro_pip_target() {
  local name="$1" python="$2" key dir lock attempt ok=0
  shift 2
  key="$(printf '%s\n' "$@" "$(uname -m)" | sha256sum | cut -c1-16)"
  dir="$KAVRO_CACHE_DIR/$name-$key"
  if [ ! -f "$dir/.complete" ]; then
    mkdir -p "$KAVRO_CACHE_DIR" || return 1
    exec {lock}>"$KAVRO_CACHE_DIR/.lock-$name-$key" || return 1
    flock "$lock" || return 1
    if [ -f "$dir/.complete" ]; then
      ok=1  # made by another run while we waited
    else
      echo "[$name] installing $* into $dir" >&2
      rm -rf "$dir"
      for attempt in 1 2 3; do
        if PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 "$python" -m pip install --quiet --no-deps \
             --retries 10 --timeout 120 --target "$dir" "$@" >&2; then
          touch "$dir/.complete"
          ok=1
          break
        fi
        echo "[$name] pip install failed (attempt $attempt of 3)" >&2
        sleep $((attempt * 10))
      done
    fi
    exec {lock}>&-
    [ "$ok" = 1 ] || return 1
  fi
  echo "$dir"
}
