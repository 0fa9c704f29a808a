#!/bin/bash
# Remote Edge installations cut off: the host's SSH session killed while the deployment script runs
# (step 5), and the desktop killed -9 during the upload (step 4). Each time: a text or none, the
# host's live Compose folder old or new but whole, this computer's config.toml unchanged; the next
# run removes the work folder that held the secrets and succeeds with the same secrets.
# Usage (inside tools/with-ssh-host): remote_reliability_test.sh HALVORA_INVOKE SOURCE_DIR [ROUNDS]
set -u
invoke="$1"
src="$2"
rounds="${3:-1}"
with_ssh_host="$src/tools/with-ssh-host"
work="$EDGE_NS_DIR/reliability-test"
mkdir -p "$work"
remote="$SSH_HOST_DIR/home/.local/share/halvora-edge"
config="$XDG_DATA_HOME/app.halvora.desktop/config.toml"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
printf '["%s","root","%s",true]\n' "$SSH_HOST_ADDR" "$SSH_HOST_KEY" > "$work/answers.json"
start() {
  "$invoke" --edge-time-scale=0.02 --answers="$work/answers.json" --edge-release-base="$SSH_HOST_RELEASE_BASE" \
    install_remote_edge_stack > "$work/out" 2> "$work/err" &
  pid=$!
}
# Waits (up to 60 s) until the file has a line matching the pattern.
wait_for_line() {
  local i
  for i in $(seq 600); do
    grep -q "$1" "$2" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
jwt() { sed -n 's/^JWT_SECRET=//p' "$remote/compose/.env"; }
whole() {
  [ -f "$remote/compose/.env" ] && [ -f "$remote/compose/docker-compose.yml" ] && [ -n "$(jwt)" ]
}
work_folders() { ls -d "$XDG_RUNTIME_DIR"/halvora-edge-remote-install-* 2>/dev/null | wc -l; }
# The processes of the host's sessions (children of sshd) and the fake engine's hanging calls.
kill_host_sessions() {
  local master p
  master="$(cat "$SSH_HOST_SSHD_PID_FILE")"
  for p in /proc/[0-9]*; do
    [ "$(awk '{print $4}' "$p/stat" 2>/dev/null)" = "$master" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
}
# Only this run's fake engine: its environment names this run's state file.
kill_hanging_engine() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' < "$p/environ" | grep -qxF "DOCKER_SIM_STATE=$DOCKER_SIM_STATE" &&
      tr '\0' ' ' < "$p/cmdline" | grep -q "docker compose"; } 2>/dev/null && kill -9 "${p#/proc/}" 2>/dev/null
  done
}
set_fault() {
  /usr/bin/python3 - "$DOCKER_SIM_STATE" "$1" <<'PY'
import json, sys
path, fault = sys.argv[1], sys.argv[2]
state = json.load(open(path))
state["faults"] = [json.loads(fault)] if fault else []
json.dump(state, open(path, "w"))
PY
}

echo "== first deployment"
printf '["%s","root","%s",true,true]\n' "$SSH_HOST_ADDR" "$SSH_HOST_KEY" > "$work/answers.json"
start
wait "$pid" || { echo "FAIL: first deployment: $(cat "$work/out")" >&2; exit 1; }
printf '["%s","root","%s",true]\n' "$SSH_HOST_ADDR" "$SSH_HOST_KEY" > "$work/answers.json"
secret="$(jwt)"

for round in $(seq "$rounds"); do
  echo "== round $round: the host's session killed during the deployment script"
  cp "$config" "$work/config.before"
  docker_calls="$(wc -l < "$DOCKER_SIM_LOG")"
  set_fault '{"args": ["compose", "up"], "hang": true, "times": 1}'
  start
  for i in $(seq 600); do
    tail -n +"$((docker_calls + 1))" "$DOCKER_SIM_LOG" | grep -q '"up"' && break
    sleep 0.1
  done
  kill_host_sessions
  wait "$pid"
  kill_hanging_engine
  set_fault ""
  [ -s "$work/out" ] && ! grep -q '^"Could not deploy the remote Edge Server stack' "$work/out" &&
    fail "session killed: answered $(cat "$work/out")"
  cmp -s "$config" "$work/config.before" || fail "session killed: config.toml changed"
  whole || fail "session killed: the live folder is not whole"
  start
  wait "$pid" || fail "session killed: the next run failed: $(cat "$work/out")"
  [ "$(jwt)" = "$secret" ] || fail "session killed: the secrets changed"

  echo "== round $round: the desktop killed -9 during the upload"
  cp "$config" "$work/config.before"
  "$with_ssh_host" --set-variants=slow-upload
  client_calls="$(wc -l < "$SSH_HOST_DIR/client.log")"
  start
  for i in $(seq 600); do
    tail -n +"$((client_calls + 1))" "$SSH_HOST_DIR/client.log" | grep -q '"program": "scp"' && break
    sleep 0.1
  done
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  "$with_ssh_host" --set-variants=
  cmp -s "$config" "$work/config.before" || fail "desktop killed: config.toml changed"
  whole || fail "desktop killed: the live folder is not whole"
  [ "$(work_folders)" -ge 1 ] || fail "desktop killed: no work folder was left to clean (the test missed step 4)"
  start
  wait "$pid" || fail "desktop killed: the next run failed: $(cat "$work/out")"
  [ "$(work_folders)" = 0 ] || fail "desktop killed: a work folder with secrets stayed"
  [ "$(jwt)" = "$secret" ] || fail "desktop killed: the secrets changed"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all reliability cases passed"
