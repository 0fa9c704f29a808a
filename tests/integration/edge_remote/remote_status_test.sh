#!/bin/bash
# The remote host scripts' refusals, through the product over SSH (the host's login shell) and run
# directly under plain sh: each status answers "Could not {action}: {message}", and the refusals
# before the swap leave the host's live Compose folder as it was.
# Usage (inside tools/with-ssh-host): remote_status_test.sh HALVORA_INVOKE SOURCE_DIR
set -u
invoke="$1"
src="$2"
with_ssh_host="$src/tools/with-ssh-host"
work="$EDGE_NS_DIR/status-test"
mkdir -p "$work"
remote="$SSH_HOST_DIR/home/.local/share/halvora-edge"
ver="$SSH_HOST_VERSION"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

run() {
  printf '["%s","root","%s"%s]\n' "$SSH_HOST_ADDR" "$SSH_HOST_KEY" "$1" > "$work/answers.json"
  "$invoke" --edge-time-scale=0.02 --answers="$work/answers.json" --edge-release-base="$SSH_HOST_RELEASE_BASE" \
    install_remote_edge_stack > "$work/out" 2> "$work/err"
  echo $? > "$work/rc"
}
live_sum() { (cd "$remote/compose" && find . -type f -exec sha256sum {} + | sort) 2>/dev/null; }
lines() { wc -l < "$1"; }

# Fills the deployment script as the product does, runs it under plain sh on the host's home.
run_under_sh() {
  local id url digest
  id="$(/usr/bin/python3 -c 'import uuid; print(uuid.uuid4())')"
  url="$SSH_HOST_RELEASE_BASE/v$ver/Halvora-Edge-$ver-remote-linux-amd64.tar.gz"
  digest="$(awk -v n="Halvora-Edge-$ver-remote-linux-amd64.tar.gz" '$2 == n || $2 == "*" n {print $1; exit}' \
    "$SSH_HOST_RELEASE_DIR/service/v$ver/SHA256SUMS")"
  mkdir -p "$remote/.staging-$id/compose"
  cp -R -p "$remote/compose/." "$remote/.staging-$id/compose/"
  if grep -qx upload-incomplete "$SSH_HOST_DIR/host-variants"; then
    rm -f "$remote/.staging-$id/compose/docker-compose.yml"
  fi
  sed -e "s|__STAGING_ID__|$id|g" -e "s|__BUNDLE_URL__|$url|g" -e "s|__BUNDLE_SHA256__|$digest|g" \
    -e "s|__RELEASE_VERSION__|$ver|g" -e "s|__IMAGE_ARCH__|amd64|g" "$src/edge/remote/scripts/deploy.sh" > "$work/deploy.sh"
  (cd "$SSH_HOST_DIR/home" && env HOME="$SSH_HOST_DIR/home" PATH="$SSH_HOST_DIR/host-bin:$SSH_HOST_DIR/host-programs" \
    CURL_CA_BUNDLE="$SSL_CERT_FILE" sh "$work/deploy.sh" > /dev/null 2> "$work/sh.err")
  echo $? > "$work/sh.rc"
  [ -e "$remote/.staging-$id" ] && fail "sh: the staging folder stayed"
}

# case: host variants, release variants, expected status, expected message, whether the live folder stays
check() {
  local name="$1" host="$2" release="$3" status="$4" message="$5" keeps="$6"
  echo "== $name"
  "$with_ssh_host" --set-variants="$host"
  "$with_ssh_host" --set-release-variants="$release"
  local before curl_before release_before
  before="$(live_sum)"
  curl_before="$(lines "$SSH_HOST_DIR/host-curl.log")"
  release_before="$(lines "$SSH_HOST_DIR/release-requests.log")"
  run ",true"
  # The script's standard error is the text; the engine's own progress lines may come before the
  # message (as "docker compose up" prints them).
  local expected="\"Could not deploy the remote Edge Server stack: $message\""
  local got
  got="$(cat "$work/out")"
  if [ "$keeps" = keeps ]; then
    [ "$got" = "$expected" ] || fail "$name: answered $got, expected $expected"
  else
    case "$got" in
      "\"Could not deploy the remote Edge Server stack: "*"$message\"") ;;
      *) fail "$name: answered $got, expected one ending in $message" ;;
    esac
  fi
  [ "$keeps" = keeps ] && [ "$(live_sum)" != "$before" ] && fail "$name: the live folder changed"
  ls -a "$remote" | grep -q '^\.staging-' && fail "$name: a staging folder stayed"
  if [ "$status" = 31 ] || [ "$status" = 32 ]; then
    [ "$(lines "$SSH_HOST_DIR/host-curl.log")" = "$curl_before" ] || fail "$name: the host fetched something"
    tail -n +"$((release_before + 1))" "$SSH_HOST_DIR/release-requests.log" | grep -v SHA256SUMS | grep -q . &&
      fail "$name: the release server was asked for more than the manifest"
  fi
  run_under_sh
  [ "$(cat "$work/sh.rc")" = "$status" ] || fail "$name under sh: status $(cat "$work/sh.rc"), expected $status"
  grep -qxF "$message" "$work/sh.err" || fail "$name under sh: $(cat "$work/sh.err")"
  [ "$keeps" = keeps ] && [ "$(live_sum)" != "$before" ] && fail "$name under sh: the live folder changed"
}

