#!/bin/sh
# Runs Dns_bench and the dnspython peer against the same dnsmasq, in one
# private network namespace. Usage (from a Release build with ORVN_BENCH=ON):
#   bench/dns_vs_dnspython.sh <build-dir>/bin/Dns_bench [names] [in-flight...]
set -eu
if [ "${ORVN_IN_NAMESPACE:-}" != 1 ]; then
  ORVN_IN_NAMESPACE=1 exec unshare -n -- "$0" "$@"
fi
ip link set lo up
BENCH=$1
NAMES=${2:-50000}
shift 2 2>/dev/null || shift $#
FLIGHTS=${*:-2048 512 256}
HERE=$(dirname "$0")
MXCONF=$(mktemp)
i=0
while [ $i -lt 1000 ]; do
  echo "mx-host=m$i.mx.test,mx$i.mx.test,10" >> "$MXCONF"
  i=$((i + 1))
done
/usr/sbin/dnsmasq --keep-in-foreground --conf-file="$MXCONF" --user=root --pid-file= \
  --listen-address=127.0.0.53 --bind-interfaces --port=53 --no-resolv --no-hosts \
  --address=/bench.test/10.9.0.1 --address=/mx.test/10.9.0.2 --local-ttl=300 --dns-forward-max=10000 &
DNSMASQ=$!
trap 'kill $DNSMASQ; rm -f "$MXCONF"' EXIT
sleep 0.5
for f in $FLIGHTS; do
  "$BENCH" throughput "$NAMES" "$f" 4
  /usr/bin/python3 "$HERE/dns_dnspython.py" throughput "$NAMES" "$f"
done
"$BENCH" latency 50
/usr/bin/python3 "$HERE/dns_dnspython.py" latency 50
for f in $FLIGHTS; do
  "$BENCH" mailhosts 1000 "$f"
done
