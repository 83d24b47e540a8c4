"""Accounting outputs of the running daemon: CSV files with their header and
one line per receipt and delivery (appended after a restart), finished
files moved and old ones deleted at the start, a CSV pipe command fed the
same records and restarted after it is killed, the hourly audit log of
messages with an X-Vev-UniqueId header, and every output's records in its
file when the daemon is killed seconds after its deliveries."""

import glob
import os
import re
import signal
import time

import binacct
from conftest import BASE_CONFIG, RELAY_LISTENER, descendants, wait_until
from test_mail import RECEIVED, stored_messages, swaks

PIPE = """#!/bin/sh
exec cat >> "$1"
"""



def domains(pipe_command):
    """The discard, pipe and file domains the accounting tests deliver to."""
    return f"""\
<domain discard.example>
type discard
</domain>
<domain pipe.example>
type pipe
command "{pipe_command}"
</domain>
<domain files.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/files
</domain>
"""


ACCT_CONFIG = BASE_CONFIG + RELAY_LISTENER + domains("/var/lib/orvn/sink") + """\
<acct-file /var/log/orvn/acct.csv>
records receipt,delivery
record-fields r timeLogged,orig,rcpt,srcType
record-fields d timeLogged,orig,rcpt,dsnAction,dlvType
move-to /var/log/orvn/done
</acct-file>
<acct-file /var/log/orvn/kept.csv>
records d
record-fields d rcpt
</acct-file>
<acct-file "|/var/lib/orvn/acctpipe /var/lib/orvn/piped.csv">
records d
record-fields d rcpt,dsnAction
retry-interval 0
</acct-file>
vev-audit-log /var/lib/orvn/audit
pickup /var/lib/orvn/pickup /var/lib/orvn/bad
"""

HEADER = "type,timeLogged,orig,rcpt,dsnAction,dlvType,srcType\r\n"
RECIPIENTS = "a@discard.example,b@pipe.example,c@files.example"


def start_daemon(sandbox, scripts, config, prefix=""):
    """Installs the scripts in the lib folder, starts the daemon with the
    configuration (prefix before its command, as sandbox.start takes it)
    and waits for its listener."""
    for name, text in scripts.items():
        with open(sandbox.path("lib", name), "w") as f:
            f.write(text)
        os.chmod(sandbox.path("lib", name), 0o755)
    sandbox.write_config(config)
    d = sandbox.start(prefix=prefix)
    d.wait_running()
    d.wait_listening()
    return d


def start(sandbox):
    for name in ("audit", "pickup", "bad"):
        os.makedirs(sandbox.path("lib", name), exist_ok=True)
    os.makedirs(sandbox.path("log", "done"), exist_ok=True)
    return start_daemon(sandbox, {"acctpipe": PIPE, "sink": "#!/bin/sh\ncat >/dev/null\n"}, ACCT_CONFIG)


def send(d, uid, to=RECIPIENTS):
    out = swaks(d, "--add-header", f"X-Vev-UniqueId: {uid}", to=to)
    assert RECEIVED in out, out


def acct_files(sandbox, name="acct"):
    today = time.strftime("%Y-%m-%d")
    return sorted(glob.glob(sandbox.path("log", f"{name}-{today}-*.csv")))


def read(path):
    with open(path, newline="") as f:
        return f.read()


def records(text, kind):
    return [line.split(",") for line in text.split("\r\n") if line.startswith(kind + ",")]


