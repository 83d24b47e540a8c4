#!/usr/bin/python3
"""A name server for the tests that serves names dnsmasq cannot: it listens
on --listen (address:port) and answers A, MX, TXT and PTR questions from the
JSON file --zone, {"a": [[name, address]], "mx": [[domain, exchange,
preference]], "txt": [[name, text]], "ptr": [[name, target]]} ("txt" and
"ptr" may be left out), whose names and texts may hold any byte (as
\\u00XX); any other name does not exist.
The optional "additional": [[domain, name, address]] puts these A records
into the additional section of the domain's MX answer, whatever they name.
With --log, each question adds the line "<source port> <id> <type> <name>".
Touches --ready once it listens. Runs until killed."""
import argparse
import json
import socket
import struct


def encode_name(name):
    out = b""
    for label in name.encode("latin-1").split(b"."):
        out += bytes([len(label)]) + label
    return out + b"\0"


def question(data):
    """(name in lower case, type, the question's bytes) of a query."""
    i, labels = 12, []
    while data[i] != 0:
        labels.append(data[i + 1:i + 1 + data[i]])
        i += 1 + data[i]
    qtype = struct.unpack(">H", data[i + 1:i + 3])[0]
    return b".".join(labels).lower(), qtype, data[12:i + 5]


def answer(data, zone):
    name, qtype, raw = question(data)
    records = []
    if qtype == 1:
        records = [struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(a)
                   for n, a in zone["a"] if n.encode("latin-1").lower() == name]
    elif qtype == 15:
        for d, x, p in zone["mx"]:
            if d.encode("latin-1").lower() == name:
                rdata = struct.pack(">H", p) + encode_name(x)
                records.append(struct.pack(">HHIH", 15, 1, 60, len(rdata)) + rdata)
    elif qtype == 16:
        for n, t in zone.get("txt", ()):
            if n.encode("latin-1").lower() == name:
                text = t.encode("latin-1")
                rdata = b"".join(bytes([len(text[i:i + 255])]) + text[i:i + 255]
                                 for i in range(0, len(text), 255)) or b"\0"
                records.append(struct.pack(">HHIH", 16, 1, 60, len(rdata)) + rdata)
    elif qtype == 12:
        for n, t in zone.get("ptr", ()):
            if n.encode("latin-1").lower() == name:
                rdata = encode_name(t)
                records.append(struct.pack(">HHIH", 12, 1, 60, len(rdata)) + rdata)
    additional = []
    if qtype == 15:
        additional = [encode_name(n) + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(a)
                      for d, n, a in zone.get("additional", ()) if d.encode("latin-1").lower() == name]
    known = any(n.encode("latin-1").lower() == name for n, _ in zone["a"]) or \
        any(d.encode("latin-1").lower() == name for d, _, _ in zone["mx"]) or \
        any(n.encode("latin-1").lower() == name for n, _ in zone.get("txt", []) + zone.get("ptr", []))
    flags = 0x8580 if known else 0x8583   # response, authoritative, recursion; NXDOMAIN when unknown
    header = data[:2] + struct.pack(">HHHHH", flags, 1, len(records), 0, len(additional))
    # Each answer's owner is the question's name (a pointer to offset 12).
    return header + raw + b"".join(b"\xc0\x0c" + r for r in records) + b"".join(additional)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--zone", required=True)
    parser.add_argument("--ready")
    parser.add_argument("--log")
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1) if args.log else None
    with open(args.zone) as f:
        zone = json.load(f)
    host, _, port = args.listen.rpartition(":")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    if args.ready:
        open(args.ready, "w").close()
    while True:
        data, client = s.recvfrom(4096)
        try:
            if log:
                name, qtype, _ = question(data)
                log.write(f"{client[1]} {struct.unpack('>H', data[:2])[0]} {qtype} {name.decode('latin-1')}\n")
            s.sendto(answer(data, zone), client)
        except (IndexError, struct.error):
            pass


if __name__ == "__main__":
    main()
