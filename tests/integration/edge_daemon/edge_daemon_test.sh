#!/usr/bin/env bash
# The Edge stack status and the background Edge daemon, driven through halvora-invoke inside
# tools/with-edge-ns (own network namespace, throw-away profile, fake /health on 3001, logging fakes
# of the startup-settings programs). Harness and fake daemon are copied side by side, as an
# installation would ship them.
#   edge_daemon_test.sh HALVORA_INVOKE FAKE_DAEMON
set -u
invoke_built="$1"
fake_daemon="$2"
: "${EDGE_NS_DIR:?run me inside tools/with-edge-ns}"
unset HALVORA_SENTRY_DSN HALVORA_DAEMON_API_URL HALVORA_EDGE_DIR
export HALVORA_FAKE_DAEMON_RECORD="$EDGE_NS_DIR/daemon-starts.jsonl"
data="$XDG_DATA_HOME/app.halvora.desktop"
autostart="$XDG_CONFIG_HOME/autostart"
failures=0
passed=0

fail() {
  failures=$((failures + 1))
  echo "FAIL $*"
}
pass() { passed=$((passed + 1)); }

expect_eq() {  # name got want
  if [[ $2 == "$3" ]]; then pass; else fail "$1"; echo "  got:  $2"; echo "  want: $3"; fi
}
expect_match() {  # name got glob
  # shellcheck disable=SC2053
  if [[ $2 == $3 ]]; then pass; else fail "$1"; echo "  got:  $2"; echo "  want: $3"; fi
}

# Installations: one without a daemon, one with the fake beside the harness.
bare="$EDGE_NS_DIR/install-bare"
full="$EDGE_NS_DIR/install-full"
mkdir -p "$bare" "$full"
cp "$invoke_built" "$bare/halvora-invoke"
cp "$invoke_built" "$full/halvora-invoke"
cp "$fake_daemon" "$full/halvora-edge-daemon"
staged="$data/bin/halvora-edge-daemon"

run() {  # runs a harness copy; prints the answer
  "$@" 2>>"$EDGE_NS_DIR/stderr.log"
}
field() { /usr/bin/python3 -c 'import json,sys; v=json.loads(sys.stdin.read()); print(json.dumps(v[sys.argv[1]]) if not isinstance(v[sys.argv[1]], str) else v[sys.argv[1]])' "$1"; }

# Processes of this account running the staged daemon (exe link exact, or replaced while running).
daemon_pids() {
  find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$staged" -o -lname "$staged (deleted)" \) \
    -printf '%h\n' 2>/dev/null | sed 's|^/proc/||'
}
# Ended: no such process, or a zombie waiting for whoever adopted it.
gone() { [[ ! -e /proc/$1/stat ]] || [[ $(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) == Z ]]; }
# A process sent SIGKILL ends a moment later, not when kill() returns: wait for it (30 s at most).
wait_gone() {
  local deadline=$((SECONDS + 30))
  until gone "$1"; do ((SECONDS < deadline)) || return 1; sleep 0.05; done
}
script() { printf '%s' "$1" >"$EDGE_STACK_SCRIPT"; }

# --- stack status -------------------------------------------------------------------------------
got=$(run "$full/halvora-invoke" edge_stack_status)
expect_eq "empty profile" "$got" '{"installed":false,"running":false,"supported":true,"composeDir":"'"$data"'/compose","remoteInstalled":false,"remoteHost":null,"cloudEnrollmentPresent":false,"cloudEnrollmentUnknown":false,"bundleInstalled":false,"bundleUpdateSupported":false,"detail":"Install the local database, API, Modbus, and LoRa stack"}'

