#!/usr/bin/env bash
# GUI test of the layout: the real program of the test build, at 1366x768 and at 1024x700 with text
# scaled by 1.5 (GDK_DPI_SCALE), shows every route of the web interface; through the test build's
# page-script seam (HALVORA_TEST_PAGE_SOCKET) layout_check.py reads each screen's layout from the page:
# nothing wider than the window or its card, nothing inside a card that scrolls sideways (every column
# of a table read in place), every select showing its chosen option whole, every row action in view,
# the title and header actions shown whole, each screen at its top; signed out with nothing loaded, and again signed in to the fake
# Edge (sim/edge) after a scan, a controller's outputs read, a sync that failed and a sync saved.
# Between them: the sign-in's answers (certificate question, a wrong password's refusal, the offer to
# save the Edge) in view and focused, and the status line's entries readable, none over another.
# The simulated adapter of tools/with-ble-sim hears every kind of device (layout_scenario.json).
#   layout_gui_test.sh REAL_PROGRAM X11_POINTER ARTIFACT_DIR
set -euo pipefail
real=$1 pointer=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  # This run's screenshots only.
  mkdir -p "$artifacts" && rm -f "$artifacts"/layout-*.png
  status=0
  for size in "1366x768 1" "1024x700 1.5"; do
    read -r screen scale <<<"$size"
    HALVORA_LAYOUT_LABEL="${screen}-x${scale}" GDK_DPI_SCALE=$scale \
      xvfb-run -a -s "-screen 0 ${screen}x24" dbus-run-session -- \
      "$root/tools/with-ble-sim" "$here/layout_scenario.json" -- bash "$0" "$@" || status=1
  done
  exit "$status"
fi

source "$here/../gui_session.sh"
mkdir -p "$artifacts"
# Edge addresses that do not answer, on this machine.
export HALVORA_EDGE_BASE_URL="http://127.0.0.1:9" HALVORA_DAEMON_API_URL="http://127.0.0.1:9"
export HALVORA_TEST_PAGE_SOCKET=$tmp/page.sock

# The fake Edge with an account, whose ingest takes only the tokens its own sign-in issued.
account="installer@greenhouse.example:layout-test-password"
/usr/bin/python3 "$root/sim/edge/fake_edge.py" --cert-dir "$tmp/edge" --require-session --account "$account" \
  > "$tmp/edge.out" 2> "$tmp/edge.log" &
pids+=($!)
deadline=$((SECONDS + 60))
until grep -q '^fake-edge ready' "$tmp/edge.out" 2>/dev/null; do
  if ((SECONDS >= deadline)) || ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "FAIL: the fake Edge did not start" >&2; cat "$tmp/edge.log" >&2; exit 1
  fi
  sleep 0.1
done
ready=$(grep '^fake-edge ready' "$tmp/edge.out")
port=$(sed -E 's/.* port=([0-9]+).*/\1/' <<<"$ready")
export LAYOUT_EDGE_ORIGIN="https://127.0.0.1:$port" LAYOUT_EDGE_CERT=$(sed -E 's/.* cert=([^ ]+).*/\1/' <<<"$ready")
export LAYOUT_EDGE_ACCOUNT=$account X11_POINTER=$pointer

"$real" > "$tmp/real.log" 2>&1 &
pids+=($!)
deadline=$((SECONDS + 90))
until [[ -S $HALVORA_TEST_PAGE_SOCKET ]]; do
  if ((SECONDS >= deadline)) || ! kill -0 "${pids[-1]}" 2>/dev/null; then
    echo "FAIL: the program of the test build did not open its page-script socket" >&2
    tail -n 30 "$tmp/real.log" >&2
    exit 1
  fi
  sleep 0.2
done
if ! /usr/bin/python3 "$here/layout_check.py" "$HALVORA_TEST_PAGE_SOCKET" "$root/desktop/web/src/app/routes.tsx" \
  "$artifacts" "$HALVORA_LAYOUT_LABEL"; then
  echo "--- program log" >&2; tail -n 30 "$tmp/real.log" >&2 || true
  exit 1
fi
