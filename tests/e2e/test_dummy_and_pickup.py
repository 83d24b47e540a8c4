"""The dummy SMTP listener and the pickup thread of the real daemon."""

import fcntl
import os
import signal
import subprocess
import time

import pytest

from conftest import BASE_CONFIG, WAIT_TIMEOUT, wait_until

CLIENT = r"""
import smtplib, sys
s = smtplib.SMTP(timeout=10)
code, greeting = s.connect("127.0.0.1", 2526)
print("greeting", code, greeting.decode())
code, text = s.ehlo("client.example")
print("ehlo", code, text.decode().replace("\n", "|"))
print("mail", s.mail("a@b.example"))
print("rcpt", s.rcpt("c@d.example"))
print("data", s.data("Subject: load test\r\n\r\nbody\r\n"))
print("help", s.docmd("HELP"))
print("quit", s.quit())
"""


def in_daemon_namespace(daemon, argv):
    """Runs argv in the network namespace of the running daemon."""
    return subprocess.run(["nsenter", "-t", str(daemon.host_pid()), "-n"] + argv, capture_output=True, text=True,
                          timeout=WAIT_TIMEOUT)


def test_the_dummy_listener_answers_a_dialogue(sandbox):
    sandbox.write_config(BASE_CONFIG + "dummy-smtp-port 2526\ndummy-smtp-ip 127.0.0.1\n"
                         "dummy-smtp-has-pipelining yes\n")
    d = sandbox.start()
    d.wait_running()
    d.wait_log(r"Dummy SMTP Listener at 127\.0\.0\.1:2526 starting")
    r = in_daemon_namespace(d, ["/usr/bin/python3", "-c", CLIENT])
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("greeting 220 localhost (Oravane(TM) ") and lines[0].endswith(") dummy ESMTP ready")
    assert lines[1:] == [
        "ehlo 250 localhost|PIPELINING|HELP",
        "mail (250, b'MAIL ok')",
        "rcpt (250, b'RCPT ok')",
        "data (250, b'DATA ok')",
        "help (250, b'Need help?  Contact <postmaster@localhost>')",
        "quit (221, b'localhost goodbye')",
    ], r.stdout


def test_the_pickup_thread_runs_and_refuses_missing_directories(sandbox):
    os.makedirs(sandbox.path("lib", "pickup"))
    sandbox.write_config(BASE_CONFIG + "pickup /var/lib/orvn/pickup /var/lib/orvn/bad\n")
    d = sandbox.start()
    # Without the bad-mail directory the start fails with the constructor's
    # text.
    assert d.wait_exit() == 2
    assert ('Startup error: Error starting thread: "Bad mail" directory "/var/lib/orvn/bad/" does not exist'
            in sandbox.log_text()), sandbox.log_text()

    os.makedirs(sandbox.path("lib", "bad"))
    os.chmod(sandbox.path("lib", "pickup"), 0o777)
    d = sandbox.start()
    d.wait_running()
    d.wait_log(r'PickupThread: warning: pickup directory "/var/lib/orvn/pickup/" may be written by others')
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def spool_contents(sandbox):
    found = []
    for top, _, names in os.walk(sandbox.path("spool")):
        for name in names:
            with open(os.path.join(top, name), "rb") as f:
                found.append(f.read())
    return found