mkdir -p "$data/compose"
touch "$data/compose/docker-compose.yml"
got=$(run "$full/halvora-invoke" edge_stack_status | field detail)
expect_eq "compose file without .env" "$got" "Install the local database, API, Modbus, and LoRa stack"
touch "$data/compose/.env"
script '{"health":{"status":200}}'
got=$(run "$full/halvora-invoke" edge_stack_status)
expect_match "health 200" "$got" '{"installed":true,"running":true,*"detail":"Local database, API, Modbus, and LoRa services are running"}'
script '{"health":{"status":503}}'
got=$(run "$full/halvora-invoke" edge_stack_status)
expect_match "health 503" "$got" '{"installed":true,"running":false,*"detail":"Local Edge services are installed but stopped"}'
script '{"health":{"status":200,"delay":3}}'
got=$(run "$full/halvora-invoke" edge_stack_status | field detail)
expect_eq "health 3 s late" "$got" "Local Edge services are installed but stopped"
script '{}'

printf '[edge' >"$data/config.toml"
got=$(run "$full/halvora-invoke" edge_stack_status)
expect_match "config that does not parse" "$got" '{"installed":true,"running":true,*"cloudEnrollmentUnknown":true,*"detail":"Cannot parse the Edge configuration at '"$data"'/config.toml: *. Repair or remove that file first"}'

printf '[edge]\ndeployment_mode = "remote"\nremote_host = "10.0.0.5"\n' >"$data/config.toml"
got=$(run "$full/halvora-invoke" edge_stack_status)
expect_match "remote deployment" "$got" '{"installed":false,"running":false,*"remoteInstalled":true,"remoteHost":"10.0.0.5",*"detail":"Remote Edge is configured on 10.0.0.5"}'
printf '[edge]\ndeployment_mode = "local"\nremote_host = "10.0.0.5"\n' >"$data/config.toml"
got=$(run "$full/halvora-invoke" edge_stack_status)
expect_match "local mode keeps the host" "$got" '*"remoteInstalled":false,"remoteHost":"10.0.0.5",*'
rm -rf "$data/compose" "$data/config.toml"

# --- daemon install, repair, disable ---------------------------------------------------------------
got=$(run "$bare/halvora-invoke" install_edge_daemon)
expect_eq "no daemon shipped" "$got" "\"Edge daemon executable is missing at $bare/halvora-edge-daemon: this installation of Halvora has no Edge daemon\""
printf '# Edge Server daemon config (created by Halvora).\n# Edit timescale_api_url to point at your Edge.\n[storage]\ntimescale_api_url = "http://localhost:3001"\n\n[ble]\nauto_sync = true\n' >"$EDGE_NS_DIR/template"
if cmp -s "$data/config.toml" "$EDGE_NS_DIR/template" && [[ $(stat -c %s "$data/config.toml") == 176 ]]; then pass; else fail "config.toml is not the 176-byte template"; fi
expect_eq "config.toml mode" "$(stat -c %a "$data/config.toml")" 600
expect_eq "data folder mode" "$(stat -c %a "$data")" 700

got=$(run "$full/halvora-invoke" install_edge_daemon)
expect_match "install beside the fake" "$got" '{"installed":true,"running":true,"platform":"linux","supported":true,"approvalRequired":false,*"adminCleanupRequired":false,"detail":"The app-owned edge daemon is running"}'
pids=$(daemon_pids)
expect_eq "one daemon process" "$(wc -w <<<"$pids")" 1
expect_eq "started as this user" "$(head -1 "$HALVORA_FAKE_DAEMON_RECORD" | field uid)" "$(id -u)"
expect_eq "started the staged file" "$(head -1 "$HALVORA_FAKE_DAEMON_RECORD" | field argv)" "[\"$staged\"]"
expect_match "daemon autostart entry" "$(grep '^Exec=' "$autostart/app.halvora.desktop.edge-daemon.desktop")" "Exec=\"$staged\""
first=$pids
# Copies of the program that an installer killed while copying left: the next installation removes
# those of ended processes once they are old, and leaves a fresh one, a living process's and others.
true & ended=$!
wait "$ended"
for name in "stale:.halvora-edge-daemon-$ended-1765000000000000000.tmp" "fresh:.halvora-edge-daemon-$ended-1765000000000000001.tmp" \
            "living:.halvora-edge-daemon-$$-1765000000000000000.tmp" "other:.halvora-edge-daemon-notes.tmp"; do
  printf '#!' >"$data/bin/${name#*:}"
  [[ ${name%%:*} == fresh ]] || touch -d '-5 minutes' "$data/bin/${name#*:}"
