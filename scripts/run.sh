#!/usr/bin/env bash
# Installs what is missing, builds, and starts Halvora Desktop. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: Halvora opens a window, but this machine has no graphical display (DISPLAY and WAYLAND_DISPLAY" >&2
  echo "are not set). Run it from a desktop session, or under a virtual display:" >&2
  echo "    xvfb-run -a build/bin/halvora-desktop" >&2
  exit 1
fi
exec ./build/bin/halvora-desktop "$@"
