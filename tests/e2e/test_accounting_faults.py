"""Accounting files under faults: kill -9 during load and a start again, a
full file system that gets space again, and a change of file that finds no
free inode. Every CSV line of every output reads with its header's width,
the binary file reads whole, and the records an output could not take are
counted in the log."""

import csv
import glob
import io
import os
import random
import re
import signal
import subprocess
import time

import binacct
from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until
from test_accounting import domains, start_daemon, stop
from test_mail import stored_messages

# Sends n messages of rcpts recipients each over one SMTP session, each with
# a header (X-Pad, or the one named after the count) of pad bytes; a dropped
# connection ends it quietly.
LOAD = """\
import smtplib, sys
n, prefix, pad, rcpts = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
header = sys.argv[5] if len(sys.argv) > 5 else "X-Pad"
message = header + ": " + "p" * pad + "\\r\\nSubject: load\\r\\n\\r\\nbody\\r\\n"
try:
    client = smtplib.SMTP("127.0.0.1", 25, timeout=120)
    for i in range(n):
        client.sendmail("sender@example.org", [f"{prefix}{i}-{k}@discard.example" for k in range(rcpts)], message)
    client.quit()
except (OSError, smtplib.SMTPException):
    sys.exit(3)
"""

ACCT = "/var/log/orvn/acct"


def check_csv(path):
    """The rows of a CSV accounting file after its header, each checked to
    have the header's width."""
    with open(path, newline="") as f:
        text = f.read()
    assert text.endswith("\r\n"), f"{path} ends inside a record: {text[-80:]!r}"
    rows = list(csv.reader(io.StringIO(text, newline="")))
    assert rows and rows[0][0] == "type", (path, rows[:1])
    width = len(rows[0])
    bad = [(i + 1, row[:3]) for i, row in enumerate(rows) if len(row) != width]
    assert not bad, f"{path}: {len(bad)} lines of another width than {width}: {bad[:3]}"
    return rows[1:]


def load(d, n, prefix, pad=900, rcpts=1, timeout=240, header="X-Pad"):
    out = d.client(["python3", "-c", LOAD, str(n), prefix, str(pad), str(rcpts), header], timeout=timeout)
    assert out.returncode == 0, out.stderr


def mounted(size, inodes=None):
    """The shell text that puts the accounting folder on a tmpfs of its own
    in the daemon's namespace, copied out to lib/acct-copy when the
    namespace ends."""
    options = f"size={size}" + (f",nr_inodes={inodes}" if inodes else "")
    return (f"mkdir -p {ACCT} && mount -t tmpfs -o {options} tmpfs {ACCT} && "
            f"trap 'mkdir -p /var/lib/orvn/acct-copy; cp -a {ACCT}/. /var/lib/orvn/acct-copy/' EXIT;")


def start_mounted(sandbox, config, prefix):
    sandbox.write_config(config)
    d = sandbox.start(prefix=prefix)
    d.wait_running()
    d.wait_listening()
    return d


def dropped(log, output, why):
    return sum(int(n) for n in re.findall(rf"Dropped (\d+) records? for {re.escape(output)}, {why}$", log, re.M))


KILL_CONFIG = BASE_CONFIG + RELAY_LISTENER + domains("/var/lib/orvn/sink") + """\
<acct-file /var/log/orvn/acct.csv>
records receipt,delivery
record-fields r timeLogged,orig,rcpt,srcType,header_X-Pad
record-fields d timeLogged,orig,rcpt,dsnAction,dlvType,header_X-Pad
</acct-file>
<acct-file /var/log/orvn/moved.csv>
records d
record-fields d rcpt,header_X-Pad
move-to /var/log/orvn/done
</acct-file>
<acct-file /var/log/orvn/small.csv>
records d
record-fields d rcpt,dsnStatus,header_X-Pad
max-size 1m
</acct-file>
acct-file /var/log/orvn/acct.dat
acct-log-header X-Pad
"""


