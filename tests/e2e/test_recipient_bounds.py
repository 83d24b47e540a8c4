"""The recipients of one transaction are bounded where they come in, in the
running daemon: by the spool's recipient bound, by what the records of one
spool file can hold, and by the parts a merge recipient may name."""

import ast
import csv
import glob
import os
import re
import signal
import subprocess

import pytest

from conftest import BASE_CONFIG, SMTP_REPLY, WAIT_TIMEOUT, wait_until
from test_command_channel import connect, socket_path
from test_mail import FULL_DIALOGUE, RECEIVED, dialogue, into_bad_mail, stored_messages

LISTENER = """\
smtp-listener 127.0.0.1:25 source=internal
<source internal>
always-allow-relaying yes
allow-mailmerge yes
max-message-size 1000
</source>
pickup /var/lib/orvn/pickup /var/lib/orvn/bad
"""

BOUND_CONFIG = BASE_CONFIG + LISTENER + """\
spool-max-recipients 100
<domain sink.example>
type discard
</domain>
<acct-file /var/log/orvn/acct.csv>
records d
record-fields d rcpt
</acct-file>
"""


def start(sandbox, config, *args):
    for name in ("pickup", "bad", "out"):
        os.makedirs(sandbox.path("lib", name))
    sandbox.write_config(config)
    d = sandbox.start(*args)
    d.wait_running()
    d.wait_listening()
    return d


def stop(d):
    d.signal(signal.SIGTERM)
    assert d.wait_exit(60) == 0


def delivered(sandbox):
    rcpts = []
    for name in glob.glob(sandbox.path("log", "acct-*.csv")):
        with open(name, newline="") as f:
            rcpts += [row[1] for row in csv.reader(f) if row and row[0] == "d"]
    return sorted(rcpts)


def test_the_spool_bound_counts_each_recipient_as_it_comes_in(sandbox):
    d = start(sandbox, BOUND_CONFIG)
    # A pickup file with more recipients than the spool may hold is never
    # taken.
    receivers = "".join(f"x-receiver: p{i:03d}@sink.example\n" for i in range(101))
    into_bad_mail(sandbox, "many", f"x-sender: s@src.example\n{receivers}Subject: many\n\nbody\n".encode())
    assert ('Error processing file "/var/lib/orvn/pickup/many": Maximum number of recipients reached '
            '(100 in queue)\n') in sandbox.log_text()

    # Over SMTP the recipient past the bound is refused, and the message
    # goes to the ones taken.
    rcpts = [f"r{i:03d}@sink.example" for i in range(101)]
    lines = [b"EHLO client.example", b"MAIL FROM:<s@src.example>"]
    lines += [b"RCPT TO:<%s>" % r.encode() for r in rcpts]
    lines += [b"DATA", b"Subject: bound\r\n\r\nbody\r\n."]
    replies = dialogue(d, lines, FULL_DIALOGUE)
    assert replies[3:103] == [b"250 2.1.5 <%s> ok\r\n" % r.encode() for r in rcpts[:100]], replies[3:103]
    assert replies[103] == (b'452 4.5.3 Maximum number of recipients reached (100 in queue) in '
                            b'"RCPT TO:<r100@sink.example>"\r\n'), replies[103]
    assert replies[104:] == [b"354 send message\r\n", RECEIVED.encode() + b"\r\n"], replies[104:]
    wait_until(lambda: len(delivered(sandbox)) >= 100, WAIT_TIMEOUT, "the deliveries")
    stop(d)
    assert delivered(sandbox) == rcpts[:100]


