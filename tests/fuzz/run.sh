#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (cmake -DKELVOR_FUZZ=ON) for a
# bounded time, several at once, and says which failed.
#
#   tests/fuzz/run.sh BUILD_DIR smoke|long SECONDS [TARGET...]
#
# smoke: each target runs every file of its seed corpus, then mutates for
#        SECONDS; what it finds is kept only under BUILD_DIR.
# long:  the same for SECONDS, growing a working corpus under BUILD_DIR that
#        later runs start from.
# A target's crash, leak, time-out or broken property is saved as
# BUILD_DIR/fuzz/artifacts/<target>-crash-*; its log is
# BUILD_DIR/fuzz/logs/<target>.log. FUZZ_JOBS targets run at once (default
# 2). KELVOR_FUZZ_KNOWN (see fuzz_util.h) passes through to the targets.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
mode="$2"
seconds="$3"
shift 3
jobs="${FUZZ_JOBS:-2}"

case "$mode" in
  smoke | long) ;;
  *) echo "run.sh: mode must be smoke or long" >&2; exit 2 ;;
esac

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

out="$build/fuzz"
mkdir -p "$out/logs" "$out/artifacts"

run_one() {
  local t="$1" work
  if [ "$mode" = smoke ]; then
    work="$(mktemp -d "$out/smoke-$t.XXXXXX")"
  else
    work="$out/corpus/$t"
    mkdir -p "$work"
  fi
  local status=0
  # New inputs go to the first directory only: the seeds stay as they are.
  UBSAN_OPTIONS=print_stacktrace=1 "$build/tests/fuzz/$t" "$work" "$here/corpus/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t-" >"$out/logs/$t.log" 2>&1 || status=$?
  if [ "$mode" = smoke ]; then rm -rf "$work"; fi
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -n 1)"
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $t ok (${runs:-?} runs)"
  else
    echo "fuzz: $t FAILED (status $status): see $out/logs/$t.log"
    grep -E '^fuzz: |ERROR: |SUMMARY: ' "$out/logs/$t.log" | head -n 5 | sed 's/^/  /'
    return 1
  fi
}
export -f run_one
export here build mode seconds out

failed=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {} || failed=1
for t in "${targets[@]}"; do
  grep -h '^fuzz: known fault' "$out/logs/$t.log" 2>/dev/null | sed "s/^fuzz: /fuzz: $t: /" >&2 || true
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: some targets failed" >&2
  exit 1
fi
