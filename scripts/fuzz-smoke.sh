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

# Runs one target; its outcome line goes to build-fuzz/corpus/<target>.result.
run_one() {
  local bin="$1" name corpus log dir execs
  name="$(basename "$bin")"
  corpus="build-fuzz/corpus/$name"
  log="build-fuzz/corpus/$name.log"
  mkdir -p "$corpus"
  local seeds=()
  for dir in tests/fuzz/*/seeds/"$name"; do
    [[ -d $dir ]] && seeds+=("$dir")
  done
  if "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
       "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    execs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')"
    echo "$name: ok, ${execs:-?} executions" >"build-fuzz/corpus/$name.result"
  else
    echo "$name: FAILED (see $log)" >"build-fuzz/corpus/$name.result"
    tail -n 40 "$log"
  fi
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
