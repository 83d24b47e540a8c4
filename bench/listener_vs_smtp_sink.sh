#!/bin/sh
# Sessions per second of the SMTP listener with pooled workers against
# smtp-sink, both under the same smtp-source load on loopback.
# Usage: bench/listener_vs_smtp_sink.sh <Listener_bench binary> [sessions] [messages]
set -eu
BIN=${1:?Listener_bench binary}
SESSIONS=${2:-20}
MESSAGES=${3:-10000}
PORT_OURS=26025
PORT_SINK=26026

elapsed() {  # command... ; prints seconds
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

"$BIN" serve $PORT_OURS 600 > /tmp/listener_bench.out &
OURS=$!
smtp-sink -u nobody 127.0.0.1:$PORT_SINK 20 &
SINK=$!
trap 'kill $OURS $SINK 2>/dev/null || true' EXIT
sleep 1

t_ours=$(elapsed smtp-source -s "$SESSIONS" -m "$MESSAGES" 127.0.0.1:$PORT_OURS)
t_sink=$(elapsed smtp-source -s "$SESSIONS" -m "$MESSAGES" 127.0.0.1:$PORT_SINK)

kill -INT $OURS; wait $OURS || true
kill $SINK; wait $SINK 2>/dev/null || true

rate_ours=$(echo "$MESSAGES / $t_ours" | bc -l)
rate_sink=$(echo "$MESSAGES / $t_sink" | bc -l)
printf 'load: smtp-source -s %s -m %s (one message per session)\n' "$SESSIONS" "$MESSAGES"
printf 'listener + workers: %.0f sessions/s (%.2f s)\n' "$rate_ours" "$t_ours"
printf 'smtp-sink:          %.0f sessions/s (%.2f s)\n' "$rate_sink" "$t_sink"
printf 'ratio:              %.2f\n' "$(echo "$rate_ours / $rate_sink" | bc -l)"
grep -c 'out of connection slots' /tmp/listener_bench.out | sed 's/^/refusals: /' || true
tail -1 /tmp/listener_bench.out
