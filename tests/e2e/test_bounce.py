"""The bounce and feedback-loop processors of the running daemon: returned
reports sent to the processors' addresses become "rb", "rs" and "f" CSV
records, and mail that no filter recognises, or that a filter fails on, is
forwarded with the received message attached in base64. The recipients the
bounce processor finds are compared with those python3-flufl.bounce finds
in the same bounces."""

import base64
import csv
import email
import glob
import io
import os
import re
import signal
import subprocess

from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until
from test_accounting import PIPE, start_daemon
from test_mail import RECEIVED

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bounce_corpus")

# The processors' own domains and the file domain their forwards go to.
PROCESSOR_DOMAINS = """\
<domain bounces.example>
type discard
</domain>
<domain fbl.example>
type discard
</domain>
<domain files.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/fwd/$user
</domain>
"""

BOUNCE_CONFIG = BASE_CONFIG + RELAY_LISTENER + PROCESSOR_DOMAINS + """\
<domain {bounce}>
log-messages yes
</domain>
<bounce-processor>
<address-list>
domain bounces.example
</address-list>
forward-unmatched-to unmatched@files.example
forward-errors-to errors@files.example
</bounce-processor>
<feedback-loop-processor>
<address-list>
address /^fbl[0-9]*@fbl\\.example$/
</address-list>
forward-unmatched-to unmatched@files.example
</feedback-loop-processor>
<bounce-category-patterns>
/5\\.1\\.1/ bad-mailbox
/^4\\./ other-transient
/./ other
</bounce-category-patterns>
<acct-file "|/var/lib/orvn/acctpipe /var/lib/orvn/bounce.csv">
records rb,rs,f
retry-interval 0
record-fields rb orig,rcpt,dsnStatus,bounceCat,dsnReportingMta
record-fields rs orig,rcpt,dsnStatus,bounceCat,dsnReportingMta
record-fields f orig,rcpt,format,sourceIp,userAgent,reportingMta,header_Subject
</acct-file>
"""

SEND = r"""
import smtplib, sys
with open(sys.argv[2], 'rb') as f:
    data = f.read()
with smtplib.SMTP('127.0.0.1', 25, timeout=20) as s:
    s.sendmail('returns@example.org', [sys.argv[1]], data)
print('sent')
"""


RB_FIELDS = ["orig", "rcpt", "dsnStatus", "bounceCat", "dsnReportingMta"]
F_FIELDS = ["orig", "rcpt", "format", "sourceIp", "userAgent", "reportingMta", "header_Subject"]


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("latin-1")


def start(sandbox, prefix=""):
    os.makedirs(sandbox.path("lib", "fwd"), exist_ok=True)
    return start_daemon(sandbox, {"acctpipe": PIPE}, BOUNCE_CONFIG, prefix)


def send_bytes(d, sandbox, rcpt, data, name):
    path = sandbox.path("lib", name)
    with open(path, "wb") as f:
        f.write(data)
    r = d.client(["/usr/bin/python3", "-c", SEND, rcpt, path])
    assert r.returncode == 0 and "sent" in r.stdout, r.stdout + r.stderr


def records(sandbox, count):
    """The CSV records once there are count of them, as {column: value}."""
    def read():
        try:
            with open(sandbox.path("lib", "bounce.csv"), newline="") as f:
                lines = [r for r in csv.reader(f) if r]
        except FileNotFoundError:
            return None
        if not lines:
            return None
        header = lines[0]
        rows = [dict(zip(header, r)) for r in lines[1:] if r[0] != "type"]
        return rows if len(rows) >= count else None
    return wait_until(read, 20, f"{count} bounce CSV records; log:\n" + sandbox.log_text())


def forwarded(sandbox, user, count):
    def read():
        # A file still being written has a ".tmp" name.
        names = sorted(n for n in glob.glob(sandbox.path("lib", "fwd", user, "*")) if not n.endswith(".tmp"))
        return names if len(names) >= count else None
    names = wait_until(read, 20, f"{count} forwarded mail(s) to {user}; log:\n" + sandbox.log_text())
    out = []
    for name in names:
        with open(name, "rb") as f:
            out.append(email.message_from_bytes(f.read()))
    return out


