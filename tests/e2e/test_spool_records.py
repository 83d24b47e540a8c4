"""A spool file's recipient records through a full spool file system and
through a crash in the middle of an append: nothing delivered is delivered
again, every refused recipient's sender gets one notification, and every
queued recipient is delivered after the restart."""

import collections
import os
import re
import signal
import subprocess

from conftest import WAIT_TIMEOUT, wait_until
from test_mail import RECEIVED, addresses, stored_messages
from test_smtp_delivery import CONFIG, messages, world

EXCHANGER = "127.0.0.17"
# The sender's exchanger, which takes the notifications.
SENDER_MX = "127.0.0.18"
RECORDS = {"mx": [("full.example", "mx.full.example", 10), ("sender.example", "mx.sender.example", 10)],
           "a": [("mx.full.example", EXCHANGER), ("mx.sender.example", SENDER_MX)]}
OPTIONS = '--replies "$T/x/replies"'
# A long refusal, so that the reports on these recipients take several
# blocks of the file.
REFUSAL = "550 5.1.1 no such user here " + "x" * 120

# The daemon with its spool on a tmpfs of 1 MiB; when it has ended, the
# filler is removed and the spool copied back into the test's spool folder.
FULL_SPOOL = ("sh -c 'mount -t tmpfs -o size=1m tmpfs /var/spool/orvn && \"$@\"; s=$?; "
              "rm -f /var/spool/orvn/fill; cp -a /var/spool/orvn/. \"$T/spool/\"; exit $s' full-spool ")


def rcpts(kind, n):
    return [f"{kind}-{i:03d}@full.example" for i in range(n)]


def send(d, to):
    r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "sender@sender.example", "--to", ",".join(to),
                  "--header", "Subject: records", "--header", "To: records:;", "--body", "hello"], timeout=60)
    out = r.stdout + r.stderr
    assert RECEIVED in out, out[-2000:]


def replies(sandbox, *rules):
    os.makedirs(sandbox.path("x"), exist_ok=True)
    with open(sandbox.path("x", "replies"), "w") as f:
        f.write("".join(f"{prefix} {reply}\n" for prefix, reply in rules))


def delivered(sandbox):
    """How often each recipient reached the exchanger."""
    return collections.Counter(line[5:] for env, _ in messages(sandbox, EXCHANGER) for line in env
                               if line.startswith("RCPT "))


def reported(sandbox):
    """How often each recipient is named in a notification to the sender."""
    found = collections.Counter()
    for env, content in messages(sandbox, SENDER_MX):
        if env[0] == "MAIL <>":
            found.update(re.findall(r"Final-Recipient: rfc822;(\S+)", content.decode(errors="replace")))
    return found


def stop(d):
    d.signal(signal.SIGTERM)
    assert d.wait_exit(60) == 0, d.output()


def test_a_full_spool_delivers_once_and_reports_each_refusal_once_space_returns(sandbox):
    sandbox.write_config(CONFIG)
    ok, bad = rcpts("ok", 100), rcpts("bad", 100)
    replies(sandbox, ("bad-", REFUSAL))
    # The exchanger is down until the spool's file system is full; the
    # sender's exchanger is down until the restart.
    d = sandbox.start(prefix=world([EXCHANGER], RECORDS, 'touch "$T/x/hold"', OPTIONS) + FULL_SPOOL)
    d.wait_running()
    d.wait_listening()
    send(d, ok + bad)
    fill = subprocess.run(["nsenter", "-t", str(d.host_pid()), "-m", "--", "sh", "-c",
                           "dd if=/dev/zero of=/var/spool/orvn/fill bs=4k 2>&1; df /var/spool/orvn"],
                          capture_output=True, text=True, timeout=WAIT_TIMEOUT)
    assert "No space left" in fill.stdout, fill.stdout + fill.stderr
    os.unlink(sandbox.path("x", "hold"))
    wait_until(lambda: set(delivered(sandbox)) >= set(ok), 60, "the accepted recipients at the exchanger")
    d.wait_log(r"Error updating spool file: .*Error adding recipients to file .*ENOSPC", 30)
    stop(d)

    # Space returns: the refused recipients are tried again and reported
    # on; none of the delivered ones goes out again.
    d2 = sandbox.start(prefix=world([EXCHANGER, SENDER_MX], RECORDS, "", OPTIONS))
    d2.wait_running()
    wait_until(lambda: set(reported(sandbox)) >= set(bad), 60,
               f"a notification on every refused recipient; log:\n{sandbox.log_text()[-3000:]}")
    wait_until(lambda: not stored_messages(sandbox), 60, "the spool to empty")
    stop(d2)
    assert {r: n for r, n in delivered(sandbox).items() if n != 1} == {}
    assert set(delivered(sandbox)) == set(ok)
    assert {r: n for r, n in reported(sandbox).items() if n != 1} == {}
    assert set(reported(sandbox)) == set(bad)


def test_a_kill_between_two_writes_of_an_append_loses_no_queued_recipient(sandbox):
    sandbox.write_config(CONFIG)
    ok, bad, later = rcpts("ok", 100), rcpts("bad", 300), rcpts("later", 100)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    send(d, ok + bad + later)
    stop(d)
    stored = stored_messages(sandbox)
    assert [len(addresses(m)) for m in stored.values()] == [500], stored.keys()
    path = "/var/spool/orvn/" + next(iter(stored))

    # The attempt's reports on the 300 refused recipients are appended 8 KiB
    # at a time: the daemon is killed as it makes the third write to the
    # file, with the 100 deferred recipients queued.
    replies(sandbox, ("bad-", REFUSAL), ("later-", "451 4.3.0 try later"))
    strace = f"strace -f -qq -o /dev/null -e trace=write -P {path} -e inject=write:signal=KILL:when=3 "
    d2 = sandbox.start(prefix=world([EXCHANGER], RECORDS, "", OPTIONS) + strace)
    assert d2.wait_exit(90) == 128 + signal.SIGKILL, d2.output()
    assert set(delivered(sandbox)) == set(ok)

    # After the restart every deferred recipient is delivered, once.
    replies(sandbox, ("bad-", REFUSAL))
    d3 = sandbox.start(prefix=world([EXCHANGER, SENDER_MX], RECORDS, "", OPTIONS))
    d3.wait_running()
    wait_until(lambda: set(delivered(sandbox)) >= set(later), 60,
               f"the deferred recipients at the exchanger; log:\n{sandbox.log_text()[-3000:]}")
    d3.wait_log(r"Cut off a torn record at offset 0x[0-9A-F]+ of message file " + re.escape(path) + "$")
    wait_until(lambda: not stored_messages(sandbox), 60, "the spool to empty")
    stop(d3)
    assert {r: delivered(sandbox)[r] for r in later if delivered(sandbox)[r] != 1} == {}
    assert "Corrupted message file" not in sandbox.log_text()
