"""Reception beside work that grows with a queue: while a large queue is
tried and put back for retry, a sender to the same domain still gets its 250
at once, and the daemon is idle once every message was tried."""

import json
import os
import signal
import subprocess
import time

from conftest import SMTP_REPLY, wait_until
from test_command_channel import connect, socket_path
from test_smtp_delivery import CONFIG, connections, world

# count messages, each to two recipients r<i>a@domain and r<i>b@domain,
# over clients connections at once, each message's commands pipelined; the
# number of messages taken.
BULK = SMTP_REPLY + r"""
import socket, sys, threading
count, domain, clients = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
taken = [0] * clients
def client(k):
    s = socket.create_connection(("127.0.0.1", 25), 60)
    f = s.makefile("rb")
    reply(f)
    s.sendall(b"EHLO client.example\r\n")
    reply(f)
    for i in range(k, count, clients):
        s.sendall(b"MAIL FROM:<sender@sender.example>\r\nRCPT TO:<r%da@%s>\r\nRCPT TO:<r%db@%s>\r\nDATA\r\n"
                  % (i, domain, i, domain))
        for _ in range(4):
            reply(f)
        s.sendall(b"Subject: bulk %d\r\n\r\nbody\r\n.\r\n" % i)
        if reply(f).startswith(b"250"):
            taken[k] += 1
    s.sendall(b"QUIT\r\n")
threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sum(taken), flush=True)
"""

# Messages to x<n>@domain, one every 0.1 s until the file stop exists, the
# first at once; "sending" after the first reply, then the seconds from each
# final dot to its reply, with the replies that were no 250.
PROBE = SMTP_REPLY + r"""
import json, os, socket, sys, time
stop, domain = sys.argv[1], sys.argv[2].encode()
waits, bad, n = [], [], 0
while not os.path.exists(stop):
    n += 1
    s = socket.create_connection(("127.0.0.1", 25), 60)
    f = s.makefile("rb")
    reply(f)
    for c in (b"EHLO probe.example", b"MAIL FROM:<probe@sender.example>", b"RCPT TO:<x%d@%s>" % (n, domain), b"DATA"):
        s.sendall(c + b"\r\n")
        reply(f)
    s.sendall(b"Subject: probe\r\n\r\nbody\r\n")
    start = time.monotonic()
    s.sendall(b".\r\n")
    line = reply(f).decode().strip()
    waits.append(round(time.monotonic() - start, 3))
    if not line.startswith("250"):
        bad.append(line)
    s.sendall(b"QUIT\r\n")
    s.close()
    if n == 1:
        print("sending", flush=True)
    time.sleep(0.1)
print(json.dumps({"waits": waits, "bad": bad}), flush=True)
"""

# The exchanger of slow.example answers 451 to every RCPT; the tried
# recipients wait long before their next attempt.
SLOW = {"mx": [("slow.example", "mx.slow.example", 10)], "a": [("mx.slow.example", "127.0.0.41")]}
SLOW_CONFIG = CONFIG + """\
<domain slow.example>
retry-after 1h
max-smtp-out 1
</domain>
"""


def cpu_seconds(d):
    """The daemon's user and system time so far."""
    with open(f"/proc/{d.host_pid()}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def command(sandbox, text):
    c = connect(sandbox)
    try:
        return c.command(text)
    finally:
        c.close()


def test_retries_of_a_large_queue_hold_no_sender_back(sandbox):
    """20,000 messages of two recipients are queued while the queue is
    paused, then tried in one run against an exchanger that answers 451:
    a sender to the same domain gets each 250 within a second throughout,
    the daemon is idle once every message was tried, and it ends at once."""
    count = 20000
    sandbox.write_config(SLOW_CONFIG)
    d = sandbox.start(prefix=world(["127.0.0.41"], SLOW, 'touch "$T/x/refuse"'))
    d.wait_running()
    d.wait_listening()
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 10, "the command socket")
    assert "paused" in command(sandbox, '<pauseQueue queue="slow.example/*"/>')
    r = d.client(["/usr/bin/python3", "-c", BULK, str(count), "slow.example", "8"], timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == str(count), r.stdout + r.stderr

    stop = os.path.join(sandbox.root, "stop")
    probe = subprocess.Popen(d.in_namespace(["/usr/bin/python3", "-c", PROBE, stop, "slow.example"]),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert probe.stdout.readline() == b"sending\n", probe.stderr.read()
        assert "resumed" in command(sandbox, '<resumeQueue queue="slow.example/*"/>')
        # One MAIL per message tried, the probe's among them.
        wait_until(lambda: len(connections(sandbox, "127.0.0.41", "mail")) >= count, 60, "every message tried")
        time.sleep(2)
    finally:
        open(stop, "w").close()
        out, err = probe.communicate(timeout=60)
    result = json.loads(out.decode().splitlines()[-1])
    assert not result["bad"], result
    assert len(result["waits"]) >= 10 and max(result["waits"]) < 1.0, result

    # Every message was tried and put back: nothing is left to do.
    before = cpu_seconds(d)
    time.sleep(3)
    assert cpu_seconds(d) - before < 0.5, "busy after every message was tried"

    started = time.monotonic()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert time.monotonic() - started < 10, "the stop took too long"
