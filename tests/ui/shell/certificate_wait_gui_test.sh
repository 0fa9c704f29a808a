#!/usr/bin/env bash
# GUI test of the work that the Edge readings go to checks while its certificate is trusted, forgotten or
# met changed, and of a replaced Edge on its card (certificate_wait_check.py): the real program of the test
# build at 1024x700 with text scaled by 1.5 (GDK_DPI_SCALE), driven through its page-script seam, with one
# fake Edge whose certificate is swapped during the run.
#   certificate_wait_gui_test.sh REAL_PROGRAM X11_POINTER ARTIFACT_DIR
set -euo pipefail
real=$1 pointer=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z "${HALVORA_GUI_TEST_INNER:-}" ]]; then
  export HALVORA_GUI_TEST_INNER=1
  status=0
  GDK_DPI_SCALE=1.5 xvfb-run -a -s "-screen 0 1024x700x24" dbus-run-session -- bash "$0" "$@" || status=$?
  exit "$status"
fi

source "$here/../gui_session.sh"
mkdir -p "$artifacts"
/usr/bin/python3 "$here/certificate_wait_check.py" "$real" "$pointer" "$tmp" "$artifacts"
