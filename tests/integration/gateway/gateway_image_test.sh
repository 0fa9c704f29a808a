#!/usr/bin/env bash
# The gateway image download through halvora-invoke against the loopback HTTPS file server: events,
# the answer, the cache hit, and every fault the download must end cleanly on.
#   gateway_image_test.sh HALVORA-INVOKE
set -u
invoke="$1"
here=$(cd "$(dirname "$0")" && pwd)
server_py="$here/../../../sim/files/file_server.py"
source "$here/../../support/temp_folder.sh"
make_test_folder work gateway-image
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
}
on_test_exit cleanup
export XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" HOME="$work/home"
unset HALVORA_SENTRY_DSN
mkdir -p "$work/srv" "$HOME"
failures=0
fail() { failures=$((failures + 1)); echo "FAIL $*"; }

name=halvora-gateway-os-5.3.11-raspberrypi4.wic.gz
folder="$XDG_CACHE_HOME/app.halvora.desktop/gateway-os"
head -c 64M /dev/urandom >"$work/srv/$name"
# The fault cases need no 64 MiB: a small file under the same name in another folder.
mkdir -p "$work/srv/small"
head -c 4M /dev/urandom >"$work/srv/small/$name"
size=$(stat -c %s "$work/srv/$name")
sha=$(sha256sum "$work/srv/$name" | cut -d' ' -f1)

/usr/bin/python3 "$server_py" --root "$work/srv" --cert-dir "$work/certs" --log "$work/requests.log" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do grep -q 'ready port=' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$work/server.out")
[[ -n $port ]] || { echo "FAIL the file server did not start"; cat "$work/server.out"; exit 1; }
export SSL_CERT_FILE="$work/certs/ca.pem"
base="https://127.0.0.1:$port"
record() {  # url [served-file] -> record file; the served file gives the size and digest
  local served=${2:-$work/srv/$name}
  printf '{"url":"%s","sha256":"%s","sizeBytes":%s}\n' "$1" "$(sha256sum "$served" | cut -d' ' -f1)" \
    "$(stat -c %s "$served")" >"$work/rec.json"
}
scripts() { curl -sf --cacert "$SSL_CERT_FILE" -X POST --data-binary "$1" "$base/_scripts" >/dev/null || fail "scripts $1"; }
run() {  # events-file args... -> sets out, rc
  local events=$1
  shift
  rm -f "$events"
  out=$("$invoke" --no-setup --events="$events" --gateway-image="$work/rec.json" --gateway-time-scale=0.02 "$@" 2>"$work/stderr")
  rc=$?
}
phases() { /usr/bin/python3 -c 'import json,sys; print(" ".join(json.loads(l)["payload"]["phase"] for l in open(sys.argv[1])))' "$1"; }
no_part() { if ls "$folder" 2>/dev/null | grep -q '\.part$'; then fail "$1: a .part file is left"; fi; }
want_answer="{\"version\":\"5.3.11\",\"path\":\"$folder/$name\",\"sizeBytes\":$size}"
download_text='Cannot download the gateway image. Check the internet connection, then try again.'

record "$base/$name"
# A folder that holds an older image and a stale .part ends with only the pinned file.
mkdir -p "$folder"
echo old >"$folder/halvora-gateway-os-5.3.10-raspberrypi4.wic.gz"
echo stale >"$folder/$name.part"
run "$work/e1" ensure_gateway_image
[[ $rc == 0 && $out == "$want_answer" ]] || fail "download: rc=$rc $out"
p=$(phases "$work/e1")
downloading=$(grep -o downloading <<<"$p" | wc -l)
# One event each time the total has grown by 1 % since the last one: with the body arriving in
# pieces of 256 KiB that is every 1 to 1.2 %.
[[ $p == "checking downloading"*" verifying done" && $downloading -ge 80 && $downloading -le 100 ]] ||
  fail "download events: $downloading downloading in: ${p:0:80}..."
[[ $(ls "$folder") == "$name" ]] || fail "folder after download: $(ls "$folder")"
cmp -s "$folder/$name" "$work/srv/$name" || fail "the cached file differs"

run "$work/e2" ensure_gateway_image
[[ $rc == 0 && $out == "$want_answer" && $(phases "$work/e2") == "checking done" ]] || fail "cache hit: $out $(phases "$work/e2")"

# From here on the small file, except for the kill -9 case.
small="$work/srv/small/$name"
record "$base/small/$name" "$small"
want_answer="{\"version\":\"5.3.11\",\"path\":\"$folder/$name\",\"sizeBytes\":4194304}"
# A cached file of the right size with other content is downloaded again.
printf 'X' | dd of="$folder/$name" bs=1 seek=1000 conv=notrunc status=none
run "$work/e3" ensure_gateway_image
[[ $rc == 0 && $(phases "$work/e3") == "checking downloading"* ]] || fail "damaged cache not replaced: $out"
cmp -s "$folder/$name" "$small" || fail "the re-downloaded file differs"

