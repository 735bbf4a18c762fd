#!/usr/bin/env bash
# Installs what is missing (scripts/env.sh), builds incrementally
# (scripts/build.sh), then runs the emulator's C++ tests (ctest) and the Python
# tests. Fails when the build or any test fails; both suites run either way.
# Extra arguments go to pytest (e.g. -k metadata).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. scripts/env.sh
bash scripts/build.sh
build_dir="${KAVRO_BUILD_DIR:-$root/build}"
jobs="${KAVRO_JOBS:-$(nproc)}"

status=0
echo "[test] ctest (sim_tests)"
if ! ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs"; then
  status=1
fi

echo "[test] pytest tests/"
set +e
python -m pytest -q -rfEs tests/ "$@"
rc=$?
set -e
case "$rc" in
  0) ;;
  5) echo "[test] pytest collected no tests" >&2; status=1 ;;
  *) status=1 ;;
esac

# Nothing is printed after pytest's closing line on success.
if [ "$status" -ne 0 ]; then
  echo "[test] FAILED" >&2
fi
exit "$status"
