#!/usr/bin/env bash
# Builds the bench preset (the release flags of the program) and runs every benchmark, then prints
# the goal lines of all of them. Single-threaded benchmarks run pinned to one core of those this
# script may use (so `taskset -c 0,1 scripts/bench.sh` measures on two cores), the Edge fetch one on
# two of them; those that start processes of their own (the program, WebKit, simulators) run on all
# of them. The start-up benchmark runs under Xvfb; the BLE ones start the BlueZ look-alike on a
# private bus of their own.
#   scripts/bench.sh [-j N] [--no-build] [NAME...]    NAME: a benchmark binary, e.g. ble_scan_bench
# -j N builds with N jobs (default: the number of processors), so that a shared machine can run it.
# Exits 1 when a goal is not met or a benchmark fails. HALVORA_BENCH_ROUNDS sets the rounds of the
# paired measurements (at least 5).
set -uo pipefail
cd "$(dirname "$0")/.."

build=1
jobs=$(nproc)
while (( $# )); do
  case "$1" in
    --no-build) build=0; shift ;;
    -j) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: -j takes a number of jobs" >&2; exit 2; }
        jobs=$2; shift 2 ;;
    -j*) [[ "${1#-j}" =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: -j takes a number of jobs" >&2; exit 2; }
         jobs=${1#-j}; shift ;;
    *) break ;;
  esac
done
if (( build )); then
  cmake --preset bench >/dev/null && cmake --build --preset bench -j "$jobs" || exit 1
fi

bin=build-bench/bench
pinned="proto_wired_frame_bench asset_table_bench dispatch_bench json_keys_bench"
# Client against server on loopback: on two cores (the client's runtime and the server), so that the
# hand-offs between threads are not spread over idle cores whose wake-up time swamps the client's own.
pinned_pair="edge_fetch_bench"
on_display="shell_startup_bench"
in_netns="edge_stack_bench edge_install_bench"  # need the fake local Edge stack on its real ports
with_ssh_host="edge_remote_bench"  # needs the SSH host of tools/with-ssh-host
if (( $# )); then
  names=("$@")
else
  names=()
  for f in "$bin"/*_bench; do [[ -x "$f" ]] && names+=("$(basename "$f")"); done
fi
# The last core this script may run on.
core=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
pair=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-2:])))')
echo "== $(date -u '+%F %T') UTC, cores $(python3 -c 'import os; print(sorted(os.sched_getaffinity(0)))'), load $(cut -d' ' -f1-3 /proc/loadavg)"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
for name in "${names[@]}"; do
  cmd=("$bin/$name")
  [[ " $pinned " == *" $name "* ]] && cmd=(taskset -c "$core" "${cmd[@]}")
  [[ " $pinned_pair " == *" $name "* ]] && cmd=(taskset -c "$pair" "${cmd[@]}")
  [[ " $on_display " == *" $name "* ]] && cmd=(xvfb-run -a -s "-screen 0 1600x1000x24" "${cmd[@]}")
  [[ " $in_netns " == *" $name "* ]] && cmd=(tools/with-edge-ns -- "$PWD/$bin/$name")
  [[ " $with_ssh_host " == *" $name "* ]] && cmd=(tools/with-ssh-host -- "$PWD/$bin/$name")
  echo "== $name: ${cmd[*]}"
  # Google Benchmark exits 0 when a benchmark stops with an error: its "ERROR OCCURRED" counts too.
  start=$(wc -l < "$log")
  if ! "${cmd[@]}" 2>&1 | tee -a "$log" || tail -n +"$((start + 1))" "$log" | grep -q 'ERROR OCCURRED'; then
    failed+=("$name")
  fi
done

# Peak memory of a proxied 32 MiB answer: two processes measured by /usr/bin/time, not a binary above.
if (( ! $# )); then
  echo "== edge_fetch_memory: tests/bench/edge_link/edge_fetch_memory.sh"
  if ! bash tests/bench/edge_link/edge_fetch_memory.sh build-bench 5 2>&1 | tee -a "$log"; then failed+=(edge_fetch_memory); fi
fi

echo
echo "== goals ($(date -u '+%F %T') UTC, load $(cut -d' ' -f1-3 /proc/loadavg))"
grep -B1 '^GOAL ' "$log" | grep -v '^--$'
met=$(grep -c '^GOAL .* met$' "$log" | tr -d ' ')
not_met=$(grep -c '^GOAL .* NOT met$' "$log" | tr -d ' ')
met=$(( met - not_met ))
echo "== $met goals met, $not_met not met${failed[*]:+, failed: ${failed[*]}}"
(( not_met == 0 && ${#failed[@]} == 0 ))
