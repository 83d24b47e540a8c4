#!/bin/sh
# Messages per second of the dummy SMTP sink against Postfix's smtp-sink, both
# under the same smtp-source load on loopback, one connection per message and
# then many messages per connection.
# Usage: bench/dummy_vs_smtp_sink.sh <DummySink_bench binary> [sessions] [messages]
set -eu
BIN=${1:?DummySink_bench binary}
SESSIONS=${2:-20}
MESSAGES=${3:-10000}
PORT_OURS=26027
PORT_SINK=26028

elapsed() {  # command... ; prints seconds
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

"$BIN" serve $PORT_OURS 600 > /tmp/dummy_sink_bench.out &
OURS=$!
smtp-sink -u nobody 127.0.0.1:$PORT_SINK 100 &
SINK=$!
trap 'kill $OURS $SINK 2>/dev/null || true' EXIT
sleep 1

for mode in "" "-d"; do
    t_ours=$(elapsed smtp-source $mode -s "$SESSIONS" -m "$MESSAGES" 127.0.0.1:$PORT_OURS)
    t_sink=$(elapsed smtp-source $mode -s "$SESSIONS" -m "$MESSAGES" 127.0.0.1:$PORT_SINK)
    rate_ours=$(echo "$MESSAGES / $t_ours" | bc -l)
    rate_sink=$(echo "$MESSAGES / $t_sink" | bc -l)
    printf 'load: smtp-source %s -s %s -m %s\n' "$mode" "$SESSIONS" "$MESSAGES"
    printf '  dummy sink: %.0f messages/s (%.2f s)\n' "$rate_ours" "$t_ours"
    printf '  smtp-sink:  %.0f messages/s (%.2f s)\n' "$rate_sink" "$t_sink"
    printf '  ratio:      %.2f\n' "$(echo "$rate_ours / $rate_sink" | bc -l)"
done

kill -INT $OURS; wait $OURS || true
kill $SINK; wait $SINK 2>/dev/null || true
tail -1 /tmp/dummy_sink_bench.out
