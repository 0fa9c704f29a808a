#!/usr/bin/env bash
# GUI test of the page's own sign-in to an Edge over plain http on this computer, in the real program
# of the test build (page-script seam, HALVORA_TEST_PAGE_SOCKET): a sign-in address that redirects
# does not get the password sent on, and a sign-in that the Edge answers a byte at a time can be
# cancelled. The Edges are loopback servers of signin_check.py.
#   signin_gui_test.sh REAL_PROGRAM ARTIFACT_DIR
set -euo pipefail
real=$1 artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  # The smallest window, with text scaled by 1.5: the offer to save an Edge must fit there too.
  export GDK_DPI_SCALE=1.5
  exec xvfb-run -a -s "-screen 0 1024x700x24" dbus-run-session -- \
    "$root/tools/with-ble-sim" "$here/devices_scenario.json" -- bash "$0" "$@"
fi

source "$here/../gui_session.sh"
mkdir -p "$artifacts"
# Edge addresses that do not answer, on this machine.
export HALVORA_EDGE_BASE_URL="http://127.0.0.1:9" HALVORA_DAEMON_API_URL="http://127.0.0.1:9"
export HALVORA_TEST_PAGE_SOCKET=$tmp/page.sock

"$real" > "$tmp/real.log" 2>&1 &
pids+=($!)
deadline=$((SECONDS + 90))
until [[ -S $HALVORA_TEST_PAGE_SOCKET ]]; do
  if ((SECONDS >= deadline)) || ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "FAIL: the program of the test build did not open its page-script socket" >&2
    tail -n 30 "$tmp/real.log" >&2
    exit 1
  fi
  sleep 0.2
done
if ! /usr/bin/python3 "$here/signin_check.py" "$HALVORA_TEST_PAGE_SOCKET" "$artifacts"; then
  echo "--- program log" >&2; tail -n 30 "$tmp/real.log" >&2 || true
  exit 1
fi
