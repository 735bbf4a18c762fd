#!/usr/bin/env bash
# Runs the AArch64 build's tests under qemu-user, beside the registry's aarch64
# torch of the cross variant (a CPU build) and the arm64 root's Python 3.11: the emulator's
# own tests (ctest) and the pytest suite over the emulated and product
# libraries. Builds the variant first (scripts/build.sh --variant).
#
#   bash scripts/test-aarch64.sh            every test (about 6 to 7 minutes on 2 cores)
#   bash scripts/test-aarch64.sh --subset   the representative subset CI runs
#   bash scripts/test-aarch64.sh [--subset] PYTEST_ARGS...
#
# Programs that the tests start (a fresh Python) are aarch64 too: as root the
# script mounts binfmt_misc and registers qemu-aarch64-static for them.
# Exits non-zero when any test fails; the last line printed is pytest's.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. scripts/variants.sh
variant="$(kavro_cross_variant)"
kavro_variant "$variant" "$root"
subset=0
if [ "${1:-}" = "--subset" ]; then
  subset=1
  shift
fi

bash scripts/build.sh --variant "$variant"
build_dir="${KAVRO_BUILD_DIR:-$root/build/$variant}"
cross_root="$(bash scripts/aarch64-setup.sh)"
qemu="$(command -v qemu-aarch64-static)"

# binfmt_misc: aarch64 ELF programs run through qemu-user (F: the interpreter
# is opened now, so it also works where the path is not visible later).
enable_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc entry
  [ -e "$dir/register" ] || mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || return 1
  for entry in "$dir"/*; do
    [ -f "$entry" ] || continue
    if grep -q '^enabled' "$entry" 2>/dev/null &&
       grep -q '^magic 7f454c460201010000000000000000000200b700' "$entry" 2>/dev/null; then
      return 0
    fi
  done
  printf '%s' ':kavro-qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
    >"$dir/register"
}
if ! enable_binfmt; then
  echo "[test-aarch64] cannot register qemu-aarch64-static with binfmt_misc (needs root):" \
       "tests that start a fresh Python will fail" >&2
fi

export QEMU_LD_PREFIX="$cross_root/root"
export QEMU_CPU="${QEMU_CPU:-neoverse-n1}"  # a smaller feature set than 'max': faster to emulate
export PYTHONPATH="$cross_root/site"
export KAVRO_BUILD_DIR="$build_dir"
python="$cross_root/root/usr/bin/python3.11"
. "$root/scripts/jobs.sh"
jobs="$KAVRO_JOBS_USED"

status=0
echo "[test-aarch64] ctest (sim_tests under qemu)"
if ! ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs"; then
  status=1
fi

# The subset (about 3 minutes on 2 cores) is chosen by the pytest plugin
# scripts/qemu_subset.py.
if [ "$subset" = 1 ]; then
  export PYTHONPATH="$PYTHONPATH:$root/scripts"
  set -- tests/ -p qemu_subset "$@"
else
  set -- tests/ "$@"
fi
echo "[test-aarch64] pytest under qemu ($([ "$subset" = 1 ] && echo subset || echo all))"
set +e
"$python" -m pytest -q -rfEs -p no:cacheprovider "$@"
rc=$?
set -e
case "$rc" in
  0) ;;
  5) echo "[test-aarch64] pytest collected no tests" >&2; status=1 ;;
  *) status=1 ;;
esac
if [ "$status" -ne 0 ] && [ "$rc" -eq 0 ]; then
  echo "[test-aarch64] FAILED (ctest)" >&2
fi
exit "$status"
