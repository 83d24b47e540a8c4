#!/bin/sh
# DKIM verification rate and DNS queries per message over a corpus of 16 KiB
# messages signed by python3-dkim with a 2048-bit key (rsa-sha256,
# relaxed/simple), against opendkim-testmsg verifying the same corpus. The
# key is served by dnsmasq with --log-queries in a private mount and network
# namespace, whose /etc/resolv.conf points opendkim at it. All
# single-threaded; run as root. The key record has a TTL of 300 seconds.
#   - in process: DkimVerify_bench verifies the corpus round robin for
#     SECONDS through the DNS client and its answer cache;
#   - a process per message: DkimVerify_bench --each and opendkim-testmsg
#     each verify every message once (process start-up included, no cache
#     between messages).
# Usage: bench/dkim_verify_vs_opendkim.sh <DkimVerify_bench of a Release build> [messages] [seconds]
set -eu
BIN=$(readlink -f "${1:?DkimVerify_bench of a Release build}")
MESSAGES=${2:-200}
SECONDS_RUN=${3:-5}
BASE=$(mktemp -d "${BENCH_DIR:-/tmp}/orvn-dkimv-XXXXXX")
trap 'rm -rf "$BASE"' EXIT

openssl genrsa -traditional -out "$BASE/key.pem" 2048 2>/dev/null
mkdir "$BASE/corpus"
RECORD=$(/usr/bin/python3 - "$BASE" "$MESSAGES" <<'PY'
import base64, random, subprocess, sys
import dkim
folder, count = sys.argv[1], int(sys.argv[2])
key = open(f"{folder}/key.pem", "rb").read()
rng = random.Random(1)
for n in range(count):
    head = (f"From: Sender {n} <sender{n}@example.com>\r\nTo: rcpt{n}@example.org\r\n"
            f"Subject: message {n} of the verification corpus\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\r\n"
            f"Message-ID: <{n}@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n")
    body, size = [], len(head)
    while size < 16384 - 66:
        line = "".join(rng.choice("abcdefghij klmnopqrstuvwxyz  ") for _ in range(64)) + "\r\n"
        body.append(line)
        size += len(line)
    data = (head + "".join(body)).encode()
    sig = dkim.sign(data, b"bench", b"example.com", key, canonicalize=(b"relaxed", b"simple"))
    with open(f"{folder}/corpus/{n:05d}.eml", "wb") as f:
        f.write(sig + data)
der = subprocess.run(["openssl", "rsa", "-in", f"{folder}/key.pem", "-pubout", "-outform", "DER"],
                     check=True, capture_output=True).stdout
text = "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()
print(",".join(text[i:i + 200] for i in range(0, len(text), 200)))
PY
)
echo "nameserver 127.0.0.1" > "$BASE/resolv.conf"

export BIN BASE MESSAGES SECONDS_RUN RECORD
unshare -m -n sh -c '
set -eu
ip link set lo up
mount --bind "$BASE/resolv.conf" /etc/resolv.conf
dnsmasq --keep-in-foreground --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --pid-file= --user=root --log-queries --log-facility="$BASE/dnsmasq.log" --local-ttl=300 \
  "--txt-record=bench._domainkey.example.com,$RECORD" &
DNSMASQ=$!
trap "kill $DNSMASQ" EXIT
for i in $(seq 50); do dig +short +time=1 @127.0.0.1 TXT bench._domainkey.example.com | grep -q DKIM1 && break; sleep 0.1; done
queries() { grep -c "query\[TXT\] bench._domainkey" "$BASE/dnsmasq.log" || true; }
rate() { echo "scale=1; $1 / $2" | bc -l; }
elapsed() { echo "$(date +%s.%N) - $1" | bc -l; }

q0=$(queries)
inproc=$("$BIN" 127.0.0.1 "$BASE/corpus" "$SECONDS_RUN")
q1=$(queries)
done_in=$(echo "$inproc" | sed "s/ verifications.*//")

start=$(date +%s.%N)
fails=0
for f in "$BASE"/corpus/*.eml; do [ "$("$BIN" --each 127.0.0.1 "$f")" = pass ] || fails=$((fails + 1)); done
ours_each=$(rate "$MESSAGES" "$(elapsed "$start")")
q2=$(queries)

start=$(date +%s.%N)
ofails=0
for f in "$BASE"/corpus/*.eml; do opendkim-testmsg -C < "$f" > /dev/null 2>&1 || ofails=$((ofails + 1)); done
opendkim_each=$(rate "$MESSAGES" "$(elapsed "$start")")
q3=$(queries)

echo "ours, in process: $inproc"
echo "ours, in process, DNS queries per message:        $(echo "scale=6; ($q1 - $q0) / $done_in" | bc -l)"
echo "ours, a process per message (verifications/s):    $ours_each ($fails not pass)"
echo "ours, a process per message, queries per message:  $(echo "scale=2; ($q2 - $q1) / $MESSAGES" | bc -l)"
echo "opendkim-testmsg, a process per message (/s):      $opendkim_each ($ofails not pass)"
echo "opendkim-testmsg, queries per message:             $(echo "scale=2; ($q3 - $q2) / $MESSAGES" | bc -l)"
echo "per process, ours / opendkim-testmsg:              $(echo "scale=3; $ours_each / $opendkim_each" | bc -l)"
'
