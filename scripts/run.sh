#!/usr/bin/env bash
# Installs what is missing, builds, and starts Halvora Desktop. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec ./build/bin/halvora-desktop "$@"
