#!/usr/bin/env bash
# Peak resident memory of `halvora-invoke edge_fetch` for a 32 MiB answer against the floor: curl
# fetching the same body into memory plus a base64 pass over it, the text the page gets
# (edge_body_floor), both under /usr/bin/time -v,
# alternating, RUNS times. The goal is on (invoke peak - floor peak) / body bytes.
#
#   tests/bench/edge_link/edge_fetch_memory.sh [BUILD_DIR] [RUNS]     (default build-bench, 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-5}
body=$((32 << 20))
invoke=$build/bin/halvora-invoke
floor=$build/bench/edge_body_floor
for f in "$invoke" "$floor"; do [[ -x $f ]] || { echo "missing $f (build the bench preset)" >&2; exit 2; }; done

source "$root/tests/support/temp_folder.sh"
make_test_folder work edge-fetch-memory
edge_pid=
cleanup() { [[ -n $edge_pid ]] && kill "$edge_pid" 2>/dev/null; wait 2>/dev/null; }
on_test_exit cleanup
/usr/bin/python3 "$root/sim/edge/fake_edge.py" --cert-dir "$work/cert" >"$work/ready" &
edge_pid=$!
for _ in $(seq 100); do [[ -s $work/ready ]] && break; sleep 0.1; done
ready=$(head -1 "$work/ready")
port=$(sed -n 's/.* port=\([0-9]*\).*/\1/p' <<<"$ready")
fp=$(sed -n 's/.* fingerprint=\([0-9a-f]*\).*/\1/p' <<<"$ready")
base="https://127.0.0.1:$port"
url="$base/bytes/$body"
export XDG_DATA_HOME=$work/data
mkdir -p "$XDG_DATA_HOME/app.halvora.desktop"
printf '{"version":1,"pins":{"%s":"%s"}}' "$base" "$fp" >"$XDG_DATA_HOME/app.halvora.desktop/edge-certificate-pins.json"
args=$(printf '{"request":{"url":"%s","method":"GET","headers":[]}}' "$url")

peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\)/\1/p' "$1"; }
ratios=()
for i in $(seq "$runs"); do
  if ((i % 2)); then order="floor invoke"; else order="invoke floor"; fi
  for who in $order; do
    if [[ $who == floor ]]; then
      /usr/bin/time -v "$floor" "$url" >"$work/out" 2>"$work/floor.time"
    else
      /usr/bin/time -v "$invoke" --no-setup edge_fetch "$args" >"$work/out" 2>"$work/invoke.time"
      # The answer must be the whole body: 44,739,244 characters of base64 in the reply.
      grep -q "\"status\":200" "$work/out" || { echo "edge_fetch failed: $(head -c 300 "$work/out")" >&2; exit 1; }
    fi
  done
  f=$(peak_kib "$work/floor.time")
  v=$(peak_kib "$work/invoke.time")
  r=$(awk -v v="$v" -v f="$f" -v b="$body" 'BEGIN { printf "%.3f", (v - f) * 1024 / b }')
  echo "run $i: halvora-invoke $v KiB, floor $f KiB, over the floor $r bytes per body byte"
  ratios+=("$r")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
n=${#ratios[@]}
min=$(head -1 <<<"$sorted")
max=$(tail -1 <<<"$sorted")
median=$(awk -v n="$n" '{ v[NR] = $1 } END { if (n % 2) printf "%.2f", v[(n + 1) / 2]; else printf "%.2f", (v[n / 2] + v[n / 2 + 1]) / 2 }' <<<"$sorted")
printf 'edge_fetch 32 MiB peak memory over the floor per body byte: min %.2f median %.2f max %.2f\n' "$min" "$median" "$max"
if awk -v m="$median" 'BEGIN { exit !(m <= 1.5) }'; then met=met; else met="NOT met"; fi
echo "GOAL edge_fetch 32 MiB memory: ratio $median (goal <= 1.50) $met"
[[ $met == met ]]