def stop(d):
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_csv_files_pipe_and_audit_log(sandbox):
    # Files of another day: moved away at the start for acct.csv, deleted
    # (older than eight days) for kept.csv.
    for name in ("acct-2010-06-29-0000.csv", "kept-2010-06-29-0000.csv"):
        with open(sandbox.path("log", name), "w") as f:
            f.write("type,rcpt\r\nd,old@x.test\r\n")
    d = start(sandbox)
    send(d, "uid-1")
    files = sandbox.path("lib", "files")
    wait_until(lambda: os.path.isdir(files) and os.listdir(files), 30, "the file delivery")
    piped = sandbox.path("lib", "piped.csv")
    wait_until(lambda: os.path.exists(piped) and len(records(read(piped), "d")) == 3, 30,
               "three delivery records in the pipe")
    stop(d)

    log = sandbox.log_text()
    assert "Moved /var/log/orvn/acct-2010-06-29-0000.csv to /var/log/orvn/done/acct-2010-06-29-0000.csv" in log, log
    assert os.path.exists(sandbox.path("log", "done", "acct-2010-06-29-0000.csv"))
    assert not os.path.exists(sandbox.path("log", "kept-2010-06-29-0000.csv"))

    [path] = acct_files(sandbox)
    assert re.search(r"acct-\d{4}-\d\d-\d\d-0000\.csv$", path), path
    text = read(path)
    assert text.startswith(HEADER), text
    receipts = records(text, "r")
    assert sorted(r[3] for r in receipts) == ["a@discard.example", "b@pipe.example", "c@files.example"], text
    assert all(r[2] == "sender@example.org" and r[4] == "" and r[5] == "" and r[6] == "smtp" for r in receipts)
    deliveries = records(text, "d")
    assert sorted(r[3] for r in deliveries) == ["a@discard.example", "b@pipe.example", "c@files.example"], text
    assert all(len(r) == 7 and r[4] == "delivered" and r[1] and r[6] == "" for r in deliveries), text
    assert read(acct_files(sandbox, "kept")[0]).startswith("type,rcpt\r\n")

    # The command is started once at the start-up, header first.
    pipe_text = read(piped)
    assert pipe_text.startswith("type,rcpt,dsnAction\r\nd,"), pipe_text
    assert pipe_text.count("type,") == 1

    audit = glob.glob(sandbox.path("lib", "audit", "mta*.log"))
    assert len(audit) == 1 and re.search(r"/mta\d{8}-\d\d\.log$", audit[0]), audit
    lines = read(audit[0]).split("\n")[:-1]
    assert sorted(line.split("\t")[3] for line in lines) == ["a@discard.example", "b@pipe.example",
                                                            "c@files.example"], lines
    for line in lines:
        fields = line.split("\t")
        assert len(fields) == 10 and fields[9] == "", line
        assert fields[:3] == ["d", "uid-1", "sender@example.org"] and fields[4] == "-", line
        assert re.fullmatch(r"\d{14}", fields[5]) and fields[6:9] == ["--", "-", "-"], line

    # A restart appends to the day's file under the one header; a picked-up
    # file has its receipt record as well.
    d = start(sandbox)
    with open(sandbox.path("lib", "pickup", "one"), "w") as f:
        f.write("x-sender: from@origin.example\nx-receiver: p@discard.example\nSubject: picked\n\nbody\n")
    send(d, "uid-2", to="e@discard.example")
    wait_until(lambda: len(records(read(piped), "d")) == 5, 30, "the deliveries of the second run in the pipe")
    stop(d)
    [again] = acct_files(sandbox)
    assert again == path
    text = read(path)
    assert text.count("type,") == 1, text
    assert sorted(r[3] for r in records(text, "r")) == ["a@discard.example", "b@pipe.example", "c@files.example",
                                                        "e@discard.example", "p@discard.example"], text
    picked = [r for r in records(text, "r") if r[3] == "p@discard.example"]
    assert picked[0][2] == "from@origin.example", picked
    assert len(records(text, "d")) == 5
    # Each start of the command begins with a header.
    assert read(piped).count("type,rcpt,dsnAction\r\n") == 2


def test_a_killed_pipe_command_is_restarted(sandbox):
    d = start(sandbox)
    send(d, "uid-1", to="a@discard.example")
    piped = sandbox.path("lib", "piped.csv")
    wait_until(lambda: os.path.exists(piped) and len(records(read(piped), "d")) == 1, 30, "the first record")
    headers = read(piped).count("type,rcpt,dsnAction\r\n")

    def command():
        for p in descendants(d.host_pid()):
            try:
                # The command's cat writes to piped.csv.
                if os.readlink(f"/proc/{p}/fd/1").endswith("/piped.csv"):
                    return p
            except OSError:
                pass
        return None
    os.kill(wait_until(command, 10, "the pipe command"), signal.SIGKILL)
    wait_until(lambda: command() is None, 10, "the end of the pipe command")

    # The first record after the kill finds the command gone; with a retry
    # interval of 0 the next one starts it again, header first.
    send(d, "uid-2", to="b@discard.example")
    d.wait_log(r'Error executing "/var/lib/orvn/acctpipe /var/lib/orvn/piped.csv": process was killed by signal 9')
    send(d, "uid-3", to="c@discard.example")
    wait_until(lambda: "c@discard.example" in read(piped), 30, "the record after the restart")
    log = sandbox.log_text()
    assert re.search(r'Error writing to "/var/lib/orvn/acctpipe /var/lib/orvn/piped.csv": .*EPIPE', log), log
    text = read(piped)
    assert text.count("type,rcpt,dsnAction\r\n") == headers + 1, text
    assert text.index("a@discard.example") < text.rindex("type,") < text.index("c@discard.example"), text
    stop(d)


