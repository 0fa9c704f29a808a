set -eu
umask 077
data_dir="$HOME/.local/share/halvora-edge"
stage_dir="$data_dir/.staging-__STAGING_ID__"
archive_dir="$stage_dir/archive"
bundle_file="$stage_dir/remote-bundle.tar.gz"
compose_dir="$data_dir/compose"
new_dir="$data_dir/.compose-new-__STAGING_ID__"
old_dir="$data_dir/.compose-old-__STAGING_ID__"
bundle_url='__BUNDLE_URL__'
bundle_sha256='__BUNDLE_SHA256__'
release_version='__RELEASE_VERSION__'
image_arch='__IMAGE_ARCH__'
trap 'rm -rf "$stage_dir" "$new_dir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  status="$1"
  shift
  printf '%s\n' "$*" >&2
  exit "$status"
}

as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
    sudo -n "$@"
  else
    return 1
  fi
}

for required in curl tar sha256sum; do
  command -v "$required" >/dev/null 2>&1 || fail 31 "Required remote command is missing: $required"
done

# The container engine is the host administrator's to install; this script never installs software.
command -v docker >/dev/null 2>&1 ||
  fail 32 "Docker Engine with its Compose plugin is missing on this host. Install it, then retry."

docker_cmd=docker
if ! docker info >/dev/null 2>&1; then
  if command -v systemctl >/dev/null 2>&1; then
    as_root systemctl enable --now docker >/dev/null 2>&1 || true
  fi
  if ! docker info >/dev/null 2>&1; then
    if command -v sudo >/dev/null 2>&1 && sudo -n docker info >/dev/null 2>&1; then
      docker_cmd="sudo -n docker"
    else
      fail 33 "Docker is installed but unavailable to the SSH user. Grant Docker access or passwordless sudo and retry."
    fi
  fi
fi
$docker_cmd compose version >/dev/null 2>&1 ||
  fail 32 "Docker Engine with its Compose plugin is missing on this host. Install it, then retry."

curl -fsSL -o "$bundle_file" "$bundle_url"
printf '%s  %s\n' "$bundle_sha256" "$bundle_file" | sha256sum -c - >/dev/null
mkdir -p "$archive_dir"
tar -xzf "$bundle_file" -C "$archive_dir"

[ "$(cat "$archive_dir/release-version.txt" 2>/dev/null || true)" = "$release_version" ] ||
  fail 34 "Remote bundle version does not match the desktop release."
[ -s "$archive_dir/images/edge-images.tar.gz" ] || fail 35 "Remote bundle is missing its image archive."
[ -f "$stage_dir/compose/docker-compose.yml" ] || fail 36 "Uploaded Compose configuration is incomplete."

$docker_cmd load -i "$archive_dir/images/edge-images.tar.gz" >/dev/null
for image in halvora-edge/halvora-edge-init:local halvora-edge/timescale-api:local \
  halvora-edge/halvora-bacnet:local halvora-edge/halvora-modbus:local halvora-edge/halvora-lora:local; do
  actual_arch="$($docker_cmd image inspect "$image" | sed -n 's/.*"Architecture": *"\([^"]*\)".*/\1/p' | head -n 1)"
  [ "$actual_arch" = "$image_arch" ] ||
    fail 37 "$image architecture $actual_arch does not match remote architecture $image_arch."
done

# The new live folder is assembled beside the old one and swapped in by renames, so that an
# interrupted run leaves either the old or the new folder whole (the next run restores the old one
# when it stopped between the renames).
rm -rf "$new_dir"
mkdir -p "$new_dir"
if [ -d "$compose_dir" ]; then cp -R -p "$compose_dir/." "$new_dir/"; fi
cp -R -p "$stage_dir/compose/." "$new_dir/"
chmod 700 "$data_dir" "$new_dir"
if [ -f "$new_dir/.env" ]; then chmod 600 "$new_dir/.env"; fi
sync
if [ -d "$compose_dir" ]; then mv "$compose_dir" "$old_dir"; fi
mv "$new_dir" "$compose_dir"
rm -rf "$old_dir"

# An append-only manifest left from before append-only persistence was switched off keeps the
# key-value store from starting; every failure here is ignored.
if $docker_cmd ps --format '{{.Names}}' 2>/dev/null | grep -qx halvora-redis; then
  if $docker_cmd exec halvora-redis test -f /data/appendonlydir/appendonly.aof.manifest >/dev/null 2>&1; then
    if $docker_cmd exec halvora-redis sh -c 'command -v valkey-cli' >/dev/null 2>&1; then cli=valkey-cli; else cli=redis-cli; fi
    if $docker_cmd exec halvora-redis "$cli" INFO persistence 2>/dev/null | grep -q 'aof_enabled:0'; then
      $docker_cmd exec halvora-redis rm -rf /data/appendonlydir >/dev/null 2>&1 || true
    fi
  fi
fi

(cd "$compose_dir" && $docker_cmd compose --env-file "$compose_dir/.env" -p halvora-edge \
  -f "$compose_dir/docker-compose.yml" up -d --remove-orphans)

wait_healthy() {
  name="$1"
  url="$2"
  attempt=1
  while [ "$attempt" -le 80 ]; do
    code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url" 2>/dev/null || true)"
    case "$code" in
      2?? | 3?? | 401) return 0 ;;
    esac
    attempt=$((attempt + 1))
    sleep 3
  done
  printf '%s\n' "$name did not become healthy at $url" >&2
  exit 1
}
wait_healthy PostgREST http://127.0.0.1:8000/rest/v1/
wait_healthy timescale-api http://127.0.0.1:3001/health
wait_healthy ChirpStack http://127.0.0.1:8080/
