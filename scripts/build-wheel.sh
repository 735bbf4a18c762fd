#!/usr/bin/env bash
# Builds the wheel of one variant into dist/ (ours alone, no dependencies):
#   bash scripts/build-wheel.sh [--variant NAME] [PIP_WHEEL_ARGS...]
# NAME is one of variants.txt (default: the one marked default). The wheel is
#   kavro_mla-<version>+torch<ver>.cu<ver>-cp39-abi3-linux_<arch>.whl
# (the local label and the Requires-Dist torch==<release> come from the
# variant, scripts/kavro_variants.py). It compiles the product library as
# `pip wheel .` does (no emulated library, no ptxas log), against the
# variant's venv (scripts/env.sh) instead of an isolated environment that
# would download PyTorch again; the CMake build folder build/wheel-<variant>
# is kept, so a second run only packages. The cross variant is built with
# the AArch64 toolchain (scripts/aarch64-setup.sh) and tagged linux_aarch64.
#
# KAVRO_JOBS sets the parallelism (default: the number of cores, at most 8),
# KAVRO_DIST the output folder (default <repo>/dist).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/variants.sh"

kavro_variant_option "$@" || exit 2
shift "$KAVRO_VARIANT_SHIFT"
variant="$KAVRO_VARIANT_NAME"
. "$root/scripts/env.sh"
dist="${KAVRO_DIST:-$root/dist}"
. "$root/scripts/jobs.sh"
jobs="$KAVRO_JOBS_USED"
. "$root/scripts/cache.sh"
cache="$KAVRO_CACHE_DIR"
start=$SECONDS

# The build backend at pyproject.toml's pin, in a small venv that sees the
# variant's venv (PyTorch, CUTLASS, Ninja) through a .pth file.
backend="$(grep -oE '"scikit-build-core==[^"]+"' "$root/pyproject.toml" | tr -d '"')"
site="$("$KAVRO_VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
tools="$cache/wheel-tools-$(printf '%s\n' "$backend" "$KAVRO_VENV" | sha256sum | cut -c1-16)"
if [ ! -f "$tools/.complete" ]; then
  rm -rf "$tools"
  "$KAVRO_VENV/bin/python" -m venv --without-pip "$tools"
  tools_site="$("$tools/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
  echo "$site" >"$tools_site/kavro-variant-venv.pth"
  PIP_DISABLE_PIP_VERSION_CHECK=1 "$KAVRO_VENV/bin/python" -m pip install --quiet --retries 10 \
    --target "$tools_site" "$backend"
  touch "$tools/.complete"
fi

args=(--no-deps --no-build-isolation --disable-pip-version-check -w "$dist"
      "-Cbuild-dir=$root/build/wheel-$variant"
      "-Ccmake.define.KAVRO_PYTHON=$tools/bin/python"
      "-Ccmake.define.CMAKE_BUILD_PARALLEL_LEVEL=$jobs")
if [ "$KAVRO_VARIANT_CROSS" = 1 ]; then
  cross_root="$(bash "$root/scripts/aarch64-setup.sh")"
  args+=("-Ccmake.define.CMAKE_TOOLCHAIN_FILE=$root/cmake/aarch64-linux-gnu.cmake"
         "-Ccmake.define.KAVRO_CROSS_ROOT=$cross_root"
         "-Cwheel.tags=cp39-abi3-linux_aarch64")
fi
mkdir -p "$dist"
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" KAVRO_VARIANT="$variant" \
  "$tools/bin/python" -m pip wheel "${args[@]}" "$@" "$root"
label="$("$tools/bin/python" -c "import sys; sys.path.insert(0, '$root/scripts'); import kavro_variants as k; v = k.get('$variant'); print(f'+{v.local_label}-cp39-abi3-{v.wheel_platform}.whl')")"
made="$(ls -t "$dist" | grep -F -- "$label" | head -n1)"
[ -n "$made" ] || { echo "[wheel] no wheel ending in $label in $dist" >&2; exit 1; }
echo "[wheel] $variant: $dist/$made ($(du -k "$dist/$made" | cut -f1) KiB) in $((SECONDS - start)) s"