def test_kill_during_load_leaves_whole_records(sandbox):
    os.makedirs(sandbox.path("log", "done"))
    rng = random.Random(98)
    for run in range(5):
        d = start_daemon(sandbox, {"sink": "#!/bin/sh\ncat >/dev/null\n"}, KILL_CONFIG)
        clients = [subprocess.Popen(d.in_namespace(["python3", "-c", LOAD, "100000", f"k{run}-{c}-", "900", "3"]),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in range(2)]
        time.sleep(2 + rng.random() * 2)
        d.signal(signal.SIGKILL)
        assert d.wait_exit() == 128 + signal.SIGKILL
        for c in clients:
            c.wait(timeout=30)

    # A start after the last kill cuts each file back to its last whole
    # record before it appends.
    d = start_daemon(sandbox, {"sink": "#!/bin/sh\ncat >/dev/null\n"}, KILL_CONFIG)
    load(d, 20, "after-", rcpts=3)
    wait_until(lambda: not stored_messages(sandbox), 60, "the spool to empty")
    stop(d)

    files = glob.glob(sandbox.path("log", "*.csv")) + glob.glob(sandbox.path("log", "done", "*.csv"))
    assert len(files) >= 3, files
    delivered = set()
    for path in files:
        rows = check_csv(path)
        if os.path.basename(path).startswith("acct-"):
            delivered |= {row[3] for row in rows if row[0] == "d"}
    assert {f"after-{i}-{k}@discard.example" for i in range(20) for k in range(3)} <= delivered
    records = binacct.read(sandbox.path("log", "acct.dat"))
    assert [r["recipients"][0]["rcpt"] for r in records if r["type"] == 1 and
            r["recipients"][0]["rcpt"].startswith("after-")], "the records after the kills"


FULL_CONFIG = BASE_CONFIG + RELAY_LISTENER + domains("/var/lib/orvn/sink") + f"""\
<acct-file {ACCT}/acct.csv>
records d
record-fields d rcpt,dsnAction,header_X-Pad
</acct-file>
<acct-file {ACCT}/two.csv>
records r,d
record-fields r rcpt,header_X-Pad
record-fields d rcpt
</acct-file>
acct-file {ACCT}/acct.dat
acct-log-header X-Pad
"""


def test_a_full_file_system_splits_no_record_and_counts_what_it_drops(sandbox):
    d = start_mounted(sandbox, FULL_CONFIG, mounted("3m"))
    load(d, 1500, "full")
    d.wait_log(rf"Error (?:writing|flushing) to {ACCT}/", 60)
    wait_until(lambda: not stored_messages(sandbox), 120, "the spool to empty")
    # Space again.
    subprocess.run(["nsenter", "-t", str(d.host_pid()), "-m", "--", "mount", "-o", "remount,size=64m", ACCT],
                   check=True)
    load(d, 200, "after")
    wait_until(lambda: not stored_messages(sandbox), 60, "the spool to empty")
    stop(d)

    copy = sandbox.path("lib", "acct-copy")
    log = sandbox.log_text()
    after = {f"after{i}-0@discard.example" for i in range(200)}
    everyone = {f"full{i}-0@discard.example" for i in range(1500)} | after
    [acct] = glob.glob(os.path.join(copy, "acct-*.csv"))
    [two] = glob.glob(os.path.join(copy, "two-*.csv"))
    rows = check_csv(acct)
    got = [row[1] for row in rows]
    assert len(got) == len(set(got)) and set(got) <= everyone and after <= set(got)
    assert len(got) + dropped(log, f"{ACCT}/acct.csv", "which could not write them") == len(everyone), log
    rows = check_csv(two)
    assert len(rows) + dropped(log, f"{ACCT}/two.csv", "which could not write them") == 2 * len(everyone)
    assert after <= {row[1] for row in rows if row[0] == "d"}

    # Every binary record reads, those after the space came back too.
    records = binacct.read(os.path.join(copy, "acct.dat"))
    got = [r["recipients"][0]["rcpt"] for r in records if r["type"] == 1]
    assert len(got) == len(set(got)) and after <= set(got)
    assert len(got) + dropped(log, f"{ACCT}/acct.dat", "which could not write them") == len(everyone), log
    # One error line for a run of failures, not one per record.
    errors = re.findall(rf"^\S+ \S+ Error \S+ (?:to )?{ACCT}/.*$", log, re.M)
    assert 0 < len(errors) <= 6, errors[:10]


INODE_CONFIG = BASE_CONFIG + RELAY_LISTENER + domains("/var/lib/orvn/sink") + f"""\
<acct-file {ACCT}/acct.csv>
records d
record-fields d rcpt,header_X-Pad
max-size 1m
</acct-file>
"""


def test_a_change_of_file_without_a_free_inode_counts_what_it_drops(sandbox):
    # Room for the folder and one file: the file after the first cannot be
    # made.
    d = start_mounted(sandbox, INODE_CONFIG, mounted("64m", inodes=2))
    load(d, 1500, "m")
    wait_until(lambda: not stored_messages(sandbox), 120, "the spool to empty")
    d.wait_log(rf"Error opening file {ACCT}/acct-\d{{4}}-\d\d-\d\d-0001\.csv: .*ENOSPC")
    stop(d)

    log = sandbox.log_text()
    [path] = glob.glob(sandbox.path("lib", "acct-copy", "acct-*.csv"))
    rows = check_csv(path)
    lost = dropped(log, f"{ACCT}/acct.csv", "which had no file open")
    assert lost > 0 and len(rows) + lost == 1500, (len(rows), lost)
