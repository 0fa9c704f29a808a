# Sourced by the GUI tests once they run under their own Xvfb and D-Bus session: a temporary HOME and
# XDG folders (GTK, WebKit, Mesa and GLib write there), and the processes in `pids` stopped at exit.
tmp=$(mktemp -d)
pids=()
gui_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # WebKit's helper processes can still be writing their caches here a moment after the program has
  # ended: the folder goes once nothing adds to it any more, and the test's own result stands.
  local deadline=$((SECONDS + 10))
  until rm -rf "$tmp" 2>/dev/null || ((SECONDS >= deadline)); do sleep 0.1; done
}
trap gui_cleanup EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export XDG_RUNTIME_DIR=$tmp/run NO_COLOR=1 NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset HALVORA_LAUNCH_HIDDEN XPC_SERVICE_NAME
