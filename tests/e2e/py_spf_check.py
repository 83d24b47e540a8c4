"""python3-spf's verdict for each line "IP SENDER" of standard input,
printed as "RESULT<TAB>EXPLANATION"; the name server is the system's."""

import sys

import spf

for line in sys.stdin:
    ip, sender = line.rstrip("\n").split(" ", 1)
    result, explanation = spf.check2(i=ip, s=sender, h="client.example", receiver="mx.example.net", querytime=10)
    print(f"{result}\t{explanation}", flush=True)
