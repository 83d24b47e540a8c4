"""The console's listings beside reception, as a monitoring script uses them:
while ten clients fetch the recipient listing of a queue of 50,000 recipients
and the top lists in a loop, mail for a domain not queued yet is still taken
at once, and parallel listings of mail with a long Subject cost the daemon
little memory."""

import json
import os
import subprocess

import console
from conftest import RELAY_LISTENER, SMTP_REPLY, wait_until
from test_command_channel import connect, socket_path
from test_mail import RECEIVED

MONITOR = "127.0.0.2"

# One message from 127.0.0.1 with count recipients r0@domain ... given in
# batches of pipelined RCPTs, whose Subject is a text of subject bytes
# folded into lines of 900; the reply to its final dot.
BULK = SMTP_REPLY + r"""
import socket, sys
count, domain, size = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", 25), 120)
f = s.makefile("rb")
reply(f)
for c in (b"EHLO client.example", b"MAIL FROM:<sender@sender.example>"):
    s.sendall(c + b"\r\n")
    assert reply(f).startswith(b"250")
for start in range(0, count, 1000):
    n = min(1000, count - start)
    s.sendall(b"".join(b"RCPT TO:<r%d@%s>\r\n" % (i, domain) for i in range(start, start + n)))
    for _ in range(n):
        line = reply(f)
        assert line.startswith(b"250"), line
s.sendall(b"DATA\r\n")
assert reply(f).startswith(b"354")
text = b"s" * size
subject = b"\r\n ".join(text[i:i + 900] for i in range(0, len(text), 900))
s.sendall(b"Subject: " + subject + b"\r\n\r\nbody\r\n.\r\n")
print(reply(f).decode().strip(), flush=True)
s.sendall(b"QUIT\r\n")
"""

# Ten clients from the monitor's address that fetch the given paths in turn
# until the file stop exists; "looping" once each has had its first answer,
# then the count of answers per path, and those that were not whole.
LOAD = r"""
import json, os, socket, sys, threading
stop, paths = sys.argv[1], sys.argv[2:]
counts, bad = {}, []
lock = threading.Lock()
first = threading.Barrier(11, timeout=120)
def fetch(path):
    s = socket.create_connection(("127.0.0.1", 8080), 60, source_address=("127.0.0.2", 0))
    s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n")
    got = []
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got.append(chunk)
    s.close()
    return b"".join(got)
def client(k):
    i = k
    while not os.path.exists(stop):
        path = paths[i % len(paths)]
        i += 1
        try:
            answer = fetch(path)
        except OSError as e:
            answer = repr(e).encode()
        whole = answer.startswith(b"HTTP/1.1 200") and (answer.endswith(b"</rsp>") or answer.endswith(b"</html>\n"))
        with lock:
            counts[path] = counts.get(path, 0) + 1
            if not whole:
                bad.append(path + ": " + repr(answer[:200]) + " ... " + repr(answer[-200:]))
        if i == k + 1:
            first.wait()
threads = [threading.Thread(target=client, args=(k,)) for k in range(10)]
for t in threads:
    t.start()
first.wait()
print("looping", flush=True)
for t in threads:
    t.join()
print(json.dumps({"counts": counts, "bad": bad}), flush=True)
"""

# For each domain of argv, one message to x@domain; the seconds from its
# final dot to the reply, and the reply (none after 20 seconds, and no
# further message then).
TIMED = SMTP_REPLY + r"""
import json, socket, sys, time
out = []
for domain in sys.argv[1:]:
    s = socket.create_connection(("127.0.0.1", 25), 20)
    f = s.makefile("rb")
    reply(f)
    for c in (b"EHLO client.example", b"MAIL FROM:<sender@sender.example>", b"RCPT TO:<x@" + domain.encode() + b">",
              b"DATA"):
        s.sendall(c + b"\r\n")
        reply(f)
    s.sendall(b"Subject: new\r\n\r\nbody\r\n")
    start = time.monotonic()
    s.sendall(b".\r\n")
    try:
        line = reply(f).decode().strip()
    except socket.timeout:
        line = "no reply"
    out.append([domain, time.monotonic() - start, line])
    if line == "no reply":
        break
    s.sendall(b"QUIT\r\n")
    s.close()
print(json.dumps(out), flush=True)
"""


def held(sandbox, count, subject=20):
    """The daemon with every queue paused and one message of count
    recipients of big.example queued."""
    d = console.start(sandbox, console.console_config(extra=RELAY_LISTENER))
    d.wait_listening()
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 10, "the command socket")
    c = connect(sandbox)
    assert c.command('<pauseQueue queue="*/*"/>') == "<rsp><data></data><succ>queue(s) paused.</succ></rsp>"
    c.close()
    r = d.client(["/usr/bin/python3", "-c", BULK, str(count), "big.example", str(subject)], timeout=180)
    assert r.stdout.startswith(RECEIVED), r.stdout + r.stderr
    return d


def test_listings_in_a_loop_hold_no_reception_back(sandbox):
    d = held(sandbox, 50000)
    listing_path = "/listQueue?format=xml&queue=big.example&maxItems=100000"
    listing = console.curl(d, listing_path, MONITOR, timeout=120)
    assert listing.body.count(b"<msg>") == 50000 and listing.body.endswith(b"<succ></succ></rsp>"), listing

    stop = os.path.join(sandbox.root, "stop")
    # Every other request is the listing.
    paths = [p for top in ("/queues?format=xml", "/domains?format=xml&maxItems=100000", "/domains?maxItems=100000",
                           "/domainDetail?domain=*", "/queues") for p in (listing_path, top)]
    load = subprocess.Popen(console.netns_argv(d, ["/usr/bin/python3", "-c", LOAD, stop, *paths]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Every client is in its loop: listings are in flight, each at its
        # own point of the queue.
        assert load.stdout.readline() == b"looping\n", load.stderr.read()
        r = d.client(["/usr/bin/python3", "-c", TIMED, *[f"new{i}.example" for i in range(5)]], timeout=120)
        assert r.returncode == 0, r.stderr
        timed = json.loads(r.stdout)
    finally:
        open(stop, "w").close()
        out, err = load.communicate(timeout=120)
    result = json.loads(out.decode().splitlines()[-1])
    assert not result["bad"], result["bad"][:3]
    assert result["counts"].get(listing_path, 0) >= 5, result["counts"]
    assert len(timed) == 5, timed
    for domain, seconds, reply in timed:
        assert reply.startswith(RECEIVED), (domain, reply)
        assert seconds < 1.0, timed


def test_parallel_listings_of_a_long_subject_cost_little_memory(sandbox):
    d = held(sandbox, 2000, subject=60000)
    before = d.memory_kib()
    query = "/listQueue?format=xml&queue=big.example&maxItems=100000"
    curls = [subprocess.Popen(console.netns_argv(d, ["curl", "-s", "-S", "--max-time", "120", "-o", "/dev/null",
                                                       "-w", "%{http_code} %{size_download}", "--interface",
                                                       MONITOR, console.URL + query]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(4)]
    answers = [c.communicate(timeout=150)[0].decode() for c in curls]
    grown_kib = d.memory_kib("VmHWM") - before
    for answer in answers:
        status, size = answer.split()
        # 2,000 elements, each with the Subject of 60,000 bytes and more.
        assert status == "200" and int(size) > 2000 * 60000, answers
    # Each listing holds its copy of 2,000 recipients, one Subject and its
    # reply's buffer: a few MiB in all, not the 120 MB of its reply.
    assert grown_kib < 32 * 1024, grown_kib