def test_records_reach_their_files_before_a_kill(sandbox):
    # Written out about a second after they were formatted, long before the
    # ticker's flush: a kill three seconds after the spool emptied leaves
    # every record in each output.
    for name in ("audit", "pickup", "bad"):
        os.makedirs(sandbox.path("lib", name), exist_ok=True)
    os.makedirs(sandbox.path("log", "done"), exist_ok=True)
    d = start_daemon(sandbox, {"acctpipe": PIPE, "sink": "#!/bin/sh\ncat >/dev/null\n"},
                     ACCT_CONFIG + "acct-file /var/log/orvn/acct.dat\n")
    wanted = [f"m{i}@discard.example" for i in range(5)]
    for i, rcpt in enumerate(wanted):
        send(d, f"uid-{i}", to=rcpt)
    wait_until(lambda: not stored_messages(sandbox), 30, "the spool to empty")
    time.sleep(3)
    d.signal(signal.SIGKILL)
    assert d.wait_exit() == 128 + signal.SIGKILL

    [path] = acct_files(sandbox)
    text = read(path)
    assert sorted(r[3] for r in records(text, "r")) == wanted, text
    assert sorted(r[3] for r in records(text, "d")) == wanted, text
    assert sorted(r[1] for r in records(read(acct_files(sandbox, "kept")[0]), "d")) == wanted
    assert sorted(r[1] for r in records(read(sandbox.path("lib", "piped.csv")), "d")) == wanted
    delivered = binacct.read(sandbox.path("log", "acct.dat"))
    assert sorted(rc["rcpt"] for r in delivered if r["type"] == 1 for rc in r["recipients"]) == wanted, delivered
    audit = "".join(read(p) for p in glob.glob(sandbox.path("lib", "audit", "mta*.log")))
    assert sorted(line.split("\t")[3] for line in audit.split("\n")[:-1]) == wanted, audit


# Sends the messages over one SMTP session, one recipient each, and prints
# the seconds the session took.
BURST = """\
import smtplib, sys, time
n, domain = int(sys.argv[1]), sys.argv[2]
start = time.monotonic()
client = smtplib.SMTP("127.0.0.1", 25, timeout=120)
for i in range(n):
    client.sendmail("sender@example.org", [f"m{i}@{domain}"], f"Subject: {i}\\r\\n\\r\\nbody {i}\\r\\n")
client.quit()
print(time.monotonic() - start)
"""

STALLED_CONFIG = BASE_CONFIG + RELAY_LISTENER + domains("/var/lib/orvn/sink") + """\
<acct-file /var/log/orvn/acct.csv>
records d
record-fields d rcpt
</acct-file>
<acct-file "|/var/lib/orvn/acctpipe">
records receipt,delivery
record-fields r timeLogged,orig,rcpt,srcType
record-fields d timeLogged,orig,rcpt,dsnAction,dlvType
</acct-file>
"""


def burst(sandbox, command, n=1000):
    """Starts the daemon with the accounting pipe command, sends n messages
    to the discard domain and waits until every one is delivered; the
    seconds reception took."""
    d = start_daemon(sandbox, {"acctpipe": command}, STALLED_CONFIG)
    out = d.client(["python3", "-c", BURST, str(n), "discard.example"], timeout=180)
    assert out.returncode == 0, out.stderr
    wanted = {f"m{i}@discard.example" for i in range(n)}

    def delivered():
        files = acct_files(sandbox)
        return files and {r[1] for r in records(read(files[-1]), "d")} >= wanted
    wait_until(delivered, 120, f"the delivery records of all {n} recipients")
    return d, float(out.stdout)


def test_a_pipe_command_that_never_reads_holds_up_nobody(sandbox):
    d, reading = burst(sandbox, "#!/bin/sh\nexec cat >/dev/null\n")
    stop(d)
    # One start of the command at the start-up, without waiting for an end.
    assert sandbox.log_text().count("Error executing") == 0
    for name in acct_files(sandbox):
        os.remove(name)

    d, stalled = burst(sandbox, "#!/bin/sh\nexec sleep 100000\n")
    # Reception and delivery go on beside the bounded buffer; the command is
    # ended once it has taken nothing for 30 seconds, and what it left
    # in the buffer is counted.
    assert stalled < 3 * reading + 10, (stalled, reading)
    d.wait_log(r'Error writing to "/var/lib/orvn/acctpipe": Write timed out, status = ETIMEDOUT$', 60)
    d.wait_log(r'Error executing "/var/lib/orvn/acctpipe": process was killed by signal 9$')
    d.wait_log(r'^\S+ \S+ Dropped \d+ records? for "/var/lib/orvn/acctpipe"')
    assert not stored_messages(sandbox)
    stop(d)
