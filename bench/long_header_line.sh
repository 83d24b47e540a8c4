#!/bin/sh
# A long header line against the same line in the body: the daemon (a
# Release build, --dontSend, no max-message-size) takes messages whose one
# line "X-Long: aaa..." of SIZE MiB stands in the header or in the body, over
# DATA and over BDAT in chunks of 1 MiB, from a client without relaying
# rights. It runs alone in a private mount, network and PID namespace, and is
# started afresh for each message, so that no buffer grown for an earlier one
# is reused. For each way in and each run: the seconds from the first byte of
# content to the final reply (the client is tests/e2e/long_line.py); then the
# ratio of header to body (medians). Run as root.
# Usage: bench/long_header_line.sh <orvn binary> [size in MiB] [runs]
# Environment: BENCH_DIR (default /tmp; the spool lies there).
set -eu
. "$(dirname "$0")/postfix_common.sh"
BIN=$(readlink -f "${1:?orvn binary of a Release build}")
SIZE=${2:-32}
RUNS=${3:-3}
BASE=$(mktemp -d "${BENCH_DIR:-/tmp}/orvn-longline-XXXXXX")
trap 'rm -rf "$BASE"' EXIT
export BIN SIZE RUNS

CLIENT="$(dirname "$(readlink -f "$0")")/../tests/e2e/long_line.py"
export CLIENT

T="$BASE/run" && mkdir -p "$T" && export T
out=$(unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$SANDBOX$ORVN_COMMON"'
run=0
while [ $run -lt "$RUNS" ]; do
  for kind in DATA:body DATA:header BDAT:body BDAT:header; do
    orvn_config <<CONF
host-name bench.example
spool /var/spool/orvn
log-file /var/log/orvn/orvn.log
crash-dir /var/lib/orvn
smtp-listener 127.0.0.1:25
relay-domain ok.test
CONF
    "$BIN" --dontSend > /dev/null 2>&1 &
    daemon=$!
    listening
    python3 "$CLIENT" $((SIZE << 20)) $kind
    kill -TERM $daemon
    wait $daemon || true
  done
  run=$((run + 1))
done
') || { echo "run failed: $out" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf 'one line of %s MiB, %s runs\n' "$SIZE" "$RUNS"
for command in DATA BDAT; do
  body=$(echo "$out" | awk -v c=$command '$1 == c && $2 == "body" { print $3 }' | median)
  header=$(echo "$out" | awk -v c=$command '$1 == c && $2 == "header" { print $3 }' | median)
  printf '%s: header %.2f s, body %.2f s (medians); ratio %.1f\n' "$command" "$header" "$body" \
    "$(echo "$header / $body" | bc -l)"
done
