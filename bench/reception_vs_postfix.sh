#!/bin/sh
# Reception throughput: Postfix's smtp-source (-c -s 50 -m 20000 -l 4096 -r 5
# by default) against the daemon (a Release build, --dontSend,
# sync-msg-create yes) and then against Postfix's smtpd with every message
# held in its queue (its queue files are synced too). Each side runs alone in
# a private mount, network and PID namespace on port 25; the spool and the
# Postfix queue lie on the disk under one temporary folder. Run as root.
# Usage: bench/reception_vs_postfix.sh <orvn binary> [sessions] [messages] [size] [rcpts]
set -eu
BIN=$(readlink -f "${1:?orvn binary of a Release build}")
SESSIONS=${2:-50}
MESSAGES=${3:-20000}
SIZE=${4:-4096}
RCPTS=${5:-5}
# On disk, outside /etc and /var (which the namespaces overlay).
BASE=$(mktemp -d "${BENCH_DIR:-/tmp}/orvn-bench-XXXXXX")
trap 'rm -rf "$BASE"' EXIT
export BIN SESSIONS MESSAGES SIZE RCPTS

# The namespace: loopback up, /etc and /var behind overlays whose changes land
# in $T (on disk), a fresh /run.
PREPARE='
set -e
ip link set lo up
for d in etc var; do
  mkdir -p "$T/$d-up" "$T/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/$d-up,workdir=$T/$d-work" "/$d"
done
mount -t tmpfs tmpfs /run
'

# Prints the seconds the load took and the messages stored.
LOAD='
start=$(date +%s.%N)
smtp-source -c -s "$SESSIONS" -m "$MESSAGES" -l "$SIZE" -r "$RCPTS" -f load@example.org \
  -t sink@example.net 127.0.0.1:25 > /dev/null
end=$(date +%s.%N)
echo "seconds $(echo "$end - $start" | bc -l)"
'

run_ours() {
  T="$BASE/ours" && mkdir -p "$T" && export T
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE"'
rm -rf /etc/orvn /var/spool/orvn /var/log/orvn /var/lib/orvn
mkdir -p /etc/orvn /var/spool/orvn /var/log/orvn /var/lib/orvn
cat > /etc/orvn/config <<CONF
host-name bench.example
spool /var/spool/orvn
log-file /var/log/orvn/orvn.log
crash-dir /var/lib/orvn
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
until grep -q " SMTP Listener at 127.0.0.1:25 starting" /var/log/orvn/orvn.log 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 300 ] || { echo "no listener" >&2; kill $daemon; exit 1; }
  sleep 0.1
done
'"$LOAD"'
echo "stored $(find /var/spool/orvn -type f -size +0 | wc -l)"
kill -TERM $daemon
wait $daemon || true
'
}

run_postfix() {
  T="$BASE/postfix" && mkdir -p "$T" && export T
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE"'
cat > /etc/postfix/main.cf <<CONF
compatibility_level = 3.6
myhostname = bench.example
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_peername_lookup = no
smtpd_client_restrictions = check_client_access static:HOLD
smtpd_relay_restrictions = permit_mynetworks reject
in_flow_delay = 0
default_process_limit = 200
smtpd_client_connection_count_limit = 0
smtpd_client_connection_rate_limit = 0
smtpd_client_message_rate_limit = 0
smtpd_client_recipient_rate_limit = 0
alias_maps =
alias_database =
maillog_file = /var/log/postfix-bench.log
CONF
postfix check >/dev/null 2>&1 || true
postfix start >/dev/null 2>&1
i=0
until python3 -c "import socket; socket.create_connection((\"127.0.0.1\", 25), 1).close()" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 300 ] || { echo "no smtpd" >&2; exit 1; }
  sleep 0.1
done
'"$LOAD"'
sleep 1
echo "stored $(find /var/spool/postfix/hold -type f | wc -l)"
postfix stop >/dev/null 2>&1 || true
'
}

value() { sed -n "s/^$1 //p"; }

ours=$(run_ours) || { echo "orvn run failed: $ours" >&2; exit 1; }
theirs=$(run_postfix) || { echo "Postfix run failed: $theirs" >&2; exit 1; }
t_ours=$(echo "$ours" | value seconds)
t_theirs=$(echo "$theirs" | value seconds)
rate_ours=$(echo "$MESSAGES / $t_ours" | bc -l)
rate_theirs=$(echo "$MESSAGES / $t_theirs" | bc -l)
printf 'load: smtp-source -c -s %s -m %s -l %s -r %s\n' "$SESSIONS" "$MESSAGES" "$SIZE" "$RCPTS"
printf 'orvn:    %6.0f messages/s (%.1f s, %s stored)\n' "$rate_ours" "$t_ours" "$(echo "$ours" | value stored)"
printf 'Postfix: %6.0f messages/s (%.1f s, %s held)\n' "$rate_theirs" "$t_theirs" "$(echo "$theirs" | value stored)"
printf 'ratio:   %.2f\n' "$(echo "$rate_ours / $rate_theirs" | bc -l)"
