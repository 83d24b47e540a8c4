#!/bin/sh
# SMTP relay throughput end to end: smtp-source -s 50 -m MESSAGES -l SIZE -r 5
# hands mail to the daemon (a Release build, sync-msg-create yes), which
# relays it to Postfix's smtp-sink on 127.0.0.2; the same load goes through
# Postfix (queue files synced, relayhost [127.0.0.2]) to the same kind of
# sink. Each side runs alone in a private mount, network and PID namespace,
# with 20 outbound connections at most. Timed from the start of smtp-source
# to the last message counted by the sink (its -c counter). Then delivery
# alone: the same load taken with delivery held back (--dontSend, Postfix's
# defer_transports), timed from the release (the daemon's start) to the last
# message at the sink. Then, for the daemon only, the resident memory per
# queued recipient: 100,000 recipients (20,000 messages of 5) held with
# --dontSend, measured as the growth of VmRSS over the idle daemon. Run as
# root.
# Usage: bench/relay_vs_postfix.sh <orvn binary> [messages] [size]
# Environment: BENCH_DIR (default /tmp; spool and queue lie there).
set -eu
. "$(dirname "$0")/postfix_common.sh"
BIN=$(readlink -f "${1:?orvn binary of a Release build}")
MESSAGES=${2:-20000}
SIZE=${3:-4096}
BASE=$(mktemp -d "${BENCH_DIR:-/tmp}/orvn-relay-XXXXXX")
chmod 755 "$BASE"
trap 'rm -rf "$BASE"' EXIT
export BIN MESSAGES SIZE

PREPARE="$SANDBOX"'
smtp-sink -c -u nobody 127.0.0.2:25 512 > "$T/sink.txt" 2>&1 &
'

LOAD='smtp-source -s 50 -m "$MESSAGES" -l "$SIZE" -r 5 -f load@example.org -t rcpt@relay.example 127.0.0.1:25 > /dev/null'

# Waits until the sink has counted MESSAGES messages and prints the seconds
# since $start.
WAIT='
i=0
while :; do
  n=$(tail -c 60 "$T/sink.txt" | tr "\r" "\n" | sed -n "s/.*mesg=//p" | tail -1)
  [ "${n:-0}" -ge "$MESSAGES" ] && break
  i=$((i + 1)); [ $i -lt 60000 ] || { echo "messages missing at the sink: ${n:-0}" >&2; exit 1; }
  sleep 0.01
done
end=$(date +%s.%N)
echo "seconds $(echo "$end - $start" | bc -l)"
'

ORVN_CONFIG="$ORVN_COMMON"'
orvn_relay_config 20 <<CONF
<domain relay.example>
route [127.0.0.2]:25
max-smtp-out 20
</domain>
CONF
'

run_ours() {
  T="$BASE/ours" && mkdir -p "$T" && export T
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$ORVN_CONFIG"'
"$BIN" > /dev/null 2>&1 &
daemon=$!
listening
start=$(date +%s.%N)
'"$LOAD"'
echo "injected $(echo "$(date +%s.%N) - $start" | bc -l)"
'"$WAIT"'
'"$ORVN_STOP"
}

# Delivery alone: the load taken with delivery held back, then released.
run_ours_held() {
  T="$BASE/ours-held" && mkdir -p "$T" && export T
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$ORVN_CONFIG$ORVN_HOLD$LOAD$ORVN_RELEASE$WAIT$ORVN_STOP"
}

run_memory() {
  T="$BASE/memory" && mkdir -p "$T" && export T
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$ORVN_CONFIG"'
"$BIN" --dontSend > /dev/null 2>&1 &
daemon=$!
listening
sleep 1
before=$(awk "/^VmRSS:/ {print \$2}" /proc/$daemon/status)
smtp-source -s 50 -m 20000 -l 1024 -r 5 -f load@example.org -t rcpt@relay.example 127.0.0.1:25 > /dev/null
sleep 2
after=$(awk "/^VmRSS:/ {print \$2}" /proc/$daemon/status)
echo "rss_before $before"
echo "rss_after $after"
'"$ORVN_STOP"
}

run_postfix() {
  T="$BASE/postfix$1" && mkdir -p "$T" && export T HELD="$1"
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$POSTFIX_CONFIG"'
postfix_config <<CONF
relayhost = [127.0.0.2]:25
smtp_destination_concurrency_limit = 20
default_destination_concurrency_limit = 20
smtp_dns_support_level = disabled
CONF
'"$POSTFIX_START"'
if [ -n "$HELD" ]; then
  postconf -e "defer_transports = smtp"
  postfix reload >/dev/null 2>&1
  sleep 1
  '"$LOAD"'
  sleep 1
  postconf -e "defer_transports ="
  start=$(date +%s.%N)
  postfix reload >/dev/null 2>&1
  postqueue -f
else
  start=$(date +%s.%N)
  '"$LOAD"'
fi
'"$WAIT"'
postfix stop >/dev/null 2>&1 || true
'
}


ours=$(run_ours) || { echo "orvn run failed: $ours" >&2; exit 1; }
theirs=$(run_postfix "") || { echo "Postfix run failed: $theirs" >&2; exit 1; }
ours_held=$(run_ours_held) || { echo "orvn held run failed: $ours_held" >&2; exit 1; }
theirs_held=$(run_postfix -held) || { echo "Postfix held run failed: $theirs_held" >&2; exit 1; }
memory=$(run_memory) || { echo "orvn memory run failed: $memory" >&2; exit 1; }
t_ours=$(echo "$ours" | value seconds)
t_theirs=$(echo "$theirs" | value seconds)
rate_ours=$(echo "$MESSAGES / $t_ours" | bc -l)
rate_theirs=$(echo "$MESSAGES / $t_theirs" | bc -l)
th_ours=$(echo "$ours_held" | value seconds)
tr_ours=$(echo "$ours_held" | value reception)
th_theirs=$(echo "$theirs_held" | value seconds)
before=$(echo "$memory" | value rss_before)
after=$(echo "$memory" | value rss_after)
printf 'load: smtp-source -s 50 -m %s -l %s -r 5, relayed to smtp-sink, accepted durably\n' "$MESSAGES" "$SIZE"
printf 'orvn:    %6.0f messages/s, %6.0f recipients/s (%.1f s)\n' "$rate_ours" "$(echo "$rate_ours * 5" | bc -l)" "$t_ours"
printf 'Postfix: %6.0f messages/s, %6.0f recipients/s (%.1f s)\n' "$rate_theirs" "$(echo "$rate_theirs * 5" | bc -l)" "$t_theirs"
printf 'ratio:   %.2f\n' "$(echo "$rate_ours / $rate_theirs" | bc -l)"
printf 'reception alone (held): orvn %.0f messages/s (%.1f s)\n' "$(echo "$MESSAGES / $tr_ours" | bc -l)" "$tr_ours"
printf 'delivery alone (held, then released): orvn %.0f messages/s (%.1f s), Postfix %.0f messages/s (%.1f s), ratio %.2f\n' \
  "$(echo "$MESSAGES / $th_ours" | bc -l)" "$th_ours" "$(echo "$MESSAGES / $th_theirs" | bc -l)" "$th_theirs" \
  "$(echo "$th_theirs / $th_ours" | bc -l)"
printf 'orvn resident memory per held recipient: %.0f bytes (%s kB idle, %s kB with 100000 recipients)\n' \
  "$(echo "($after - $before) * 1024 / 100000" | bc -l)" "$before" "$after"
