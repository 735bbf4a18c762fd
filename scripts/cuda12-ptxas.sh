#!/usr/bin/env bash
# Installs (once) the CUDA 12 PTX assembler that the CUDA 12 variants' device
# code is assembled with, outside the clone, and prints its path.
#
# The registry has no CUDA 12 toolkit; its nvidia-cuda-nvcc-cu12 wheel carries
# ptxas (with libnvvm and libdevice). 12.6 is the release of PyTorch 2.7.1's
# CUDA runtime. The folder is keyed by the pin alone, so changing it makes a
# new folder and leaves the Python venvs alone; a finished one has .complete.
# Several runs at once take turns (flock).
#
# KAVRO_CACHE   cache folder (default ${XDG_CACHE_HOME:-~/.cache}/kavro-mla)
# Usage: bash scripts/cuda12-ptxas.sh [PYTHON]   (PYTHON runs pip; default python3)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/cache.sh"
python="${1:-python3}"
PIN="nvidia-cuda-nvcc-cu12==12.6.85"
dir="$(kavro_pip_target ptxas-cu12 "$python" "$PIN")"
ptxas="$dir/nvidia/cuda_nvcc/bin/ptxas"
"$ptxas" --version >/dev/null
echo "$ptxas"
