#!/usr/bin/env bash
# GUI test of a fresh computer: no Bluetooth adapter (no BlueZ on the bus the program is pointed
# at), no Edge installed, nothing saved. The page says so in plain notes, not in red errors; the
# screenshots show the overview and the Local Edge page as a new user first meets them.
#   fresh_computer_gui_test.sh REAL_PROGRAM X11_POINTER ARTIFACT_DIR
set -euo pipefail
real=$1 pointer=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
width=1024 height=700

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  exec xvfb-run -a -s "-screen 0 ${width}x${height}x24" dbus-run-session -- bash "$0" "$@"
fi

source "$here/../gui_session.sh"
source "$here/../screen.sh"
mkdir -p "$artifacts"
# A system bus with nobody on it, and a download site that does not answer: both on this machine.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/no-system-bus"
export HALVORA_EDGE_BASE_URL="http://127.0.0.1:9"

fail() {
  echo "FAIL: $*" >&2
  import -window root "$artifacts/fresh-computer-failed.png" 2>/dev/null || true
  echo "--- program log" >&2; tail -n 30 "$tmp/real.log" >&2 || true
  exit 1
}
step() { echo "== $*"; }
# The titles of the red error panels; a fresh computer shows none.
no_error_panel() { ! "${screen_text[@]}" text "$shot" | grep -Eq "COULD NOT BE|DID NOT RUN|DID NOT COMPLETE"; }

step "the program starts: the page and the tray say that there is no Bluetooth adapter"
"$real" > "$tmp/real.log" 2>&1 &
pids+=($!)
wait_for 90 screen_says "NO BLUETOOTH ADAPTER" || fail "the page did not say \"No Bluetooth adapter\""
cp "$shot" "$artifacts/fresh-no-adapter.png"
# Every area of the navigation is built: none is marked as coming later.
! screen_says "IN THIS VERSION YET" || fail "an area is marked as not in this version although every area is built"
tray=$(/usr/bin/python3 "$here/../../integration/tray/sni_peer.py" find 2>/dev/null | tr -d '"')
/usr/bin/python3 "$here/../../integration/tray/sni_peer.py" layout "$tray" 2>/dev/null | grep -q '"Status: No Bluetooth adapter"' ||
  fail "the tray's status line does not say \"Status: No Bluetooth adapter\""

step "the Local Edge page: no Edge here is a plain note"
opened() { click_word Local Edge && wait_for 15 screen_says "NO EDGE STACK IS INSTALLED"; }
wait_for 60 opened || fail "the Local Edge page did not say that no Edge stack is installed"
wait_for 30 screen_says "NOT ANSWERING" || fail "the Edge status card did not settle"
cp "$shot" "$artifacts/fresh-local-edge.png"
no_error_panel || fail "the Local Edge page of a fresh computer shows an error panel (see $artifacts/fresh-local-edge.png)"
echo "PASS: a fresh computer reads as one; screenshots in $artifacts/fresh-no-adapter.png and fresh-local-edge.png"
