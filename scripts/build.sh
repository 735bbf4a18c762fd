#!/usr/bin/env bash
# Configures (once) and builds both libraries and the emulator tests into
# build/ with Ninja, incrementally. Extra arguments go to the configure step
# (e.g. -DKAVRO_BUILD_PRODUCT=OFF).
# KAVRO_BUILD_DIR overrides the build folder, KAVRO_JOBS the parallelism.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/env.sh"

build_dir="${KAVRO_BUILD_DIR:-$root/build}"
jobs="${KAVRO_JOBS:-$(nproc)}"

start=$(date +%s.%N)
python_exe="$KAVRO_VENV/bin/python"
cached_python="$(sed -n 's/^KAVRO_PYTHON:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"
# Configure on the first build, with new arguments, or when the venv changed
# (new pins); otherwise Ninja re-runs CMake by itself when a CMakeLists changes.
if [ ! -f "$build_dir/build.ninja" ] || [ "$#" -gt 0 ] || [ "$cached_python" != "$python_exe" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja \
    -DKAVRO_PYTHON:FILEPATH="$python_exe" "$@"
fi
configured=$(date +%s.%N)
cmake --build "$build_dir" --parallel "$jobs"
done_at=$(date +%s.%N)

awk -v s="$start" -v c="$configured" -v d="$done_at" -v j="$jobs" 'BEGIN {
  printf "[build] configure %.1f s, build %.1f s (%d jobs), total %.1f s\n", c - s, d - c, j, d - s }'
