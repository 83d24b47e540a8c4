#!/bin/sh
# Delivery over many domains: MESSAGES messages of SIZE bytes, one recipient
# each, spread over N domains (100, 1,000 and 5,000), each domain with its own
# MX host served by dnsmasq on 127.0.0.1 (the namespace's resolver, so
# Postfix resolves through it too) and pointing at one of 8 smtp-sinks
# (127.0.0.11 to 127.0.0.18). At most 200 outbound connections and 20 per
# domain on both sides. Two ways: end to end (timed from the start of the
# load to the last message at the sinks) and held then released (the load
# taken with delivery held back, --dontSend or Postfix's defer_transports,
# timed from the release). Same-run pairs alternate which side goes first;
# before each measured part come a sync and a pause of PAUSE seconds. Every
# run checks that each message arrived exactly once. Then, for the daemon
# alone, held delivery over 1,000 domains with 5 % of the DNS answers
# dropped at random (tests/e2e/lossy_dns.py in front of dnsmasq, another
# seed in each run) against the same without loss. Each run also reports the UDP datagrams the namespace
# dropped for a full receive buffer. The load: 8 SMTP sessions in parallel
# (Python smtplib). Run as root.
# Usage: bench/many_domains_vs_postfix.sh <orvn binary> [messages] [size] [pairs]
# Environment: DOMAINS (default "100 1000 5000"), PAUSE (seconds, default 5),
# LOSS_RUNS (default 2; 0 skips the loss runs), BENCH_DIR (default /tmp).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/postfix_common.sh"
BIN=$(readlink -f "${1:?orvn binary of a Release build}")
MESSAGES=${2:-20000}
SIZE=${3:-4096}
PAIRS=${4:-2}
DOMAINS=${DOMAINS:-100 1000 5000}
PAUSE=${PAUSE:-5}
LOSS_RUNS=${LOSS_RUNS:-2}
LOSSY_DNS="$HERE/../tests/e2e/lossy_dns.py"
BASE=$(mktemp -d "${BENCH_DIR:-/tmp}/orvn-domains-XXXXXX")
chmod 755 "$BASE"
trap 'rm -rf "$BASE"' EXIT
export BIN MESSAGES SIZE PAUSE LOSSY_DNS

# The load generator: --sessions connections, message i to m<i>@d<i % N>.bench.
cat > "$BASE/load.py" <<'PY'
import smtplib, sys
from multiprocessing import Process
messages, size, domains, sessions = (int(a) for a in sys.argv[1:5])
def run(k):
    c = smtplib.SMTP("127.0.0.1", 25, timeout=120)
    c.ehlo("load.example")
    for i in range(k, messages, sessions):
        head = f"From: load@example.org\r\nTo: m{i}@d{i % domains}.bench\r\nSubject: m{i}\r\n\r\n"
        body = ("x" * 76 + "\r\n") * max(1, (size - len(head)) // 78)
        c.sendmail("load@example.org", [f"m{i}@d{i % domains}.bench"], (head + body).encode())
    c.quit()
ps = [Process(target=run, args=(k,)) for k in range(sessions)]
for p in ps: p.start()
for p in ps: p.join()
sys.exit(max(p.exitcode for p in ps))
PY

# The zone: every domain its MX host, every MX host on one of the sinks.
zone() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) {
    printf "mx-host=d%d.bench,mx.d%d.bench,10\nhost-record=mx.d%d.bench,127.0.0.%d\n", i, i, i, 11 + i % 8 } }'
}

# Inside the namespace: dnsmasq (behind the lossy forwarder when LOSS is
# set), the sinks, and the helpers of the measured runs.
PREPARE="$SANDBOX"'
echo "nameserver 127.0.0.1" > /etc/resolv.conf
dns_at=127.0.0.1
[ -z "${LOSS:-}" ] || dns_at=127.0.0.2
dnsmasq --keep-in-foreground --conf-file="$T/zone.conf" --port=53 --listen-address=$dns_at --bind-interfaces \
  --no-resolv --no-hosts --local=/bench/ --pid-file= --user=root --local-ttl=3600 > "$T/dnsmasq.txt" 2>&1 &
