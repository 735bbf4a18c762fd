#!/usr/bin/env bash
# Builds the wheel of one variant (ours alone, no dependencies) and lays out
# the variants' package indexes:
#   bash scripts/build-wheel.sh [--variant NAME] [PIP_WHEEL_ARGS...]
# NAME is one of variants.txt (default: the one marked default). The wheel is
#   dist/wheels/kavro_mla-<version>+torch<ver>.cu<ver>-cp39-abi3-manylinux_2_28_<arch>.whl
# (the local label and the Requires-Dist torch==<release> come from the
# variant, scripts/kavro_variants.py); dist/wheels/ then holds every variant
# built so far, and dist/<variant>/simple/ is the variant's PEP 503 index
# (scripts/kavro_index.py; docs/install.md says how pip picks from them).
# It compiles the product library as `pip wheel .` does (no emulated
# library, no ptxas log), against the variant's venv (scripts/env.sh) instead
# of an isolated environment that would download PyTorch again; the CMake
# build folder build/wheel-<variant> is kept, so a second run only packages.
# The cross variant is built with the AArch64 toolchain
# (scripts/aarch64-setup.sh). The CPU part, wheel kavro-mla-cpu of the same
# version (the emulated library as the CPU kernels of the operators), is
# built beside it in build/wheel-<variant>-cpu (KAVRO_WHEEL_CPU=0: not).
# Every wheel is tagged manylinux_2_28 and its
# libraries are checked against that and PyTorch's own C++ runtime needs
# (scripts/kavro_manylinux.py); a wheel that fails is removed.
#
# Two runs may share the cache and the tree: the helper venv is made under
# a lock in the cache, and a build folder and dist/ are used under locks of
# their own.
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
# Made once under a lock (two builds sharing the cache take turns); a
# finished venv is never removed, so readers need no lock.
if [ ! -f "$tools/.complete" ]; then
  mkdir -p "$cache"
  exec {tools_lock}>"$tools.lock"
  flock "$tools_lock"
  if [ ! -f "$tools/.complete" ]; then
    rm -rf "$tools"
    "$KAVRO_VENV/bin/python" -m venv --without-pip "$tools"
    tools_site="$("$tools/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
    echo "$site" >"$tools_site/kavro-variant-venv.pth"
    PIP_DISABLE_PIP_VERSION_CHECK=1 "$KAVRO_VENV/bin/python" -m pip install --quiet --retries 10 \
      --target "$tools_site" "$backend"
    touch "$tools/.complete"
  fi
  exec {tools_lock}>&-
fi

wheels="$dist/wheels"
build_dir="$root/build/wheel-$variant"
mkdir -p "$wheels" "$root/build"
exec {build_lock}>"$build_dir.lock"
flock "$build_lock"
tags="$("$tools/bin/python" -c "import sys; sys.path.insert(0, '$root/scripts'); import kavro_variants as k; v = k.get('$variant'); print(v.wheel_tags)")"
args=(--no-deps --no-build-isolation --disable-pip-version-check -w "$build_dir/out"
      "-Cbuild-dir=$build_dir"
      "-Cwheel.tags=$tags"
      "-Ccmake.define.KAVRO_PYTHON=$tools/bin/python"
      "-Ccmake.define.CMAKE_BUILD_PARALLEL_LEVEL=$jobs")
torch_lib="$site/torch/lib"
if [ "$KAVRO_VARIANT_CROSS" = 1 ]; then
  cross_root="$(bash "$root/scripts/aarch64-setup.sh")"
  args+=("-Ccmake.define.CMAKE_TOOLCHAIN_FILE=$root/cmake/aarch64-linux-gnu.cmake"
         "-Ccmake.define.KAVRO_CROSS_ROOT=$cross_root")
  torch_lib="$cross_root/site/torch/lib"
fi
rm -rf "$build_dir/out"
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" KAVRO_VARIANT="$variant" \
  "$tools/bin/python" -m pip wheel "${args[@]}" "$@" "$root"
made="$(ls "$build_dir/out"/kavro_mla-*.whl)"
[ "$(printf '%s\n' "$made" | wc -l)" = 1 ] && [[ "$made" == *"-$tags.whl" ]] ||
  { echo "[wheel] expected one wheel tagged $tags in $build_dir/out, got: $made" >&2; exit 1; }
"$tools/bin/python" "$root/scripts/kavro_manylinux.py" "$made" "$torch_lib" ||
  { echo "[wheel] $made keeps to neither manylinux_2_28 nor PyTorch's C++ runtime: not shipped" >&2
    exit 1; }

made_all=("$made")

# The CPU part (wheel kavro-mla-cpu): the emulated library of the same
# sources and variant, configured without the product library, only its
# target built, then its install component packed.
if [ "${KAVRO_WHEEL_CPU:-1}" != 0 ]; then
  cpu_dir="$build_dir-cpu"
  cpu_args=(-DKAVRO_PYTHON:FILEPATH="$KAVRO_VENV/bin/python" -DKAVRO_VARIANT="$variant"
            -DKAVRO_BUILD_PRODUCT=OFF -DCMAKE_MAKE_PROGRAM:FILEPATH="$(command -v ninja)")
  if [ "$KAVRO_VARIANT_CROSS" = 1 ]; then
    cpu_args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
               -DKAVRO_CROSS_ROOT:PATH="$cross_root")
  fi
  [ -f "$cpu_dir/build.ninja" ] || cmake -S "$root" -B "$cpu_dir" -G Ninja "${cpu_args[@]}" >"$cpu_dir.log"
  cmake --build "$cpu_dir" --target _kavro_mla_9e4c0d2_cpu --parallel "$jobs"
  rm -rf "$cpu_dir/stage"
  cmake --install "$cpu_dir" --component kavro_cpu --prefix "$cpu_dir/stage" >/dev/null
  cpu_made="$("$tools/bin/python" "$root/scripts/kavro_cpu_wheel.py" "$cpu_dir/stage" "$variant" \
              "$build_dir/out")"
  "$tools/bin/python" "$root/scripts/kavro_manylinux.py" "$cpu_made" "$torch_lib" ||
    { echo "[wheel] $cpu_made keeps to neither manylinux_2_28 nor PyTorch's C++ runtime: not shipped" >&2
      exit 1; }
  made_all+=("$cpu_made")
fi

exec {dist_lock}>"$dist/.lock"
flock "$dist_lock"
mv -f "${made_all[@]}" "$wheels/"
"$tools/bin/python" "$root/scripts/kavro_index.py" "$dist"
flock -u "$dist_lock"
for made in "${made_all[@]}"; do
  made="$wheels/$(basename "$made")"
  echo "[wheel] $variant: $made ($(du -k "$made" | cut -f1) KiB)"
done
echo "[wheel] $variant: $((SECONDS - start)) s"
