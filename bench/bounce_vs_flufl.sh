#!/bin/sh
# The bounce processor's filters against python3-flufl.bounce on the same
# mixed corpus, then the hostile corpus. Usage (from a Release build with
# ORVN_BENCH=ON):
#   bench/bounce_vs_flufl.sh <build-dir>/bin/Bounce_bench [messages]
set -eu
BENCH=$1
N=${2:-20000}
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
"$BENCH" mixed "$N" "$DIR"
/usr/bin/python3 - "$DIR" <<'PY'
import glob, resource, sys, time
from email import message_from_bytes
from flufl.bounce import all_failures
names = sorted(glob.glob(sys.argv[1] + "/*.eml"))
data = [open(n, "rb").read() for n in names]
start = time.monotonic()
found = 0
for d in data:
    p, t = all_failures(message_from_bytes(d))
    found += bool(p or t)
s = time.monotonic() - start
print(f"flufl.bounce: {len(data)} messages in {s:.2f} s: {len(data) / s:.0f} messages/s, {found} with recipients; "
      f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss} KiB")
PY
"$BENCH" hostile