def test_pickup_files_are_taken_stored_or_moved(sandbox):
    for name in ("pickup", "bad"):
        os.makedirs(sandbox.path("lib", name))
    sandbox.write_config(BASE_CONFIG + "pickup /var/lib/orvn/pickup /var/lib/orvn/bad\n")
    d = sandbox.start()
    d.wait_running()
    assert "Spool initialization starting" in sandbox.log_text(), sandbox.log_text()

    files = {
        "plain": "x-sender: from@origin.example\nx-receiver: ann@dest.example\nSubject: e2e plain\n\nbody\n",
        "batch": "XACK off\r\nMAIL FROM:<from@origin.example>\r\nRCPT TO:<joe@mailhost>\r\n"
                 "RCPT TO:<bob@dest.example>\r\nDATA\r\nSubject: e2e batch\r\n\r\nbody\r\n.\r\n",
        "empty": "",
        "no-receiver": "x-sender: from@origin.example\n\nbody\n",
        "no-dot": "MAIL FROM:<from@origin.example>\nRCPT TO:<bob@dest.example>\nDATA\nbody\n",
    }
    # Each file is whole (and "held" locked) before it is renamed into the
    # directory, as a writer of pickup files does it.
    held = open(sandbox.path("lib", "held"), "w")
    held.write("x-receiver: carl@dest.example\nSubject: e2e held\n\nbody\n")
    held.flush()
    fcntl.flock(held, fcntl.LOCK_EX)
    os.rename(sandbox.path("lib", "held"), sandbox.path("lib", "pickup", "held"))
    for name, text in files.items():
        with open(sandbox.path("lib", name), "w") as f:
            f.write(text)
        os.rename(sandbox.path("lib", name), sandbox.path("lib", "pickup", name))

    pickup = sandbox.path("lib", "pickup")
    wait_until(lambda: os.listdir(pickup) == ["held"], WAIT_TIMEOUT,
               "the pickup directory to hold only the locked file")
    time.sleep(1)
    assert os.listdir(pickup) == ["held"]
    fcntl.flock(held, fcntl.LOCK_UN)
    held.close()
    wait_until(lambda: not os.listdir(pickup), WAIT_TIMEOUT, "the released file to be taken")

    assert sorted(os.listdir(sandbox.path("lib", "bad"))) == ["empty", "no-dot", "no-receiver"]
    log = sandbox.log_text()
    for name, error in (("empty", "Cannot determine file type"),
                        ("no-receiver", "No recipients (x-receiver) specified"),
                        ("no-dot", "No message or message not complete")):
        assert f'Error processing file "/var/lib/orvn/pickup/{name}": {error}\n' in log, log
    stored = spool_contents(sandbox)
    for subject in (b"Subject: e2e plain", b"Subject: e2e batch", b"Subject: e2e held"):
        matching = [s for s in stored if subject in s]
        assert len(matching) == 1, subject
        assert matching[0].startswith(b"OVmsg001")
        assert b"x-receiver" not in matching[0] and b"x-sender" not in matching[0]
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# Delivers every message for dst.test as a file of its own.
REPLACED_CONFIG = BASE_CONFIG + """\
<domain dst.test>
type file
file-format newfile-plain
file-destination /var/lib/orvn/out
</domain>
pickup /var/lib/orvn/pickup /var/lib/orvn/bad
"""


def delivered(sandbox, subject):
    """The number of delivered files whose head holds the subject line."""
    folder = sandbox.path("lib", "out")
    count = 0
    for name in os.listdir(folder):
        if not name.endswith(".tmp"):
            with open(os.path.join(folder, name), "rb") as f:
                count += subject in f.read(4096)
    return count


def holds_open(pid, st):
    """Whether the process has the file of that device and inode open."""
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            link = os.stat(os.path.join(folder, fd))
        except OSError:
            continue
        if (link.st_dev, link.st_ino) == (st.st_dev, st.st_ino):
            return True
    return False


