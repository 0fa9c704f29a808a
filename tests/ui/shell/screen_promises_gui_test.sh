#!/usr/bin/env bash
# GUI test of what the screens promise before anything is pressed (screen_promises_check.py): the real
# program of the test build at 1024x700 with text scaled by 1.5 (GDK_DPI_SCALE), driven through its
# page-script seam, with one fake Edge and two simulated Qel controllers on a USB-RS485 pseudo-terminal
# (sim/serial under tools/with-serial-sim): one linked to this computer, one not.
#   screen_promises_gui_test.sh REAL_PROGRAM X11_POINTER ARTIFACT_DIR
set -euo pipefail
real=$1 pointer=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  source "$root/tests/support/temp_folder.sh"
  make_test_folder outer screen-promises-gui
  cat > "$outer/scenario.json" <<'JSON'
{"controllers": [
  {"serial": "F1001234", "link_key": "00112233445566778899aabbccddeeff",
   "device_info": {"provisioned": true, "hw_rev": 3, "dev_eui": "0a1b2c3d40001234", "fw_version": "2.1.0",
                   "mode": "ac", "rs485_role": "usb_app", "rs485_baud": 115200},
   "probe": {"model": "QEL-4", "outputs": 4}, "status": "00020100000000000064000000F4010000000000000000"},
  {"serial": "F1000A2B", "link_key": "ffeeddccbbaa99887766554433221100", "stored_key": null,
   "device_info": {"provisioned": true, "hw_rev": 3, "dev_eui": "0a1b2c3d40000a2b", "fw_version": "2.1.0",
                   "mode": "ac", "rs485_role": "usb_app", "rs485_baud": 115200},
   "probe": {"model": "QEL-4", "outputs": 4}, "status": "00020100000000000064000000F4010000000000000000"}],
 "link_faults": {}}
JSON
  status=0
  GDK_DPI_SCALE=1.5 xvfb-run -a -s "-screen 0 1024x700x24" dbus-run-session -- \
    /usr/bin/python3 "$root/tools/with-serial-sim" "$outer/scenario.json" -- bash "$0" "$@" || status=$?
  exit "$status"
fi

source "$here/../gui_session.sh"
mkdir -p "$artifacts"
/usr/bin/python3 "$here/screen_promises_check.py" "$real" "$pointer" "$tmp" "$artifacts"