if [ -n "${LOSS:-}" ]; then
  /usr/bin/python3 "$LOSSY_DNS" --listen 127.0.0.1:53 --upstream 127.0.0.2:53 --drop-rate "$LOSS" \
    --seed "$LOSS_SEED" --count "$T/dns-dropped" --ready "$T/dns-ready" > "$T/lossy.txt" 2>&1 &
  until [ -e "$T/dns-ready" ]; do sleep 0.05; done
fi
mkdir -p "$T/dump" && chmod 777 "$T/dump"
for s in 11 12 13 14 15 16 17 18; do
  smtp-sink -c -u nobody -D "$T/dump/$s" 127.0.0.$s:25 512 > "$T/sink-$s.txt" 2>&1 &
done
until dig +short +time=1 +tries=1 @127.0.0.1 mx.d0.bench | grep -q .; do sleep 0.1; done
load() { /usr/bin/python3 "$T/../load.py" "$MESSAGES" "$SIZE" "$N" 8; }
pause() { sync; sleep "$PAUSE"; }
udp_drops() { awk "/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) h[i] = \$i; n = 1 } else \
  for (i = 1; i <= NF; i++) if (h[i] == \"RcvbufErrors\") print \$i }" /proc/net/snmp; }
arrived() {
  t=0
  for s in 11 12 13 14 15 16 17 18; do
    c=$(tail -c 60 "$T/sink-$s.txt" | tr "\r" "\n" | sed -n "s/.*mesg=//p" | tail -1)
    t=$((t + ${c:-0}))
  done
  echo $t
}
# Waits for every message at the sinks, prints the seconds since $start and
# the count of recipients that arrived other than exactly once.
finish() {
  i=0
  until [ "$(arrived)" -ge "$MESSAGES" ]; do
    i=$((i + 1)); [ $i -lt 60000 ] || { echo "messages missing at the sinks: $(arrived)" >&2; exit 1; }
    sleep 0.01
  done
  end=$(date +%s.%N)
  echo "seconds $(echo "$end - $start" | bc -l)"
  sleep 1
  echo "udp_drops $(( $(udp_drops) - u0 ))"
  [ ! -e "$T/dns-dropped" ] || echo "dns_dropped $(cat "$T/dns-dropped")"
  echo "messages $(arrived)"
  cat "$T"/dump/* | sed -n "s/^X-Rcpt-Args: <\(.*\)>.*/\1/p" | sort | uniq -c | awk -v m="$MESSAGES" \
    "\$1 != 1 { bad++ } { n++ } END { print \"wrong \" bad + (m - n) }"
}
'

ORVN_CONFIG="$ORVN_COMMON"'
orvn_relay_config 200 <<CONF
<domain *>
max-smtp-out 20
</domain>
CONF
'

# $1: the run's name; $2: held or end; environment N and LOSS.
run_ours() {
  T="$BASE/$1" && mkdir -p "$T" && export T N LOSS="${LOSS:-}" LOSS_SEED="${LOSS_SEED:-1}"
  zone "$N" > "$T/zone.conf"
  if [ "$2" = held ]; then
    unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$ORVN_CONFIG$ORVN_HOLD"'
load
echo "reception $(echo "$(date +%s.%N) - $t0" | bc -l)"
kill -TERM $daemon
wait $daemon || true
rm -f /var/log/orvn/orvn.log
pause
u0=$(udp_drops)
start=$(date +%s.%N)
"$BIN" > /dev/null 2>&1 &
daemon=$!
finish
'"$ORVN_STOP"
  else
    unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$ORVN_CONFIG"'
"$BIN" > /dev/null 2>&1 &
daemon=$!
listening
pause
u0=$(udp_drops)
start=$(date +%s.%N)
load
finish
'"$ORVN_STOP"
  fi
}

run_postfix() {
  T="$BASE/$1" && mkdir -p "$T" && export T N HELD="$2" LOSS=
  zone "$N" > "$T/zone.conf"
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$POSTFIX_CONFIG"'
postfix_config <<CONF
smtp_destination_concurrency_limit = 20
default_destination_concurrency_limit = 20
CONF
'"$POSTFIX_START"'
if [ "$HELD" = held ]; then
  postconf -e "defer_transports = smtp"
  postfix reload >/dev/null 2>&1
  sleep 1
  load
  sleep 1
  postconf -e "defer_transports ="
  pause
  u0=$(udp_drops)
  start=$(date +%s.%N)
  postfix reload >/dev/null 2>&1
  postqueue -f
else
  pause
  u0=$(udp_drops)
  start=$(date +%s.%N)
  load
fi
finish
postfix stop >/dev/null 2>&1 || true
'
}

# One run's figures: seconds, UDP drops, recipients not arrived exactly once.
figures() {
  w=$(echo "$1" | value wrong)
  [ "$w" = 0 ] || { echo "$2: $w recipients did not arrive exactly once" >&2; exit 1; }
  printf '%.2f s, %s UDP drops' "$(echo "$1" | value seconds)" "$(echo "$1" | value udp_drops)"
}

printf 'load: %s messages of %s bytes, one recipient each, 8 sessions; 8 sinks; 200 connections, 20 per domain; pause %s s\n' \
  "$MESSAGES" "$SIZE" "$PAUSE"
table=""
for N in $DOMAINS; do
  export N
  for mode in end held; do
    ratios=""
    pair=1
    while [ $pair -le "$PAIRS" ]; do
      if [ $((pair % 2)) -eq 1 ]; then
        ours=$(run_ours "orvn-$N-$mode-$pair" $mode) || { echo "orvn run failed: $ours" >&2; exit 1; }
        theirs=$(run_postfix "postfix-$N-$mode-$pair" $mode) || { echo "Postfix run failed: $theirs" >&2; exit 1; }
        first=orvn
      else
        theirs=$(run_postfix "postfix-$N-$mode-$pair" $mode) || { echo "Postfix run failed: $theirs" >&2; exit 1; }
        ours=$(run_ours "orvn-$N-$mode-$pair" $mode) || { echo "orvn run failed: $ours" >&2; exit 1; }
        first=Postfix
      fi
      ratio=$(echo "$(echo "$theirs" | value seconds) / $(echo "$ours" | value seconds)" | bc -l)
      ratios="$ratios $(printf '%.2f' "$ratio")"
      printf '%s domains, %s, pair %d (%s first): orvn %s; Postfix %s; ratio %.2f\n' "$N" "$mode" $pair $first \
        "$(figures "$ours" orvn)" "$(figures "$theirs" Postfix)" "$ratio"
      pair=$((pair + 1))
      rm -rf "$BASE"/orvn-* "$BASE"/postfix-*
    done
    eval "ratios_${mode}=\"\$ratios\""
  done
  table="$table$(printf '| %s | %s | %s |' "$N" "$(echo $ratios_end | sed 's/ /, /g')" \
    "$(echo $ratios_held | sed 's/ /, /g')")
"
done
echo
echo "| N domains | end to end, orvn / Postfix | held then released, orvn / Postfix |"
echo "| --- | --- | --- |"
printf '%s' "$table"

if [ "$LOSS_RUNS" -gt 0 ]; then
  N=1000
  export N
  k=1
  while [ $k -le "$LOSS_RUNS" ]; do
    clean=$(LOSS= run_ours "orvn-clean-$k" held) || { echo "orvn run failed: $clean" >&2; exit 1; }
    lossy=$(LOSS=0.05 LOSS_SEED=$k run_ours "orvn-lossy-$k" held) || { echo "orvn lossy run failed: $lossy" >&2; exit 1; }
    printf 'held over %s domains, run %d: no loss %s; 5 %% of DNS answers dropped (%s) %s; lossy / clean %.2f\n' \
      "$N" $k "$(figures "$clean" orvn)" "$(echo "$lossy" | value dns_dropped)" "$(figures "$lossy" orvn)" \
      "$(echo "$(echo "$lossy" | value seconds) / $(echo "$clean" | value seconds)" | bc -l)"
    rm -rf "$BASE"/orvn-*
    k=$((k + 1))
  done
fi
