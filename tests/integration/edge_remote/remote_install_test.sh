#!/bin/bash
# Remote Edge installation against the SSH host of tools/with-ssh-host: the first deployment with
# the trust question, a redeployment keeping the host's secrets, a replaced host key, a declined
# trust question, refused input and a manifest without one valid entry.
# Usage (inside tools/with-ssh-host): remote_install_test.sh HALVORA_INVOKE SOURCE_DIR
set -u
invoke="$1"
src="$2"
with_ssh_host="$src/tools/with-ssh-host"
work="$EDGE_NS_DIR/remote-test"
mkdir -p "$work"
data="$XDG_DATA_HOME/app.halvora.desktop"
known="$data/ssh-known-hosts"
remote="$SSH_HOST_DIR/home/.local/share/halvora-edge"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
expect_in() { grep -qF -- "$1" "$2" || fail "$3: [$1] not in $2: $(head -c 600 "$2")"; }

# Runs the command with the answers (a JSON array); out, err and rc in $work.
run() {
  printf '%s\n' "$1" > "$work/answers.json"
  "$invoke" --edge-time-scale=0.02 --answers="$work/answers.json" --edge-release-base="$SSH_HOST_RELEASE_BASE" \
    install_remote_edge_stack > "$work/out" 2> "$work/err"
  echo $? > "$work/rc"
}
answers() { printf '["%s","root","%s"%s]' "$1" "$SSH_HOST_KEY" "$2"; }
mode() { stat -c %a "$1"; }
env_value() { sed -n "s/^$1=//p" "$2"; }
client_starts() { wc -l < "$SSH_HOST_DIR/client.log"; }

export HALVORA_ENABLE_DEV_TEST_USER=1 HALVORA_DEV_TEST_USER_EMAIL=dev@halvora-edge.local \
  HALVORA_DEV_TEST_USER_PASSWORD=dev-password-1234

echo "== declined trust: nothing stored"
run "$(answers "$SSH_HOST_ADDR" ",false")"
expect_eq "$(cat "$work/rc")" 1 "declined: status"
expect_eq "$(cat "$work/out")" '"Remote Edge installation was cancelled"' "declined: answer"
[ -e "$known" ] && fail "declined: the known-hosts file was written"
grep '"program": "ssh"' "$SSH_HOST_DIR/client.log" | grep -qv '"args": \["-V"\]' && fail "declined: ssh ran"

echo "== first deployment"
run "$(answers "$SSH_HOST_ADDR" ",true,true")"
expect_eq "$(cat "$work/rc")" 0 "first: status ($(cat "$work/out"))"
expect_in '"remoteInstalled":true' "$work/out" "first"
expect_in '"remoteHost":"10.77.0.1"' "$work/out" "first"
expect_in '"detail":"Remote Edge is configured on 10.77.0.1. The background daemon could not be restarted: ' "$work/out" "first"
grep '^Edge Server install step' "$work/err" > "$work/steps"
cat > "$work/steps.expected" <<'STEPS'
Edge Server install step 1/8: Inspecting remote Linux host...
Edge Server install step 2/8: Verifying remote release bundle...
Edge Server install step 3/8: Preserving remote security keys...
Edge Server install step 4/8: Uploading remote configuration...
Edge Server install step 5/8: Installing remote Docker runtime...
Edge Server install step 6/8: Checking remote service access...
Edge Server install step 7/8: Saving remote Edge connection...
Edge Server install step 8/8: Remote Edge Server is ready.
STEPS
diff "$work/steps.expected" "$work/steps" > /dev/null || fail "first: step lines: $(cat "$work/steps")"
# The dialog's message spans lines: the fingerprint follows the trust confirmation's first line.
sed -n '/confirmation "Trust SSH host key"/,/confirmation "Deploy Remote Edge Server"/p' "$work/err" |
  grep -qF "ED25519 $SSH_HOST_FINGERPRINT" || fail "first: the trust dialog did not show $SSH_HOST_FINGERPRINT"