echo "== a first deployment for the live folder"
run ",true,true"
[ "$(cat "$work/rc")" = 0 ] || { echo "FAIL: first deployment: $(cat "$work/out")" >&2; exit 1; }

check "no sha256sum" no-sha256sum "" 31 "Required remote command is missing: sha256sum" keeps
check "no docker" no-docker "" 32 \
  "Docker Engine with its Compose plugin is missing on this host. Install it, then retry." keeps
check "another version" "" wrong-version 34 "Remote bundle version does not match the desktop release." keeps
check "no image archive" "" no-images 35 "Remote bundle is missing its image archive." keeps
check "incomplete upload" upload-incomplete "" 36 "Uploaded Compose configuration is incomplete." keeps
check "images of the other architecture" other-arch "" 37 \
  "halvora-edge/halvora-edge-init:local architecture arm64 does not match remote architecture amd64." keeps
check "services never healthy" never-healthy "" 1 "PostgREST did not become healthy at http://127.0.0.1:8000/rest/v1/" swaps
"$with_ssh_host" --set-variants=
"$with_ssh_host" --set-release-variants=

echo "== docker only through sudo -n"
"$with_ssh_host" --set-variants=sudo-docker
run ",true"
[ "$(cat "$work/rc")" = 0 ] || fail "sudo docker: $(cat "$work/out")"
grep -q '^-n docker compose' "$SSH_HOST_DIR/host-sudo.log" || fail "sudo docker: compose did not run through sudo -n"
"$with_ssh_host" --set-variants=

echo "== a Compose folder without .env"
mv "$remote/compose" "$remote/compose.keep"
mkdir -p "$remote/compose"
echo "services: {}" > "$remote/compose/docker-compose.yml"
run ",true"
msg="Existing remote Compose directory has no .env; refusing to rotate credentials."
[ "$(cat "$work/out")" = "\"Could not read the existing remote Edge credentials: $msg\"" ] || fail "23: $(cat "$work/out")"
(env HOME="$SSH_HOST_DIR/home" PATH="$SSH_HOST_DIR/host-bin:$SSH_HOST_DIR/host-programs" \
  sh "$src/edge/remote/scripts/preserve.sh" > /dev/null 2> "$work/sh.err")
status=$?
[ "$status" = 23 ] && grep -qxF "$msg" "$work/sh.err" || fail "23 under sh: status $status $(cat "$work/sh.err")"
rm -rf "$remote/compose"
mv "$remote/compose.keep" "$remote/compose"

echo "== a previous .env of exactly 131,072 bytes with the marker, then one byte more"
cp "$remote/compose/.env" "$work/env.keep"
pad() {
  cp "$work/env.keep" "$remote/compose/.env"
  local size
  size=$(stat -c %s "$remote/compose/.env")
  # A comment line fills the file up to the size the marker leaves (parse_env_file skips it).
  { printf '\n#'; head -c $(($1 - 24 - size - 3)) /dev/zero | tr '\0' 'x'; printf '\n'; } >> "$remote/compose/.env"
}
pad 131072
run ",true"
[ "$(cat "$work/rc")" = 0 ] || fail "131072 bytes: $(cat "$work/out")"
pad 131073
run ",true"
[ "$(cat "$work/out")" = '"Remote .env is unexpectedly large; refusing to process it."' ] || fail "131073 bytes: $(cat "$work/out")"
cp "$work/env.keep" "$remote/compose/.env"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all status cases passed"
