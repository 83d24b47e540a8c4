"""Recipients that reception refuses for their syntax but keeps after "XACK
off", over SMTP and from a batch-SMTP pickup file, in the running daemon:
the notification the sender gets carries them escaped, so that none of
their bytes splits a line of it, a bounce processor fed that notification
finds only failures, and no accounting field holds a raw control byte."""

import csv
import email
import email.policy
import os
import signal
import subprocess

from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until
from test_mail import FULL_DIALOGUE, RECEIVED, dialogue
from test_smtp_delivery import messages, world

EXCHANGER = "127.0.0.41"
RECORDS = {"mx": [("sender.example", "mx.sender.example", 10)], "a": [("mx.sender.example", EXCHANGER)]}

CONFIG = BASE_CONFIG + """\
name-server 127.0.0.1
discard-bad-mailers no
pickup /var/lib/orvn/pickup /var/lib/orvn/bad
""" + RELAY_LISTENER + """\
<domain sink.example>
type discard
</domain>
<bounce-processor>
<address-list>
domain bounces.example
</address-list>
</bounce-processor>
<acct-file "|/var/lib/orvn/acctpipe /var/lib/orvn/acct.csv">
records r,b,rb,rs
retry-interval 0
record-fields r orig,rcpt
record-fields b orig,rcpt,dsnAction,dsnStatus,dsnDiag
record-fields rb orig,rcpt,dsnAction,dsnStatus,dsnDiag
record-fields rs orig,rcpt,dsnAction,dsnStatus,dsnDiag
</acct-file>
"""

# The refused addresses of each way in, and the form the notification
# carries them in. A lone CR ends a line of a pickup file, and LF ends a
# command line everywhere: neither can reach an address there.
SMTP_REFUSED = [
    (b"forged@victim.test\rAction:delivered\rStatus:2.0.0@dst.test",
     "forged@victim.test\\x0DAction:delivered\\x0DStatus:2.0.0@dst.test"),
    (b"d\0e@dst.test", "d\\x00e@dst.test"),
    (b"esc\x1b[2J@dst.test", "esc\\x1B[2J@dst.test"),
    (b"del\x7f@dst.test", "del\\x7F@dst.test"),
    (b"cr@dst\r.test", "cr@dst\\x0D.test"),
]
BATCH_REFUSED = [
    (b"p\0q@dst.test", "p\\x00q@dst.test"),
    (b"b\x1b]0;x\x07@dst.test", "b\\x1B]0;x\\x07@dst.test"),
    (b"w@dst\x7f.test", "w@dst\\x7F.test"),
]

SEND = r"""
import smtplib, sys
with open(sys.argv[1], 'rb') as f:
    data = f.read()
with smtplib.SMTP('127.0.0.1', 25, timeout=20) as s:
    s.sendmail('', ['returns@bounces.example'], data)
print('sent')
"""


def raw_controls(data):
    """The control bytes of data other than those of its CR LF line ends."""
    return sorted({b for b in data.replace(b"\r\n", b"") if b < 0x20 or b == 0x7F})


def rows(sandbox):
    try:
        with open(sandbox.path("lib", "acct.csv"), newline="", encoding="latin-1") as f:
            return [r for r in csv.reader(f) if r and r[0] != "type"]
    except FileNotFoundError:
        return []


def test_refused_recipients_reach_report_and_records_only_escaped(sandbox):
    for name in ("pickup", "bad"):
        os.makedirs(sandbox.path("lib", name))
    with open(sandbox.path("lib", "acctpipe"), "w") as f:
        f.write('#!/bin/sh\nexec cat >> "$1"\n')
    os.chmod(sandbox.path("lib", "acctpipe"), 0o755)
    sandbox.write_config(CONFIG)
    d = sandbox.start(prefix=world([EXCHANGER], RECORDS))
    d.wait_running()
    d.wait_listening()

    lines = [b"EHLO client.example", b"XACK off", b"MAIL FROM:<s@sender.example>", b"RCPT TO:<ok@sink.example>"]
    lines += [b"RCPT TO:<" + a + b">" for a, _ in SMTP_REFUSED]
    lines += [b"DATA", b"Subject: smtp\r\n\r\nbody\r\n."]
    replies = dialogue(d, lines, FULL_DIALOGUE)
    assert replies[-1] == RECEIVED.encode() + b"\r\n", replies

    batch = b"XACK off\nMAIL FROM:<s@sender.example>\nRCPT TO:<ok@sink.example>\n"
    batch += b"".join(b"RCPT TO:<" + a + b">\n" for a, _ in BATCH_REFUSED)
    batch += b"DATA\nSubject: batch\n\nbody\n.\n"
    with open(sandbox.path("lib", "batch"), "wb") as f:
        f.write(batch)
    os.rename(sandbox.path("lib", "batch"), sandbox.path("lib", "pickup", "batch"))

    reports = wait_until(lambda: (lambda m: m if len(m) == 2 else None)(messages(sandbox, EXCHANGER)), 30,
                         "the two notifications; log:\n" + sandbox.log_text())
    expected = {}
    for env, content in reports:
        assert raw_controls(content) == [], content
        report = email.message_from_bytes(content, policy=email.policy.compat32)
        assert not report.defects, report.defects
        status = [p for p in report.walk() if p.get_content_type() == "message/delivery-status"]
        assert len(status) == 1, content
        blocks = status[0].get_payload()
        finals = [b.get_all("Final-Recipient") for b in blocks[1:]]
        refused = SMTP_REFUSED if b"\r\nSubject: smtp\r\n" in content else BATCH_REFUSED
        assert finals == [["rfc822;" + shown] for _, shown in refused], content
        assert [b["Action"] for b in blocks[1:]] == ["failed"] * len(refused), content
        expected[content] = refused

    # Each notification comes back to the bounce processor: one failure per
    # refused recipient, and no other record.
    for n, content in enumerate(expected):
        path = sandbox.path("lib", f"report{n}")
        with open(path, "wb") as f:
            f.write(content)
        r = d.client(["/usr/bin/python3", "-c", SEND, path])
        assert r.returncode == 0 and "sent" in r.stdout, r.stdout + r.stderr
    total = sum(len(refused) for refused in expected.values())
    wait_until(lambda: len([r for r in rows(sandbox) if r[0] in ("rb", "rs")]) >= total, 30,
               "the bounce records; log:\n" + sandbox.log_text())
    d.signal(signal.SIGTERM)
    assert d.wait_exit(60) == 0

    records = rows(sandbox)
    processed = [r for r in records if r[0] in ("rb", "rs")]
    assert sorted(r[0] for r in processed) == ["rb"] * total, processed
    assert all(r[3] == "failed" for r in processed), processed
    sent = [r for r in records if r[0] in ("r", "b")]
    assert len([r for r in sent if r[0] == "b"]) == total, sent
    for row in sent:
        for field in row:
            assert not [c for c in field if ord(c) < 0x20 or ord(c) == 0x7F], row
    shown = sorted(s for refused in expected.values() for _, s in refused)
    assert sorted(r[2] for r in sent if r[0] == "b") == shown, sent
