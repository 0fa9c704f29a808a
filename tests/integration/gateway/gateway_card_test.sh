#!/usr/bin/env bash
# Writing gateway SD cards through halvora-invoke, with loop devices standing in for cards: the list,
# the write with its read-back and settings, every refusal, and the failures a card can have.
# Needs root and loop devices; skips (exit 77) where they are missing.
#   gateway_card_test.sh HALVORA-INVOKE
set -u
invoke="$1"
for tool in losetup sfdisk mkfs.vfat mtype fsck.vfat; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh --with-tests)"; exit 77; }
done
[[ $(id -u) == 0 ]] || { echo "SKIP: loop devices need root"; exit 77; }
source "$(dirname "$0")/../../support/temp_folder.sh"
make_test_folder work gateway-card
loops=()
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  mountpoint -q "$work/small" 2>/dev/null && umount "$work/small"
}
on_test_exit cleanup
probe=$(truncate -s 1M "$work/probe" && losetup -f --show "$work/probe" 2>&1) || { echo "SKIP: no loop devices here: $probe"; exit 77; }
losetup -d "$probe"
export XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" HOME="$work/home"
unset HALVORA_SENTRY_DSN
mkdir -p "$HOME"
failures=0
fail() { failures=$((failures + 1)); echo "FAIL $*"; }
attach() {  # VAR losetup-args...: attaches a loop device, names it in VAR and detaches it at the end
  local var=$1 l
  shift
  l=$(losetup -f --show "$@") || { echo "FAIL losetup $*"; exit 1; }
  loops+=("$l")
  printf -v "$var" %s "$l"
}
export MTOOLS_SKIP_CHECK=1

# The image: an MBR with a FAT32 boot partition (1 MiB .. 65 MiB) and a Linux one, some data in both.
img="$work/t.wic"
truncate -s 80M "$img"
printf 'label: dos\nstart=2048, size=131072, type=c\nstart=133120, type=83\n' | sfdisk -q "$img"
mkfs.vfat -F 32 -s 1 --offset 2048 "$img" 65536 >/dev/null 2>&1
echo "boot file" | mcopy -i "$img@@1048576" - ::config.txt 2>/dev/null
head -c 3M /dev/urandom | dd of="$img" bs=1M seek=70 conv=notrunc status=none
gzip -kc "$img" >"$work/t.wic.gz"
fat_start=1048576
fat_end=$((fat_start + 131072 * 512))
img_bytes=$(stat -c %s "$img")
# An image without a FAT partition.
truncate -s 8M "$work/nofat.img"
printf 'label: dos\nstart=2048, type=83\n' | sfdisk -q "$work/nofat.img"