def attachment(message):
    parts = [p for p in message.walk() if p.get_filename() == "email.txt"]
    assert len(parts) == 1, message.as_string()
    assert parts[0]["Content-Transfer-Encoding"] == "base64"
    lines = parts[0].get_payload().split()
    assert lines and all(len(line) == 76 for line in lines[:-1]) and len(lines[-1]) <= 76, lines
    return base64.b64decode("".join(lines), validate=True)


def text_part(message):
    return [p for p in message.walk() if p.get_content_type() == "text/plain" and not p.get_filename()][0] \
        .get_payload()


def test_reports_become_records_and_the_rest_is_forwarded(sandbox):
    d = start(sandbox)
    # The RFC 3464 sample through swaks.
    sample = os.path.join(CORPUS, "rfc3464.eml")
    with open(sample, "rb") as f:
        rfc_sample = f.read()
    dsn_file = sandbox.path("lib", "rfc3464.eml")
    with open(dsn_file, "wb") as f:
        f.write(rfc_sample)
    r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "<>", "--to", "b1@bounces.example",
                  "--data", "@" + dsn_file])
    assert RECEIVED in r.stdout + r.stderr, r.stdout + r.stderr
    for rcpt, name in (("b2@bounces.example", "qmail.eml"), ("fbl@fbl.example", "rfc5965.eml"),
                       ("fbl2@fbl.example", "rfc5965-headers.eml"), ("fbl3@fbl.example", "jmrp.eml")):
        with open(os.path.join(CORPUS, name), "rb") as f:
            send_bytes(d, sandbox, rcpt, crlf(f.read().decode("latin-1")), name)

    rows = records(sandbox, 6)
    by_type = {}
    for row in rows:
        fields = {"rb": RB_FIELDS, "rs": RB_FIELDS, "f": F_FIELDS}[row["type"]]
        by_type.setdefault(row["type"], []).append([row[name] for name in fields])
    assert sorted(by_type["rb"]) == [
        ["b1@bounces.example", "louisl@larry.slip.umd.edu", "4.0.0", "other-transient", "cs.utk.edu"],
        ["b2@bounces.example", "nouser@q.example", "5.1.1", "bad-mailbox", "mx.q.example"],
    ], rows
    assert sorted(by_type["f"]) == [
        ["", "", "jmrp", "192.0.2.44", "", "", "reported offer"],
        ["", "one@example.com", "arf", "192.0.2.2", "Other Generator/2.0", "mx.example.com", "Your account"],
        ["", "two@example.com", "arf", "192.0.2.2", "Other Generator/2.0", "mx.example.com", "Your account"],
        ["somespammer@example.net", "user@example.com", "arf", "192.0.2.1", "SomeGenerator/1.0",
         "mail.example.com", "Earn money"],
    ], rows
    assert "rs" not in by_type, rows
    # The bounce queue logs what its workers find.
    d.wait_log(r"^\S+ \S+ \(bounce \d+\)processing email to b1@bounces\.example$")
    d.wait_log(r"^\S+ \S+ \(bounce \d+\)dsn: mta:cs\.utk\.edu from:b1@bounces\.example "
               r"r:louisl@larry\.slip\.umd\.edu:4\.0\.0$")
    d.wait_log(r"^\S+ \S+ \(bounce \d+\)qmail: mta:mx\.q\.example from:b2@bounces\.example "
               r"r:nouser@q\.example:5\.1\.1$")
    # Nothing recognised was forwarded.
    assert not glob.glob(sandbox.path("lib", "fwd", "*", "*")), os.listdir(sandbox.path("lib", "fwd"))

    # Unrecognised mail with 8-bit content goes to forward-unmatched-to.
    original = crlf("From: someone@example.org\nSubject: out of office\n\nI am away.\n") + b"caf\xe9\r\n"
    send_bytes(d, sandbox, "b3@bounces.example", original, "plain.eml")
    [fwd] = forwarded(sandbox, "unmatched", 1)
    assert fwd["Subject"].startswith("Oravane bounce processor unmatched message ("), fwd["Subject"]
    assert "could not recognize the attached message." in text_part(fwd)
    received = attachment(fwd)
    # The stored message behind the header lines the daemon added in front.
    assert received.endswith(original), received
    assert received[:-len(original)].startswith(b"Received: ") or received == original, received

    # A report that the RFC 3464 filter fails on goes to forward-errors-to.
    broken = rfc_sample.replace(b"Reporting-MTA: dns; cs.utk.edu\n", b"no colon here\n")
    send_bytes(d, sandbox, "b4@bounces.example", crlf(broken.decode("latin-1")), "broken.eml")
    [err] = forwarded(sandbox, "errors", 1)
    assert err["Subject"].startswith("Oravane bounce processor error ("), err["Subject"]
    text = text_part(err)
    assert "ran into the error\n\nError bounce processing email: Syntax error in header name: ':' missing" \
        in text.replace("\r\n", "\n"), text
    assert attachment(err).endswith(crlf(broken.decode("latin-1")))
    d.wait_log(r"Error bounce processing email: Syntax error in header name")
    # The error was not also forwarded as unmatched.
    assert len(glob.glob(sandbox.path("lib", "fwd", "unmatched", "*"))) == 1


