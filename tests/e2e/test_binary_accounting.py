"""The binary accounting file of the running daemon, read back with the
independent reader binacct.py: delivery, bounce and reception records
counted by type and checked field by field (SMTP deliveries and full
report records too), the file moved at its size limit with the record
summary in the log, rotated at a start on a new day, and a file left
damaged mended at the start."""

import glob
import os
import re
import time

import binacct
from conftest import BASE_CONFIG, wait_until
from test_accounting import PIPE, domains, start_daemon, stop
from test_mail import RECEIVED, swaks
from test_smtp_delivery import CONFIG, VMTA_CONFIG, messages, send, world

CAP = """#!/bin/sh
cat > /dev/null
case "$1" in
  gone*) exit 67 ;;
esac
exit 0
"""

LISTENER = """\
smtp-listener 127.0.0.1:25 source=internal
<source internal>
always-allow-relaying yes
max-rcpt-per-message 3
accept-invalid-recipients yes
</source>
""" + domains("/var/lib/orvn/cap $user") + """\
<acct-file "|/var/lib/orvn/acctpipe /var/lib/orvn/seen.csv">
records d,b
record-fields d rcpt,dsnAction
record-fields b rcpt,dsnAction
retry-interval 0
</acct-file>
"""

BINARY = "/var/log/orvn/acct.dat"


def start(sandbox, extra):
    return start_daemon(sandbox, {"cap": CAP, "acctpipe": PIPE},
                        BASE_CONFIG + LISTENER + f"acct-file {BINARY}\n" + extra)


def seen(sandbox):
    try:
        with open(sandbox.path("lib", "seen.csv"), newline="") as f:
            return [line for line in f.read().split("\r\n") if line[:2] in ("d,", "b,")]
    except FileNotFoundError:
        return []


def wait_seen(sandbox, n):
    try:
        wait_until(lambda: len(seen(sandbox)) == n, 30, f"{n} delivery and bounce records")
    except AssertionError as e:
        raise AssertionError(f"{e}: {seen(sandbox)}\nlog:\n{sandbox.log_text()}")


def kinds(records):
    return [r["type"] for r in records]


