#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan, UBSan) and runs each for SECONDS (default 5),
# as many at a time as there are cores (FUZZ_JOBS overrides).
# Corpora grow under build-fuzz/corpus/<target>, starting from the seeds in tests/fuzz/*/seeds/<target>.
# A longer run: scripts/fuzz-smoke.sh 60
set -euo pipefail

seconds="${1:-5}"
jobs="${FUZZ_JOBS:-$(nproc)}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# The caller's sanitizer options are added after ours, so that theirs win where both set one.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# Every target gets a temporary folder of its own (TMPDIR; in memory-backed /dev/shm when there is
# one), removed when it ends whatever its outcome: a target that crashes or times out leaves through
# _exit, past its own clean-up. HALVORA_KEEP_TEST_FILES=1 keeps them.
scratch_base=/dev/shm
[[ -d $scratch_base && -w $scratch_base ]] || scratch_base="${TMPDIR:-/tmp}"
scratch_all="$(mktemp -d "$scratch_base/halvora-fuzz-smoke-XXXXXX")"
remove_scratch() {
  local job
  for job in $(jobs -p); do  # stopped early: the targets still running go first
    pkill -TERM -P "$job" 2>/dev/null || true
    kill "$job" 2>/dev/null || true
  done
  wait || true
  if [[ ${HALVORA_KEEP_TEST_FILES:-0} != 0 ]]; then
    echo "kept test files in $scratch_all" >&2
  else
    rm -rf "$scratch_all"
  fi
}
trap remove_scratch EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# Runs one target; its outcome line goes to build-fuzz/corpus/<target>.result.
run_one() {
  local bin="$1" name corpus log dir execs scratch
  name="$(basename "$bin")"
  corpus="build-fuzz/corpus/$name"
  log="build-fuzz/corpus/$name.log"
  mkdir -p "$corpus"
  local seeds=()
  for dir in tests/fuzz/*/seeds/"$name"; do
    [[ -d $dir ]] && seeds+=("$dir")
  done
  scratch="$scratch_all/$name"
  mkdir -p "$scratch"
  if TMPDIR="$scratch" "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
       "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    execs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')"
    echo "$name: ok, ${execs:-?} executions" >"build-fuzz/corpus/$name.result"
  else
    echo "$name: FAILED (see $log)" >"build-fuzz/corpus/$name.result"
    tail -n 40 "$log"
  fi
  [[ ${HALVORA_KEEP_TEST_FILES:-0} != 0 ]] || rm -rf "$scratch"
}

targets=()
for bin in build-fuzz/fuzz/*; do
  [[ -x $bin && -f $bin ]] && targets+=("$bin")
done
mkdir -p build-fuzz/corpus
rm -f build-fuzz/corpus/*.result
echo "== ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for bin in "${targets[@]}"; do
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$bin" &
  running=$((running + 1))
done
wait

status=0
for bin in "${targets[@]}"; do
  result="build-fuzz/corpus/$(basename "$bin").result"
  if [[ -f $result ]]; then
    cat "$result"
    grep -q ': ok,' "$result" || status=1
  else
    echo "$(basename "$bin"): FAILED (no result)"
    status=1
  fi
done
exit "$status"
