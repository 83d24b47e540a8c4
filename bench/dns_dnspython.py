#!/usr/bin/python3
"""The peer of Dns_bench: the same lookups with dnspython's asyncio client.

    dns_dnspython.py throughput <names> <max-in-flight>
    dns_dnspython.py latency <rounds>
"""
import asyncio
import statistics
import sys
import time

import dns.asyncquery
import dns.message
import dns.rcode

SERVER = "127.0.0.53"


async def one(name, sem, failed):
    async with sem:
        q = dns.message.make_query(name, "A", use_edns=False)
        for _ in range(5):
            try:
                r = await dns.asyncquery.udp(q, SERVER, timeout=5)
                if r.rcode() != dns.rcode.NOERROR or not r.answer:
                    failed.append(name)
                return
            except dns.exception.Timeout:
                continue
        failed.append(name)


async def throughput(names, in_flight):
    sem = asyncio.Semaphore(in_flight)
    failed = []
    start = time.monotonic()
    await asyncio.gather(*(one("p%d.bench.test" % i, sem, failed) for i in range(names)))
    s = time.monotonic() - start
    print("dnspython throughput: names=%d in-flight=%d seconds=%.3f lookups/s=%.0f failed=%d"
          % (names, in_flight, s, names / s, len(failed)))


async def latency(rounds):
    times = []
    for i in range(rounds):
        q = dns.message.make_query("lat%d.bench.test" % i, "A", use_edns=False)
        start = time.monotonic()
        await dns.asyncquery.udp(q, SERVER, timeout=5)
        times.append((time.monotonic() - start) * 1000)
    print("dnspython latency: rounds=%d idle-median-ms=%.3f" % (rounds, statistics.median(times)))


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else "throughput"
    if mode == "latency":
        asyncio.run(latency(int(sys.argv[2]) if len(sys.argv) > 2 else 50))
    else:
        asyncio.run(throughput(int(sys.argv[2]) if len(sys.argv) > 2 else 50000,
                               int(sys.argv[3]) if len(sys.argv) > 3 else 2048))
