"""The processors' records under faults: a kill in a flood of reports, a
report whose shared field is large, and one whose lines would not fit in
memory. A report's records are its only outcome, so no acknowledged
report loses one, a report's records stay in proportion to its size, and
no failure of one report leaves it queued for another try."""

import csv
import glob
import json
import os
import signal
import subprocess

import pytest

from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until
from test_bounce import PROCESSOR_DOMAINS, crlf, dsn, forwarded, send_bytes
from test_mail import stored_messages

CONFIG = BASE_CONFIG + RELAY_LISTENER + PROCESSOR_DOMAINS + """\
<bounce-processor>
<address-list>
domain bounces.example
</address-list>
forward-errors-to errors@files.example
</bounce-processor>
<feedback-loop-processor>
<address-list>
domain fbl.example
</address-list>
forward-errors-to errors@files.example
</feedback-loop-processor>
<acct-file /var/lib/orvn/acct/reports.csv>
records rb,rs,f
sync yes
record-fields rb orig,rcpt,dsnReportingMta
record-fields rs orig,rcpt,dsnReportingMta
record-fields f orig,rcpt,userAgent
</acct-file>
"""


def start(sandbox, *args):
    for folder in ("acct", "fwd"):
        os.makedirs(sandbox.path("lib", folder), exist_ok=True)
    sandbox.write_config(CONFIG)
    d = sandbox.start(*args)
    d.wait_running()
    d.wait_listening()
    return d


def rows(sandbox):
    """Every record of the output's files, as {column: value}."""
    out = []
    for name in sorted(glob.glob(sandbox.path("lib", "acct", "reports-*.csv"))):
        with open(name, newline="") as f:
            header = None
            for r in csv.reader(f):
                if r and r[0] == "type":
                    header = r
                elif r:
                    out.append(dict(zip(header, r)))
    return out


def arf(rcpts, user_agent="Gen/1.0"):
    originals = "".join(f"Original-Rcpt-To: <{r}>\n" for r in rcpts)
    return ("From: <abuse@isp.example>\nTo: <fbl@fbl.example>\nSubject: FW: spam\nMIME-Version: 1.0\n"
            "Content-Type: multipart/report; report-type=feedback-report; boundary=\"b\"\n\n"
            "--b\nContent-Type: text/plain\n\nA complaint.\n\n"
            f"--b\nContent-Type: message/feedback-report\n\nFeedback-Type: abuse\nUser-Agent: {user_agent}\n"
            f"Version: 1\nOriginal-Mail-From: <sender@src.example>\n{originals}"
            "Reporting-MTA: dns; mail.isp.example\nSource-IP: 192.0.2.1\n\n"
            "--b\nContent-Type: message/rfc822\n\nFrom: <sender@src.example>\nSubject: spam\n\nbody\n--b--\n")


# Sends the reports of a JSON file ([address, text] each) over several
# sessions at once until each has sent its share or lost its connection;
# prints the numbers of the reports that got their 250.
FLOOD = r"""
import json, smtplib, sys, threading
with open(sys.argv[1]) as f:
    reports = json.load(f)
sessions = int(sys.argv[2])
acked = []

def session(k):
    try:
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            for i in range(k, len(reports), sessions):
                to, text = reports[i]
                s.sendmail("", [to], text.encode("latin-1"))
                acked.append(i)
    except Exception:
        pass

threads = [threading.Thread(target=session, args=(k,)) for k in range(sessions)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(sorted(acked)))
"""


def report(i):
    """Report i: a DSN of two recipients to r<i>@bounces.example, or an
    ARF of one to f<i>@fbl.example, its recipients named after i."""
    if i % 2 == 0:
        return f"r{i}@bounces.example", dsn([(r, "failed", "5.1.1") for r in recipients_of(i)])
    return f"f{i}@fbl.example", arf(recipients_of(i))


def recipients_of(i):
    return [f"d{i}a@x.example", f"d{i}b@x.example"] if i % 2 == 0 else [f"a{i}@y.example"]


