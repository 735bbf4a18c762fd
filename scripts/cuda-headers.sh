#!/usr/bin/env bash
# Installs (once) the CUDA headers that the emulated library is compiled
# against where there is no CUDA toolkit, outside the clone, and prints their
# include folders (a CMake list, ';'-separated).
#
# The emulated build compiles CuTe and CUTLASS as host C++: they include the
# runtime's vector types and half/bfloat16/FP8 types (cuda_runtime.h,
# cuda_fp16.h, ...), nvcc's crt/host_defines.h and libcu++ (cuda/std, nv/target).
# The registry has them as wheels: nvidia-cuda-runtime-cu12 and
# nvidia-cuda-cccl-cu12 here, crt/ from the nvcc wheel that scripts/cuda12-ptxas.sh
# installs for the CUDA 12 device assembler (the same pin). CMakeLists.txt runs
# this for an emulated-only configure (KAVRO_BUILD_PRODUCT=OFF) that finds no
# toolkit ($CUDA_HOME unset and no nvcc on PATH). The folder is keyed by the
# pins; a finished one has .complete; runs at once take turns (flock).
#
# KAVRO_CACHE   cache folder (default ${XDG_CACHE_HOME:-~/.cache}/kavro-mla)
# Usage: bash scripts/cuda-headers.sh [PYTHON]   (PYTHON runs pip; default python3)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/cache.sh"
python="${1:-python3}"
dir="$(kavro_pip_target cuda-headers "$python" nvidia-cuda-runtime-cu12==12.6.77 nvidia-cuda-cccl-cu12==12.6.77)"
ptxas="$(bash "$root/scripts/cuda12-ptxas.sh" "$python")"
nvcc_include="$(dirname "$(dirname "$ptxas")")/include"
for d in "$dir/nvidia/cuda_runtime/include" "$dir/nvidia/cuda_cccl/include" "$nvcc_include/crt"; do
  [ -d "$d" ] || { echo "[cuda-headers] $d is missing" >&2; exit 1; }
done
echo "$dir/nvidia/cuda_runtime/include;$dir/nvidia/cuda_cccl/include;$nvcc_include"
