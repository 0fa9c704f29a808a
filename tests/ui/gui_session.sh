# Sourced by the GUI tests once they run under their own Xvfb and D-Bus session: a temporary HOME and
# XDG folders (GTK, WebKit, Mesa and GLib write there), and the processes in `pids` stopped at exit.
# WebKit's helper processes can still be writing their caches there a moment after the program has
# ended: the folder goes once nothing adds to it any more (temp_folder.sh), and the test's result stands.
source "$(dirname "${BASH_SOURCE[0]}")/../support/temp_folder.sh"
make_test_folder tmp gui-test
pids=()
gui_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
on_test_exit gui_cleanup
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export XDG_RUNTIME_DIR=$tmp/run NO_COLOR=1 NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset HALVORA_LAUNCH_HIDDEN XPC_SERVICE_NAME
# Xvfb has no GPU: WebKit's GPU painting threads then draw through Mesa's software GL, which now and
# then crashed the page's web process under load (a segfault in swrast_dri.so). The page is painted
# by the CPU instead, as it is on a computer without working GL: the same page, its text drawn a little
# differently (OCR reads it at more than one scale).
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
