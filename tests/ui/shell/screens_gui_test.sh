#!/usr/bin/env bash
# GUI test of the window's frame around the screens (screens_check.py): the real program of the test
# build at 1024x700 with text scaled by 1.5 (GDK_DPI_SCALE) and at 1366x768, one launch each, with no
# Bluetooth adapter and no Edge: the navigation shows that it scrolls, the event log leaves the screen's
# buttons in view and closes with Escape, and a page whose web process was killed comes back on its screen.
#   screens_gui_test.sh REAL_PROGRAM X11_POINTER ARTIFACT_DIR
set -euo pipefail
real=$1 pointer=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  # This run's screenshots only.
  mkdir -p "$artifacts" && rm -f "$artifacts"/screens-*.png
  status=0
  for size in "1024x700 1.5" "1366x768 1"; do
    read -r screen scale <<<"$size"
    HALVORA_SCREENS_LABEL="${screen}-x${scale}" GDK_DPI_SCALE=$scale \
      xvfb-run -a -s "-screen 0 ${screen}x24" dbus-run-session -- bash "$0" "$@" || status=1
  done
  exit "$status"
fi

source "$here/../gui_session.sh"
/usr/bin/python3 "$here/screens_check.py" "$real" "$pointer" "$tmp" "$artifacts" "$HALVORA_SCREENS_LABEL"
