"""The dummy SMTP listener and the pickup thread of the real daemon."""

import os
import signal
import subprocess

from conftest import BASE_CONFIG, WAIT_TIMEOUT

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