done
got=$(run "$full/halvora-invoke" install_edge_daemon | field running)
[[ ! -e $data/bin/.halvora-edge-daemon-$ended-1765000000000000000.tmp ]] && pass || fail "an ended installer's copy stayed"
for kept in ".halvora-edge-daemon-$ended-1765000000000000001.tmp" ".halvora-edge-daemon-$$-1765000000000000000.tmp" \
            ".halvora-edge-daemon-notes.tmp"; do
  [[ -e $data/bin/$kept ]] && pass || fail "$kept was removed"
  rm -f "$data/bin/$kept"
done
pids=$(daemon_pids)
expect_eq "repair: running" "$got" true
expect_eq "repair: still one process" "$(wc -w <<<"$pids")" 1
[[ -n $pids && $pids != "$first" ]] && pass || fail "repair did not replace the daemon process ($first -> $pids)"
expect_eq "status" "$(run "$full/halvora-invoke" edge_daemon_status | field detail)" "The app-owned edge daemon is running"

for i in 1 2; do
  got=$(run "$full/halvora-invoke" --edge-time-scale=0.1 uninstall_edge_daemon)
  expect_match "uninstall #$i" "$got" '{"installed":false,"running":false,*"detail":"The app-owned edge daemon is disabled"}'
done
expect_eq "marker" "$(cat "$data/edge-daemon-disabled")" "disabled by user"
expect_eq "marker size" "$(stat -c %s "$data/edge-daemon-disabled")" 17
expect_eq "no daemon after uninstall" "$(daemon_pids)" ""
[[ ! -e $staged && ! -e $autostart/app.halvora.desktop.edge-daemon.desktop ]] && pass || fail "binary or entry left after uninstall"

# A daemon that ignores SIGTERM, with a child of its own: killed after the grace, child too.
HALVORA_FAKE_DAEMON_IGNORE_TERM=1 HALVORA_FAKE_DAEMON_CHILD=1 run "$full/halvora-invoke" install_edge_daemon >/dev/null
stubborn=$(daemon_pids)
child=$(pgrep -P "$stubborn" 2>/dev/null || true)
[[ -n $child ]] && pass || fail "the fake daemon started no child"
got=$(run "$full/halvora-invoke" --edge-time-scale=0.1 uninstall_edge_daemon | field running)
expect_eq "stubborn daemon stopped" "$got" false
[[ -z $(daemon_pids) ]] && gone "$stubborn" && pass || fail "the daemon ignoring SIGTERM survived"
[[ -n $child ]] && wait_gone "$child" && pass || fail "the daemon's child survived"

# --- start-up reconciliation -------------------------------------------------------------------
rm -f "$data/edge-daemon-disabled" "$data/background-services-version"
run "$full/halvora-invoke" --background-services edge_daemon_status >/dev/null
exec_line=$(grep '^Exec=' "$autostart/app.halvora.desktop.login.desktop")
expect_eq "login item" "$exec_line" "Exec=\"$full/halvora-invoke\" --background"
expect_eq "set-up started the daemon" "$(wc -w <<<"$(daemon_pids)")" 1
kill -9 $(daemon_pids)
for _ in $(seq 100); do [[ -z $(daemon_pids) ]] && break; sleep 0.05; done
run "$full/halvora-invoke" --background-services edge_daemon_status >/dev/null
expect_eq "killed daemon restarted" "$(wc -w <<<"$(daemon_pids)")" 1
run "$full/halvora-invoke" --edge-time-scale=0.1 uninstall_edge_daemon >/dev/null
rm -f "$data/background-services-version"
run "$full/halvora-invoke" --background-services edge_daemon_status >/dev/null
expect_eq "disabled: version recorded" "$(cat "$data/background-services-version")" "5.5.2"
expect_eq "disabled: version size" "$(stat -c %s "$data/background-services-version")" 5
expect_eq "disabled: no daemon" "$(daemon_pids)" ""
# The person switched the login item off: the start-up leaves the entry as it is.
printf '[Desktop Entry]\nType=Application\nName=Halvora\nExec=/elsewhere --background\nHidden=true\n' \
  >"$autostart/app.halvora.desktop.login.desktop"
