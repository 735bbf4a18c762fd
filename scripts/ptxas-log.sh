#!/usr/bin/env bash
# Compiler launcher for the CUDA units: runs the compile command and moves
# ptxas' resource report (-Xptxas -v) of the unit into LOGDIR/ptxas-<unit>.log,
# passing every other diagnostic through to stderr. Exit status is the
# compiler's.
# Usage: ptxas-log.sh LOGDIR COMPILER ARGS...
logdir="$1"
shift
src=""
prev=""
for arg in "$@"; do
  if [ "$prev" = "-c" ]; then src="$arg"; fi
  prev="$arg"
done
name="$(basename "${src%.*}")"
[ -n "$name" ] || name="unknown"
mkdir -p "$logdir"
tmp="$(mktemp "$logdir/.ptxas-$name.XXXXXX")"
"$@" 2>"$tmp"
rc=$?
report='^ptxas info|^ +[0-9]+ bytes stack frame'
grep -E "$report" "$tmp" >"$tmp.report" || true
mv -f "$tmp.report" "$logdir/ptxas-$name.log"
grep -vE "$report" "$tmp" >&2 || true
rm -f "$tmp"
exit $rc
