#!/usr/bin/env bash
# GUI test of the Edge readings go to once its certificate changes during the run, reinstalled and then
# replaced by another server at its address (certificate_changed_check.py): the real program of the test
# build at 1024x700 with text scaled by 1.5 (GDK_DPI_SCALE), driven through its page-script seam, with a
# fake Edge that takes only the sessions it issued and two simulated sensors (sim/bluez under
# tools/with-ble-sim).
#   certificate_changed_gui_test.sh REAL_PROGRAM X11_POINTER ARTIFACT_DIR
set -euo pipefail
real=$1 pointer=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  source "$root/tests/support/temp_folder.sh"
  make_test_folder outer certificate-changed-gui
  cat > "$outer/scenario.json" <<'JSON'
{"adapters": [{"name": "hci0", "address": "00:1A:7D:DA:71:10"}],
 "devices": [{"kind": "sensor", "address": "C0:A1:00:00:00:01", "name": "Halvora sensor", "rssi": -58,
              "advert": {"serial": "0xA1000001", "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
              "history": {"points": 40, "interval_s": 900}},
             {"kind": "sensor", "address": "C0:A1:00:00:00:02", "name": "Halvora sensor", "rssi": -61,
              "advert": {"serial": "0xA1000002", "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
              "history": {"points": 40, "interval_s": 900}}]}
JSON
  status=0
  GDK_DPI_SCALE=1.5 xvfb-run -a -s "-screen 0 1024x700x24" dbus-run-session -- \
    "$root/tools/with-ble-sim" "$outer/scenario.json" -- bash "$0" "$@" || status=$?
  exit "$status"
fi

source "$here/../gui_session.sh"
mkdir -p "$artifacts"
/usr/bin/python3 "$here/certificate_changed_check.py" "$real" "$pointer" "$tmp" "$artifacts"
