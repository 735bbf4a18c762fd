#!/usr/bin/env bash
# The build variants, named as PyTorch kernel hubs name builds
# (torch<version>-<C++ ABI>-cu<CUDA runtime>-<arch>-linux). Sourced by
# scripts/build.sh and scripts/test.sh.
#
#   torch27-cxx11-cu126-x86_64-linux   PyTorch 2.7.1, CUDA 12.6 runtime (default)
#   torch27-cxx11-cu126-aarch64-linux  the same for AArch64 (Grace Hopper), cross-built
#   torch216-cxx11-cu132-x86_64-linux  PyTorch 2.16.0, CUDA 13.2 runtime
KAVRO_VARIANTS=(
  torch27-cxx11-cu126-x86_64-linux
  torch27-cxx11-cu126-aarch64-linux
  torch216-cxx11-cu132-x86_64-linux
)
KAVRO_DEFAULT_VARIANT=torch27-cxx11-cu126-x86_64-linux

# kavro_variant NAME ROOT: sets KAVRO_REQUIREMENTS (the pins of the venv whose
# torch the build reads; for the cross build, the x86 wheel of the same
# release) and KAVRO_VARIANT_CROSS (1 for the AArch64 cross build).
kavro_variant() {
  local name="$1" root="$2"
  KAVRO_VARIANT_CROSS=0
  case "$name" in
    torch27-cxx11-cu126-x86_64-linux) KAVRO_REQUIREMENTS="$root/requirements.txt" ;;
    torch27-cxx11-cu126-aarch64-linux) KAVRO_REQUIREMENTS="$root/requirements.txt"; KAVRO_VARIANT_CROSS=1 ;;
    torch216-cxx11-cu132-x86_64-linux) KAVRO_REQUIREMENTS="$root/requirements-torch216.txt" ;;
    *)
      echo "unknown variant '$name'; the variants are: ${KAVRO_VARIANTS[*]}" >&2
      return 1
      ;;
  esac
  export KAVRO_REQUIREMENTS KAVRO_VARIANT_CROSS
}