# Streams RCPTs with an ORCPT of argv[1] bytes with acknowledgements off: for
# each count read from the input, that many more, then a NOOP, whose reply
# it prints. At an empty line one more RCPT acknowledged, then DATA: it
# prints both replies.
STREAM = SMTP_REPLY + r"""
import socket, sys
length = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", 25), 600)
f = s.makefile("rb")
reply(f)
for c in (b"EHLO client.example", b"XACK OFF", b"MAIL FROM:<s@src.example>"):
    s.sendall(c + b"\r\n")
    reply(f)
orcpt = b" ORCPT=rfc822;" + b"o" * length + b"\r\n"
sent = 0
def rcpts(n):
    global sent
    end = sent + n
    for start in range(sent, end, 256):
        s.sendall(b"".join(b"RCPT TO:<r%07d@sink.example>" % i + orcpt for i in range(start, min(start + 256, end))))
    sent = end
for line in sys.stdin:
    if not line.strip():
        break
    rcpts(int(line))
    s.sendall(b"NOOP\r\n")
    print(ascii(reply(f)), flush=True)
s.sendall(b"XACK ON\r\n")
reply(f)
rcpts(1)
print(ascii(reply(f)), flush=True)
s.sendall(b"DATA\r\n")
print(ascii(reply(f)), flush=True)
s.sendall(b"QUIT\r\n")
"""

RANGE = 2147483647
ORCPT = 8000


def string_length(n):
    return n + (1 if n < 64 else 2 if n < 256 else 4)


