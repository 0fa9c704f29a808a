#!/usr/bin/env bash
# Drives the Edge WebSocket, storage-target, saved-server and update commands through halvora-invoke
# against the fake Edge, as a reviewer would.
set -u
invoke="$1"
fake_edge="$2"
py=/usr/bin/python3
source "$(dirname "$0")/../../support/temp_folder.sh"
make_test_folder work edge-link-invoke
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
}
on_test_exit cleanup
export XDG_DATA_HOME="$work/data" HOME="$work/home"
unset HALVORA_SENTRY_DSN HALVORA_EDGE_BASE_URL HALVORA_EDGE_DIR
data="$XDG_DATA_HOME/app.halvora.desktop"
mkdir -p "$data" "$HOME"
failures=0
passed=0

ok() { passed=$((passed + 1)); }
bad() { failures=$((failures + 1)); echo "FAIL $*"; }

start_edge() {  # file args... ; waits for the ready line
  local ready=$1
  shift
  "$py" "$fake_edge" "$@" >"$ready" 2>>"$work/fake-edge.err" &
  pids+=($!)
  for _ in $(seq 50); do grep -q ready "$ready" && return 0; sleep 0.1; done
  echo "fake Edge did not start"; cat "$work/fake-edge.err"; exit 1
}
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$1"; }

start_edge "$work/edge.ready"
port=$(field "$work/edge.ready" port)
fp=$(field "$work/edge.ready" fingerprint)
origin="https://127.0.0.1:$port"
printf '{"version":1,"pins":{"%s":"%s"}}' "$origin" "$fp" >"$data/edge-certificate-pins.json"

# Runs a session with one socket on channel 1 to /ws/$1; events of channel 1 go to $work/ev.jsonl.
socket_session() {
  local path=$1
  shift
  rm -f "$work/ev.jsonl"
  {
    echo "edge_ws_open {\"url\":\"wss://127.0.0.1:$port/ws/$path\",\"protocols\":[],\"onEvent\":{\"__channel\":1}}"
    printf '%s\n' "$@"
  } | "$invoke" --events="$work/ev.jsonl" --session >"$work/out.jsonl" 2>"$work/err.txt"
}
# Only the channel's messages: the file also holds application events (the BLE status at start-up).
events() { "$py" -c 'import json,sys; print(" ".join(json.dumps(e["payload"],separators=(",",":")) for e in map(json.loads, open(sys.argv[1])) if e["event"].startswith("channel:")))' "$work/ev.jsonl"; }
expect_events() {
  local name=$1 want=$2 got
  got=$(events)
  if [[ $got == "$want" ]]; then ok; else bad "$name"; echo "  got:  $got"; echo "  want: $want"; fi
}

socket_session echo 'edge_ws_send {"id":1,"text":"hi"}' '@wait channel:1 text' 'edge_ws_close {"id":1}' '@wait channel:1 close'
expect_events echo '{"type":"open","protocol":""} {"type":"text","data":"hi"} {"type":"close","code":1000,"reason":""}'

socket_session bye '@wait channel:1 close'
expect_events bye '{"type":"open","protocol":""} {"type":"close","code":1001,"reason":"bye"}'

socket_session close-nostatus '@wait channel:1 close'
expect_events nostatus '{"type":"open","protocol":""} {"type":"close","code":1005,"reason":""}'

socket_session big-frame '@wait channel:1 close'
expect_events big_frame '{"type":"open","protocol":""} {"type":"error","message":"a frame of 16777217 bytes is over the limit of 16777216 bytes"} {"type":"close","code":1006,"reason":""}'

socket_session reset '@wait channel:1 close'
expect_events reset '{"type":"open","protocol":""} {"type":"error","message":"the Edge reset the connection without a closing handshake"} {"type":"close","code":1006,"reason":""}'

socket_session 'echo?pick=b' 'edge_ws_close {"id":1,"code":4000,"reason":"done"}' '@wait channel:1 close'
expect_events protocol_none_offered '{"type":"open","protocol":""} {"type":"close","code":4000,"reason":"done"}'