def test_records_of_a_run_moved_at_the_size_limit(sandbox):
    os.makedirs(sandbox.path("log", "done"))
    d = start(sandbox, "acct-move-to /var/log/orvn/done\nacct-move-max-size 1\nacct-count-moved-records yes\n"
                       "acct-log-header X-Pad\n")
    # Delivered to three kinds of domain, bounced by the pipe (exit 67), and
    # one recipient refused at reception (the fourth of a message limited to
    # three), which the sender is told about.
    out = swaks(d, "--header", "X-Pad: short", to="a@discard.example,b@pipe.example,c@files.example")
    assert RECEIVED in out, out
    out = swaks(d, to="gone@pipe.example")
    assert RECEIVED in out, out
    out = swaks(d, to="e@discard.example,f@discard.example,g@discard.example,over@discard.example")
    assert RECEIVED in out, out
    wait_seen(sandbox, 8)
    # Large captured headers fill the file past 1 MiB.
    pad = "X-Pad: " + "\r\n ".join(["p" * 990] * 100)
    for i in range(12):
        out = swaks(d, "--add-header", pad, to=f"pad{i}@discard.example")
        assert RECEIVED in out, out
    log = d.wait_log(r"Moved /var/log/orvn/acct\.dat to /var/log/orvn/done/acct-\d{14}\.dat "
                     r"\(msgDlv:(\d+), repDlv:(\d+), other:(\d+); (\d+\.\d) MB\)")
    stop(d)

    [moved] = glob.glob(sandbox.path("log", "done", "acct-*.dat"))
    first = binacct.read(moved)
    current = binacct.read(sandbox.path("log", "acct.dat"))
    # The summary counts what the file held before its closing run-status
    # record; the MTA information counts as other.
    assert kinds(first)[0] == 3 and kinds(first)[-1] == 4, kinds(first)
    summary = binacct.counts(first[:-1])
    assert (int(log.group(1)), int(log.group(2)), int(log.group(3))) == (
        summary["msgDlv"], summary["repDlv"], summary["mtaInfo"] + summary["runStatus"]), (log.group(0), summary)
    # A run-status record takes 358 bytes.
    assert log.group(4) == f"{(os.path.getsize(moved) - 358) / 1048576:.1f}", log.group(0)
    assert kinds(current)[0] == 3 and kinds(current)[-1] == 4, kinds(current)

    records = first + current
    totals = binacct.counts(records)
    # One delivery record per recipient delivered: three of the first
    # message, three of the third, twelve padded ones.
    assert totals["msgDlv"] == 3 + 3 + 12, totals
    assert totals["repDlv"] == 2, totals
    deliveries = [r for r in records if r["type"] == 1]
    by_rcpt = {rc["rcpt"]: r for r in deliveries for rc in r["recipients"]}
    assert sorted(by_rcpt) == sorted(["a@discard.example", "b@pipe.example", "c@files.example", "e@discard.example",
                                      "f@discard.example", "g@discard.example"] +
                                     [f"pad{i}@discard.example" for i in range(12)]), sorted(by_rcpt)
    assert [r["kind"] for r in (by_rcpt["a@discard.example"], by_rcpt["b@pipe.example"],
                                by_rcpt["c@files.example"])] == ["discard", "pipe", "file"]
    for r in deliveries:
        assert r["orig"] == "sender@example.org" and r["sourceType"] == "smtp", r
        assert r["size"] > 0 and r["entryTime"] <= r["timeLogged"] <= time.time() + 5, r
    assert by_rcpt["a@discard.example"]["headers"] == [("X-Pad", "short")]
    assert len(by_rcpt["pad0@discard.example"]["headers"][0][1]) > 99000

    reports = sorted((r for r in records if r["type"] == 2), key=lambda r: r["recipients"][0]["rcpt"])
    assert [r["recipients"][0]["rcpt"] for r in reports] == ["gone@pipe.example", "over@discard.example"]
    for r in reports:
        [rcpt] = r["recipients"]
        assert r["orig"] == "sender@example.org" and r["count"] == 1, r
        assert rcpt["action"] == "failed" and rcpt["status"] >> 24 == 5, r
        assert rcpt["queued"] == r["timeLogged"], r
    assert reports[0]["recipients"][0]["status"] >> 8 == 0x050101, reports[0]
    assert "too many recipients" in reports[1]["recipients"][0]["diag"], reports[1]

    info = first[0]
    assert info["product"] == "Oravane" and info["host"] == "mta.example.com", info
    assert re.fullmatch(r"[A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d", info["buildDate"]), info
    status = current[-1]
    # Received: 20 recipients in 15 messages; delivered 18; the two
    # notifications to the sender wait in the SMTP queue (no name server).
    assert status["traffic"]["total"]["in"][:2] == (20, 15), status["traffic"]
    assert status["traffic"]["total"]["out"][:2] == (18, 18), status["traffic"]
    assert status["queue"]["smtp"][:2] == (2, 1), status["queue"]
    assert status["shuttingDown"] == 1 and status["spool"]["initPct"] == 100, status


def old_file(records_body=b""):
    """A binary file with one MTA-information record of the reader's own making."""
    def string(text):
        return bytes([len(text)]) + text
    def field(ftype, value):
        return bytes([0x40 | ftype, len(value)]) + value
    body = (field(16, string(b"Oravane") + string(b"0.9") + string(b"2020-01-01 00:00:00")) + field(17, b"old") +
            field(18, b"") + field(19, string(b"Linux") + string(b"") + string(b"")) +
            field(20, string(b"x86_64") + (1).to_bytes(4, "big")) + bytes([80 - 64]) + (1024).to_bytes(4, "big"))
    return binacct.MAGIC + field(3, body) + records_body


