#!/usr/bin/env bash
# GUI test of the device list: the real program, with two simulated sensors in range (sim/bluez under
# tools/with-ble-sim), gets "Scan Now" from its tray over the session bus; the window then shows the
# device list with both sensors and their decoded firmware versions, read off a screenshot by OCR
# (tesseract).
#   devices_gui_test.sh REAL_PROGRAM ARTIFACT_DIR
set -euo pipefail
real=$1 artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
# Each sensor's row as devices_scenario.json advertises it: serial, then the decoded firmware version.
# OCR reads the table line by line across its columns, so the serial and the firmware line below it
# come apart; each is looked for on its own. OCR takes a leading E for a pound sign now and then, and
# on some machines reads the serials' zeros as sixes or letters O on every pass; the serials' ones and
# twos, and the firmware versions, tell the two rows apart all the same.
rows=('A1[06O]{5}1' '[E£]2[06O]{5}1' 'FIRMWARE +3[.]1[.]2' 'FIRMWARE +3[.]0[.]9')

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    "$root/tools/with-ble-sim" "$here/devices_scenario.json" -- bash "$0" "$@"
fi

source "$here/../gui_session.sh"
mkdir -p "$artifacts"
peer=(/usr/bin/python3 "$root/tests/integration/tray/sni_peer.py")
shot=$artifacts/devices-after-tray-scan.png

fail() {
  echo "FAIL: $*" >&2
  [[ -f $shot ]] || import -window root "$shot" 2>/dev/null || true
  echo "--- program log" >&2; tail -n 30 "$tmp/real.log" >&2 || true
  exit 1
}
step() { echo "== $*"; }
wait_for() {  # seconds, command...
  local limit=$1; shift
  for ((i = 0; i < limit * 10; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
tray_name() { "${peer[@]}" find 2>/dev/null | tr -d '"' | grep -v '^null$'; }
tray_says() { "${peer[@]}" layout "$1" 2>/dev/null | grep -q "\"$2\""; }
# The window's content, read by OCR: upscaled and grey, which tesseract reads most reliably. The
# scale (percent, 200 unless given) matters: at one scale tesseract can misread the same digit of the
# same screen every time, which another scale reads right.
read_screen() {
  import -window root "$tmp/screen.png" || return 1
  convert "$tmp/screen.png" -crop 1440x900+80+50 +repage -colorspace Gray -resize "${1:-200}%" "$tmp/ocr.png" || return 1
  # One thread: on a loaded machine tesseract's own threads spin against each other for minutes.
  OMP_THREAD_LIMIT=1 tesseract "$tmp/ocr.png" - 2>/dev/null | tr 'a-z' 'A-Z'
}

step "the real program starts with the simulated adapter"
# Info level: a failure shows how far the tray's request got.
HALVORA_LOG=info "$real" > "$tmp/real.log" 2>&1 &
pids+=($!)
name=""
wait_for 30 tray_name > /dev/null || fail "no tray item appeared on the session bus"
name=$(tray_name)
wait_for 30 tray_says "$name" "Status: Idle" || fail "the tray status did not reach \"Status: Idle\""

# The tray can be idle before the page has loaded and listens for the tray's request: wait until the
# page shows the Bluetooth state, which it learns through the same bridge.
page_ready() { read_screen | grep -Eq "BLUETOOTH:? *IDLE"; }
wait_for 90 page_ready || fail "the page did not show the Bluetooth state"

step "\"Scan Now\" in the tray brings the device list with both sensors"
"${peer[@]}" click "$name" "Scan Now" > /dev/null || fail "the tray's \"Scan Now\" could not be clicked"
found=""
# Each row's text counts once any reading after the click has shown it: the list stays as the scan
# left it, and the readings go round several scales so that one misread character does not hide a row:
# tesseract drops the "A" of the bold "A1000001" at some scales, and which ones changes with how the
# page's text was painted.
declare -A seen=()
scales=(175 225 150 250 200 125)
pass=0
# Bounded by time, not by tries: on a busy machine one OCR pass can take seconds.
deadline=$((SECONDS + 120))
while ((SECONDS < deadline)); do
  sleep 0.5
  # The scale is chosen out here: an index counted up inside $(...) would count in the subshell only.
  scale=${scales[pass % ${#scales[@]}]}
  pass=$((pass + 1))
  text=$(read_screen "$scale") || continue
  grep -q "BLUETOOTH DEVICES" <<<"$text" || continue
  missing=0
  for r in "${rows[@]}"; do
    if grep -Eq "$r" <<<"$text"; then seen[$r]=1; elif [[ -z ${seen[$r]:-} ]]; then missing=1; fi
  done
  if ((missing == 0)); then found=1; break; fi
done
cp "$tmp/screen.png" "$shot"
[[ -n $found ]] || fail "the device list does not show both sensors (see $shot); OCR read: $(echo "$text" | tr -s '\n' ' ' | head -c 600)"
echo "PASS: the device list shows both simulated sensors; screenshot in $shot"