# A handshake that is never answered ends with error and close, naming its 10 s bound. (No wall-clock
# check here: a loaded machine stretches process start-up; the bound itself is the product's timer.)
socket_session hang '@wait channel:1 close 60000'
expect_events hang '{"type":"error","message":"WebSocket handshake failed: no answer to the opening handshake within 10 s"} {"type":"close","code":1006,"reason":""}'

# Close codes and reasons that may not go on the wire are refused; a gone page closes its socket.
long=$(printf 'x%.0s' $(seq 124))
socket_session echo '@wait channel:1 open' 'edge_ws_close {"id":1,"code":1006}' "edge_ws_close {\"id\":1,\"reason\":\"$long\"}" \
  'edge_ws_send {"id":1,"text":"still open"}' '@wait channel:1 text' '@page-gone' '@sleep 300'
want='{"command":"edge_ws_open","ok":true,"value":1} {"command":"edge_ws_close","ok":false,"value":"WebSocket close code 1006 may not be sent"} {"command":"edge_ws_close","ok":false,"value":"WebSocket close reason is longer than 123 bytes"} {"command":"edge_ws_send","ok":true,"value":null}'
got=$(tr '\n' ' ' <"$work/out.jsonl" | sed 's/ $//')
if [[ $got == "$want" ]]; then ok; else bad "close checks"; echo "  got:  $got"; fi
last_close=$(curl -sk "$origin/ws-stats" | "$py" -c 'import json,sys; print(json.load(sys.stdin)["closes"][-1])')
if [[ $last_close == "[1001, '']" ]]; then ok; else bad "page gone: the Edge saw $last_close"; fi

# Storage target: Cancel writes nothing; confirmed, the target is kept and the store holds it.
args='{"timescaleApiUrl":"https://192.168.1.20:8443/","supabaseUrl":"https://192.168.1.20:8443","supabaseAnonKey":"anon-key"}'
out=$(printf 'set_storage_target %s\n@storage-target\n' "$args" | "$invoke" --service-config=default --confirm=no --session 2>/dev/null | tr '\n' ' ')
if [[ $out == *'"value":"operation cancelled in the native confirmation dialog"'*'"supabaseUrl":null'* && ! -e $data/trusted-edge-targets.json ]]; then ok; else bad "cancelled storage target: $out"; fi
out=$(printf 'set_storage_target %s\n@storage-target\n' "$args" | "$invoke" --service-config=default --confirm=yes --session 2>/dev/null | tr '\n' ' ')
stored=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["targets"])' "$data/trusted-edge-targets.json")
if [[ $out == *'"ok":true'*'"supabaseUrl":"https://192.168.1.20:8443","supabaseAnonKey":"anon-key"'* &&
      $stored == "[{'supabaseUrl': 'https://192.168.1.20:8443', 'supabaseAnonKey': 'anon-key'}]" ]]; then ok; else bad "storage target: $out $stored"; fi

