#!/bin/sh
# The bounce and feedback-loop processors under a flood: CLIENTS SMTP
# clients send REPORTS small reports in all (half DSNs, half ARF
# complaints) to a <bounce-processor> and a <feedback-loop-processor> that
# write their records to one accounting file (acct-sync as SYNC says). The
# time runs from the first connection until every report has its record.
# Each binary runs alone in a private mount, network and PID namespace; with
# two binaries they alternate which runs first, PAIRS times. Run as root.
# Usage: bench/report_flood.sh <orvn binary> [<other orvn binary>] [reports]
#        [clients] [pairs]
# Environment: SYNC (yes or no, default yes), BENCH_DIR (default /tmp).
set -eu
. "$(dirname "$0")/postfix_common.sh"
ONE=$(readlink -f "${1:?orvn binary of a Release build}")
OTHER=${2:+$(readlink -f "$2")}
REPORTS=${3:-20000}
CLIENTS=${4:-16}
PAIRS=${5:-2}
SYNC=${SYNC:-yes}
BASE=$(mktemp -d "${BENCH_DIR:-/tmp}/orvn-bench-XXXXXX")
trap 'rm -rf "$BASE"' EXIT
export REPORTS CLIENTS SYNC

FLOOD='
orvn_relay_config 10 <<CONF
<domain bounces.example>
type discard
</domain>
<domain fbl.example>
type discard
</domain>
<bounce-processor>
<address-list>
domain bounces.example
</address-list>
</bounce-processor>
<feedback-loop-processor>
<address-list>
domain fbl.example
</address-list>
</feedback-loop-processor>
<acct-file /var/log/orvn/reports.csv>
records rb,f
sync $SYNC
record-fields rb orig,rcpt,dsnStatus
record-fields f orig,rcpt,userAgent
</acct-file>
CONF
"$BIN" > /dev/null 2>&1 &
daemon=$!
listening
python3 - <<"PY"
import glob, os, smtplib, sys, time
from multiprocessing import Pool

REPORTS, CLIENTS = int(os.environ["REPORTS"]), int(os.environ["CLIENTS"])
DSN = ("From: MAILER-DAEMON@mx.example\r\nTo: b{n}@bounces.example\r\nSubject: failure\r\n"
       "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nfailed\r\n"
       "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example\r\n\r\n"
       "Final-Recipient: rfc822; gone{n}@mx.example\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n--b--\r\n")
ARF = ("From: fbl@isp.example\r\nTo: f{n}@fbl.example\r\nSubject: complaint\r\n"
       "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=feedback-report; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\ncomplaint\r\n"
       "--b\r\nContent-Type: message/feedback-report\r\n\r\nFeedback-Type: abuse\r\nUser-Agent: bench/1.0\r\n"
       "Version: 1\r\nOriginal-Mail-From: s{n}@src.example\r\nOriginal-Rcpt-To: r{n}@dst.example\r\n\r\n"
       "--b\r\nContent-Type: text/rfc822-headers\r\n\r\nSubject: x\r\n\r\n--b--\r\n")

def client(k):
    with smtplib.SMTP("127.0.0.1", 25, timeout=60) as s:
        for n in range(k, REPORTS, CLIENTS):
            if n % 2:
                s.sendmail("", ["f%d@fbl.example" % n], ARF.format(n=n))
            else:
                s.sendmail("", ["b%d@bounces.example" % n], DSN.format(n=n))
            s.rset()

def records():
    count = 0
    for name in glob.glob("/var/log/orvn/reports*.csv"):
        with open(name, "rb") as f:
            count += sum(1 for line in f if line.startswith((b"rb,", b"f,")))
    return count

start = time.monotonic()
with Pool(CLIENTS) as pool:
    pool.map(client, range(CLIENTS))
sent = time.monotonic() - start
while records() < REPORTS:
    if time.monotonic() - start > 300:
        sys.exit("only %d of %d records" % (records(), REPORTS))
    time.sleep(0.05)
print("seconds %.3f" % (time.monotonic() - start))
print("sent %.3f" % sent)
print("records %d" % records())
PY
'"$ORVN_STOP"

run() {
  T="$BASE/$2" && mkdir -p "$T" && export T BIN="$1"
  unshare -m -n -p -f --mount-proc sh ${BENCH_TRACE:+-x} -c "$SANDBOX$ORVN_COMMON$FLOOD"
}

printf 'flood: %s reports (half DSN, half ARF) from %s clients, acct sync %s\n' "$REPORTS" "$CLIENTS" "$SYNC"
pair=1
while [ $pair -le "$PAIRS" ]; do
  for which in $( [ $((pair % 2)) -eq 1 ] && echo "one other" || echo "other one"); do
    bin=$ONE
    [ "$which" = other ] && bin=$OTHER
    [ -n "$bin" ] || continue
    out=$(run "$bin" "$which-$pair") || { echo "run failed: $out" >&2; exit 1; }
    seconds=$(echo "$out" | value seconds)
    printf 'pair %d %-5s %s: %6.0f reports/s (%s s, all sent after %s s, %s records)\n' $pair "$which" "$bin" \
      "$(echo "$REPORTS / $seconds" | bc -l)" "$seconds" "$(echo "$out" | value sent)" "$(echo "$out" | value records)"
  done
  pair=$((pair + 1))
done