expect_eq "$(mode "$known")" 600 "known-hosts mode"
expect_eq "$(mode "$remote")" 700 "remote data folder mode"
expect_eq "$(mode "$remote/compose")" 700 "remote compose folder mode"
expect_eq "$(mode "$remote/compose/.env")" 600 "remote .env mode"
expect_eq "$(env_value EDGE_BIND "$remote/compose/.env")" 0.0.0.0 "remote EDGE_BIND"
jwt="$(env_value JWT_SECRET "$remote/compose/.env")"
[ -n "$jwt" ] || fail "first: no JWT_SECRET on the host"
ls "$remote" | grep -q staging && fail "first: a staging folder stayed"
ls -a "$remote" | grep -q '^.staging-' && fail "first: a staging folder stayed"
config="$data/config.toml"
expect_in "deployment_mode = 'remote'" "$config" "config"
expect_in "supabase_url = 'http://10.77.0.1:8000'" "$config" "config"
expect_in "api_url = 'http://10.77.0.1:8080'" "$config" "config"
grep -q "^api_token = '.\+'" "$config" || fail "first: no network server API key in the configuration"
# Secrets reached the fakes only through the tunnel; the reachability probes came straight.
service_key="$(env_value SERVICE_ROLE_KEY "$remote/compose/.env")"
/usr/bin/python3 - "$EDGE_STACK_LOG" "$service_key" <<'PY' || fail "first: the stack fakes' log"
import json, sys
log, key = sys.argv[1], sys.argv[2]
entries = [json.loads(l) for l in open(log) if l.strip()]
# HTTP requests carrying the service-role key, and the gRPC connections (Login carries the network
# server's administrator password), must have arrived on loopback: through the SSH tunnel.
secret = [e for e in entries if key in json.dumps(e) or e.get("connection") == "grpc"]
logins = [e for e in entries if e.get("call") == "Login" and e.get("password_ok")]
probes = [e for e in entries if e.get("local") == "10.77.0.1"]
bad = [e for e in secret if e.get("local") != "127.0.0.1"]
# The tunnel's HTTP requests name the gateway where their bytes arrive: the host's own address of it.
misnamed = [e for e in secret if e.get("connection") != "grpc" and e.get("host") != "10.77.0.1:8000"]
if not secret or not logins or bad or not probes or misnamed:
    sys.exit(f"secret requests {len(secret)}, logins {len(logins)}, off loopback {bad[:1]}, probes {len(probes)}, "
             f"named otherwise {misnamed[:1]}")
PY

# The tunnel's local ends are Unix sockets in a folder of the run's own (gone afterwards), made 0600:
# no loopback TCP port that another local process could take before ssh binds it.
/usr/bin/python3 - "$SSH_HOST_DIR/client.log" <<'PY' || fail "first: the tunnel's forwards"
import json, os, sys
runs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
tunnels = [r["args"] for r in runs if r["program"] == "ssh" and "-N" in r["args"]]
if not tunnels:
    sys.exit("no tunnel was opened")
for args in tunnels:
    forwards = [args[i + 1] for i, a in enumerate(args) if a == "-L"]
    locals_ = [f.rsplit(":", 2)[0] for f in forwards]
    if [f.rsplit(":", 2)[1:] for f in forwards] != [["127.0.0.1", "8000"], ["127.0.0.1", "8080"]]:
        sys.exit(f"forwards {forwards}")
    if not all(l.startswith("/") and os.path.dirname(l) == os.path.dirname(locals_[0]) for l in locals_):
        sys.exit(f"local ends {locals_} are not sockets in one folder")
    if os.path.exists(os.path.dirname(locals_[0])):
        sys.exit(f"the tunnel folder {os.path.dirname(locals_[0])} stayed")
    if "StreamLocalBindMask=0177" not in args or "ExitOnForwardFailure=yes" not in args:
        sys.exit(f"tunnel options {args}")
PY

echo "== redeployment: no trust question, the same secrets"
before_starts="$(client_starts)"
run "$(answers "$SSH_HOST_ADDR" ",true")"
expect_eq "$(cat "$work/rc")" 0 "second: status ($(cat "$work/out"))"
grep -q 'Trust SSH host key' "$work/err" && fail "second: asked to trust again"
expect_eq "$(env_value JWT_SECRET "$remote/compose/.env")" "$jwt" "second: JWT_SECRET"

