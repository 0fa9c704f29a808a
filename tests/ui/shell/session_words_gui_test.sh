#!/usr/bin/env bash
# GUI test of what the session and destination screens say (session_words_check.py): the real program
# of the test build at 1024x700 with text scaled by 1.5 (GDK_DPI_SCALE), driven through its page-script
# seam, with two fake Edges that each take only the sessions they issued and a simulated sensor (sim/bluez
# under tools/with-ble-sim); then, in a second short launch at 1366x768, the open list of Edges alone.
#   session_words_gui_test.sh REAL_PROGRAM X11_POINTER ARTIFACT_DIR
set -euo pipefail
real=$1 pointer=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  source "$root/tests/support/temp_folder.sh"
  make_test_folder outer session-words-gui
  cat > "$outer/scenario.json" <<'JSON'
{"adapters": [{"name": "hci0", "address": "00:1A:7D:DA:71:10"}],
 "devices": [{"kind": "sensor", "address": "C0:A1:00:00:00:01", "name": "Halvora sensor", "rssi": -58,
              "advert": {"serial": "0xA1000001", "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
              "history": {"points": 40, "interval_s": 900}}]}
JSON
  status=0
  GDK_DPI_SCALE=1.5 xvfb-run -a -s "-screen 0 1024x700x24" dbus-run-session -- \
    "$root/tools/with-ble-sim" "$outer/scenario.json" -- bash "$0" "$@" || status=$?
  second=0
  HALVORA_GUI_TEST_SECOND=1 xvfb-run -a -s "-screen 0 1366x768x24" dbus-run-session -- bash "$0" "$@" || second=$?
  (( status == 0 )) && status=$second
  exit "$status"
fi

source "$here/../gui_session.sh"
mkdir -p "$artifacts"
if [[ -n "${HALVORA_GUI_TEST_SECOND:-}" ]]; then
  /usr/bin/python3 "$here/session_words_check.py" "$real" "$pointer" "$tmp" "$artifacts" --select-only
else
  /usr/bin/python3 "$here/session_words_check.py" "$real" "$pointer" "$tmp" "$artifacts"
fi
