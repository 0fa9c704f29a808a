#!/usr/bin/env bash
# Drives halvora-invoke as a reviewer would: answers, exit codes, events and argument errors.
set -u
invoke="$1"
source "$(dirname "$0")/../../support/temp_folder.sh"
make_test_folder work invoke-test
export XDG_DATA_HOME="$work/data" HOME="$work/home"
unset HALVORA_SENTRY_DSN
mkdir -p "$XDG_DATA_HOME/app.halvora.desktop/compose" "$HOME"
failures=0
passed=0

check() {  # name expected_exit expected_stdout -- command...
  local name=$1 want_rc=$2 want_out=$3
  shift 4
  local out rc
  out=$("$@" 2>"$work/stderr")
  rc=$?
  if [[ $rc == "$want_rc" && $out == "$want_out" ]]; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
    echo "FAIL $name: exit $rc (want $want_rc)"
    echo "  got:  $out"
    echo "  want: $want_out"
    sed 's/^/  stderr: /' "$work/stderr"
  fi
}

printf 'ANON_KEY=abc\n' >"$XDG_DATA_HOME/app.halvora.desktop/compose/.env"
check read_edge_config 0 \
  '{"supabaseUrl":"http://localhost:8000","anonKey":"abc","timescaleApiUrl":"http://localhost:3001"}' \
  -- "$invoke" read_edge_config

check unknown_name 1 '"Command get_ble_status  not found"' -- "$invoke" 'get_ble_status '
# A name of 32 MiB is answered with its first 100 characters, in the refusal and the session's line.
{ head -c $((32 << 20)) /dev/zero | tr '\0' x; echo; } >"$work/long-name-session"
cut_name="$(printf '%100s' '' | tr ' ' x)..."
check long_name 0 "{\"command\":\"$cut_name\",\"ok\":false,\"value\":\"Command $cut_name not found\"}" \
  -- "$invoke" --no-setup --session <"$work/long-name-session"
check missing_key 1 \
  '"invalid args `serialNumber` for command `ble_sync_device`: command ble_sync_device missing required key serialNumber"' \
  -- "$invoke" ble_sync_device
check discover 0 '[]' -- "$invoke" discover_edge_servers '{"anything":true}'
printf '{"devices": []}\n' >"$work/ble-scenario.json"
check ble_reset_adapter 0 '{"serialNumber":0,"action":"reset_adapter","success":true}' \
  -- "$(dirname "$0")/../../../tools/with-ble-sim" "$work/ble-scenario.json" -- "$invoke" ble_reset_adapter
check bad_json 2 '' -- "$invoke" read_edge_config '{'

# Arguments nested far deeper than any real ones are refused with a clear text, before anything
# walks them (on the command line and in a session).
# (One command-line argument holds at most 128 KiB.)
nest() { printf '%*s' "$1" '' | tr ' ' '['; printf '%*s' "$1" '' | tr ' ' ']'; }
check deep_args 2 '' -- "$invoke" discover_edge_servers "$(nest 60000)"
grep -q 'JSON-ARGS: the text is nested deeper than 64 levels' "$work/stderr" ||
  { failures=$((failures + 1)); echo "FAIL deep_args: no clear refusal"; sed 's/^/  stderr: /' "$work/stderr"; }
printf 'discover_edge_servers {}\ndiscover_edge_servers %s\n' "$(nest 200000)" >"$work/deep-session"
check deep_session 2 '{"command":"discover_edge_servers","ok":true,"value":[]}' \
  -- "$invoke" --no-setup --session <"$work/deep-session"
grep -q 'arguments of discover_edge_servers: the text is nested deeper than 64 levels' "$work/stderr" ||
  { failures=$((failures + 1)); echo "FAIL deep_session: no clear refusal"; sed 's/^/  stderr: /' "$work/stderr"; }

rm "$XDG_DATA_HOME/app.halvora.desktop/compose/.env"
check missing_env 1 \
  "\"Failed to read edge config at $XDG_DATA_HOME/app.halvora.desktop/compose/.env: No such file or directory\"" \
  -- "$invoke" read_edge_config

# --events creates the file; --linger-ms is accepted and the answer is unchanged.
check linger 0 '[]' -- "$invoke" --events="$work/events.jsonl" --linger-ms=50 discover_edge_servers
if [[ ! -f $work/events.jsonl ]]; then failures=$((failures + 1)); echo "FAIL events file was not created"; fi
check bad_option 2 '' -- "$invoke" --confirm=maybe discover_edge_servers

echo "$passed passed, $failures failed"
[[ $failures == 0 ]]
