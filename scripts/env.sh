#!/usr/bin/env bash
# Creates (once) and activates the project's Python environment.
# The environment lives outside the clone, in a folder keyed by the pins (the
# variant's PyTorch from variants.txt and the tools of requirements.txt), so a
# fresh clone reuses it and a change of pins builds a new one.
# Source it: `. scripts/env.sh`. It leaves the caller's shell options alone
# and returns non-zero when the environment cannot be made.
#
# KAVRO_CACHE       cache folder (default ${XDG_CACHE_HOME:-~/.cache}/kavro-mla)
# KAVRO_TORCH_PIN   torch==<release> the venv installs (scripts/variants.sh sets
#                   it per variant: kavro_variant; default: the default variant's)
# KAVRO_BASE_PYTHON interpreter the venv is made from (default python3)

_kavro_env() {
  local root cache key venv base_python requirements torch_pin pins
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)" || return 1
  . "$root/scripts/cache.sh" || return 1
  cache="$KAVRO_CACHE_DIR"
  requirements="$root/requirements.txt"
  torch_pin="${KAVRO_TORCH_PIN:-}"
  if [ -z "$torch_pin" ]; then
    . "$root/scripts/variants.sh" || return 1
    torch_pin="torch==$(kavro_variant_torch "$KAVRO_DEFAULT_VARIANT")" || return 1
  fi
  # Keyed by the pins alone (PyTorch first, then the tools): a change of
  # comments keeps the venv.
  pins="$(printf '%s\n' "$torch_pin"; grep -vE '^[[:space:]]*(#|$)' "$requirements")" || return 1
  key="$(printf '%s\n' "$pins" | sha256sum | cut -c1-16)" || return 1
  venv="$cache/venv-$key"
  base_python="${KAVRO_BASE_PYTHON:-python3}"

  # A venv whose interpreter no longer runs (its base Python moved) is remade.
  if [ -f "$venv/.complete" ] && ! "$venv/bin/python" -c "" >/dev/null 2>&1; then
    echo "[env] $venv is broken; recreating it" >&2
    rm -f "$venv/.complete"
  fi
  if [ ! -f "$venv/.complete" ]; then
    # One creator at a time (two runs on one machine share the cache).
    mkdir -p "$cache" || return 1
    local lock_fd
    exec {lock_fd}>"$cache/.lock-$key" || return 1
    flock "$lock_fd" || { exec {lock_fd}>&-; return 1; }
    _kavro_make_venv "$pins" "$venv" "$base_python"
    local rc=$?
    exec {lock_fd}>&-
    [ "$rc" -eq 0 ] || return 1
  fi
  export KAVRO_VENV="$venv"
  case ":$PATH:" in
    *":$venv/bin:"*) ;;
    *) export PATH="$venv/bin:$PATH" ;;
  esac
}

_kavro_make_venv() {
  local pins="$1" venv="$2" base_python="$3" attempt
  [ -f "$venv/.complete" ] && return 0  # made by another run while we waited
  echo "[env] creating $venv" >&2
  rm -rf "$venv"
  "$base_python" -m venv "$venv" || return 1
  printf '%s\n' "$pins" >"$venv/kavro-pins.txt" || return 1
  local pip=(env PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 "$venv/bin/python" -m pip install
             --quiet --retries 10 --timeout 120)
  if [ -n "${CI:-}" ] || [ ! -t 1 ]; then pip+=(--progress-bar off); fi
  "${pip[@]}" --upgrade pip || return 1
  # Large wheels (torch, the CUDA runtime wheels) over a flaky link: a failed
  # install is retried; pip keeps what it already downloaded in its cache.
  for attempt in 1 2 3; do
    if "${pip[@]}" -r "$venv/kavro-pins.txt"; then
      touch "$venv/.complete"
      return 0
    fi
    echo "[env] pip install failed (attempt $attempt of 3)" >&2
    sleep $((attempt * 10))
  done
  return 1
}

_kavro_env
_kavro_env_rc=$?
unset -f _kavro_env _kavro_make_venv
if [ "$_kavro_env_rc" -ne 0 ]; then
  echo "[env] could not set up the Python environment" >&2
  unset _kavro_env_rc
  return 1 2>/dev/null || exit 1
fi
unset _kavro_env_rc