def test_a_kill_in_a_flood_of_reports_loses_no_record(sandbox):
    """A SIGKILL while 3,000 reports come in from 8 sessions and are
    processed: after the restart every report that got its 250 has one
    record for each of its recipients, and no recipient has two."""
    count = 3000
    d = start(sandbox)
    path = sandbox.path("lib", "flood.json")
    with open(path, "w") as f:
        json.dump([[to, crlf(text).decode("latin-1")] for to, text in map(report, range(count))], f)
    flood = subprocess.Popen(d.in_namespace(["/usr/bin/python3", "-c", FLOOD, path, "8"]),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Killed in the middle of the flood, with reports still coming in.
        wait_until(lambda: len(rows(sandbox)) >= count // 2 or flood.poll() is not None, 120,
                   "the records of about a third of the reports; log:\n" + sandbox.log_text())
        d.signal(signal.SIGKILL)
        assert d.wait_exit() == 128 + signal.SIGKILL
        out, err = flood.communicate(timeout=60)
    finally:
        if flood.poll() is None:
            flood.kill()
            flood.wait()
    acked = json.loads(out)
    assert count // 4 <= len(acked) < count, (len(acked), err)

    # The restart processes what the spool kept.
    before = len(rows(sandbox))
    d = sandbox.start()
    d.wait_running()
    wanted = {r for i in acked for r in recipients_of(i)}
    wait_until(lambda: wanted <= {row["rcpt"] for row in rows(sandbox)} and not stored_messages(sandbox), 120,
               "the records of every acknowledged report; log:\n" + sandbox.log_text())
    seen = {}
    for k, row in enumerate(rows(sandbox)):
        seen.setdefault(row["rcpt"], []).append(k)
    missing = sorted(r for r in wanted if r not in seen)
    assert not missing, missing[:20]
    doubled = {r: at for r, at in seen.items() if len(at) > 1}
    assert not doubled, (before, doubled)


def test_a_large_shared_field_is_bounded_in_each_line(sandbox):
    """A DSN of 300 groups whose Reporting-MTA is 1 MB: each of its 300
    records holds at most 998 bytes of it, so the records stay smaller
    than the report instead of 300 times its size."""
    d = start(sandbox)
    groups = 300
    text = dsn([(f"g{i}@a.example", "failed", "5.1.1") for i in range(groups)])
    text = text.replace("Reporting-MTA: dns; mx.example.com", "Reporting-MTA: dns; " + "m" * 1048576)
    data = crlf(text)
    send_bytes(d, sandbox, "big@bounces.example", data, "big.eml")
    found = wait_until(lambda: (lambda r: r if len(r) >= groups else None)(rows(sandbox)), 120,
                       f"{groups} records; log:\n" + sandbox.log_text())
    wait_until(lambda: not stored_messages(sandbox), 30, "the report to be consumed")
    assert sorted(r["rcpt"] for r in found) == sorted(f"g{i}@a.example" for i in range(groups))
    for r in found:
        assert len(r["dsnReportingMta"]) <= 998 and r["dsnReportingMta"].startswith("mmm"), len(
            r["dsnReportingMta"])
    size = sum(os.path.getsize(n) for n in glob.glob(sandbox.path("lib", "acct", "reports-*.csv")))
    assert size < 2 * len(data), (size, len(data))


def test_a_report_too_large_for_memory_is_recorded_or_fails_cleanly(sandbox):
    """An ARF of 2,500 recipients with a 1 MB User-Agent, whose lines would
    hold 2.5 GB of it: its records are made (or it fails as a report the
    processor cannot read, forwarded), and it is never left queued for
    another try."""
    d = start(sandbox)
    rcpts = [f"c{i}@y.example" for i in range(2500)]
    send_bytes(d, sandbox, "fbl@fbl.example", crlf(arf(rcpts, "u" * 1048576)), "huge.eml")

    def outcome():
        if stored_messages(sandbox):
            return None
        found = rows(sandbox)
        if len(found) >= len(rcpts):
            return "records"
        if glob.glob(sandbox.path("lib", "fwd", "errors", "*")):
            return "forwarded"
        return None
    result = wait_until(outcome, 120, "the report's outcome; log:\n" + sandbox.log_text())
    log = sandbox.log_text()
    assert "Error in Email Filter worker" not in log, log
    if result == "records":
        found = rows(sandbox)
        assert sorted(r["rcpt"] for r in found) == sorted(rcpts)
        assert all(len(r["userAgent"]) <= 998 for r in found)
    else:
        forwarded(sandbox, "errors", 1)



@pytest.mark.parametrize("recipients,killed", [
    # The report's one piece is in the file; the kill comes as the spool
    # file is emptied.
    (2, "spool"),
    # 2,000 recipients make two pieces: the kill comes as the second is
    # written.
    (2000, "second piece"),
])
def test_a_kill_while_a_report_is_recorded_records_each_line_once(sandbox, recipients, killed):
    """A report whose records reached the file in part or whole, but whose
    spool update did not, is recorded once in all: the next start finds
    what is in the file and writes only the rest."""
    d = start(sandbox, "--dontSend")
    rcpts = [f"k{n}@x.example" for n in range(recipients)]
    send_bytes(d, sandbox, "r0@bounces.example", crlf(dsn([(r, "failed", "5.1.1") for r in rcpts])), "report.eml")
    d.signal(signal.SIGTERM)
    d.wait_exit()
    stored = stored_messages(sandbox)
    assert len(stored) == 1, stored
    if killed == "spool":
        path, call, when = "/var/spool/orvn/" + next(iter(stored)), "ftruncate", 1
    else:
        [output] = glob.glob(sandbox.path("lib", "acct", "reports-*.csv"))
        path, call, when = "/var/lib/orvn/acct/" + os.path.basename(output), "write", 2
    strace = f"strace -f -qq -o /dev/null -e trace={call} -P {path} -e inject={call}:signal=KILL:when={when} "
    d = sandbox.start(prefix=strace)
    assert d.wait_exit(90) == 128 + signal.SIGKILL, d.output()
    written = len(rows(sandbox))
    assert 0 < written <= recipients and stored_messages(sandbox), written

    d = sandbox.start()
    d.wait_running()
    wait_until(lambda: not stored_messages(sandbox), 60, "the report to be consumed; log:\n" + sandbox.log_text())
    got = [row["rcpt"] for row in rows(sandbox)]
    assert sorted(got) == sorted(rcpts), (len(got), written)
    d.wait_log(r"Report marks: 1 report\(s\) already partly or wholly recorded")
