#!/usr/bin/env bash
# Installs what is missing, builds the variants to test incrementally
# (scripts/build.sh --variant), then tests each:
#
#   bash scripts/test.sh [PYTEST_ARGS...]               the default variant (what a
#                                                       developer runs after a change)
#   bash scripts/test.sh --all [PYTEST_ARGS...]         every variant of scripts/variants.sh
#                                                       (what CI runs: .ci/run)
#   bash scripts/test.sh --variant NAME [PYTEST_ARGS...] one variant
#   bash scripts/test.sh --emulated-only [--subset] [PYTEST_ARGS...]
#                                                       the default variant's emulated
#                                                       library alone, as a contributor
#                                                       without a CUDA toolkit builds it
#
#   <default variant>-emu              configured with -DKAVRO_BUILD_PRODUCT=OFF into
#                                      build/<default variant>-emu/ and built and tested
#                                      where no toolkit is visible (CUDA_HOME unset, no
#                                      nvcc on PATH; CUDA headers from the registry's
#                                      wheels, scripts/cuda-headers.sh): ctest and every
#                                      Python test, those of the product library skipped
#                                      with their reason; with --subset, and in
#                                      --all (CI), the representative subset of
#                                      scripts/qemu_subset.py
#   torch27-cxx11-cu126-x86_64-linux   emulator tests (ctest) and every Python
#                                      test; with --all also the checks of the
#                                      AArch64 build against this one from the
#                                      build machine (tests/test_cross_build.py)
#                                      and the forward (16-bit and FP8 cache),
#                                      bad-value and planner tests again on
#                                      the product's PTX
#                                      (pytest --emu-exec=ptx)
#   torch216-cxx11-cu132-x86_64-linux  emulator tests and every Python test
#   torch27-cxx11-cu126-aarch64-linux  under qemu-user: emulator tests and the
#                                      representative subset of the Python
#                                      tests (scripts/test-aarch64.sh --subset;
#                                      without --subset it runs them all)
#
# Extra arguments go to every pytest run (e.g. -k metadata). Fails when a
# build or any test fails; every suite runs either way. The last line is the
# sum of all runs ("N passed, N failed, N skipped"), printed only when every
# run closed with its counts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. scripts/variants.sh

# The lanes: variant names, and <variant>-emu for a variant's emulated-only build.
variants=("$KAVRO_DEFAULT_VARIANT")
emu_lane="$KAVRO_DEFAULT_VARIANT-emu"
all=0 subset=0
if [ "${1:-}" = "--all" ]; then
  variants=("${KAVRO_VARIANTS[@]}" "$emu_lane")
  all=1 subset=1
  shift
  if [ -n "${KAVRO_BUILD_DIR:-}" ]; then
    echo "[test] KAVRO_BUILD_DIR names one build folder: use it with --variant" >&2
    exit 2
  fi
elif [ "${1:-}" = "--emulated-only" ]; then
  variants=("$emu_lane")
  shift
  if [ "${1:-}" = "--subset" ]; then
    subset=1
    shift
  fi
elif [ "${1:-}" = "--variant" ]; then
  kavro_variant_option "$@" || exit 2
  shift "$KAVRO_VARIANT_SHIFT"
  variants=("$KAVRO_VARIANT_NAME")
fi
. "$root/scripts/jobs.sh"
jobs="$KAVRO_JOBS_USED"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

status=0
passed=0 failed=0 skipped=0 counted=1
t0=$SECONDS
timings=()

# count LOG pytest|ctest: adds the counts of that runner's closing line in
# LOG to the sums; a run without one makes the sum unknown.
count() {
  local log="$1" kind="$2" line p f e s pattern
  if [ "$kind" = ctest ]; then
    pattern='tests passed, [0-9]+ tests failed out of [0-9]+'
  else
    pattern='^(=+ )?[0-9]+ (passed|failed|skipped|errors?|deselected)'
  fi
  line="$(grep -E "$pattern" "$log" | tail -n1 || true)"
  if [ -z "$line" ]; then
    counted=0
    return
  fi
  if [[ "$line" =~ tests\ passed,\ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    # ctest counts a skipped test (GTEST_SKIP) among the passed ones.
    f="${BASH_REMATCH[1]}"
    s="$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log" || true)"
    passed=$((passed + BASH_REMATCH[2] - f - s))
    failed=$((failed + f))
    skipped=$((skipped + s))
    return
  fi
  p="$(grep -oE '[0-9]+ passed' <<<"$line" | cut -d' ' -f1 || true)"
  f="$(grep -oE '[0-9]+ failed' <<<"$line" | cut -d' ' -f1 || true)"
  e="$(grep -oE '[0-9]+ errors?' <<<"$line" | cut -d' ' -f1 || true)"
  s="$(grep -oE '[0-9]+ skipped' <<<"$line" | cut -d' ' -f1 || true)"
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0} + ${e:-0}))
  skipped=$((skipped + ${s:-0}))
}

