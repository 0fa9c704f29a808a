#!/usr/bin/env bash
# GUI test of the shell, under its own Xvfb and D-Bus session: a hidden first launch, second
# launches with and without "--background", the self-check page (bridge, permission check, policy,
# events, a foreign page refused, no native handler in reach of the page's scripts, of a frame or of
# the foreign page, with the program alive; the page's own
# arguments nested too deep refused and 300,000 keys answered; links refused in words; the bridge's
# events out of the page's sight), closing the window "main" (exit 0), a screenshot of the real
# program's window and, with the page-script seam of the test build (SEAM 1), the keyboard focus of
# both programs' pages once their windows show (focus_check.py) and links that the real program's page
# opens by navigation (links_check.py).
#   shell_gui_test.sh SELFCHECK_PROGRAM REAL_PROGRAM X11_CLOSE_HELPER ARTIFACT_DIR SEAM
set -euo pipefail
selfcheck=$1 real=$2 closer=$3 artifacts=$4 seam=${5:-0}
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$0" "$@"
fi

source "$(dirname "$0")/../gui_session.sh"
mkdir -p "$XDG_DATA_HOME/app.halvora.desktop/compose" "$artifacts"
printf 'ANON_KEY=selfcheck-anon-key\nKONG_HTTP_PORT=8123\n' > "$XDG_DATA_HOME/app.halvora.desktop/compose/.env"
# The session's default handler of web and mail links writes each link it is given to a file.
launches=$tmp/launched-links
mkdir -p "$XDG_DATA_HOME/applications"
cat > "$tmp/open-link" <<EOF
#!/bin/sh
printf '%s\\n' "\$1" >> "$launches"
EOF
chmod +x "$tmp/open-link"
cat > "$XDG_DATA_HOME/applications/halvora-test-links.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Links
NoDisplay=true
Exec="$tmp/open-link" %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
EOF
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=halvora-test-links.desktop
x-scheme-handler/https=halvora-test-links.desktop
x-scheme-handler/mailto=halvora-test-links.desktop
EOF

fail() { echo "FAIL: $*" >&2; import -window root "$artifacts/shell-gui-failure.png" 2>/dev/null || true; exit 1; }
step() { echo "== $*"; }
# GTK also names its unmapped client-leader window after the program: look at every window so named.
viewable() {
  local id
  for id in $(xwininfo -root -tree 2>/dev/null | awk '/"Halvora"/ {print $1}'); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}
instance_running() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner app.halvora.desktop 2>/dev/null | grep -q true
}
wait_for() {  # seconds, command...
  local limit=$1; shift
  for ((i = 0; i < limit * 10; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
# The set-up of the instance with this pid has run: its tray is on the bus (the set-up builds it
# after it has shown the window or kept it hidden).
setup_done() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -q "org.kde.StatusNotifierItem-$1-"
}
# Two calls that the instance's main loop serves: whatever it did before (a window shown) has
# reached the X server by the time the second one is answered.
main_loop_round_trip() {
  for _ in 1 2; do
    gdbus call --session --dest app.halvora.desktop --object-path /app/halvora/desktop \
      --method org.gtk.Actions.DescribeAll > /dev/null || return 1
  done
}
# Colour of a pixel inside the page (window 1440x900 centred on the 1600x1000 screen).
page_pixel() { import -window root "$tmp/shot.png" && convert "$tmp/shot.png" -format '%[pixel:p{1400,900}]' info:; }

step "hidden first launch"
# With the seam, the first instance's page answers scripts (its keyboard focus once shown).
((seam)) && selfcheck_socket=$tmp/selfcheck.sock || selfcheck_socket=
HALVORA_TEST_PAGE_SOCKET=$selfcheck_socket "$selfcheck" --background > "$tmp/first.log" 2>&1 &
first=$!
pids+=("$first")
wait_for 30 instance_running || fail "the first instance did not register on the session bus"
wait_for 60 setup_done "$first" || fail "the first instance did not finish its set-up"
main_loop_round_trip || fail "the first instance does not answer on the session bus"
viewable && fail "a launch with --background showed the window"

step "second launch with --background keeps the window hidden"
timeout 20 "$selfcheck" x --background || fail "second launch with --background did not end with 0"
kill -0 "$first" || fail "the first instance ended"
main_loop_round_trip || fail "the first instance does not answer on the session bus"
viewable && fail "a second launch with --background showed the window"

step "second launch with another letter case shows the window"
timeout 20 "$selfcheck" --Background || fail "second launch did not end with 0"
wait_for 20 viewable || fail "a second plain launch did not show the window"

step "self-check page: bridge, permission check, policy, events, foreign page"
verdict=""
# Bounded by time, not by tries: on a busy machine one screenshot can take seconds.
deadline=$((SECONDS + 180))
while ((SECONDS < deadline)); do
  px=$(page_pixel)
  case "$px" in
    "srgb(32,80,208)") verdict=pass; break ;;
    "srgb(192,32,32)") verdict=fail; break ;;
  esac
  sleep 0.5
done
cp "$tmp/shot.png" "$artifacts/shell-selfcheck.png"
[[ $verdict == pass ]] || fail "self-check page verdict '${verdict:-timeout}' (last pixel $px; see $artifacts/shell-selfcheck.png)"
if ((seam)); then
  step "the page of the window first kept hidden has the keyboard focus once shown"
  /usr/bin/python3 "$here/focus_check.py" "$selfcheck_socket" 60 || fail "keyboard focus (see above)"
fi

step "closing the window \"main\" ends the program with 0"
"$closer" Halvora || fail "no window to close"
rc=0
wait "$first" || rc=$?
[[ $rc == 0 ]] || fail "exit code $rc after closing the main window"
wait_for 10 bash -c '! gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner app.halvora.desktop | grep -q true' \
  || fail "the instance still owns its bus name"

step "the real program shows its interface"
((seam)) && export HALVORA_TEST_PAGE_SOCKET=$tmp/page.sock
"$real" > "$tmp/real.log" 2>&1 &
realpid=$!
pids+=("$realpid")
wait_for 30 viewable || fail "the real program showed no window"
colours=0
deadline=$((SECONDS + 180))
while ((SECONDS < deadline)); do
  sleep 0.5
  import -window root "$tmp/real.png"
  colours=$(convert "$tmp/real.png" -crop 1440x900+80+50 +repage -format '%k' info:)
  ((colours > 50)) && break
done
cp "$tmp/real.png" "$artifacts/halvora-desktop.png"
((colours > 50)) || fail "the window looks blank ($colours colours; see $artifacts/halvora-desktop.png)"
if ((seam)); then
  step "the real program's page has the keyboard focus"
  /usr/bin/python3 "$here/focus_check.py" "$HALVORA_TEST_PAGE_SOCKET" 60 || fail "keyboard focus (see above)"
  step "links opened by the page's navigation: refused in words unless a person means them"
  /usr/bin/python3 "$here/links_check.py" "$HALVORA_TEST_PAGE_SOCKET" "$launches" || fail "links (see above)"
fi
"$closer" Halvora || fail "no window to close"
rc=0
wait "$realpid" || rc=$?
[[ $rc == 0 ]] || fail "exit code $rc after closing the real program's window"
echo "PASS: screenshots in $artifacts"
