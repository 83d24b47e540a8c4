#!/bin/sh
# DKIM signing rate with a 2048-bit key over a corpus of 16 KiB messages
# (rsa-sha256, relaxed/relaxed), against opendkim-testmsg signing the same
# corpus and against the RSA ceiling that "openssl speed rsa2048" measures in
# the same run. All single-threaded.
#   - in process: DkimSign_bench signs the corpus round robin for SECONDS;
#   - a process per message: DkimSign_bench --each and opendkim-testmsg each
#     sign every message of the corpus once (key read and process start-up
#     included).
# Usage: bench/dkim_vs_opendkim.sh <DkimSign_bench of a Release build> [messages] [seconds]
set -eu
BIN=$(readlink -f "${1:?DkimSign_bench of a Release build}")
MESSAGES=${2:-200}
SECONDS_RUN=${3:-5}
BASE=$(mktemp -d "${BENCH_DIR:-/tmp}/orvn-dkim-XXXXXX")
trap 'rm -rf "$BASE"' EXIT

openssl genrsa -traditional -out "$BASE/key.pem" 2048 2>/dev/null
mkdir "$BASE/corpus"
# 16 KiB messages: a header block and lines of 64 characters plus CR LF.
python3 - "$BASE/corpus" "$MESSAGES" <<'PY'
import random, sys
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
for n in range(count):
    head = (f"From: Sender {n} <sender{n}@example.com>\r\nTo: rcpt{n}@example.org\r\n"
            f"Subject: message {n} of the signing corpus\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\r\n"
            f"Message-ID: <{n}@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n")
    body = []
    size = len(head)
    while size < 16384 - 66:
        line = "".join(rng.choice("abcdefghij klmnopqrstuvwxyz  ") for _ in range(64)) + "\r\n"
        body.append(line)
        size += len(line)
    with open(f"{folder}/{n:05d}.eml", "w", newline="") as f:
        f.write(head + "".join(body))
PY

rate() { echo "scale=1; $1 / $2" | bc -l; }
elapsed() { echo "$(date +%s.%N) - $1" | bc -l; }

ceiling=$(openssl speed -seconds "$SECONDS_RUN" rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6}')
inproc=$("$BIN" "$BASE/key.pem" "$BASE/corpus" "$SECONDS_RUN" | sed 's/.*: \([0-9.]*\) signatures.*/\1/')

start=$(date +%s.%N)
for f in "$BASE"/corpus/*.eml; do "$BIN" --each "$BASE/key.pem" "$f" > /dev/null; done
ours_each=$(rate "$MESSAGES" "$(elapsed "$start")")

start=$(date +%s.%N)
for f in "$BASE"/corpus/*.eml; do
  opendkim-testmsg -d example.com -k "$BASE/key.pem" -s bench -C < "$f" > /dev/null
done
opendkim_each=$(rate "$MESSAGES" "$(elapsed "$start")")

echo "openssl speed rsa2048 (sign/s):               $ceiling"
echo "ours, in process (signatures/s):              $inproc"
echo "ours, a process per message (signatures/s):   $ours_each"
echo "opendkim-testmsg, a process per message (/s): $opendkim_each"
echo "in process / RSA ceiling:                     $(echo "scale=3; $inproc / $ceiling" | bc -l)"
echo "per process, ours / opendkim-testmsg:         $(echo "scale=3; $ours_each / $opendkim_each" | bc -l)"
