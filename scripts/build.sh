#!/usr/bin/env bash
# Configures (once) and builds one variant's libraries and the emulator tests
# into build/<variant>/ with Ninja, incrementally:
#   bash scripts/build.sh [--variant NAME] [CMAKE_ARGS...]
# NAME is one of variants.txt (default: the one marked default there).
# Extra arguments go to the configure step (e.g. -DKAVRO_BUILD_PRODUCT=OFF).
# KAVRO_BUILD_DIR overrides the build folder, KAVRO_JOBS the parallelism
# (default: scripts/jobs.sh: the number of cores, at most 8).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/variants.sh"

kavro_variant_option "$@" || exit 2
shift "$KAVRO_VARIANT_SHIFT"
variant="$KAVRO_VARIANT_NAME"
. "$root/scripts/env.sh"

build_dir="${KAVRO_BUILD_DIR:-$root/build/$variant}"
. "$root/scripts/jobs.sh"
jobs="$KAVRO_JOBS_USED"

start=$(date +%s.%N)
python_exe="$KAVRO_VENV/bin/python"
# Ninja of the same venv: a folder configured with an older venv keeps naming
# that venv's ninja otherwise.
configure_args=(-DKAVRO_PYTHON:FILEPATH="$python_exe" -DKAVRO_VARIANT="$variant"
                -DCMAKE_MAKE_PROGRAM:FILEPATH="$(command -v ninja)")
cross_root=""
if [ "$KAVRO_VARIANT_CROSS" = 1 ]; then
  cross_root="$(bash "$root/scripts/aarch64-setup.sh")"
  configure_args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DKAVRO_CROSS_ROOT:PATH="$cross_root")
fi
cached_python="$(sed -n 's/^KAVRO_PYTHON:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
cached_cross="$(sed -n 's/^KAVRO_CROSS_ROOT:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
cached_ninja="$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
# Configure on the first build, with new arguments, or when the venv, its
# ninja or the cross root changed (new pins); otherwise Ninja re-runs CMake by
# itself when a CMakeLists changes.
if [ ! -f "$build_dir/build.ninja" ] || [ "$#" -gt 0 ] || [ "$cached_python" != "$python_exe" ] ||
   [ "$cached_cross" != "$cross_root" ] || [ ! -x "$cached_ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja "${configure_args[@]}" "$@"
fi
configured=$(date +%s.%N)
cmake --build "$build_dir" --parallel "$jobs"
done_at=$(date +%s.%N)

awk -v s="$start" -v c="$configured" -v d="$done_at" -v j="$jobs" -v v="$variant" 'BEGIN {
  printf "[build] %s: configure %.1f s, build %.1f s (%d jobs), total %.1f s\n", v, c - s, d - c, j, d - s }'
