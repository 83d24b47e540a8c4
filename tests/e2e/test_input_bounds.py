"""What one message, one recipient or one file can make the running daemon
write, hold or repeat is bounded where it comes in: a merged copy, one
recipient's variables, the recipients of a transaction with XACK off, the
parts check of many recipients and a batch-SMTP command line."""

import ast
import csv
import glob
import os
import re
import subprocess

import pytest

from conftest import BASE_CONFIG, SMTP_REPLY, WAIT_TIMEOUT, wait_until
from test_recipient_bounds import LISTENER, start, stop

ACCT = """\
<acct-file /var/log/orvn/acct.csv>
records d,b
record-fields d rcpt,dsnStatus
record-fields b rcpt,dsnStatus
</acct-file>
"""

# max-message-size 1000 is the source's bound.
COPY_CONFIG = BASE_CONFIG + LISTENER + ACCT + """\
<domain file.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/out
</domain>
<domain pipe.example>
type pipe
command "/bin/dd of=/var/lib/orvn/out/${user} status=none"
</domain>
"""


def records(sandbox):
    """{recipient: (record type, status)} of the accounting file."""
    found = {}
    for name in glob.glob(sandbox.path("log", "acct*.csv")):
        with open(name, newline="") as f:
            for row in csv.reader(f):
                if row and row[0] in ("d", "b"):
                    found[row[1]] = (row[0], row[2])
    return found


# Sends the lines of its input all at once and prints every reply up to the
# reply to the final dot (or the close).
PIPELINED = SMTP_REPLY + r"""
import ast, socket, sys
s = socket.create_connection(("127.0.0.1", 25), 120)
f = s.makefile("rb")
print(ascii(reply(f)), flush=True)
s.sendall(b"".join(line + b"\r\n" for line in ast.literal_eval(sys.stdin.read())))
while True:
    text = reply(f)
    print(ascii(text), flush=True)
    if text.startswith((b"250 2.6.0 message", b"221 ")) or text[:1] in (b"5", b"4") and b"RCPT" not in text:
        break
"""


def pipelined(d, lines, timeout=WAIT_TIMEOUT):
    r = d.client(["/usr/bin/python3", "-c", PIPELINED], timeout=timeout, input=repr(lines))
    assert r.returncode == 0, r.stdout + r.stderr
    return [ast.literal_eval(line) for line in r.stdout.splitlines()]


@pytest.mark.parametrize("domain", ["file.example", "pipe.example"])
def test_a_merged_copy_past_the_size_bound_fails_its_recipient(sandbox, domain):
    d = start(sandbox, COPY_CONFIG)
    # 200 bytes of references to a 100-byte value: a copy of 10,000 bytes
    # from a message of about 250.
    value = b"v" * 100
    lines = [b"EHLO client.example", b"XMRG FROM:<s@src.example>",
             b"XDFN v=" + value, b"RCPT TO:<big@%s>" % domain.encode(),
             b"XDFN v=x", b"RCPT TO:<small@%s>" % domain.encode(),
             b"XPRT 1 LAST", b"Subject: merge\r\n\r\n" + b"[v]" * 66 + b"\r\n."]
    replies = pipelined(d, lines)
    assert replies[-1] == b"250 2.6.0 message received\r\n", replies
    want = {f"big@{domain}", f"small@{domain}"}
    wait_until(lambda: set(records(sandbox)) == want, WAIT_TIMEOUT, "both outcomes")
    outcome = records(sandbox)
    assert outcome[f"small@{domain}"][0] == "d", outcome
    assert outcome[f"big@{domain}"][0] == "b" and outcome[f"big@{domain}"][1].startswith("5.3.4"), outcome
    # The copy that fits is whole; nothing past the bound was written.
    out = sandbox.path("lib", "out")
    copies = {}
    for name in os.listdir(out):
        with open(os.path.join(out, name), "rb") as f:
            copies[name] = f.read()
    assert any(b"x" * 66 in data for data in copies.values()), copies
    assert all(len(data) <= 1000 for data in copies.values()), {n: len(v) for n, v in copies.items()}
    d.wait_log(r"message too large: the merged copy for this recipient would pass 1000 bytes")
    stop(d)


# With XACK off, each count read from the input sends that many XDFN lines
# of distinct names; then a NOOP, whose reply it prints. At an empty line an
# RCPT, then the last part: it prints the reply to that.
XDFN_STREAM = SMTP_REPLY + r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", 25), 120)
f = s.makefile("rb")
reply(f)
for c in (b"EHLO client.example", b"XACK OFF", b"XMRG FROM:<s@src.example>"):
    s.sendall(c + b"\r\n")
    reply(f)
value = b"=" + b"v" * 8000 + b"\r\n"
sent = 0
for line in sys.stdin:
    if not line.strip():
        break
    end = sent + int(line)
    for start in range(sent, end, 64):
        s.sendall(b"".join(b"XDFN n%07d" % i + value for i in range(start, min(start + 64, end))))
    sent = end
    s.sendall(b"NOOP\r\n")
    print(ascii(reply(f)), flush=True)
