# Shared by the benchmarks that compare with Postfix; sourced, not run.
# Each piece of shell text below runs inside a private mount, network and PID
# namespace with $T set to the run's folder.

# The namespace: loopback up, /etc and /var behind overlays whose changes land
# in $T (on disk), a fresh /run.
SANDBOX='
set -e
ip link set lo up
for d in etc var; do
  mkdir -p "$T/$d-up" "$T/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/$d-up,workdir=$T/$d-work" "/$d"
done
mount -t tmpfs tmpfs /run
'

# The main.cf settings every Postfix side shares (smtpd on 127.0.0.1:25,
# relaying for loopback clients); each benchmark appends its own.
POSTFIX_MAIN_CF='compatibility_level = 3.6
myhostname = bench.example
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_peername_lookup = no
smtpd_relay_restrictions = permit_mynetworks reject
in_flow_delay = 0
default_process_limit = 200
alias_maps =
alias_database =
maillog_file = /var/log/postfix-bench.log'
export POSTFIX_MAIN_CF

# Writes main.cf: the shared settings, then the lines on standard input.
POSTFIX_CONFIG='
postfix_config() {
  { printf "%s\n" "$POSTFIX_MAIN_CF"; cat; } > /etc/postfix/main.cf
}
'

# Starts Postfix and waits for its smtpd.
POSTFIX_START='
postfix check >/dev/null 2>&1 || true
postfix start >/dev/null 2>&1
i=0
until python3 -c "import socket; socket.create_connection((\"127.0.0.1\", 25), 1).close()" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 300 ] || { echo "no smtpd" >&2; exit 1; }
  sleep 0.1
done
'

# The value of a "name value" line of a run's output.
value() { sed -n "s/^$1 //p"; }

# The daemon's side: orvn_config writes a fresh configuration from standard
# input over empty folders; listening waits for the SMTP listener.
ORVN_COMMON='
orvn_config() {
  rm -rf /etc/orvn /var/spool/orvn /var/log/orvn /var/lib/orvn
  mkdir -p /etc/orvn /var/spool/orvn /var/log/orvn /var/lib/orvn
  cat > /etc/orvn/config
  echo "# defaults" > /etc/orvn/config-defaults
}
# The settings the relaying benchmarks share, with at most $1 outbound
# connections in all, then the lines on standard input.
orvn_relay_config() {
  { cat <<SHARED
host-name bench.example
spool /var/spool/orvn
log-file /var/log/orvn/orvn.log
crash-dir /var/lib/orvn
sync-msg-create yes
discard-bad-mailers no
name-server 127.0.0.1
total-max-smtp-in 100
total-max-smtp-out $1
smtp-listener 127.0.0.1:25 source=load
<source load>
always-allow-relaying yes
</source>
SHARED
    cat; } | orvn_config
}
listening() {
  i=0
  until grep -q " SMTP Listener at 127.0.0.1:25 starting" /var/log/orvn/orvn.log 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 300 ] || { echo "no listener" >&2; exit 1; }
    sleep 0.1
  done
}
'

# Delivery alone: ORVN_HOLD starts the daemon with delivery held back;
# the load follows; ORVN_RELEASE prints the reception time, stops the daemon
# and starts it again to deliver, with $start set; ORVN_STOP ends it.
ORVN_HOLD='
"$BIN" --dontSend > /dev/null 2>&1 &
daemon=$!
listening
t0=$(date +%s.%N)
'
ORVN_RELEASE='
echo "reception $(echo "$(date +%s.%N) - $t0" | bc -l)"
kill -TERM $daemon
wait $daemon || true
rm -f /var/log/orvn/orvn.log
start=$(date +%s.%N)
"$BIN" > /dev/null 2>&1 &
daemon=$!
'
ORVN_STOP='
kill -TERM $daemon
wait $daemon || true
'
