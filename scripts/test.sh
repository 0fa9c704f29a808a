#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
stage_start=0
stage() { stage_start=$(date +%s); echo "== $1"; }
stage_done() { echo "== $1 took $(( $(date +%s) - stage_start )) s"; }

stage "install packages"
bash scripts/setup.sh
stage_done "install packages"

stage "configure and build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
stage_done "configure and build"

stage "tests"
ctest --preset default -j "$jobs"
stage_done "tests"

if [[ -x scripts/fuzz-smoke.sh ]]; then
  stage "fuzz smoke"
  bash scripts/fuzz-smoke.sh 5
  stage_done "fuzz smoke"
fi