s.sendall(b"RCPT TO:<r@src.example>\r\nXPRT 1 LAST\r\n")
print(ascii(reply(f)), flush=True)
s.sendall(b"QUIT\r\n")
"""


def test_one_recipients_variables_are_bounded(sandbox):
    d = start(sandbox, BASE_CONFIG + LISTENER, "--dontSend")
    # With XACK on, the XDFN that would take one recipient's variables past
    # 1 MiB is refused.
    lines = [b"EHLO client.example", b"XMRG FROM:<s@src.example>"]
    lines += [b"XDFN n%03d=" % i + b"v" * 8000 for i in range(132)]
    replies = pipelined(d, lines)
    assert replies[3:134] == [b"250 2.0.0 ok\r\n"] * 131, replies[3:134]
    assert replies[134].startswith(b"501 5.5.4 error defining variable n131: the variables of one recipient would "
                                   b"pass 1048576 bytes in \"XDFN n131="), replies[134][:200]

    # With XACK off, those past the bound are dropped, and the first
    # refusal is the transaction's reply: 160 MB more of variables leave the
    # daemon's memory where it was (once the sanitizer's quarantine of freed
    # memory is full).
    client = subprocess.Popen(d.in_namespace(["/usr/bin/python3", "-c", XDFN_STREAM]), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        def more(n):
            client.stdin.write(b"%d\n" % n)
            client.stdin.flush()
            assert client.stdout.readline() == b"b'250 2.0.0 NOOP ok\\r\\n'\n"
            return d.memory_kib()
        first = more(40000)
        after = more(20000)
        client.stdin.write(b"\n")
        client.stdin.flush()
        data = ast.literal_eval(client.stdout.readline().decode())
    finally:
        client.kill()
        client.wait()
    assert data.startswith(b"501 5.5.4 error defining variable n0000130: the variables of one recipient would pass "
                           b"1048576 bytes for \"XDFN n0000130="), data[:200]
    assert (after - first) * 1024 < 20000 * 8000 // 4, (first, after)
    stop(d)


def test_xack_off_at_the_recipient_bound_sends_no_reply_out_of_turn(sandbox):
    d = start(sandbox, BASE_CONFIG + LISTENER + ACCT + "spool-max-recipients 100\n<domain sink.example>\n"
              "type discard\n</domain>\n")
    rcpts = [f"r{i:03d}@sink.example" for i in range(150)]
    lines = [b"EHLO client.example", b"XACK OFF", b"MAIL FROM:<s@src.example>"]
    lines += [b"RCPT TO:<%s>" % r.encode() for r in rcpts]
    lines += [b"DATA", b"QUIT"]
    replies = pipelined(d, lines)
    # A client that has switched acknowledgements off reads no reply to an
    # RCPT: the first refusal is DATA's reply, and the message is sent again.
    assert replies[4:] == [b'452 4.5.3 Maximum number of recipients reached (100 in queue) for '
                           b'"RCPT TO:<r100@sink.example>"\r\n', b"221 2.0.0 mta.example.com says goodbye\r\n"], \
        replies[4:8]
    stop(d)
    assert records(sandbox) == {}


def test_the_parts_check_is_linear_in_the_ranges(sandbox):
    # 40,000 recipients each naming all of 40,000 parts: a check part by
    # part takes 1.6 billion steps.
    n = 40000
    d = start(sandbox, BASE_CONFIG + LISTENER.replace("max-message-size 1000", "max-message-size 0") +
              "spool-max-recipients 100000\n", "--dontSend")
    lines = [b"EHLO client.example", b"XACK OFF", b"XMRG FROM:<s@src.example>"]
    for i in range(n):
        lines += [b"XDFN *parts=1-%d" % n, b"RCPT TO:<r%05d@sink.example>" % i]
    for i in range(1, n + 1):
        lines += [b"XPRT %d%s" % (i, b" LAST" if i == n else b""), b"p\r\n."]
    replies = pipelined(d, lines, timeout=60)
    assert replies[-1] == b"250 2.6.0 message received\r\n", replies[-3:]
    stop(d)


def test_a_batch_smtp_command_line_is_bounded(sandbox):
    d = start(sandbox, BASE_CONFIG + LISTENER)
    before = d.memory_kib("VmHWM")
    # 64 MB of one EHLO line.
    path = sandbox.path("lib", "long")
    with open(path, "wb") as f:
        f.write(b"EHLO " + b"x" * (64 << 20))
    os.rename(path, sandbox.path("lib", "pickup", "long"))
    wait_until(lambda: os.listdir(sandbox.path("lib", "bad")) == ["long"], WAIT_TIMEOUT, "the file in bad mail")
    assert (d.memory_kib("VmHWM") - before) < 30 * 1024, (before, d.memory_kib("VmHWM"))
    d.wait_log(r"command line too long")
    lines = [line for line in sandbox.log_text().splitlines() if "command line too long" in line]
    assert len(lines) == 1 and re.search(r'Error processing file "/var/lib/orvn/pickup/long": command line too '
                                         r'long in line 1: EHLO x{195}\.\.\.$', lines[0]), lines
    stop(d)
