#!/usr/bin/env bash
# Sets up (once) what the AArch64 cross build and its tests under qemu need,
# outside the clone, and prints the folder it made (the "cross root"):
#
#   Debian packages  g++-aarch64-linux-gnu, binutils-aarch64-linux-gnu,
#                    qemu-user-static, debootstrap (apt-get; needs root)
#   <dir>/root       an arm64 Debian root (debootstrap --download-only, each
#                    package unpacked with dpkg-deb -x; no second stage): the
#                    aarch64 Python 3.11 with its headers and GoogleTest
#   <dir>/site       aarch64 wheels for that Python (pip --target --platform
#                    --no-deps): the registry's torch (a CPU build), the CUDA
#                    12 runtime, numpy, pytest and torch's pure-Python deps
#   <dir>/link-shim  what nvcc's own link (CMake's compiler check) asks for and
#                    the toolkit has for x86 only: an empty libcudadevrt.a and a
#                    libcudart_static.a that names the aarch64 libcudart.so.12
#
# The folder is keyed by the package lists below; a finished one has
# <dir>/.complete. Several runs at once take turns (flock).
#
# KAVRO_CACHE   cache folder (default ${XDG_CACHE_HOME:-~/.cache}/kavro-mla)
# Usage: bash scripts/aarch64-setup.sh   (stdout: the cross root)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/cache.sh"
cache="$KAVRO_CACHE_DIR"
log() { echo "[aarch64-setup] $*" >&2; }

# Versions: torch as variants.txt pins the cross variant, the runtime wheel as
# the x86 torch wheel's own nvidia-cuda-runtime-cu12 pin.
. "$root/scripts/variants.sh"
TORCH_VERSION="$(kavro_variant_torch "$(kavro_cross_variant)")"
CUDART_VERSION=12.6.77
PY_VERSION=3.11
WHEELS=(
  "torch==$TORCH_VERSION"
  "nvidia-cuda-runtime-cu12==$CUDART_VERSION"
  numpy==2.2.6
  pytest==8.4.2 iniconfig==2.3.1 pluggy==1.7.0 packaging==26.4 pygments==2.21.0
  filelock==4.7.0 typing_extensions==4.16.0 sympy==1.14.0 mpmath==1.3.0
  networkx==3.6.1 jinja2==3.1.6 markupsafe==3.0.4 fsspec==2026.9.0
)
# The arm64 packages: Python 3.11 and its headers, GoogleTest for the
# emulator's tests, and the C++ runtime the cross compiler's programs need.
ROOT_PACKAGES=python3.11,libpython3.11-dev,libgtest-dev,libstdc++6,libgcc-s1,zlib1g,libexpat1,libffi8
# Raise when the folder's layout changes.
LAYOUT=1
key="$(printf '%s\n' "$LAYOUT" "$ROOT_PACKAGES" "${WHEELS[@]}" | sha256sum | cut -c1-16)"
dir="$cache/aarch64-$key"

apt_packages() {
  local want=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static debootstrap)
  local missing=() p
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  log "apt-get install ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    log "not root: install ${missing[*]} with apt-get first"
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# The machine's own Debian mirror and suite (from apt's sources), so the arm64
# root matches the host's release.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list.d/debian.sources; do
    [ -f "$f" ] && awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' "$f" && return 0
  done
  awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' \
    /etc/apt/sources.list 2>/dev/null | head -n1
}

make_root() {
  local suite mirror work deb
  suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  mirror="$(debian_mirror)"
  [ -n "$mirror" ] || { log "no Debian mirror in apt's sources"; return 1; }
  work="$dir/debootstrap"
  rm -rf "$work" "$dir/root"
  log "debootstrap --arch=arm64 --download-only $suite (minbase + $ROOT_PACKAGES)"
  debootstrap --arch=arm64 --download-only --variant=minbase --include="$ROOT_PACKAGES" \
    "$suite" "$work" "$mirror" >"$dir/debootstrap.log" 2>&1 ||
    { tail -n 20 "$dir/debootstrap.log" >&2; return 1; }
  mkdir -p "$dir/root"
  for deb in "$work"/var/cache/apt/archives/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
  done
  rm -rf "$work"
  # Debian's merged /usr: the loader is looked up as /lib/ld-linux-aarch64.so.1.
  local d
  for d in bin lib sbin; do
    [ -e "$dir/root/$d" ] || ln -s "usr/$d" "$dir/root/$d"
  done
  [ -x "$dir/root/usr/bin/python$PY_VERSION" ] || { log "no python$PY_VERSION in the arm64 root"; return 1; }
}

make_site() {
  local python="${KAVRO_BASE_PYTHON:-python3}"
  rm -rf "$dir/site"
  log "aarch64 wheels: ${WHEELS[*]}"
  # --no-deps: pip evaluates dependency markers for this (x86) machine.
  PIP_DISABLE_PIP_VERSION_CHECK=1 "$python" -m pip install --quiet --retries 10 --timeout 120 \
    --progress-bar off --no-deps --only-binary=:all: --target "$dir/site" \
    --platform manylinux_2_28_aarch64 --platform manylinux2014_aarch64 --platform manylinux_2_17_aarch64 \
    --python-version "$PY_VERSION" --implementation cp --abi "cp${PY_VERSION/./}" --abi abi3 --abi none \
    "${WHEELS[@]}" >&2
  [ -f "$dir/site/nvidia/cuda_runtime/lib/libcudart.so.12" ] || { log "no aarch64 libcudart.so.12"; return 1; }
  [ ! -e "$dir/site/torch/lib/libtorch_cuda.so" ] || log "note: the aarch64 torch wheel has libtorch_cuda.so"
}

make_link_shim() {
  rm -rf "$dir/link-shim"
  mkdir -p "$dir/link-shim"
  aarch64-linux-gnu-ar rc "$dir/link-shim/libcudadevrt.a"
  echo "INPUT($dir/site/nvidia/cuda_runtime/lib/libcudart.so.12)" >"$dir/link-shim/libcudart_static.a"
}

main() {
  apt_packages
  if [ ! -f "$dir/.complete" ]; then
    mkdir -p "$dir"
    exec {lock}>"$dir/.lock"
    flock "$lock"
    if [ ! -f "$dir/.complete" ]; then
      local t0=$SECONDS
      make_root
      make_site
      make_link_shim
      touch "$dir/.complete"
      log "made $dir in $((SECONDS - t0)) s ($(du -sh "$dir" | cut -f1))"
    fi
    exec {lock}>&-
  fi
  echo "$dir"
}
main
