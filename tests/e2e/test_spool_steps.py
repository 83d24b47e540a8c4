"""Steps that replace a spool file's records, killed at one write each: an
alias by its targets, and an attempt's finished recipients by their
reports. After the restart each target is delivered once, each refused
recipient is in one notification, and no bounce record is written twice."""

import collections
import glob
import signal

import pytest

from conftest import wait_until
from test_mail import RECEIVED, stored_messages
from test_smtp_delivery import CONFIG, world
from test_spool_records import EXCHANGER, OPTIONS, RECORDS, REFUSAL, SENDER_MX, delivered, rcpts, replies, reported, stop

ACCT = """\
<acct-file /var/log/orvn/acct.csv>
records d,b
record-fields d rcpt
record-fields b rcpt
</acct-file>
"""

ALIAS_CONFIG = CONFIG + ACCT + """\
aliases-file /etc/orvn/aliases
<domain drop.example>
type discard
</domain>
"""

# 9,990 targets are discarded, 10 are refused by the exchanger.
DROPPED = [f"a{i}@drop.example" for i in range(9990)]
REFUSED = [f"bad-{i}@full.example" for i in range(10)]


def acct(sandbox, kind):
    """How often each recipient has a record of that kind."""
    found = collections.Counter()
    for name in glob.glob(sandbox.path("log", "acct*.csv")):
        with open(name) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) == 2 and fields[0] == kind:
                    found[fields[1]] += 1
    return found


def killed_at(path, write):
    """The prefix that kills the daemon as it makes that write to path."""
    return f"strace -f -qq -o /dev/null -e trace=write -P {path} -e inject=write:signal=KILL:when={write} "


def store(sandbox, to):
    """Receives one message without delivering it; its spool file's path."""
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "sender@sender.example", "--to", ",".join(to),
                  "--header", "Subject: steps", "--body", "hello"], timeout=60)
    assert RECEIVED in r.stdout + r.stderr, (r.stdout + r.stderr)[-2000:]
    stop(d)
    stored = stored_messages(sandbox)
    assert len(stored) == 1, stored.keys()
    return "/var/spool/orvn/" + next(iter(stored))


def only_once(counts):
    return {r: n for r, n in counts.items() if n != 1}


def drain(sandbox, dropped, refused):
    """Starts the daemon with every exchanger up and waits until each target
    has arrived or been reported on and the spool is empty."""
    d = sandbox.start(prefix=world([EXCHANGER, SENDER_MX], RECORDS, "", OPTIONS))
    d.wait_running()
    wait_until(lambda: set(acct(sandbox, "d")) >= set(dropped) and set(reported(sandbox)) >= set(refused), 90,
               f"every target delivered or reported; log:\n{sandbox.log_text()[-3000:]}")
    wait_until(lambda: not stored_messages(sandbox), 30, "the spool to empty")
    stop(d)


# The expansion's step takes 76 writes of up to 8 KiB; the 77th frees the
# alias's own record. A kill at the first write finds the alias alone, at
# the 38th and 76th a step cut short, at the 77th a whole step.
@pytest.mark.parametrize("write", [1, 38, 76, 77])
def test_a_kill_during_an_alias_expansion_delivers_each_target_once(sandbox, write):
    with open(sandbox.path("etc", "aliases"), "w") as f:
        f.write("big: " + ",".join(DROPPED + REFUSED) + "\n")
    sandbox.write_config(ALIAS_CONFIG)
    path = store(sandbox, ["big@mta.example.com"])
    replies(sandbox, ("bad-", REFUSAL))
    d = sandbox.start(prefix=world([EXCHANGER], RECORDS, "", OPTIONS) + killed_at(path, write))
    assert d.wait_exit(90) == 128 + signal.SIGKILL, d.output()[-2000:]
    assert not acct(sandbox, "d"), "a target was delivered before the expansion was done"

    drain(sandbox, DROPPED, REFUSED)
    assert only_once(acct(sandbox, "d")) == {}
    assert set(acct(sandbox, "d")) == set(DROPPED)
    assert only_once(reported(sandbox)) == {}
    assert set(reported(sandbox)) == set(REFUSED)
    assert {r: n for r, n in acct(sandbox, "b").items() if n > 1} == {}
    assert "Corrupted message file" not in sandbox.log_text()



# An attempt with two accepted and three refused recipients commits in six
# writes: the step with the three reports, then the five frees.
@pytest.mark.parametrize("write", range(1, 7))
def test_a_kill_at_each_write_of_a_commit_reports_each_refusal_once(sandbox, write):
    sandbox.write_config(CONFIG + ACCT)
    ok, bad = rcpts("ok", 2), rcpts("bad", 3)
    path = store(sandbox, ok + bad)
    replies(sandbox, ("bad-", REFUSAL))
    d = sandbox.start(prefix=world([EXCHANGER], RECORDS, "", OPTIONS) + killed_at(path, write))
    assert d.wait_exit(90) == 128 + signal.SIGKILL, d.output()[-2000:]
    assert set(delivered(sandbox)) == set(ok)

    drain(sandbox, [], bad)
    assert only_once(reported(sandbox)) == {}
    assert set(reported(sandbox)) == set(bad)
    # The bounce records of the killed run may be lost with the last second
    # of accounting; none is written twice.
    assert {r: n for r, n in acct(sandbox, "b").items() if n > 1} == {}
    if write > 1:
        # The step was whole: no accepted recipient goes out again.
        assert only_once(delivered(sandbox)) == {}
    assert "Corrupted message file" not in sandbox.log_text()
