#!/usr/bin/env bash
# GUI test of the device list at the smallest window size (1024x700): the real program, with two
# simulated sensors in range (sim/bluez under tools/with-ble-sim), is driven with the mouse as a
# person would: "Scan Now" from the tray, then "Pair" in the row of one sensor. The buttons are found on
# the screen by OCR (tesseract); the sensor's own record says whether it was paired.
#   devices_pair_gui_test.sh REAL_PROGRAM X11_POINTER PAIRING_KEY ARTIFACT_DIR
set -euo pipefail
real=$1 pointer=$2 key=$3 artifacts=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
width=1024 height=700

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  source "$root/tests/support/temp_folder.sh"
  make_test_folder outer devices-pair-gui
  scenario=$outer/scenario.json
  # The scenario of the device list test, with sensors that know this build's pairing key.
  /usr/bin/python3 - "$here/devices_scenario.json" "$key" > "$scenario" <<'PY'
import json, sys
spec = json.load(open(sys.argv[1]))
for d in spec["devices"]:
    d["pairing_key"] = sys.argv[2]
print(json.dumps(spec))
PY
  status=0
  xvfb-run -a -s "-screen 0 ${width}x${height}x24" dbus-run-session -- \
    "$root/tools/with-ble-sim" "$scenario" -- bash "$0" "$@" || status=$?
  exit "$status"
fi

source "$here/../gui_session.sh"
source "$here/../screen.sh"
mkdir -p "$artifacts"
list_shot=$artifacts/devices-1024x700.png
paired_shot=$artifacts/devices-1024x700-paired.png

fail() {
  echo "FAIL: $*" >&2
  import -window root "$artifacts/devices-1024x700-failed.png" 2>/dev/null || true
  echo "--- program log" >&2; tail -n 30 "$tmp/real.log" >&2 || true
  exit 1
}
step() { echo "== $*"; }
# How many pairing responses the simulated sensor at ADDRESS accepted.
accepted_by() {
  /usr/bin/python3 -c "import dbus, json, os, sys
bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
stats = json.loads(bus.get_object('app.halvora.BleSim', '/app/halvora/BleSim').Stats(dbus_interface='app.halvora.BleSim1'))
print(stats['devices'][sys.argv[1]].get('security', {}).get('accepted', 0))" "$1"
}

step "the real program starts on a ${width}x${height} screen: its window fits the screen"
# Info level: a failure shows how far the tray's request got.
HALVORA_LOG=info "$real" > "$tmp/real.log" 2>&1 &
pids+=($!)
windows() { xwininfo -root -tree 2>/dev/null | grep '"Halvora"'; }
window_fits() { windows | grep -q " ${width}x${height}+"; }
wait_for 60 window_fits || fail "no window \"Halvora\" of the screen's size: $(windows)"
wait_for 90 screen_says "BLUETOOTH:? *IDLE" || fail "the page did not show the Bluetooth status"

step "Scan Now from the tray: the window shows the device list and scans"
# The page's Scan button is white on green, which tesseract does not read reliably; the tray's
# "Scan Now" starts the same scan and brings the list, as a person would use it too.
peer=(/usr/bin/python3 "$root/tests/integration/tray/sni_peer.py")
tray_name() { "${peer[@]}" find 2>/dev/null | tr -d '"' | grep -v '^null$'; }
wait_for 30 tray_name > /dev/null || fail "no tray item appeared on the session bus"
name=$(tray_name)
# The tray item is on the bus before the Bluetooth service behind "Scan Now" has started, which its
# status "Idle" tells (as in the device list test): the click comes after that.
tray_says() { "${peer[@]}" layout "$name" 2>/dev/null | grep -q '"Status: Idle"'; }
wait_for 60 tray_says || fail "the tray status did not reach \"Status: Idle\""
"${peer[@]}" click "$name" "Scan Now" > /dev/null || fail "the tray's \"Scan Now\" could not be clicked"
# The serials as OCR reads them in the table's bold type: the digits after the first are certain,
# but "A1" can read as "41" or "4" (losing a zero with it), and "E" as "£".
rows_shown() { screen_says "(A1|41|4)0{4,5}1" && "${screen_text[@]}" text "$shot" | grep -Eq "20{4,5}1"; }
wait_for 120 rows_shown || fail "the device list does not show both sensors"
cp "$shot" "$list_shot"

step "Pair in the row of E2000001, without scrolling"
# One reading of the screen can take many seconds on a loaded machine: allow several.
wait_for 120 click_word Pair 2000001 || fail "no Pair button in the row of E2000001 (see $list_shot)"
wait_for 120 screen_says "E2000001 IS PAIRED" || fail "the page did not say that E2000001 is paired"
cp "$shot" "$paired_shot"
accepted=$(accepted_by C0:12:34:56:78:02) || fail "the simulator's record could not be read"
[[ $accepted == 1 ]] || fail "the sensor accepted $accepted pairing responses, not 1"
[[ $(accepted_by C0:12:34:56:78:01) == 0 ]] || fail "the other sensor was paired too"
echo "PASS: Scan and Pair clicked at ${width}x${height}; screenshots in $list_shot and $paired_shot"
