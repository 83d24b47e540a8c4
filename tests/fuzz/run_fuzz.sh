#!/bin/sh
# Runs every fuzz target of a libFuzzer build for a bounded time, several at
# once, each on a fresh copy of its seed corpus inside the build directory
# (what the run adds to the corpus stays there). Fails when any target
# reports a crash, a hang (no input may take more than 10 s) or a leak; the
# reproducing input is left in <build>/fuzz-artifacts.
#
# Usage: run_fuzz.sh BUILD_DIR [SECONDS [JOBS]]
set -eu

build=$1
seconds=${2:-45}
jobs=${3:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz-work
artifacts=$build/fuzz-artifacts
rm -rf "$work" "$artifacts"
mkdir -p "$work" "$artifacts"

targets=$(sed -n '/^set(ORVN_FUZZ_TARGETS/,/^)/p' "$here/CMakeLists.txt" | sed '1d;$d')

run_one() {
  t=$1
  mkdir -p "$work/$t"
  cp "$here/corpus/$t/"* "$work/$t/"
  status=0
  "$build/bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$work/$t" >"$work/$t.log" 2>&1 || status=$?
  echo "$status" >"$work/$t.status"
}

running=0
for t in $targets; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

failed=
for t in $targets; do
  status=$(cat "$work/$t.status")
  # The last status line: executions, coverage and speed.
  stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t.log" | tail -1 | sed 's/^#[0-9]*[[:space:]]*DONE[[:space:]]*//')
  if [ "$status" -eq 0 ]; then
    printf 'fuzz %-14s ok      %s\n' "$t" "$stats"
  else
    printf 'fuzz %-14s FAILED  (exit %s; log %s)\n' "$t" "$status" "$work/$t.log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$work/$t.log" | head -5 | sed 's/^/    /'
    failed="$failed $t"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz: failed:$failed"
  exit 1
fi