cp "$autostart/app.halvora.desktop.login.desktop" "$EDGE_NS_DIR/disabled-entry"
run "$full/halvora-invoke" --background-services edge_daemon_status >/dev/null
cmp -s "$autostart/app.halvora.desktop.login.desktop" "$EDGE_NS_DIR/disabled-entry" && pass || fail "disabled login item was rewritten"

# --- whether the daemon's settings can be read, without asking the daemon ------------------------
api_settings="$XDG_CONFIG_HOME/Halvora Edge/config.toml"
rm -f "$api_settings"
expect_match "settings: no file, no daemon shipped" "$(run "$bare/halvora-invoke" edge_daemon_settings_status)" \
  '{"readable":false,"failure":{"message":"Cannot read Edge daemon config at *","daemon":"settings-file","settingsFile":"'"$api_settings"'","daemonInstallable":false}}'
expect_match "settings: no file, a daemon to install" "$(run "$full/halvora-invoke" edge_daemon_settings_status)" \
  '*"daemon":"settings-file",*"daemonInstallable":true}}'
mkdir -p "$(dirname "$api_settings")"
printf '[api]\nbind = "127.0.0.1:9"\n' >"$api_settings"
expect_match "settings: no API token" "$(run "$full/halvora-invoke" edge_daemon_settings_status)" '{"readable":false,*"daemon":"api-token",*}'
printf '[api]\nbind = "127.0.0.1:9"\ntoken = "daemon-settings-token"\n' >"$api_settings"
# Nothing listens at that address: the answer is read from the file alone.
expect_eq "settings: address and token" "$(run "$full/halvora-invoke" edge_daemon_settings_status)" '{"readable":true,"failure":null}'
rm -f "$api_settings"
expect_eq "settings: given at start" \
  "$(HALVORA_DAEMON_API_URL=http://127.0.0.1:9 HALVORA_DAEMON_API_TOKEN=t run "$full/halvora-invoke" edge_daemon_settings_status)" \
  '{"readable":true,"failure":null}'

# --- legacy clean-up and settings ------------------------------------------------------------------
rm -f "$data/config.toml"
expect_eq "legacy cleanup, no config" "$(run "$full/halvora-invoke" --confirm=yes cleanup_legacy_admin_install)" '"Legacy administrator cleanup is available only on macOS"'
expect_eq "legacy cleanup declined" "$(run "$full/halvora-invoke" --confirm=no cleanup_legacy_admin_install)" '"Legacy cleanup was cancelled"'
expect_eq "settings" "$(run "$full/halvora-invoke" open_login_items_settings)" null
for _ in $(seq 100); do [[ -s $EDGE_NS_DIR/gnome-session-properties.log ]] && break; sleep 0.05; done
[[ -s $EDGE_NS_DIR/gnome-session-properties.log ]] && pass || fail "gnome-session-properties was not started"
rm "$EDGE_NS_DIR/fake-bin/gnome-session-properties"
expect_eq "settings without the session tool" "$(run "$full/halvora-invoke" open_login_items_settings)" null
for _ in $(seq 100); do [[ -s $EDGE_NS_DIR/xdg-open.log ]] && break; sleep 0.05; done
expect_eq "xdg-open got the autostart folder" "$(cat "$EDGE_NS_DIR/xdg-open.log" 2>/dev/null)" "$autostart"

echo "edge daemon: $passed passed, $failures failed"
if ((failures)); then
  sed 's/^/  stderr: /' "$EDGE_NS_DIR/stderr.log" | tail -20
  exit 1
fi