# The bounces for the comparison with flufl.bounce: (name, message, what
# the processor finds when it differs on purpose, and why).
def dsn(recipients, boundary="b"):
    blocks = "".join(
        f"\nFinal-Recipient: rfc822; {r}\nAction: {a}\nStatus: {s}\nDiagnostic-Code: smtp; {s[0]}50 no\n"
        for r, a, s in recipients)
    return (f"From: MAILER-DAEMON@mx.example.com\nTo: s@example.org\nSubject: Undelivered\nMIME-Version: 1.0\n"
            f"Content-Type: multipart/report; report-type=delivery-status; boundary=\"{boundary}\"\n\n"
            f"--{boundary}\nContent-Type: text/plain\n\nThe mail could not be delivered.\n\n"
            f"--{boundary}\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.com\n"
            f"{blocks}\n--{boundary}\nContent-Type: text/rfc822-headers\n\nSubject: x\n\n--{boundary}--\n")


def qmail(recipients):
    paragraphs = "".join(f"<{r}>:\n192.0.2.9 does not like recipient.\nRemote host said: 550 5.1.1 no (#5.1.1)\n\n"
                         for r in recipients)
    return ("From: MAILER-DAEMON@mx.q.example\nTo: s@example.org\nSubject: failure notice\n\n"
            "Hi. This is the qmail-send program at mx.q.example.\n"
            "I'm afraid I wasn't able to deliver your message to the following addresses.\n\n"
            + paragraphs + "--- Below this line is a copy of the message.\n\nSubject: x\n\nbody\n")


COMPARISON = [
    ("rfc3464 sample", open(os.path.join(CORPUS, "rfc3464.eml")).read(), None),
    ("dsn one failed", dsn([("gone@a.example", "failed", "5.1.1")]), None),
    ("dsn two failed", dsn([("one@a.example", "failed", "5.1.1"), ("two@b.example", "failed", "5.2.2")]), None),
    ("dsn angle brackets", dsn([("<Boxed@a.example>", "failed", "5.1.1")]), None),
    ("dsn failed and delayed", dsn([("hard@a.example", "failed", "5.1.1"), ("soft@a.example", "delayed", "4.4.1")]),
     None),
    ("qmail one", qmail(["nouser@q.example"]), None),
    ("qmail two", qmail(["first@q.example", "second@q.example"]),
     # One record per qmail bounce: only the first failed recipient.
     {"first@q.example"}),
]


