"""Cold virtual MTAs through the running daemon: the virtual MTA warm sends
from 10.0.0.2 and has the cold virtual MTA cold, which sends from 10.0.0.3,
at most five recipients of cold.example a day. The exchanger's connection
log tells which source address each message came from (one message per
connection)."""

import os
import signal
import time

import pytest

from conftest import wait_until
from test_mail import stored_messages
from test_smtp_delivery import CONFIG, connections, recipients, send, stop, wait_for, world

COLD_CONFIG = CONFIG + """\
<virtual-mta warm>
smtp-source-host 10.0.0.2 warm.example.com
cold-virtual-mta cold
</virtual-mta>
<virtual-mta cold>
smtp-source-host 10.0.0.3 cold.example.com
</virtual-mta>
<source internal>
default-virtual-mta warm
</source>
<domain cold.example>
max-cold-virtual-mta-msg 5/day
max-msg-per-connection 1
</domain>
"""

EXCHANGER = "127.0.0.41"
RECORDS = {"mx": [("cold.example", "mx.cold.example", 10), ("sender.example", "mx.cold.example", 10)],
           "a": [("mx.cold.example", EXCHANGER)]}
STATE = ("lib", "cold-vmtas.state")


def start(sandbox):
    """A run whose exchanger is held down until the test lets it go."""
    d = sandbox.start(prefix=world([EXCHANGER], RECORDS, 'touch "$T/x/hold"'))
    d.wait_running()
    d.wait_listening()
    return d


def deliver(sandbox, count):
    """Lets the exchanger take the mail; the source address of each message."""
    os.unlink(sandbox.path("x", "hold"))
    wait_for(sandbox, lambda: len(recipients(sandbox, EXCHANGER)) == count, 40, f"{count} messages at the exchanger")
    wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
    return connections(sandbox, EXCHANGER)


def test_the_cold_allowance_holds_across_killed_runs(sandbox):
    sandbox.write_config(COLD_CONFIG)
    for run in range(3):
        d = start(sandbox)
        for i in range(5):
            send(d, f"r{run}-{i}@cold.example")
        # Killed before any periodic save of the counters could happen.
        os.kill(d.host_pid(), signal.SIGKILL)
        d.kill()
    d = start(sandbox)
    sources = deliver(sandbox, 15)
    assert len(sources) == 15, sources
    assert sources.count("10.0.0.3") == 5, sources
    assert sources.count("10.0.0.2") == 10, sources
    stop(sandbox, d)


def today():
    return time.strftime("%Y-%m-%d %H:%M:%S")


@pytest.mark.parametrize("content, source", [
    (lambda: "", "10.0.0.3"),
    (lambda: f"2,{today()}\ncold.example/warm,cold,1", "10.0.0.2"),
    (lambda: f"2,{today()}\ncold.example/warm,co", "10.0.0.2"),
], ids=["empty", "cut in a count", "cut in a name"])
def test_a_damaged_counter_file_is_set_aside_and_what_it_names_is_full(sandbox, content, source):
    sandbox.write_config(COLD_CONFIG)
    text = content()
    with open(sandbox.path(*STATE), "w") as f:
        f.write(text)
    d = start(sandbox)
    log = sandbox.log_text()
    assert ("Damaged cold vmta counters file /var/lib/orvn/cold-vmtas.state set aside as "
            "/var/lib/orvn/cold-vmtas.state.damaged: ") in log, log
    with open(sandbox.path("lib", "cold-vmtas.state.damaged")) as f:
        assert f.read() == text
    send(d, "one@cold.example")
    assert deliver(sandbox, 1) == [source]
    stop(sandbox, d)
    # The counters saved since are whole again.
    with open(sandbox.path(*STATE)) as f:
        saved = f.read()
    assert saved.startswith("2,") and saved.endswith("\n"), saved
