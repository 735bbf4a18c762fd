#!/usr/bin/env bash
# One command from a clean clone to a result: installs the Python environment
# (scripts/env.sh), builds both libraries (scripts/build.sh) and runs a small
# decoding step on the emulated library (bench/demo.py). No GPU needed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. scripts/env.sh
bash scripts/build.sh
python bench/demo.py "$@"