@pytest.mark.parametrize("change", ["renamed over", "deleted"])
def test_a_pickup_file_changed_while_it_is_read(sandbox, change):
    for name in ("pickup", "bad", "out"):
        os.makedirs(sandbox.path("lib", name))
    sandbox.write_config(REPLACED_CONFIG)
    d = sandbox.start()
    d.wait_running()

    # Large enough that the daemon is still reading it when it is replaced.
    big = sandbox.path("lib", "big")
    line = b"x" * 99 + b"\n"
    with open(big, "wb") as f:
        f.write(b"x-receiver: old@dst.test\nSubject: e2e old\n\n")
        for _ in range(15):
            f.write(line * 100000)
    st = os.stat(big)
    target = sandbox.path("lib", "pickup", "msg")
    os.rename(big, target)
    pid = d.host_pid()
    wait_until(lambda: holds_open(pid, st), WAIT_TIMEOUT, "the daemon to open the large file")

    if change == "renamed over":
        small = sandbox.path("lib", "small")
        with open(small, "w") as f:
            f.write("x-receiver: new@dst.test\nSubject: e2e new\n\nbody\n")
        os.rename(small, target)
    else:
        os.unlink(target)
    assert holds_open(pid, st), "the large file was read whole before it was changed"

    pickup = sandbox.path("lib", "pickup")
    wait_until(lambda: delivered(sandbox, b"Subject: e2e old") and not os.listdir(pickup), 120,
               "the large message to be delivered and the pickup directory to be empty")
    if change == "renamed over":
        wait_until(lambda: delivered(sandbox, b"Subject: e2e new"), WAIT_TIMEOUT, "the new message")
        assert delivered(sandbox, b"Subject: e2e new") == 1
    assert delivered(sandbox, b"Subject: e2e old") == 1
    # and whole
    assert max(os.path.getsize(os.path.join(sandbox.path("lib", "out"), n))
               for n in os.listdir(sandbox.path("lib", "out"))) > st.st_size - 100
    assert os.listdir(sandbox.path("lib", "bad")) == []
    # No error line for the file: nothing was deleted or moved in vain.
    log = sandbox.log_text()
    assert "/var/lib/orvn/pickup/msg" not in log, log
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# Quoted local parts as a producer of pickup files writes them; each is a
# valid address of its own.
QUOTED_LOCAL_PARTS = ['"a b"', '"r, s"', '"c d"', '"e>f"', '"t, u"', '"g)h"', '"a<b"', '"a(b"']

# Writes every message for tmp.test back out as a pickup file of its own.
QUOTED_CONFIG = BASE_CONFIG + """\
<domain tmp.test>
type file
file-format newfile-pickup
file-destination /var/lib/orvn/out
max-rcpt-per-message 1
</domain>
pickup /var/lib/orvn/pickup /var/lib/orvn/bad
"""


def test_pickup_keeps_quoted_local_parts(sandbox):
    for name in ("pickup", "bad", "out"):
        os.makedirs(sandbox.path("lib", name))
    sandbox.write_config(QUOTED_CONFIG)
    d = sandbox.start()
    d.wait_running()

    expected = {}
    for i, local in enumerate(QUOTED_LOCAL_PARTS):
        address = local + "@tmp.test"
        for form, value in (("bare", address), ("angle", f"<{address}>")):
            subject = f"quoted {i} {form}"
            expected[subject] = address
            name = f"q{i}-{form}"
            with open(sandbox.path("lib", name), "w") as f:
                f.write(f"x-sender: from@origin.example\nx-receiver: {value}\nSubject: {subject}\n\nbody\n")
            os.rename(sandbox.path("lib", name), sandbox.path("lib", "pickup", name))

    out = sandbox.path("lib", "out")
    wait_until(lambda: len([n for n in os.listdir(out) if not n.endswith(".tmp")]) == len(expected)
               or os.listdir(sandbox.path("lib", "bad")), WAIT_TIMEOUT, "every message to be delivered")
    assert os.listdir(sandbox.path("lib", "bad")) == [], sandbox.log_text()
    received = {}
    for name in os.listdir(out):
        with open(os.path.join(out, name)) as f:
            head = f.read().split("\n\n", 1)[0].split("\n")
        subject = next(line[len("Subject: "):] for line in head if line.startswith("Subject: "))
        received[subject] = [line[len("x-receiver: "):] for line in head if line.startswith("x-receiver: ")]
    assert received == {subject: [address] for subject, address in expected.items()}
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