# Trusted targets that cannot be read survive reads and a cancelled consent; the confirmed one keeps
# them aside. Current file damaged first, then no current file and a damaged legacy one.
other='{"timescaleApiUrl":"https://192.168.1.30:8443","supabaseUrl":"https://192.168.1.30:8443","supabaseAnonKey":"k3"}'
for damaged in trusted-edge-targets.json trusted-edge-target.json; do
  rm -f "$data"/trusted-edge-target*.json
  printf '{"version":1,' >"$data/$damaged"
  printf 'set_storage_target %s\n' "$other" | "$invoke" --service-config=default --confirm=no --session >/dev/null 2>&1
  if [[ $(cat "$data/$damaged") == '{"version":1,' && ! -e $data/trusted-edge-targets.json.damaged-* ]]; then ok; else bad "cancel kept $damaged"; fi
  [[ $damaged == trusted-edge-target.json && -e $data/trusted-edge-targets.json ]] && bad "cancel wrote the current file"
  printf 'set_storage_target %s\n' "$other" | "$invoke" --service-config=default --confirm=yes --session >/dev/null 2>&1
  aside=$(ls "$data" | grep -c "^$damaged\.damaged-")
  stored=$("$py" -c 'import json,sys; print([t["supabaseUrl"] for t in json.load(open(sys.argv[1]))["targets"]])' "$data/trusted-edge-targets.json")
  if [[ $aside == 1 && ! -e $data/trusted-edge-target.json && $stored == "['https://192.168.1.30:8443']" ]]; then ok; else bad "confirmed over $damaged: $aside $stored"; fi
  rm -f "$data"/*.damaged-*
done

# Saved servers: no file reads as null; a damaged one is an error naming it, and a write keeps it aside.
out=$("$invoke" edge_servers_read)
if [[ $out == null ]]; then ok; else bad "no list: $out"; fi
printf '{"version":2,"servers":[]}' >"$data/edge-servers.json"
out=$("$invoke" edge_servers_read)
rc=$?
if [[ $rc == 1 && $out == "\"Cannot read the saved Edge Server list $data/edge-servers.json: the file was written by a newer version of Halvora (list version 2).\"" ]]; then ok; else bad "unreadable list: $rc $out"; fi
out=$("$invoke" edge_servers_write '{"doc":{"version":1,"servers":[]}}')
kept=$(ls "$data" | grep '^edge-servers\.json\.damaged-')
if [[ $out == "{\"movedAside\":\"$data/$kept\"}" && $(cat "$data/$kept") == '{"version":2,"servers":[]}' ]]; then ok; else bad "write over unreadable list: $out"; fi
out=$("$invoke" edge_servers_write '{"doc":{"version":1,"servers":[]}}')
if [[ $out == null ]]; then ok; else bad "second write: $out"; fi

# A proxied request's answer, alone and in a session: the page's JSON, escapes included.
fetch_args="{\"request\":{\"url\":\"$origin/headers\",\"method\":\"GET\",\"headers\":[]}}"
check_fetch() {  # name, JSON text of the answer
  local got
  got=$("$py" -c '
import json,sys
a=json.loads(sys.argv[1])
print(list(a), a["status"], a["statusText"], [h for h in a["headers"] if h[0] in ("x-thing","x-tab","set-cookie","x-latin")], a["bodyBase64"])' "$2" 2>&1)
  if [[ $got == "['status', 'statusText', 'headers', 'bodyBase64'] 200 OK [['x-thing', 'one'], ['x-thing', 'two'], ['x-tab', 'a\tb']] b2s=" ]]; then ok; else bad "$1: $got"; fi
}
check_fetch "edge_fetch" "$("$invoke" edge_fetch "$fetch_args")"
line=$(echo "edge_fetch $fetch_args" | "$invoke" --session)
check_fetch "edge_fetch in a session" "$("$py" -c '
import json,sys
a=json.loads(sys.argv[1]); assert list(a)==["command","ok","value"] and a["command"]=="edge_fetch" and a["ok"] is True
print(json.dumps(a["value"]))' "$line" 2>&1)"

# Saved servers: 32 round-trip with fingerprints from the pins; forgetting drops pin and targets.
doc=$("$py" -c "
import json
s=[{'id':'e%d'%i,'name':' Edge %d '%i,'origin':'https://192.168.1.%d:8443'%(i+1),'fingerprint':'0'*64} for i in range(31)]
s.append({'id':'local','name':'Local','origin':'$origin'})
print(json.dumps({'doc':{'version':1,'activeId':'local','servers':s}}))")
"$invoke" edge_servers_write "$doc" >/dev/null || bad "edge_servers_write"
check=$("$invoke" edge_servers_read | "$py" -c "
import json,sys
d=json.load(sys.stdin); s=d['servers']
fps=[r.get('fingerprint') for r in s]
print(len(s), s[0]['name'], fps[:31]==[None]*31, fps[31]=='$fp')")
if [[ $check == "32 Edge 0 True True" ]]; then ok; else bad "servers round trip: $check"; fi
# A session lives with the certificate its Edge presented: once the Edge's certificate is forgotten it
# is over (also after the same certificate is trusted again), the paste form hears why, and it is sent
# nowhere, its own Edge included.
token="eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJpbnZva2UifQ.signed-in-to-edge-local"
bearer="{\"request\":{\"url\":\"$origin/echo\",\"method\":\"GET\",\"headers\":[[\"Authorization\",\"Bearer $token\"]]}}"
issuer="{\"accessToken\":\"$token\",\"forEdge\":\"$origin\"}"
got=$(printf '%s\n' "@signed-in $token $origin" "get_session_issuer $issuer" "edge_fetch $bearer" \
  "edge_forget_certificate {\"origin\":\"$origin\"}" "get_session_issuer $issuer" \
  "trust_edge_certificate {\"endpoint\":\"$origin\",\"fingerprint\":\"$fp\"}" "get_session_issuer $issuer" \
  "edge_fetch $bearer" | "$invoke" --session 2>"$work/err.txt" | "$py" -c '
import json,sys
for line in sys.stdin:
    a=json.loads(line); v=a["value"]
    if a["command"]=="edge_fetch": v=v["status"] if a["ok"] else v
    print(a["command"], a["ok"], json.dumps(v))')
want="get_session_issuer True {\"origin\": \"$origin\", \"certificateReplaced\": false, \"refused\": null}
edge_fetch True 200
edge_forget_certificate True null
get_session_issuer True {\"origin\": \"$origin\", \"certificateReplaced\": true, \"refused\": \"This token is not used: it was issued under a certificate of Edge Local that is no longer confirmed on this computer. Sign in to Edge Local again.\"}
trust_edge_certificate True null
get_session_issuer True {\"origin\": \"$origin\", \"certificateReplaced\": true, \"refused\": \"This token is not used: it was issued under a certificate of Edge Local that is no longer confirmed on this computer. Sign in to Edge Local again.\"}
edge_fetch False \"Edge request not sent: the session was issued under a certificate of $origin that is no longer confirmed on this computer; sign in to it again\""
if [[ $got == "$want" ]]; then ok; else bad "retired session"; echo "  got:  $got"; echo "  want: $want"; cat "$work/err.txt"; fi

printf '{"version":1,"targets":[{"supabaseUrl":"%s","supabaseAnonKey":"k"},{"supabaseUrl":"https://10.0.0.2:8443","supabaseAnonKey":"k"}]}' "$origin" >"$data/trusted-edge-targets.json"
"$invoke" edge_forget_certificate "{\"origin\":\"$origin\"}" >/dev/null || bad "edge_forget_certificate"
pins=$("$invoke" edge_pinned_origins)
left=$("$py" -c 'import json,sys; print([t["supabaseUrl"] for t in json.load(open(sys.argv[1]))["targets"]])' "$data/trusted-edge-targets.json")
if [[ $pins == "[]" && $left == "['https://10.0.0.2:8443']" ]]; then ok; else bad "forget: $pins $left"; fi

# Update check against the fake update site.
start_edge "$work/site.ready" --plain --latest-version 1.5.0
site=$(field "$work/site.ready" port)
mkdir -p "$work/edge"
touch "$work/edge/docker-compose.yml"
printf '1.4.2\n' >"$work/edge/VERSION"
out=$(HALVORA_EDGE_DIR="$work/edge" HALVORA_EDGE_BASE_URL="http://127.0.0.1:$site/edge//" "$invoke" edge_update_check)
if [[ $out == '{"installed":"1.4.2","latest":"1.5.0","updateAvailable":true,"error":null}' ]]; then ok; else bad "update check: $out"; fi
start_edge "$work/big.ready" --plain --latest-size 70000
big=$(field "$work/big.ready" port)
out=$(HALVORA_EDGE_BASE_URL="http://127.0.0.1:$big/edge" "$invoke" edge_update_check)
if [[ $out == '{"installed":null,"latest":null,"updateAvailable":false,"error":"The download site answer is too large"}' ]]; then ok; else bad "manifest cap: $out"; fi

echo "edge link invoke: $passed passed, $failures failed"
((failures == 0))
