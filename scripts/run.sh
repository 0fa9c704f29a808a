#!/usr/bin/env bash
# Installs what is missing, builds the program (not the tests), and starts Halvora Desktop.
# Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
# Asked first: without a display there is no point in installing and building for minutes.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: Halvora opens a window, but this machine has no graphical display (DISPLAY and WAYLAND_DISPLAY" >&2
  echo "are not set). Run it from a desktop session, or under a virtual display:" >&2
  echo "    xvfb-run -a build/bin/halvora-desktop" >&2
  exit 1
fi
bash scripts/setup.sh
cmake --preset default -DHALVORA_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" --target halvora-desktop
exec ./build/bin/halvora-desktop "$@"