# Faults: each ends with its text and leaves no .part (nor the damaged cache).
check_fault() {  # label script expected-text
  rm -f "$folder/$name"
  scripts "${2//\/$name/\/small\/$name}"
  run "$work/ef" ensure_gateway_image
  [[ $rc == 1 && $out == "\"$3\"" ]] || fail "$1: rc=$rc $out (want \"$3\")"
  no_part "$1"
}
check_fault short "{\"function\":\"/$name\",\"short\":1}" 'The downloaded gateway image is damaged. Try again.'
check_fault longer "{\"function\":\"/$name\",\"extra\":1}" 'The downloaded gateway image is larger than expected. Try again.'
check_fault stall "{\"function\":\"/$name\",\"stallAfter\":1048576}" "$download_text (no data for 60 s)"
check_fault not_found "{\"function\":\"/$name\",\"status\":404}" "$download_text (HTTP status 404 Not Found)"
check_fault http_redirect "{\"function\":\"/$name\",\"redirect\":\"http://127.0.0.1:$port/$name\"}" \
  "$download_text (refused a URL that is not https: http://127.0.0.1:$port/small/$name)"
out_drop() {
  rm -f "$folder/$name"
  scripts "{\"function\":\"/small/$name\",\"dropAfter\":2097152}"
  run "$work/ef" ensure_gateway_image
  [[ $rc == 1 && $out == "\"$download_text ("*")\"" ]] || fail "drop: $out"
  no_part drop
}
out_drop
# An https redirect is followed.
scripts "{\"function\":\"/moved/$name\",\"redirect\":\"/small/$name\",\"status\":301}"
record "$base/moved/$name" "$small"
rm -f "$folder/$name"
run "$work/e4" ensure_gateway_image
[[ $rc == 0 && $out == "$want_answer" ]] || fail "https redirect: $out"
record "$base/small/$name" "$small"

# A stalled download does not hold a second caller for ever: both answer.
rm -f "$folder/$name"
scripts "{\"function\":\"/small/$name\",\"stallAfter\":1048576,\"times\":2}"
rm -f "$work/es"
out=$(printf '@spawn ensure_gateway_image\n@spawn ensure_gateway_image\n' |
  "$invoke" --no-setup --events="$work/es" --gateway-image="$work/rec.json" --gateway-time-scale=0.02 --session 2>"$work/stderr")
n=$(grep -c "no data for 60 s" <<<"$out")
[[ $n == 2 ]] || fail "two callers over a stall: $out"
# The second emits nothing until the first has finished: its checking follows the first's end.
[[ $(phases "$work/es" | tr ' ' '\n' | uniq | tr '\n' ' ') == "checking downloading checking downloading " ]] || fail "overlapping events: $(phases "$work/es")"
no_part stall_two

# kill -9 in the middle of a download: the next call clears the .part and succeeds.
record "$base/$name"
want_answer="{\"version\":\"5.3.11\",\"path\":\"$folder/$name\",\"sizeBytes\":$size}"
rm -f "$folder/$name"
scripts "{\"function\":\"/$name\",\"rate\":8000000}"
"$invoke" --no-setup --events="$work/ek" --gateway-image="$work/rec.json" ensure_gateway_image >/dev/null 2>&1 &
victim=$!
for _ in $(seq 1 400); do
  [[ -f $folder/$name.part && $(stat -c %s "$folder/$name.part" 2>/dev/null || echo 0) -gt 2000000 ]] && break
  sleep 0.05
done
kill -9 "$victim"
wait "$victim" 2>/dev/null
[[ -f $folder/$name.part ]] || fail "kill -9: no .part was there to leave behind"
run "$work/e5" ensure_gateway_image
[[ $rc == 0 && $out == "$want_answer" && $(ls "$folder") == "$name" ]] || fail "after kill -9: $out $(ls "$folder")"

# Whether the download can work is known before it is asked for, in the words the download itself would
# fail with; a record without an address or a digest downloads nothing.
no_address='This build has no download address for the gateway image. Use an image file of your own.'
record "$base/$name"
run "$work/es1" gateway_image_download_status
[[ $rc == 0 && $out == '{"downloadable":true,"reason":null}' ]] || fail "status with an address: rc=$rc $out"
for rec in '{"url":""}' '{"sha256":""}'; do
  echo "$rec" >"$work/rec.json"
  run "$work/es2" gateway_image_download_status
  [[ $rc == 0 && $out == "{\"downloadable\":false,\"reason\":\"$no_address\"}" ]] || fail "status of $rec: rc=$rc $out"
  run "$work/es3" ensure_gateway_image
  [[ $rc != 0 && $out == "\"$no_address\"" ]] || fail "download of $rec: rc=$rc $out"
done

# The image picker answers the chosen path, null when cancelled, and a text when the dialog is lost.
picker() {  # answers-lines expected
  printf '%s' "$1" >"$work/answers"
  out=$("$invoke" --no-setup --answers="$work/answers" pick_gateway_image 2>/dev/null)
  [[ $out == "$2" ]] || fail "picker with answers '$1': $out (want $2)"
}
picker '{"file":"/media/me/My Image.WIC.GZ"}' '"/media/me/My Image.WIC.GZ"'
picker '{"file":null}' 'null'
picker '' '"image file picker closed unexpectedly"'
picker '{"confirm":true}' '"image file picker closed unexpectedly"'

echo "gateway image: $failures failures"
((failures == 0))
