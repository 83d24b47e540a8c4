#!/bin/sh
# Reception throughput: several Postfix smtp-source processes (-c -m ... -l
# 4096 -r 5) against the daemon (a Release build, --dontSend, sync-msg-create
# yes) and against Postfix's smtpd with every message held in its queue (its
# queue files are synced too). Each side runs alone in a private mount,
# network and PID namespace on port 25; spool and queue lie on the disk under
# one temporary folder, each run in a folder of its own: nothing is deleted
# until the end. Every run is preceded by a short warm-up, a sync and a pause
# of PAUSE seconds. Pairs alternate which side runs first. For each run: the
# rate, the connections the kernel dropped from the listen queue, and for the
# daemon the growth of its resident memory per queued recipient. Run as root.
# Usage: bench/reception_vs_postfix.sh <orvn binary> [generators] [sessions each]
#        [messages in all] [size] [rcpts] [pairs]
# Environment: PAUSE (seconds, default 60), BENCH_DIR (default /tmp).
set -eu
. "$(dirname "$0")/postfix_common.sh"
BIN=$(readlink -f "${1:?orvn binary of a Release build}")
GENERATORS=${2:-4}
SESSIONS=${3:-12}
MESSAGES=${4:-40000}
SIZE=${5:-4096}
RCPTS=${6:-5}
PAIRS=${7:-3}
PAUSE=${PAUSE:-60}
BASE=$(mktemp -d "${BENCH_DIR:-/tmp}/orvn-bench-XXXXXX")
trap 'rm -rf "$BASE"' EXIT
export BIN GENERATORS SESSIONS MESSAGES SIZE RCPTS PAUSE

PREPARE="$SANDBOX"

# Functions inside the namespace: drops counts the listen-queue overflows and
# drops of this network namespace; load runs the generators in parallel.
LOAD='
drops() {
  awk "/^TcpExt:/ { if (!n) { for (i = 1; i <= NF; i++) h[i] = \$i; n = 1 } else \
    for (i = 1; i <= NF; i++) if (h[i] == \"ListenOverflows\" || h[i] == \"ListenDrops\") s += \$i } \
    END { print s + 0 }" /proc/net/netstat
}
load() {
  each=$(( $1 / GENERATORS ))
  g=0
  pids=""
  while [ $g -lt "$GENERATORS" ]; do
    smtp-source -c -s "$SESSIONS" -m "$each" -l "$SIZE" -r "$RCPTS" -f load@example.org \
      -t sink@example.net 127.0.0.1:25 > /dev/null &
    pids="$pids $!"
    g=$((g + 1))
  done
  for p in $pids; do wait "$p"; done
}
warmed() { :; }
measured() { :; }
measure() {
  load $((GENERATORS * SESSIONS * 4))
  warmed
  sync
  sleep "$PAUSE"
  d0=$(drops)
  start=$(date +%s.%N)
  load "$MESSAGES"
  end=$(date +%s.%N)
  echo "seconds $(echo "$end - $start" | bc -l)"
  echo "dropped $(( $(drops) - d0 ))"
  measured
}
'

run_ours() {
  T="$BASE/ours-$1" && mkdir -p "$T" && export T
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$LOAD"'
mkdir -p /etc/orvn /var/spool/orvn-bench /var/log/orvn-bench /var/lib/orvn-bench
cat > /etc/orvn/config <<CONF
host-name bench.example
spool /var/spool/orvn-bench
log-file /var/log/orvn-bench/orvn.log
crash-dir /var/lib/orvn-bench
sync-msg-create yes
total-max-smtp-in 100
smtp-listener 127.0.0.1:25 source=load
<source load>
always-allow-relaying yes
</source>
CONF
echo "# defaults" > /etc/orvn/config-defaults
"$BIN" --dontSend > /dev/null 2>&1 &
daemon=$!
i=0
until grep -q " SMTP Listener at 127.0.0.1:25 starting" /var/log/orvn-bench/orvn.log 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 300 ] || { echo "no listener" >&2; kill $daemon; exit 1; }
  sleep 0.1
done
rss() { sed -n "s/^VmRSS:[[:space:]]*\\([0-9]*\\) kB/\\1/p" /proc/$daemon/status; }
warmed() { r0=$(rss); }
measured() { sleep 1; echo "rss_per_rcpt $(( ($(rss) - r0) * 1024 / (MESSAGES * RCPTS) ))"; }
measure
echo "stored $(find /var/spool/orvn-bench -type f -size +0 | wc -l)"
kill -TERM $daemon
wait $daemon || true
'
}

run_postfix() {
  T="$BASE/postfix-$1" && mkdir -p "$T" && export T
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$LOAD$POSTFIX_CONFIG"'
postfix_config <<CONF
smtpd_client_restrictions = check_client_access static:HOLD
smtpd_client_connection_count_limit = 0
smtpd_client_connection_rate_limit = 0
smtpd_client_message_rate_limit = 0
smtpd_client_recipient_rate_limit = 0
CONF
'"$POSTFIX_START"'
measure
sleep 1
echo "stored $(find /var/spool/postfix/hold -type f | wc -l)"
postfix stop >/dev/null 2>&1 || true
'
}


printf 'load: %s x smtp-source -c -s %s, %s messages in all, -l %s -r %s; pause %s s\n' \
  "$GENERATORS" "$SESSIONS" "$MESSAGES" "$SIZE" "$RCPTS" "$PAUSE"
ratios=""
pair=1
while [ $pair -le "$PAIRS" ]; do
  if [ $((pair % 2)) -eq 1 ]; then
    ours=$(run_ours $pair) || { echo "orvn run failed: $ours" >&2; exit 1; }
    theirs=$(run_postfix $pair) || { echo "Postfix run failed: $theirs" >&2; exit 1; }
    first=orvn
  else
    theirs=$(run_postfix $pair) || { echo "Postfix run failed: $theirs" >&2; exit 1; }
    ours=$(run_ours $pair) || { echo "orvn run failed: $ours" >&2; exit 1; }
    first=Postfix
  fi
  rate_ours=$(echo "$MESSAGES / $(echo "$ours" | value seconds)" | bc -l)
  rate_theirs=$(echo "$MESSAGES / $(echo "$theirs" | value seconds)" | bc -l)
  ratio=$(echo "$rate_ours / $rate_theirs" | bc -l)
  ratios="$ratios $ratio"
  printf 'pair %d (%s first): orvn %6.0f msg/s (%s stored, %s dropped, %s B/rcpt), Postfix %6.0f msg/s (%s held, %s dropped); ratio %.2f\n' \
    $pair $first "$rate_ours" "$(echo "$ours" | value stored)" "$(echo "$ours" | value dropped)" \
    "$(echo "$ours" | value rss_per_rcpt)" "$rate_theirs" "$(echo "$theirs" | value stored)" \
    "$(echo "$theirs" | value dropped)" "$ratio"
  pair=$((pair + 1))
done
printf 'ratios:%s\n' "$(for r in $ratios; do printf ' %.2f' "$r"; done)"
printf 'median: %.2f\n' "$(for r in $ratios; do echo "$r"; done | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