def test_recipients_whose_records_cannot_be_stored_are_refused_at_once(sandbox):
    d = start(sandbox, BASE_CONFIG + LISTENER + "spool-max-recipients 100000000\n", "--dontSend")
    # The record of one of these recipients, and what the file keeps for a
    # report on it: about the record once more and a kilobyte for its texts.
    record = 4 + string_length(len("r0000000@sink.example")) + string_length(len("rfc822;") + ORCPT) + 3
    fits = RANGE // (2 * record + 1000)
    client = subprocess.Popen(d.in_namespace(["/usr/bin/python3", "-c", STREAM, str(ORCPT)]), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        before = d.memory_kib()

        def more(n):
            client.stdin.write(b"%d\n" % n)
            client.stdin.flush()
            assert client.stdout.readline() == b"b'250 2.0.0 NOOP ok\\r\\n'\n"
            return d.memory_kib()

        # About a GiB of ORCPTs fills the range with the records and their
        # room; the last thousand are refused.
        full = more(fits + 1000)
        # 20,000 more, 160 MB of ORCPTs, are refused and leave the daemon's
        # memory where it was.
        after = more(20000)
        client.stdin.write(b"\n")
        client.stdin.flush()
        acknowledged, data = (ast.literal_eval(client.stdout.readline().decode()) for _ in range(2))
    finally:
        client.kill()
        client.wait()
    refusal = (b"452 4.5.3 too many recipients (their records and the room for reports on them would pass offset "
               b"2147483647 of the spool file)")
    assert acknowledged.startswith(refusal + b' in "RCPT TO:<r%07d@sink.example> ORCPT=' % (fits + 21000)), \
        acknowledged[:300]
    assert data.startswith(refusal + b' for "RCPT TO:<r'), data[:300]
    # The first recipient refused: its record would still have fitted, but
    # not with the room for the reports.
    first = int(re.match(rb'.* for "RCPT TO:<r(\d+)@', data).group(1))
    assert RANGE // (2 * record + 1100) <= first <= fits < RANGE // record, (first, fits)
    assert (after - full) * 1024 < 20000 * ORCPT // 4, (before, full, after)
    stop(d)


PARTS_CONFIG = BASE_CONFIG + LISTENER + """\
<domain out.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/out
</domain>
"""


def test_a_parts_list_names_each_part_once(sandbox):
    d = start(sandbox, PARTS_CONFIG)
    # Part 2 is 600 bytes: named twice, a copy would pass the 1000 bytes the
    # source allows.
    body = "b" * 598
    refused = [(b"1,1", b"1"), (b"1-2,2", b"2"), (b"2,1-2", b"2"), (b",".join([b"1"] * 4089), b"1")]
    lines = [b"EHLO client.example"]
    for parts, _ in refused:
        lines += [b"XMRG FROM:<s@src.example>", b"XDFN *parts=" + parts]
    lines += [b"XMRG FROM:<s@src.example>", b"XDFN *parts=1,3,2", b"RCPT TO:<a@out.example>",
              b"XDFN *parts=1-3", b"RCPT TO:<b@out.example>",
              b"XPRT 1", b"Subject: parts\r\n\r\n.", b"XPRT 2", body.encode() + b"\r\n.", b"XPRT 3 LAST", b"c\r\n."]
    replies = dialogue(d, lines, FULL_DIALOGUE)
    for i, (parts, number) in enumerate(refused):
        assert replies[2 + 2 * i:4 + 2 * i] == [
            b"250 2.1.0 XMRG ok\r\n",
            b"501 5.5.4 error defining variable *parts: Error in parts list: part " + number +
            b' named more than once in "XDFN *parts=' + parts + b'"\r\n'], replies[2 + 2 * i:4 + 2 * i]
    assert replies[-11:] == [b"250 2.1.0 XMRG ok\r\n", b"250 2.0.0 ok\r\n", b"250 2.1.5 <a@out.example> ok\r\n",
                             b"250 2.0.0 ok\r\n", b"250 2.1.5 <b@out.example> ok\r\n",
                             b"354 send part\r\n", b"250 2.6.0 part ok\r\n", b"354 send part\r\n",
                             b"250 2.6.0 part ok\r\n", b"354 send part\r\n", RECEIVED.encode() + b"\r\n"], replies[-11:]

    # Each copy holds its parts in the order named; a copy is whole once it
    # has its ".msg" name.
    def copies():
        found = []
        for name in [n for n in os.listdir(sandbox.path("lib", "out")) if n.endswith(".msg")]:
            with open(sandbox.path("lib", "out", name)) as f:
                found.append(f.read().split("Subject: parts\n\n", 1)[-1])
        return sorted(found)
    wait_until(lambda: len(copies()) == 2, WAIT_TIMEOUT, "the two copies")
    assert copies() == sorted([f"c\n{body}\n", f"{body}\nc\n"]), copies()

    # A batch-SMTP file with such a list goes to the bad mail.
    into_bad_mail(sandbox, "parts", b"XMRG FROM:<s@src.example>\r\nXDFN *parts=2,1-2\r\n"
                                    b"RCPT TO:<e@out.example>\r\nXPRT 1\r\nSubject: b\r\n\r\n.\r\n"
                                    b"XPRT 2 LAST\r\nbody\r\n.\r\n")
    assert ('Error processing file "/var/lib/orvn/pickup/parts": error defining variable *parts: Error in parts '
            'list: part 2 named more than once in line 2: XDFN *parts=2,1-2\n') in sandbox.log_text()
    stop(d)


# Opens argv[1] sessions, each with a transaction, and sends argv[2] RCPTs
# on each in turn, then DATA: prints the RCPTs acknowledged and the
# messages received.
SESSIONS = SMTP_REPLY + r"""
import socket, sys
sessions, rcpts = int(sys.argv[1]), int(sys.argv[2])
conns = []
for n in range(sessions):
    s = socket.create_connection(("127.0.0.1", 25), 60)
    f = s.makefile("rb")
    reply(f)
    for c in (b"EHLO client.example", b"MAIL FROM:<s@src.example>"):
        s.sendall(c + b"\r\n")
        reply(f)
    conns.append((s, f))
taken = 0
for i in range(rcpts):
    for n, (s, f) in enumerate(conns):
        s.sendall(b"RCPT TO:<s%02d-%03d@sink.example>\r\n" % (n, i))
        taken += reply(f).startswith(b"250 ")
received = 0
for s, f in conns:
    s.sendall(b"DATA\r\n")
    if reply(f).startswith(b"354"):
        s.sendall(b"Subject: s\r\n\r\nbody\r\n.\r\n")
        received += reply(f).startswith(b"250 ")
    s.sendall(b"QUIT\r\n")
print(taken, received)
"""


def queued_recipients(sandbox):
    return sorted(r["address"].decode() for m in stored_messages(sandbox).values() for r in m["recipients"])


def test_concurrent_sessions_share_the_spool_bound(sandbox):
    d = start(sandbox, BOUND_CONFIG, "--dontSend")
    out = d.client(["/usr/bin/python3", "-c", SESSIONS, "10", "99"], timeout=120)
    taken, received = map(int, out.stdout.split())
    # Nothing leaves: the bound holds whatever was taken.
    assert 99 <= taken <= 100 and received >= 1, out.stdout
    stop(d)
    assert len(queued_recipients(sandbox)) == taken


ALIAS_BOUND_CONFIG = BOUND_CONFIG + "aliases-file /etc/orvn/aliases\ntrace-alias-expansion yes\n"


def test_alias_expansions_wait_for_room_in_the_spool_bound(sandbox):
    targets = [f"t{i:02d}@sink.example" for i in range(40)]
    with open(sandbox.path("etc", "aliases"), "w") as f:
        f.write("team: " + ",".join(targets) + "\n")
    d = start(sandbox, ALIAS_BOUND_CONFIG)
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 10, "the command socket")
    c = connect(sandbox)
    assert "paused" in c.command('<pauseQueue queue="*/*"/>')
    lines = [b"EHLO client.example"]
    for _ in range(5):
        lines += [b"MAIL FROM:<s@src.example>", b"RCPT TO:<team@mta.example.com>", b"DATA", b"Subject: t\r\n\r\nb\r\n."]
    replies = dialogue(d, lines, FULL_DIALOGUE)
    assert replies.count(RECEIVED.encode() + b"\r\n") == 5, replies
    # Two expansions fit beside the three aliases waiting; the third waits.
    wait_until(lambda: len(queued_recipients(sandbox)) >= 83, WAIT_TIMEOUT, "two expansions")
    wait_until(lambda: sandbox.log_text().count("alias: processing...") >= 3, WAIT_TIMEOUT, "the third expansion")
    held = queued_recipients(sandbox)
    assert len(held) == 83 and held.count("team@mta.example.com") == 3, held

    # Once deliveries make room, every expansion goes through.
    assert "resumed" in c.command('<resumeQueue queue="*/*"/>')
    c.close()
    wait_until(lambda: len(delivered(sandbox)) >= 200, WAIT_TIMEOUT, "the deliveries")
    stop(d)
    assert delivered(sandbox) == sorted(targets * 5)