echo "== a replaced host key: the changed text, no script ran"
"$src/sim/ssh_host/rekey"
cp "$known" "$work/known.before"
before_starts="$(client_starts)"
run "$(answers "$SSH_HOST_ADDR" ",true")"
expect_eq "$(cat "$work/rc")" 1 "rekeyed: status"
expect_eq "$(cat "$work/out")" "\"The SSH host key of 10.77.0.1 has changed since it was trusted. Nothing was sent. If the host was reinstalled, remove its line from $known and retry.\"" "rekeyed: answer"
# Only the key scan and the OpenSSH version check ran.
tail -n +"$((before_starts + 1))" "$SSH_HOST_DIR/client.log" | grep -v '"program": "ssh-keyscan"' |
  grep -qv '"args": \["-V"\]' && fail "rekeyed: ssh or scp ran"
cmp -s "$known" "$work/known.before" || fail "rekeyed: the known-hosts file changed"

echo "== an option for a host: refused before any program starts"
before_starts="$(client_starts)"
run '["-oProxyCommand=x","root","'"$SSH_HOST_KEY"'"]'
expect_eq "$(cat "$work/out")" '"SSH host must be a DNS name or IP address without options or whitespace."' "option host"
expect_eq "$(client_starts)" "$before_starts" "option host: programs started"

echo "== a port in the host field: refused with the port's text before any program starts"
before_starts="$(client_starts)"
run "$(answers "$SSH_HOST_ADDR:2222" ",true,true")"
expect_eq "$(cat "$work/out")" '"SSH host must not include a port: enter the host name or IP address alone. Remote setup connects to SSH port 22 of the host."' "host:port"
expect_eq "$(client_starts)" "$before_starts" "host:port: programs started"

echo "== a host name that does not resolve: told in words, not in the resolver's"
# This namespace has no route off loopback, so a look-up through DNS fails at once; with only the
# hosts file to ask (a bind mount, private to this mount namespace), the name is simply unknown.
# Nothing leaves the namespace either way.
unresolved="nosuch-host.invalid"
run "$(answers "$unresolved" ",true,true")"
expect_eq "$(cat "$work/out")" "\"Could not read the SSH host key of $unresolved: could not look up the host name $unresolved; check the network\"" "unresolved, no DNS"
printf 'hosts: files\n' > "$work/nsswitch.conf"
if mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf; then
  run "$(answers "$unresolved" ",true,true")"
  umount /etc/nsswitch.conf
  expect_eq "$(cat "$work/out")" "\"Could not read the SSH host key of $unresolved: the host name $unresolved was not found\"" "unresolved, hosts file only"
else
  fail "unresolved: could not mount a hosts-only name service configuration"
fi

echo "== a manifest that lists the bundle twice"
rm -f "$known"
"$with_ssh_host" --set-release-variants=duplicate
run "$(answers "$SSH_HOST_ADDR" ",true,true")"
expect_eq "$(cat "$work/out")" "\"Release checksum manifest has no unique valid entry for Halvora-Edge-$SSH_HOST_VERSION-remote-linux-amd64.tar.gz.\"" "duplicate"
"$with_ssh_host" --set-release-variants=

echo "== a manifest that stalls, and one over 1 MiB"
manifest_path="/service/v$SSH_HOST_VERSION/SHA256SUMS"
release_origin="${SSH_HOST_RELEASE_BASE%/service}"
curl -s --cacert "$SSL_CERT_FILE" -X POST "$release_origin/_scripts" \
  -d '{"function": "'"$manifest_path"'", "stallAfter": 10, "times": 1}' || fail "stall: scripting the server"
run "$(answers "$SSH_HOST_ADDR" ",true,true")"
case "$(cat "$work/out")" in
  "\"Could not download $SSH_HOST_RELEASE_BASE/v$SSH_HOST_VERSION/SHA256SUMS: "*) ;;
  *) fail "stall: answered $(cat "$work/out")" ;;
esac
manifest_file="$SSH_HOST_RELEASE_DIR$manifest_path"
cp "$manifest_file" "$work/SHA256SUMS"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' '#' > "$manifest_file"
run "$(answers "$SSH_HOST_ADDR" ",true,true")"
expect_eq "$(cat "$work/out")" '"Could not read the release checksum manifest: it is larger than 1 MiB."' "large manifest"
cp "$work/SHA256SUMS" "$manifest_file"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all remote installation cases passed"
