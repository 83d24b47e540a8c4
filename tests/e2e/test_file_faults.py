"""The files beside the accounting files under faults: the hourly audit log
killed at several of its writes under load keeps whole lines; a log disk
that is full at the start and at a reload keeps the daemon running on its
log file, which gets lines again once there is room; a pipe output takes a
report larger than its buffer whole."""

import glob
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until
from test_accounting import domains, read, start_daemon, stop
from test_accounting_faults import LOAD, load
from test_command_channel import connect, socket_path
from test_mail import stored_messages
from test_spool_steps import killed_at

AUDIT = "/var/lib/orvn/audit"
AUDIT_CONFIG = BASE_CONFIG + RELAY_LISTENER + domains("/var/lib/orvn/sink") + f"vev-audit-log {AUDIT}\n"
SINK = {"sink": "#!/bin/sh\ncat >/dev/null\n"}


def hour_file():
    return time.strftime("mta%Y%m%d-%H.log", time.gmtime())


def test_audit_lines_stay_whole_through_kills_at_its_writes(sandbox):
    os.makedirs(sandbox.path("lib", "audit"))
    sandbox.write_config(AUDIT_CONFIG)
    for run, write in enumerate((2, 5, 9)):
        d = sandbox.start(prefix=killed_at(f"{AUDIT}/{hour_file()}", write))
        listeners = sandbox.log_text().count(" SMTP Listener at 127.0.0.1:25 starting")
        wait_until(lambda: d.proc.poll() is not None or
                   sandbox.log_text().count(" SMTP Listener at 127.0.0.1:25 starting") > listeners, 30,
                   "the listener or the kill")
        clients = []
        if d.proc.poll() is None:
            clients = [subprocess.Popen(d.in_namespace(["python3", "-c", LOAD, "100000", f"k{run}-{c}-", "40", "3",
                                                        "X-Vev-UniqueId"]),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in range(2)]
        assert d.wait_exit(90) == 128 + signal.SIGKILL, d.output()[-2000:]
        for c in clients:
            c.wait(timeout=30)

    # The spool delivered again, and new messages appended after the lines
    # of the killed runs.
    d = start_daemon(sandbox, SINK, AUDIT_CONFIG)
    load(d, 20, "after-", pad=40, rcpts=3, header="X-Vev-UniqueId")
    wait_until(lambda: not stored_messages(sandbox), 60, "the spool to empty")
    stop(d)

    rcpts = set()
    for path in glob.glob(sandbox.path("lib", "audit", "mta*.log")):
        text = read(path)
        assert text.endswith("\n"), f"{path} ends inside a line: {text[-80:]!r}"
        for line in text.split("\n")[:-1]:
            fields = line.split("\t")
            # Nine fields, each ended by a tab.
            assert len(fields) == 10 and fields[9] == "" and fields[0] == "d", line
            rcpts.add(fields[3])
    assert {f"after-{i}-{k}@discard.example" for i in range(20) for k in range(3)} <= rcpts
    assert len(rcpts) > 60, "lines of the killed runs"


LOG_DIR = "/var/log/orvn"
FILL = f"(cat /dev/zero > {LOG_DIR}/fill 2>/dev/null; true)"


@pytest.mark.parametrize("full_at", ["start", "reload"])
def test_a_full_log_disk_keeps_the_log_file(sandbox, full_at):
    # The log folder is a small tmpfs, full before the start or before a
    # reload.
    sandbox.write_config(BASE_CONFIG + RELAY_LISTENER)
    d = sandbox.start(prefix=f"mount -t tmpfs -o size=1m tmpfs {LOG_DIR} && " +
                      (FILL + " && " if full_at == "start" else ""))

    def log():
        # The daemon's log file, seen through its namespace.
        return f"/proc/{d.host_pid()}/root{LOG_DIR}/orvn.log"

    def in_namespace(*argv):
        subprocess.run(["nsenter", "-t", str(d.host_pid()), "-m", "--"] + list(argv), check=True)

    wait_until(lambda: d.proc.poll() is not None or os.path.exists(sandbox.path("run", "orvn.pid")), 30,
               "the pid file")
    assert d.proc.poll() is None, "the start was refused:\n" + d.output()
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 30, "the command socket")
    wait_until(d._waiting_for_signals, 30, "the main thread's signal loop")
    c = connect(sandbox)
    if full_at == "reload":
        in_namespace("sh", "-c", FILL)
        # More lines than the last page of the file has room for.
        for i in range(200):
            c.command(f'<pauseQueue queue="p{i}.example"/>')

    d.signal(signal.SIGHUP)
    time.sleep(1)
    assert d.proc.poll() is None, d.output()
    in_namespace("rm", f"{LOG_DIR}/fill")
    # Room again: lines reach the log file, not standard output.
    for name in ("one.example", "two.example"):
        c.command(f'<pauseQueue queue="{name}"/>')
    d.wait_log(r"Paused two\.example: 0 queues$", 45, name=log())
    assert "Paused" not in d.output() and "Error opening log file" not in d.output(), d.output()
    text = open(log(), errors="replace").read()
    assert re.search(r"^\S+ \S+ Paused one\.example: 0 queues$", text, re.M), text[-2000:]
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# One message to n recipients of dest.example over one SMTP session.
MANY = """\
import smtplib, sys
n = int(sys.argv[1])
client = smtplib.SMTP("127.0.0.1", 25, timeout=120)
client.sendmail("sender@sender.example", [f"r{i}@dest.example" for i in range(n)],
                "Subject: many\\r\\n\\r\\nbody\\r\\n")
client.quit()
"""

PIPE_CONFIG = BASE_CONFIG + RELAY_LISTENER + """\
<acct-file /var/log/orvn/acct.csv>
records b
record-fields b rcpt
</acct-file>
<acct-file "|/var/lib/orvn/acctpipe /var/lib/orvn/piped.csv">
records b
record-fields b orig,rcpt,dsnAction,dsnStatus,dsnDiag
</acct-file>
"""


def test_a_pipe_output_takes_a_report_larger_than_its_buffer(sandbox):
    n = 12000
    d = start_daemon(sandbox, {"acctpipe": '#!/bin/sh\nexec cat >> "$1"\n'}, PIPE_CONFIG)
    c = connect(sandbox)
    assert "paused" in c.command('<pauseQueue queue="dest.example"/>')
    out = d.client(["python3", "-c", MANY, str(n)], timeout=120)
    assert out.returncode == 0, out.stderr
    assert c.command('<delete queue="dest.example" accounting="yes"/>') == \
        f"<rsp><data></data><succ>{n} recipients in 1 queue deleted.</succ></rsp>"

    piped = sandbox.path("lib", "piped.csv")

    def bounces():
        try:
            return read(piped).count("\r\nb,")
        except FileNotFoundError:
            return 0
    wait_until(lambda: bounces() >= n, 60, f"{n} bounce records in the pipe; log:\n{sandbox.log_text()[-3000:]}")
    stop(d)
    text = read(piped)
    assert os.path.getsize(piped) > 1 << 20, "a report larger than the pipe's buffer"
    lines = text.split("\r\n")
    assert lines[0] == "type,orig,rcpt,dsnAction,dsnStatus,dsnDiag" and lines[-1] == "", lines[:2]
    got = sorted(line.split(",")[2] for line in lines[1:-1])
    assert got == sorted(f"r{i}@dest.example" for i in range(n)), got[:3]
    [acct] = glob.glob(sandbox.path("log", "acct-*.csv"))
    assert read(acct).count("\r\nb,") == n
    assert "Dropped" not in sandbox.log_text(), sandbox.log_text()[-3000:]