# A file whose own recipients pass the bound goes to the bad mail at its
# first reading, whatever is queued; one that only meets what is queued
# waits for a later scan.
PLAIN = "x-sender: s@src.example\n{}Subject: many\n\nbody\n"
BSMTP = "MAIL FROM:<s@src.example>\r\n{}DATA\r\nSubject: many\r\n\r\nbody\r\n.\r\n"


@pytest.mark.parametrize("form,line", [(PLAIN, "x-receiver: p{:03d}@sink.example\n"),
                                       (BSMTP, "RCPT TO:<p{:03d}@sink.example>\r\n")], ids=["plain", "bsmtp"])
def test_a_file_that_can_never_fit_goes_to_bad_mail_once(sandbox, form, line):
    d = start(sandbox, BOUND_CONFIG, "--dontSend")
    # One recipient queued.
    replies = dialogue(d, [b"EHLO client.example", b"MAIL FROM:<s@src.example>", b"RCPT TO:<q@sink.example>",
                           b"DATA", b"Subject: q\r\n\r\nb\r\n."], FULL_DIALOGUE)
    assert replies[-1] == RECEIVED.encode() + b"\r\n", replies
    into_bad_mail(sandbox, "many", form.format("".join(line.format(i) for i in range(150))).encode())
    # A file of 60 fits alone: it waits while 60 are held beside it.
    with open(sandbox.path("lib", "some"), "w") as f:
        f.write(form.format("".join(line.format(i) for i in range(60))))
    for i in range(2):
        dialogue(d, [b"EHLO client.example", b"MAIL FROM:<s@src.example>"] +
                 [b"RCPT TO:<h%d-%02d@sink.example>" % (i, n) for n in range(20)] +
                 [b"DATA", b"Subject: h\r\n\r\nb\r\n."], FULL_DIALOGUE)
    os.rename(sandbox.path("lib", "some"), sandbox.path("lib", "pickup", "some"))
    d.wait_log(r'Error processing file "/var/lib/orvn/pickup/some": ')
    stop(d)
    log = sandbox.log_text()
    assert log.count('Error processing file "/var/lib/orvn/pickup/many"') == 1, log[-3000:]
    assert ('Error processing file "/var/lib/orvn/pickup/many": Maximum number of recipients reached '
            '(100 in queue)\n') in log
    assert os.listdir(sandbox.path("lib", "bad")) == ["many"]
    assert os.listdir(sandbox.path("lib", "pickup")) == ["some"]
    assert len(queued_recipients(sandbox)) == 41
