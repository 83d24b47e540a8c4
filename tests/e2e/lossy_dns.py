#!/usr/bin/python3
"""A DNS forwarder that loses datagrams: it listens on --listen (address:port)
and passes queries to --upstream and answers back, but drops the first
datagram of every query (same id, name and type) with --drop-first, and each
answer with the probability --drop-rate. Writes the count of datagrams
dropped to --count after every drop, and --ready once it listens. Runs until
killed."""
import argparse
import random
import select
import socket

BUFFER = 8 << 20


def endpoint(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def udp(bind):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for option in (33, socket.SO_RCVBUF):   # SO_RCVBUFFORCE beyond the system limit, as root
        try:
            s.setsockopt(socket.SOL_SOCKET, option, BUFFER)
            break
        except OSError:
            pass
    s.bind(bind)
    return s


def question(data):
    """(id, lower-case name, type) of a query, or None."""
    if len(data) < 12:
        return None
    i, labels = 12, []
    while i < len(data) and data[i] != 0:
        n = data[i]
        labels.append(data[i + 1:i + 1 + n].lower())
        i += 1 + n
    if i + 3 >= len(data):
        return None
    return data[:2], b".".join(labels), data[i + 1:i + 3]


def note_drop(path, dropped):
    dropped += 1
    if path:
        with open(path, "w") as f:
            f.write(f"{dropped}\n")
    return dropped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--drop-first", action="store_true")
    parser.add_argument("--drop-rate", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count")
    parser.add_argument("--ready")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    front = udp(endpoint(args.listen))
    back = udp(("0.0.0.0", 0))
    upstream = endpoint(args.upstream)
    seen = set()
    clients = {}
    dropped = 0
    if args.ready:
        open(args.ready, "w").close()
    while True:
        ready, _, _ = select.select([front, back], [], [])
        if front in ready:
            data, client = front.recvfrom(4096)
            key = question(data)
            if key is None:
                continue
            lose = args.drop_first and key not in seen
            seen.add(key)
            if lose:
                dropped = note_drop(args.count, dropped)
                continue
            clients[key] = client
            back.sendto(data, upstream)
        if back in ready:
            data, _ = back.recvfrom(4096)
            key = question(data)
            client = clients.pop(key, None) if key else None
            if not client:
                continue
            if rng.random() < args.drop_rate:
                dropped = note_drop(args.count, dropped)
                continue
            front.sendto(data, client)


if __name__ == "__main__":
    main()