# run LABEL LOG COMMAND...: runs a suite, shows its output (kept in LOG).
run() {
  local label="$1" log="$logs/$2" rc start=$SECONDS
  shift 2
  echo "[test] $label"
  set +e
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  timings+=("$label: $((SECONDS - start)) s")
  if [ "$rc" -eq 5 ] && grep -q "no tests ran" "$log"; then
    echo "[test] $label collected no tests" >&2
  fi
  [ "$rc" -eq 0 ] || { status=1; echo "[test] $label FAILED (exit $rc)" >&2; }
}

# without_cuda COMMAND...: runs it where no CUDA toolkit is visible, as on a
# contributor's machine without one: CUDA_HOME unset, every PATH entry that
# holds an nvcc left out.
without_cuda() {
  (
    local dir path="" IFS=:
    for dir in $PATH; do
      if [ -n "$dir" ] && [ ! -x "$dir/nvcc" ]; then path="${path:+$path:}$dir"; fi
    done
    unset CUDA_HOME IFS
    export PATH="$path"
    "$@"
  )
}

# Builds first (the host checks of the cross build need both builds).
for v in "${variants[@]}"; do
  start=$SECONDS
  case "$v" in
    *-emu) KAVRO_BUILD_DIR="$root/build/$v" without_cuda \
             bash scripts/build.sh --variant "${v%-emu}" -DKAVRO_BUILD_PRODUCT=OFF ;;
    *) bash scripts/build.sh --variant "$v" ;;
  esac || { echo "[test] build of $v FAILED" >&2; status=1; }
  timings+=("build $v: $((SECONDS - start)) s")
done

# ctest, then pytest, in the variant's own venv (a subshell each); a lane
# <variant>-emu tests build/<variant>-emu.
native() {
  local v="$1"
  shift
  (
    kavro_variant "${v%-emu}" "$root"
    . scripts/env.sh
    build_dir="${KAVRO_BUILD_DIR:-$root/build/$v}"
    [[ "$v" == *-emu ]] && build_dir="$root/build/$v"
    export KAVRO_BUILD_DIR="$build_dir"
    case "$1" in
      ctest) ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs" ;;
      pytest) shift; python -m pytest -q -rfEs -p no:cacheprovider tests/ "$@" ;;
      pytest-subset) shift; PYTHONPATH="$root/scripts${PYTHONPATH:+:$PYTHONPATH}" \
        python -m pytest -q -rfEs -p no:cacheprovider -p qemu_subset tests/ "$@" ;;
      pytest-ptx) shift; python -m pytest -q -rfEs -p no:cacheprovider --emu-exec=ptx \
        tests/test_forward.py tests/test_fp8.py tests/test_bad_values.py tests/test_metadata.py "$@" ;;
    esac
  )
}

for v in "${variants[@]}"; do
  case "$v" in
    *-emu)
      run "$v: ctest without a CUDA toolkit" "$v.ctest" without_cuda native "$v" ctest
      count "$logs/$v.ctest" ctest
      if [ "$subset" = 1 ]; then
        run "$v: pytest subset without a CUDA toolkit" "$v.pytest" \
          without_cuda native "$v" pytest-subset "$@"
      else
        run "$v: pytest tests/ without a CUDA toolkit" "$v.pytest" without_cuda native "$v" pytest "$@"
      fi
      count "$logs/$v.pytest" pytest
      ;;
    *-aarch64-linux)
      run "$v: under qemu (scripts/test-aarch64.sh --subset)" "$v.qemu" \
        bash scripts/test-aarch64.sh --subset "$@"
      count "$logs/$v.qemu" ctest
      count "$logs/$v.qemu" pytest
      ;;
    *)
      run "$v: ctest (sim_tests)" "$v.ctest" native "$v" ctest
      count "$logs/$v.ctest" ctest
      if [ "$v" = "$KAVRO_DEFAULT_VARIANT" ] && [[ " ${variants[*]} " == *"-aarch64-linux "* ]]; then
        export KAVRO_REQUIRE_CROSS=1
      fi
      run "$v: pytest tests/" "$v.pytest" native "$v" pytest "$@"
      count "$logs/$v.pytest" pytest
      if [ "$v" = "$KAVRO_DEFAULT_VARIANT" ] && [ "$all" = 1 ]; then
        run "$v: pytest on the PTX (--emu-exec=ptx)" "$v.ptx" native "$v" pytest-ptx "$@"
        count "$logs/$v.ptx" pytest
      fi
      unset KAVRO_REQUIRE_CROSS
      ;;
  esac
done

echo "[test] times: $(IFS=';'; echo "${timings[*]}" | sed 's/;/, /g'), total $((SECONDS - t0)) s"
if [ "$status" -ne 0 ]; then
  echo "[test] FAILED" >&2
fi
# The closing line: the sum over every run (nothing is printed after it).
if [ "$counted" -eq 1 ]; then
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    echo "[test] a build or run failed without a failing test: counted as 1 failed" >&2
    failed=1
  fi
  echo "$passed passed, $failed failed, $skipped skipped"
fi
exit "$status"
