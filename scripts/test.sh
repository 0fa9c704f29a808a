#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Most tests wait on peers and time-outs rather than compute: run a few more than the cores.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
stage_start=0
stage() { stage_start=$(date +%s); echo "== $1"; }
stage_done() { echo "== $1 took $(( $(date +%s) - stage_start )) s"; }

stage "install packages"
bash scripts/setup.sh --with-tests
stage_done "install packages"

stage "configure and build"
# The test build skips optimisation: it compiles a good deal faster, and the tests wait on I/O.
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
stage_done "configure and build"

stage "tests"
ctest --preset test -j "$test_jobs"
stage_done "tests"

if [[ -x scripts/fuzz-smoke.sh ]]; then
  stage "fuzz smoke"
  bash scripts/fuzz-smoke.sh 5
  stage_done "fuzz smoke"
fi
