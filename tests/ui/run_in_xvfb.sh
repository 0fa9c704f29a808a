#!/usr/bin/env bash
# Runs a command under its own Xvfb and D-Bus session, with HOME and the XDG folders in a temporary
# folder (GTK, WebKit, Mesa and GLib write there).
set -euo pipefail
if [[ -z "${HALVORA_XVFB_INNER:-}" ]]; then
  export HALVORA_XVFB_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash "$0" "$@"
fi
source "$(dirname "$0")/../support/temp_folder.sh"
make_test_folder tmp gui-test
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export XDG_RUNTIME_DIR=$tmp/run NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$@"