truncate -s 128M "$work/card1"
attach card "$work/card1"
cfg='{"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"}}'
list() { "$invoke" --no-setup "$@" list_removable_disks 2>/dev/null; }
identity_of() {  # device -> identity as listed with it as the test card
  list --test-card="$1" | /usr/bin/python3 -c 'import json,sys; d=[e for e in json.load(sys.stdin) if e["devicePath"]==sys.argv[1]]; print(d[0]["identity"] if d else "")' "$1"
}
flash_args() {  # device identity image [config] [resetPin]
  /usr/bin/python3 -c 'import json,sys
a={"device":sys.argv[1],"identity":sys.argv[2],"imagePath":sys.argv[3],"configJson":sys.argv[4]}
if len(sys.argv)>5: a["resetPin"]=int(sys.argv[5])
print(json.dumps(a))' "$@"
}
flash() {  # events device identity image [config] [resetPin] -> out, rc (the device is the test card)
  local events=$1
  shift
  rm -f "$events"
  out=$("$invoke" --no-setup --events="$events" --test-card="$1" --confirm=yes $extra flash_gateway_sd "$(flash_args "$@")" 2>"$work/stderr")
  rc=$?
}
extra=
phases() { /usr/bin/python3 -c 'import json,sys
seen=[]
for l in open(sys.argv[1]):
    p=json.loads(l)["payload"]["phase"]
    if not seen or seen[-1]!=p: seen.append(p)
print(" ".join(seen))' "$1"; }

# The list: plain loop devices are never offered; the test card is, with the seven members in order.
listed=$(list)
if grep -q '"/dev/loop' <<<"$listed"; then fail "plain loop devices listed: $listed"; fi
keys=$(list --test-card="$card" | /usr/bin/python3 -c 'import json,sys; d=[e for e in json.load(sys.stdin) if e["devicePath"]==sys.argv[1]]; print(len(d), " ".join(d[0].keys()) if d else "", d[0]["bus"] if d else "", d[0]["sizeBytes"] if d else "")' "$card")
[[ $keys == "1 id devicePath sizeBytes model bus partitions identity usb 134217728" ]] || fail "test card entry: $keys"
truncate -s 64M "$work/locked"
attach locked -r "$work/locked"
if list --test-card="$locked" | grep -q "\"$locked\""; then fail "a read-only card is listed"; fi

# The write: gzip image, reset pin 5.
id=$(identity_of "$card")
flash "$work/ew" "$card" "$id" "$work/t.wic.gz" "$cfg" 5
[[ $rc == 0 && $out == "{\"devicePath\":\"$card\",\"bytesWritten\":$img_bytes,\"ejected\":false}" ]] || fail "write: rc=$rc $out $(cat "$work/stderr")"
[[ $(phases "$work/ew") == "writing verifying settings done" ]] || fail "write events: $(phases "$work/ew")"
outside=$(cmp -l "$img" "$card" 2>/dev/null | awk -v s=$fat_start -v e=$fat_end '$1 - 1 < s || $1 - 1 >= e' | wc -l)
inside=$(cmp -l "$img" "$card" 2>/dev/null | wc -l)
[[ $outside == 0 && $inside -gt 0 ]] || fail "card differs from the image outside the FAT partition: $outside bytes ($inside in all)"
settings=$(mtype -i "$card@@$fat_start" ::halvora-gateway.json 2>/dev/null)
[[ $settings == '{"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"},"concentrator":{"resetPin":5}}' ]] ||
  fail "settings on the card: $settings"
[[ $(mtype -i "$card@@$fat_start" ::config.txt 2>/dev/null) == "boot file" ]] || fail "the image's own boot file is gone"
dd if="$card" of="$work/p1" bs=512 skip=2048 count=131072 status=none
fsck.vfat -n "$work/p1" >"$work/fsck" 2>&1 || fail "fsck.vfat: $(cat "$work/fsck")"

# A raw image, without a reset pin: the settings go as given.
flash "$work/ew2" "$card" "$(identity_of "$card")" "$img" "$cfg"
[[ $rc == 0 && $(mtype -i "$card@@$fat_start" ::halvora-gateway.json 2>/dev/null) == "$cfg" ]] || fail "raw write: $out"

# Refusals, each before anything is written.
refuse() {  # label expected args...
  local label=$1 want=$2
  shift 2
  flash "$work/er" "$@"
  [[ $rc == 1 && $out == "\"$want\"" ]] || fail "$label: rc=$rc $out (want \"$want\")"
}
id=$(identity_of "$card")
refuse pin28 'The reset pin must be a GPIO from 0 to 27.' "$card" "$id" "$work/t.wic.gz" "$cfg" 28
refuse kind 'The gateway settings have no target.' "$card" "$id" "$work/t.wic.gz" \
  '{"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"Edge"}}'
refuse nofat 'The image has no FAT boot partition for the gateway settings.' "$card" "$id" "$work/nofat.img" "$cfg"
refuse name 'Select a .img, .img.gz, .wic or .wic.gz image.' "$card" "$id" "$work/t.gz" "$cfg"
extra=--confirm=no
refuse cancel 'operation cancelled in the native confirmation dialog' "$card" "$id" "$img" "$cfg"
extra=
truncate -s 64M "$work/small1"
attach smallcard "$work/small1"
refuse raw_too_big 'The image is larger than the SD card.' "$smallcard" "$(identity_of "$smallcard")" "$img" "$cfg"
refuse gz_too_big 'The image is larger than the SD card.' "$smallcard" "$(identity_of "$smallcard")" "$work/t.wic.gz" "$cfg"
# The card behind the device changes after the list was read: refused.
old_id=$(identity_of "$smallcard")
losetup -d "$smallcard"
losetup "$smallcard" "$work/small1"
refuse reattached "$smallcard changed after you confirmed it. Nothing was written. Refresh the list, then try again." \
  "$smallcard" "$old_id" "$work/t.wic.gz" "$cfg"

# Two writes in one process: the second is refused while the first runs.
id=$(identity_of "$card")
a=$(flash_args "$card" "$id" "$img" "$cfg")
out=$(printf '@spawn flash_gateway_sd %s\n@spawn flash_gateway_sd %s\n' "$a" "$a" |
  "$invoke" --no-setup --test-card="$card" --confirm=yes --session 2>/dev/null)
grep -q '"ok":true' <<<"$out" && grep -q '"value":"An SD card is already being written."' <<<"$out" ||
  fail "two writes: $out"

# The byte flipped on the card before the read-back is found.
extra=--test-flip-byte=73400320
refuse flipped "The card does not hold what was written: byte 73400320 reads back differently. The card may be failing: try another card." \
  "$card" "$(identity_of "$card")" "$work/t.wic.gz" "$cfg"
extra=

# kill -9 in the middle of a write, then a new write is verified.
rm -f "$work/ek"
"$invoke" --no-setup --events="$work/ek" --test-card="$card" --confirm=yes flash_gateway_sd \
  "$(flash_args "$card" "$(identity_of "$card")" "$img" "$cfg")" >/dev/null 2>&1 &
victim=$!
for _ in $(seq 1 400); do grep -q '"writing"' "$work/ek" 2>/dev/null && break; sleep 0.01; done
kill -9 "$victim"
wait "$victim" 2>/dev/null
flash "$work/ew3" "$card" "$(identity_of "$card")" "$work/t.wic.gz" "$cfg" 5
[[ $rc == 0 ]] || fail "write after kill -9: $out"
cmp -s -n $fat_start "$img" "$card" || fail "write after kill -9: the card's start differs"

# A failing card (a loop device over a file on a tmpfs too small for it): a write text, then a good
# card is written in the same process.
mkdir -p "$work/small"
if mount -t tmpfs -o size=40M tmpfs "$work/small" 2>/dev/null; then
  truncate -s 128M "$work/small/card"
  attach bad "$work/small/card"
  b=$(flash_args "$bad" "$(identity_of "$bad")" "$img" "$cfg")
  g=$(flash_args "$card" "$(identity_of "$card")" "$work/t.wic.gz" "$cfg")
  out=$(printf 'flash_gateway_sd %s\nflash_gateway_sd %s\n' "$b" "$g" |
    "$invoke" --no-setup --test-card="$bad" --test-card="$card" --confirm=yes --session 2>/dev/null)
  first=$(sed -n 1p <<<"$out")
  second=$(sed -n 2p <<<"$out")
  [[ $first == *'"ok":false'*"Cannot write $bad at byte "*"try another card."* ]] || fail "failing card: $first"
  [[ $second == *'"ok":true'* ]] || fail "good card after a failing one: $second"
else
  echo "note: no tmpfs mount here; the failing-card case is left out"
fi

echo "gateway card: $failures failures"
((failures == 0))
