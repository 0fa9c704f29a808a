#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan, UBSan) and runs each for SECONDS (default 5).
# Corpora grow under build-fuzz/corpus/<target>, starting from the seeds in tests/fuzz/*/seeds/<target>.
# A longer run: scripts/fuzz-smoke.sh 60
set -euo pipefail

seconds="${1:-5}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
summary=()
for bin in build-fuzz/fuzz/*; do
  [[ -x $bin && -f $bin ]] || continue
  name="$(basename "$bin")"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  for dir in tests/fuzz/*/seeds/"$name"; do
    [[ -d $dir ]] && seeds+=("$dir")
  done
  log="build-fuzz/corpus/$name.log"
  echo "== $name: ${seconds}s"
  if "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
       "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    execs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')"
    summary+=("$name: ok, ${execs:-?} executions")
  else
    status=1
    summary+=("$name: FAILED (see $log)")
    tail -n 40 "$log"
  fi
done

printf '%s\n' "${summary[@]}"
exit "$status"
