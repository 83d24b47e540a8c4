"""The statistics dump of the running daemon under load: every 5 seconds a
"stats" element with the run status, whose figures match the mail that was
sent: recipients and messages received, recipients delivered, recipients
still queued, and the spool and connection figures. The load goes to a
domain that cannot be resolved, so that all of it stays queued."""

import os
import signal
import xml.etree.ElementTree as ET

from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until
from test_mail import RECEIVED, swaks

HERE = os.path.dirname(os.path.abspath(__file__))
INJECTOR = os.path.join(HERE, "injector.py")

STATS_CONFIG = BASE_CONFIG + RELAY_LISTENER + """\
total-max-smtp-in 40
<domain discard.example>
type discard
</domain>
"""


def samples(path):
    """The complete "stats" elements written so far."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    end = text.rfind("</stats>")
    if end < 0:
        return []
    return list(ET.fromstring("<all>" + text[:end + len("</stats>")] + "</all>"))


def number(element, path):
    return float(element.find(path).text)


def test_dump_stats_under_load(sandbox):
    sandbox.write_config(STATS_CONFIG)
    d = sandbox.start("--dumpStats", "/var/lib/orvn/stats.xml")
    d.wait_running()
    d.wait_listening()
    accepted = sandbox.path("accepted.txt")
    injector = d.client(["/usr/bin/python3", INJECTOR, "--seconds", "3", "--accepted", accepted,
                         "--domain", "held.example"], timeout=30)
    assert injector.returncode == 0, injector.stdout + injector.stderr
    with open(accepted) as f:
        queued = len(f.read().split())
    assert queued > 10, queued
    # Twenty recipients in two messages are delivered.
    for part in range(2):
        out = swaks(d, to=",".join(f"r{part}-{i}@discard.example" for i in range(10)))
        assert RECEIVED in out, out
    sent = queued + 20

    path = sandbox.path("lib", "stats.xml")

    def settled():
        last = samples(path)[-1:]
        if not last:
            return None
        status = last[0].find("status")
        # The delivered messages' spool files are given back right after
        # their deliveries are counted.
        if (number(status, "traffic/total/in/rcp") == sent and number(status, "traffic/total/out/rcp") == 20
                and number(status, "queue/smtp/rcp") == queued
                and number(status, "spool/files/inUse") == number(status, "traffic/total/in/msg") - 2):
            return last[0]
        return None
    try:
        stats = wait_until(settled, 20, f"a sample with {sent} recipients received and {queued} queued")
    except AssertionError as e:
        tail = ET.tostring(samples(path)[-1]).decode() if samples(path) else ""
        raise AssertionError(f"{e}; last sample: {tail}")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0

    mta = stats.find("mta")
    assert mta.find("product/name").text == "Oravane" and mta.find("fullHostName").text == "mta.example.com"
    assert [c.tag for c in stats] == ["mta", "status"]
    status = stats.find("status")
    total = status.find("traffic/total")
    # Discard delivers each recipient as a message of its own.
    assert number(total, "out/msg") == 20
    messages = number(total, "in/msg")
    assert queued / 3 + 2 <= messages <= queued + 2, messages
    assert number(total, "in/kb") > 0 and number(total, "out/kb") > 0
    assert number(status, "traffic/topPerMin/in/rcp") >= number(status, "traffic/lastMin/in/rcp") > 0
    assert status.find("shuttingDown").text == "0"
    assert number(status, "queue/smtp/dom") == 1 and number(status, "queue/smtp/kb") > 0
    assert number(status, "queue/discard/rcp") == 0
    assert number(status, "conn/smtpIn/max") == 40 and number(status, "conn/smtpIn/top") >= 1
    assert number(status, "spool/initPct") == 100
    # One spool file per queued message; the delivered ones are empty.
    assert number(status, "spool/files/total") >= messages and number(status, "spool/dirs") >= 1
    assert status.find("timeNow").text >= status.find("startupTime").text
    # Every sample before has the same elements.
    for sample in samples(path):
        assert [e.tag for e in sample.iter()] == [e.tag for e in stats.iter()]
