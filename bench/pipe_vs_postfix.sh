#!/bin/sh
# Pipe delivery throughput: MESSAGES one-recipient messages (smtp-source -m,
# 20000 by default) are taken in with delivery held back, then delivered to a
# trivial script (it reads its input and appends one line to a counter
# file), by the daemon (a Release build, total-max-pipe 20) and by Postfix's
# pipe transport (20 processes, one recipient per delivery). Only the
# delivery is timed: from the release of the held mail to the last line in
# the counter. Each side runs alone in a private mount, network and PID
# namespace. Run as root.
# Usage: bench/pipe_vs_postfix.sh <orvn binary> [messages] [size]
set -eu
. "$(dirname "$0")/postfix_common.sh"
BIN=$(readlink -f "${1:?orvn binary of a Release build}")
MESSAGES=${2:-20000}
SIZE=${3:-2048}
BASE=$(mktemp -d "${BENCH_DIR:-/tmp}/orvn-pipe-XXXXXX")
chmod 755 "$BASE"
trap 'rm -rf "$BASE"' EXIT
export BIN MESSAGES SIZE

PREPARE="$SANDBOX"'
mkdir -p "$T/out" && chmod 777 "$T/out"
cat > "$T/cap" <<SCRIPT
#!/bin/sh
cat > /dev/null
echo x >> $T/out/count
SCRIPT
chmod 755 "$T/cap"
'

LOAD='smtp-source -s 20 -m "$MESSAGES" -l "$SIZE" -f load@example.org -t sink@pipe.example 127.0.0.1:25 > /dev/null'

# Waits for the counter to reach MESSAGES and prints the seconds since $start.
WAIT='
i=0
until [ "$(wc -l 2>/dev/null < "$T/out/count" || echo 0)" -ge "$MESSAGES" ]; do
  i=$((i + 1)); [ $i -lt 60000 ] || { echo "deliveries missing" >&2; exit 1; }
  sleep 0.01
done
end=$(date +%s.%N)
echo "seconds $(echo "$end - $start" | bc -l)"
'

run_ours() {
  T="$BASE/ours" && mkdir -p "$T" && export T
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$ORVN_COMMON"'
orvn_config <<CONF
host-name bench.example
spool /var/spool/orvn
log-file /var/log/orvn/orvn.log
crash-dir /var/lib/orvn
total-max-smtp-in 100
total-max-pipe 20
smtp-listener 127.0.0.1:25 source=load
<source load>
always-allow-relaying yes
</source>
<domain pipe.example>
type pipe
command "$T/cap \$user"
max-smtp-out 20
</domain>
CONF
'"$ORVN_HOLD$LOAD$ORVN_RELEASE$WAIT$ORVN_STOP"
}

run_postfix() {
  T="$BASE/postfix" && mkdir -p "$T" && export T
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$PREPARE$POSTFIX_CONFIG"'
postfix_config <<CONF
default_transport = bench
bench_destination_recipient_limit = 1
bench_destination_concurrency_limit = 20
CONF
echo "bench unix - n n - 20 pipe flags=q user=nobody argv=$T/cap \${user}" >> /etc/postfix/master.cf
postconf -e "defer_transports = bench"
'"$POSTFIX_START"'
'"$LOAD"'
sleep 1
postconf -e "defer_transports ="
start=$(date +%s.%N)
postfix reload >/dev/null 2>&1
postqueue -f
'"$WAIT"'
postfix stop >/dev/null 2>&1 || true
'
}


ours=$(run_ours) || { echo "orvn run failed: $ours" >&2; exit 1; }
theirs=$(run_postfix) || { echo "Postfix run failed: $theirs" >&2; exit 1; }
t_ours=$(echo "$ours" | value seconds)
t_theirs=$(echo "$theirs" | value seconds)
rate_ours=$(echo "$MESSAGES / $t_ours" | bc -l)
rate_theirs=$(echo "$MESSAGES / $t_theirs" | bc -l)
printf 'load: %s one-recipient messages of %s bytes to a trivial pipe script, 20 at a time\n' "$MESSAGES" "$SIZE"
printf 'orvn:    %6.0f deliveries/s (%.1f s)\n' "$rate_ours" "$t_ours"
printf 'Postfix: %6.0f deliveries/s (%.1f s)\n' "$rate_theirs" "$t_theirs"
printf 'ratio:   %.2f\n' "$(echo "$rate_ours / $rate_theirs" | bc -l)"
