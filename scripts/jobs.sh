#!/usr/bin/env bash
# The parallelism of builds and test runs, in one place: KAVRO_JOBS, else the
# number of cores this process may use, at most 8. Sourced by scripts/build.sh,
# scripts/test.sh, scripts/test-aarch64.sh and scripts/build-wheel.sh, which
# read KAVRO_JOBS_USED.
KAVRO_JOBS_USED="${KAVRO_JOBS:-$(n=$(nproc); echo $((n < 8 ? n : 8)))}"