def test_a_damaged_file_is_mended_and_a_new_day_rotates(sandbox):
    path = sandbox.path("log", "acct.dat")
    # A process that ended abruptly left half a record behind.
    with open(path, "wb") as f:
        f.write(old_file(b"\x41\x50" + b"x" * 5))
    d = start(sandbox, "acct-rotate 3\n")
    assert "Cut off partial record of 7 bytes at the end of /var/log/orvn/acct.dat" in sandbox.log_text()
    out = swaks(d, to="a@discard.example")
    assert RECEIVED in out, out
    wait_seen(sandbox, 1)
    stop(d)
    # Both activations of the start-up open the file: a run-status record at
    # the reopening and at the shutdown.
    records = binacct.read(path)
    assert kinds(records) == [3, 4, 1, 4], kinds(records)
    assert records[0]["host"] == "old" and records[2]["recipients"][0]["rcpt"] == "a@discard.example"

    # Last written yesterday: the start renames the generations.
    with open(path + ".1", "w") as f:
        f.write("older")
    yesterday = time.time() - 86400 - 60
    os.utime(path, (yesterday, yesterday))
    d = start(sandbox, "acct-rotate 3\n")
    stop(d)
    assert kinds(binacct.read(path + ".1")) == [3, 4, 1, 4]
    with open(path + ".2") as f:
        assert f.read() == "older"
    assert kinds(binacct.read(path)) == [3, 4, 4]

    # Too short to hold the magic: moved aside, a new file started.
    with open(path, "wb") as f:
        f.write(b"OVa")
    d = start(sandbox, "acct-rotate 3\n")
    stop(d)
    log = sandbox.log_text()
    m = re.search(r"Moved /var/log/orvn/acct\.dat to (/var/log/orvn/acct-damaged-\d{14}\.dat): "
                  r"too short to hold the file's magic", log)
    assert m, log
    with open(sandbox.path("log", os.path.basename(m.group(1))), "rb") as f:
        assert f.read() == b"OVa"
    assert kinds(binacct.read(path)) == [3, 4, 4]


def test_smtp_deliveries_and_full_report_records(sandbox):
    sandbox.write_config(CONFIG + VMTA_CONFIG + f"""\
<source internal>
default-virtual-mta out
</source>
acct-file {BINARY}
acct-write-full-repDlv yes
""")
    records = {"mx": [("two.example", "mx.two.example", 10), ("sender.example", "mx.two.example", 10)],
               "a": [("mx.two.example", "127.0.0.12")]}
    d = sandbox.start(prefix=world(["127.0.0.12"], records))
    d.wait_running()
    d.wait_listening()
    send(d, "one@two.example,two@two.example")
    # No such domain: a bounce, whose notification the sender's exchanger
    # takes.
    send(d, "x@nx.example")
    wait_until(lambda: len(messages(sandbox, "127.0.0.12")) == 2, 30, "the mail and the notification")
    stop(d)

    # The start-up's second activation reopened the file; with full report
    # records the notification's delivery is the report record, and the
    # bounce itself writes none.
    records = binacct.read(sandbox.path("log", "acct.dat"))
    assert kinds(records) == [3, 4, 1, 2, 4], kinds(records)
    mail, report = records[2], records[3]
    assert [r["rcpt"] for r in mail["recipients"]] == ["one@two.example", "two@two.example"], mail
    assert mail["count"] == 2 and mail["kind"] == "smtp" and mail["vmta"] == "out", mail
    assert mail["dlvFrom"] in ("10.0.0.2", "10.0.0.3") and mail["dlvTo"] == "127.0.0.12", mail
    assert mail["esmtp"] != 0 and mail["size"] > 0 and mail["orig"] == "sender@sender.example", mail
    assert "queued" not in mail["recipients"][0] and "action" not in mail["recipients"][0], mail
    [reported] = report["recipients"]
    assert reported["rcpt"] == "x@nx.example" and reported["action"] == "failed", report
    assert reported["status"] >> 8 == 0x050102 and reported["queued"] > 0, report
    assert report["kind"] == "smtp" and report["dlvTo"] == "127.0.0.12", report
