#!/usr/bin/env bash
# The build variants of variants.txt (the one table of names and PyTorch
# pins), read through its one parser, scripts/kavro_variants.py (which checks
# the names and the single default). Sourced by scripts/build.sh,
# scripts/test.sh, scripts/env.sh and the other scripts; sets:
#
#   KAVRO_VARIANTS          every variant's name, in the table's order
#   KAVRO_DEFAULT_VARIANT   the one marked default
#   kavro_variant NAME [ROOT]
#                           exports KAVRO_TORCH_PIN (torch==<release>, what the
#                           venv of the variant installs beside the tool pins of
#                           requirements.txt) and KAVRO_VARIANT_CROSS (1 for a
#                           cross build); fails, listing the names, for others
#   kavro_variant_option ARGS...
#                           the variant a command's leading `--variant NAME`
#                           names (else the default), set up by kavro_variant,
#                           in KAVRO_VARIANT_NAME; the caller shifts
#                           KAVRO_VARIANT_SHIFT arguments (0 or 2)
#   kavro_variant_torch NAME  prints the variant's PyTorch release
#   kavro_cross_variant     prints the cross-built variant's name
_kavro_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
KAVRO_VARIANTS=()
KAVRO_DEFAULT_VARIANT=""
declare -gA _KAVRO_VARIANT_TORCH=() _KAVRO_VARIANT_BUILD=()
if ! _kavro_table="$(python3 "$_kavro_scripts/kavro_variants.py" table)"; then
  echo "[variants] cannot read variants.txt" >&2
  return 1 2>/dev/null || exit 1
fi
while read -r _name _torch _build _default; do
  KAVRO_VARIANTS+=("$_name")
  _KAVRO_VARIANT_TORCH[$_name]="$_torch"
  _KAVRO_VARIANT_BUILD[$_name]="$_build"
  [ "$_default" = default ] && KAVRO_DEFAULT_VARIANT="$_name"
done <<<"$_kavro_table"
unset _name _torch _build _default _kavro_table _kavro_scripts

kavro_variant_torch() {
  local name="$1"
  if [ -z "${_KAVRO_VARIANT_TORCH[$name]:-}" ]; then
    echo "unknown variant '$name'; the variants are: ${KAVRO_VARIANTS[*]}" >&2
    return 1
  fi
  echo "${_KAVRO_VARIANT_TORCH[$name]}"
}

kavro_variant() {
  local name="$1" torch
  torch="$(kavro_variant_torch "$name")" || return 1
  KAVRO_TORCH_PIN="torch==$torch"
  KAVRO_VARIANT_CROSS=0
  [ "${_KAVRO_VARIANT_BUILD[$name]}" = cross ] && KAVRO_VARIANT_CROSS=1
  export KAVRO_TORCH_PIN KAVRO_VARIANT_CROSS
}

kavro_variant_option() {
  KAVRO_VARIANT_NAME="$KAVRO_DEFAULT_VARIANT"
  KAVRO_VARIANT_SHIFT=0
  if [ "${1:-}" = "--variant" ]; then
    [ "$#" -ge 2 ] || { echo "--variant needs a name: ${KAVRO_VARIANTS[*]}" >&2; return 2; }
    KAVRO_VARIANT_NAME="$2"
    KAVRO_VARIANT_SHIFT=2
  fi
  kavro_variant "$KAVRO_VARIANT_NAME"
}

kavro_cross_variant() {
  local name
  for name in "${KAVRO_VARIANTS[@]}"; do
    [ "${_KAVRO_VARIANT_BUILD[$name]}" = cross ] && { echo "$name"; return 0; }
  done
  echo "variants.txt names no cross variant" >&2
  return 1
}
