"""Limits of SMTP reception in the running daemon: the share of the SMTP-in
workers that one client address may hold, what a long line costs, and what
lines that begin with a dot cost."""

import ast
import glob
import os
import signal
import subprocess

from conftest import BASE_CONFIG, SMTP_REPLY, WAIT_TIMEOUT, wait_until

# Four SMTP-in workers. 127.0.0.1 is the injector; 127.0.0.2 may not relay,
# nor may 127.0.0.5, which has no source block of its own.
LIMITS_CONFIG = BASE_CONFIG + """\
total-max-smtp-in 4
smtp-listener 127.0.0.1:25
<source 127.0.0.1>
always-allow-relaying yes
</source>
<source 127.0.0.2>
always-allow-relaying no
</source>
"""

# Connects to 127.0.0.1:25 from each source address of argv[1] in turn,
# keeping every connection open, and prints the first line each one gets.
CONNECT = r"""
import ast, socket, sys
held = []
for source in ast.literal_eval(sys.argv[1]):
    s = socket.create_connection(("127.0.0.1", 25), 10, source_address=(source, 0))
    held.append(s)
    print(ascii(s.makefile("rb").readline()), flush=True)
"""


def first_lines(daemon, sources):
    r = daemon.client(["/usr/bin/python3", "-c", CONNECT, repr(sources)])
    assert r.returncode == 0, r.stdout + r.stderr
    return [ast.literal_eval(line) for line in r.stdout.splitlines()]


def test_one_client_address_holds_at_most_half_the_workers(sandbox):
    sandbox.write_config(LIMITS_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    greeting = b"220 mta.example.com ESMTP service ready\r\n"
    refusal = b"421 mta.example.com out of connection slots\r\n"
    lines = first_lines(d, ["127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.5", "127.0.0.1"])
    # The third connection of 127.0.0.2 would take more than half of the
    # four workers; the other address and the injector still get theirs.
    assert lines == [greeting, greeting, refusal, greeting, greeting], lines
    d.wait_log(r"Unable to handle incoming SMTP connection to 127\.0\.0\.1:25: out of connection slots")
    # Every connection above ended with the client: once the workers have
    # seen that, the places are free again.
    again = ["127.0.0.2", "127.0.0.2", "127.0.0.1", "127.0.0.1"]
    wait_until(lambda: first_lines(d, again) == [greeting] * 4, WAIT_TIMEOUT, "four greetings again")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# Clients of the default source may not relay; ok.test takes their mail.
LONG_LINE_CONFIG = BASE_CONFIG + "smtp-listener 127.0.0.1:25\nrelay-domain ok.test\n"

# The client of the long-line messages.
LONG_LINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "long_line.py")


def test_a_long_header_line_costs_about_what_it_costs_in_the_body(sandbox):
    sandbox.write_config(LONG_LINE_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    size = 32 << 20
    r = d.client(["/usr/bin/python3", LONG_LINE, str(size), "DATA:body", "DATA:header", "BDAT:body", "BDAT:header"],
                 timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    data_body, data_header, bdat_body, bdat_header = (float(line.split()[2]) for line in r.stdout.splitlines())
    assert data_header <= 10 * data_body + 2, (data_header, data_body)
    assert bdat_header <= 10 * bdat_body + 2, (bdat_header, bdat_body)
    # Each message is stored with the line whole.
    line = b"X-Long: " + b"a" * (size - 10) + b"\r\n"
    stored = [f for f in glob.glob(sandbox.path("spool", "**", "*"), recursive=True)
              if os.path.isfile(f) and os.path.getsize(f) > size]
    assert len(stored) == 4, stored
    for f in stored:
        with open(f, "rb") as content:
            assert line in content.read(), f
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# Sends the DATA content of the file argv[1], dot-stuffed already, to
# b@dots.test and prints the final reply.
DOT_LINES = SMTP_REPLY + r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", 25), 600)
f = s.makefile("rb")
reply(f)
for c in (b"EHLO client.example", b"MAIL FROM:<a@client.example>", b"RCPT TO:<b@dots.test>", b"DATA"):
    s.sendall(c + b"\r\n")
    reply(f)
with open(sys.argv[1], "rb") as data:
    s.sendfile(data)
s.sendall(b".\r\n")
print(reply(f).decode().strip(), flush=True)
"""

DOTS_CONFIG = BASE_CONFIG + """\
smtp-listener 127.0.0.1:25
relay-domain dots.test
<domain dots.test>
type file
file-format newfile-plain
file-destination /var/lib/orvn/out
</domain>
"""


def test_a_message_of_dot_lines_is_taken_and_delivered_whole(sandbox):
    # 64 MiB of lines that begin with a dot: 4.5 million of them, more than
    # the message record could list.
    size = 64 << 20
    count = size // 15
    head = b"Subject: dots\r\n\r\n"
    wire = os.path.join(sandbox.root, "dots.eml")
    with open(wire, "wb") as f:
        f.write(head)
        for start in range(0, count, 1 << 16):
            f.write(b"".join(b"..%012d\r\n" % i for i in range(start, min(count, start + (1 << 16)))))
    os.makedirs(sandbox.path("lib", "out"))
    sandbox.write_config(DOTS_CONFIG)
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    before = d.memory_kib()
    r = d.client(["/usr/bin/python3", "-c", DOT_LINES, wire], timeout=300)
    assert r.stdout.startswith("250 2.6.0 "), r.stdout + r.stderr
    done = wait_until(lambda: [n for n in os.listdir(sandbox.path("lib", "out")) if not n.endswith(".tmp")],
                      120, "the delivered file")
    assert len(done) == 1, done
    with open(sandbox.path("lib", "out", done[0]), "rb") as f:
        delivered = f.read()
    # The file has Unix line ends, behind the Return-Path and Received fields.
    with open(wire, "rb") as f:
        content = f.read().replace(b"\n..", b"\n.").replace(b"\r\n", b"\n")
    assert delivered.endswith(content) and len(delivered) - len(content) < 1000, (len(delivered), len(content))
    assert delivered.startswith(b"Return-Path: <a@client.example>\nReceived: "), delivered[:200]
    assert d.memory_kib("VmHWM") - before <= 2 * size // 1024, (d.memory_kib("VmHWM"), before)
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# Streams an endless header line from 127.0.0.2 after DATA, as fast as the
# connection takes it; prints "sent" after the first 32 MiB.
ENDLESS_LINE = r"""
import socket
s = socket.create_connection(("127.0.0.1", 25), 60, source_address=("127.0.0.2", 0))
f = s.makefile("rb")
f.readline()
for c in (b"HELO client.example", b"MAIL FROM:<a@client.example>", b"RCPT TO:<b@ok.test>", b"DATA"):
    s.sendall(c + b"\r\n")
    f.readline()
s.sendall(b"X-Long: ")
piece = b"a" * (1 << 20)
try:
    for i in range(32):
        s.sendall(piece)
    print("sent", flush=True)
    while True:
        s.sendall(piece)
except OSError:
    pass
"""


def test_a_stop_ends_the_reading_of_a_long_line(sandbox):
    sandbox.write_config(LONG_LINE_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    client = subprocess.Popen(d.in_namespace(["/usr/bin/python3", "-c", ENDLESS_LINE]), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    try:
        # Well into the line, the stop; the client goes on sending.
        assert client.stdout.readline() == b"sent\n"
        d.signal(signal.SIGTERM)
        assert d.wait_exit(timeout=10) == 0
    finally:
        client.kill()
        client.wait()
