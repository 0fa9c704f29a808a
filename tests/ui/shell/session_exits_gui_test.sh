#!/usr/bin/env bash
# GUI test of the session's last ways out (session_exits_check.py): the real program of the test build at
# 1024x700 with text scaled by 1.5 (GDK_DPI_SCALE), driven through its page-script seam, with one fake Edge
# that takes only the sessions it issued and a default handler of links that writes each link it is given.
# SIGN_IN_HOST is the build's sign-in host (empty when it names none).
#   session_exits_gui_test.sh REAL_PROGRAM X11_POINTER ARTIFACT_DIR SIGN_IN_HOST
set -euo pipefail
real=$1 pointer=$2 artifacts=$3 sign_in_host=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  status=0
  GDK_DPI_SCALE=1.5 xvfb-run -a -s "-screen 0 1024x700x24" dbus-run-session -- bash "$0" "$@" || status=$?
  exit "$status"
fi

source "$here/../gui_session.sh"
mkdir -p "$artifacts"
# The session's default handler of web and mail links writes each link it is given to a file.
launches=$tmp/launched-links
mkdir -p "$XDG_DATA_HOME/applications"
cat > "$tmp/open-link" <<SCRIPT
#!/bin/sh
printf '%s\\n' "\$1" >> "$launches"
SCRIPT
chmod +x "$tmp/open-link"
cat > "$XDG_DATA_HOME/applications/halvora-test-links.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Links
NoDisplay=true
Exec="$tmp/open-link" %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
DESKTOP
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/http=halvora-test-links.desktop
x-scheme-handler/https=halvora-test-links.desktop
x-scheme-handler/mailto=halvora-test-links.desktop
MIME
/usr/bin/python3 "$here/session_exits_check.py" "$real" "$pointer" "$tmp" "$artifacts" "$launches" "$sign_in_host"