def flufl_recipients(message):
    script = ("import sys\nfrom email import message_from_bytes\nfrom flufl.bounce import all_failures\n"
              "p, t = all_failures(message_from_bytes(sys.stdin.buffer.read()))\n"
              "print('\\n'.join(sorted(a.decode().lower() for a in p | t)))\n")
    r = subprocess.run(["/usr/bin/python3", "-c", script], input=message, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return set(r.stdout.decode().split())


def test_recipients_agree_with_flufl_bounce(sandbox):
    d = start(sandbox)
    expected_count = 0
    for i, (name, text, _) in enumerate(COMPARISON):
        send_bytes(d, sandbox, f"c{i}@bounces.example", crlf(text), f"c{i}.eml")
        expected_count += len(flufl_recipients(crlf(text)))
    # The qmail bounce with two recipients gives one record, not two.
    rows = records(sandbox, expected_count - 1)
    found = {}
    for row in rows:
        assert row["type"] in ("rb", "rs"), row
        found.setdefault(row["orig"], set()).add(row["rcpt"].lower())
    for i, (name, text, differs) in enumerate(COMPARISON):
        theirs = flufl_recipients(crlf(text))
        assert theirs, name
        ours = found.get(f"c{i}@bounces.example", set())
        assert ours == (differs if differs is not None else theirs), (name, ours, theirs)


def test_a_report_field_never_starts_a_log_line(sandbox):
    """A quoted-printable feedback report whose User-Agent, Source-IP and
    returned Subject decode to CR LF and a forged record: the record's fields
    hold a blank in their place, and the processor's summary stays one
    stamped line."""
    os.makedirs(sandbox.path("lib", "fwd"), exist_ok=True)
    d = start_daemon(sandbox, {"acctpipe": PIPE},
                     BOUNCE_CONFIG + "<domain {feedbackLoop}>\nlog-messages yes\n</domain>\n")
    with open(os.path.join(CORPUS, "rfc5965.eml"), "rb") as f:
        report = f.read().decode("latin-1")
    report = report.replace("Content-Type: message/feedback-report\n",
                            "Content-Type: message/feedback-report\nContent-Transfer-Encoding: quoted-printable\n")
    report = report.replace("Content-Type: message/rfc822\n",
                            "Content-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n")
    report = report.replace("User-Agent: SomeGenerator/1.0", "User-Agent: Gen/1.0=0D=0Af,evil@x.example")
    report = report.replace("Source-IP: 192.0.2.1", "Source-IP: 192.0.2.1=0D=0Af,evil@y.example")
    report = report.replace("Subject: Earn money", "Subject: Earn money=0D=0Af,evil@z.example")
    report = report.replace("spf=fail smtp.mail=", "spf=3Dfail smtp.mail=3D")
    send_bytes(d, sandbox, "fbl@fbl.example", crlf(report), "qp-arf.eml")
    (record,) = records(sandbox, 1)
    assert [record[name] for name in ("userAgent", "sourceIp", "header_Subject")] == [
        "Gen/1.0 f,evil@x.example", "192.0.2.1 f,evil@y.example", "Earn money f,evil@z.example"], record
    assert not [value for value in record.values() if "\r" in value or "\n" in value], record
    with open(sandbox.path("lib", "bounce.csv"), "rb") as f:
        assert f.read().count(b"\n") == 2, "a header line and the record, each one line"
    # The stop writes out what the log holds.
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    with open(sandbox.path("log", "orvn.log"), "rb") as f:
        log = f.read()
    stamp = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")
    lines = log.split(b"\n")
    assert all(stamp.match(line) for line in lines[:-1]) and lines[-1] == b"", log
    assert not [line for line in lines if re.match(rb"\(fbl \d+\)f,", stamp.sub(b"", line))], log
    assert b"\r" not in log, log
    assert b'userAgent:"Gen/1.0 f,evil@x.example"' in log and b'ip:"192.0.2.1 f,evil@y.example"' in log, log


def test_large_encoded_parts_are_decoded_in_bounded_memory(sandbox):
    """DSNs whose returned headers come as a 40 MB base64 part (a header
    block, then random bytes) and as a 20 MB quoted-printable part of soft
    line breaks: each is recorded, and the daemon's peak memory grows by a
    few MB, not by the size of the part."""
    # A sanitizer build's quarantine would hold all the memory freed.
    d = start(sandbox, "ASAN_OPTIONS=quarantine_size_mb=0")
    base64_part = base64.encodebytes(b"Subject: big\r\n\r\n" + os.urandom(30 << 20)).replace(b"\n", b"\r\n")
    qp_part = b"Subject: big\r\n\r\n" + (b"x" * 75 + b"=\r\n") * ((20 << 20) // 78 + 1) + b"end\r\n"
    returned = b"Content-Type: text/rfc822-headers\r\n\r\nSubject: x\r\n\r\n"
    for n, (encoding, part) in enumerate((("base64", base64_part), ("quoted-printable", qp_part))):
        report = crlf(dsn([("gone@a.example", "failed", "5.1.1")])).replace(
            returned, b"Content-Type: text/rfc822-headers\r\nContent-Transfer-Encoding: %s\r\n\r\n%s"
            % (encoding.encode(), part))
        assert len(report) > len(part) > 20 << 20
        before = d.memory_kib("VmHWM")
        send_bytes(d, sandbox, f"big{n}@bounces.example", report, "big.eml")
        rows = records(sandbox, n + 1)
        assert [rows[n][name] for name in ("orig", "rcpt", "dsnStatus")] == [
            f"big{n}@bounces.example", "gone@a.example", "5.1.1"], rows
        grown = d.memory_kib("VmHWM") - before
        assert grown < 16 * 1024, (encoding, before, grown)


STALL_CONFIG = BASE_CONFIG + RELAY_LISTENER + """\
<domain bounces.example>
type discard
</domain>
<domain quick.example>
type discard
</domain>
<bounce-processor>
<address-list>
domain bounces.example
</address-list>
</bounce-processor>
<acct-file /var/lib/orvn/acct/reports.csv>
records rb,rs,f
</acct-file>
"""

# Sends the report, then ordinary messages one after the other, each on a
# new connection, until the report's records are in the CSV file; prints
# how long each waited for its 250.
SEND_WHILE_PROCESSED = r"""
import glob, json, smtplib, sys, time
report, pattern, groups = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(report, 'rb') as f:
    data = f.read()
with smtplib.SMTP('127.0.0.1', 25, timeout=120) as s:
    s.sendmail('', ['b@bounces.example'], data)

def records():
    n = 0
    for name in glob.glob(pattern):
        with open(name, 'rb') as f:
            n += sum(1 for line in f if line.startswith((b'rb,', b'rs,')))
    return n

out = {'waits': [], 'before_records': 0, 'error': None}
deadline = time.monotonic() + 300
while time.monotonic() < deadline:
    done = records() >= groups
    start = time.monotonic()
    try:
        with smtplib.SMTP('127.0.0.1', 25, timeout=10) as s:
            s.sendmail('other@example.org', ['user@quick.example'], b'Subject: hello\r\n\r\nhi\r\n')
    except Exception as e:
        out['error'] = repr(e)
    out['waits'].append(round(time.monotonic() - start, 3))
    if done or out['error']:
        break
    out['before_records'] += 1
    time.sleep(0.05)
out['records'] = records()
print(json.dumps(out))
"""


def test_reception_goes_on_while_a_large_report_is_recorded(sandbox):
    """While the bounce processor turns a report of 30,000 recipients into
    CSV records, the messages of another client each get their 250 within a
    second, and every record reaches the file once."""
    import json
    groups = 30000
    os.makedirs(sandbox.path("lib", "acct"), exist_ok=True)
    sandbox.write_config(STALL_CONFIG)
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    report = sandbox.path("lib", "large.eml")
    with open(report, "wb") as f:
        f.write(crlf(dsn([(f"user{i}@a.example", "failed", "5.1.1") for i in range(groups)])))
    r = d.client(["/usr/bin/python3", "-c", SEND_WHILE_PROCESSED, report,
                  sandbox.path("lib", "acct", "reports-*.csv"), str(groups)], timeout=400)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads(r.stdout)
    assert out["error"] is None and max(out["waits"]) < 1.0, out
    # Messages went in while the report was processed, not only after it.
    assert out["before_records"] >= 1, out
    assert out["records"] == groups, out
