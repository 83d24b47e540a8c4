"""Local delivery through the running daemon: mail for a discard domain is
taken from the queue, its spool file emptied for reuse, and nothing of it
is loaded again at the next start."""

import os
import signal

from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until
from test_mail import RECEIVED, stored_messages, swaks

DISCARD_CONFIG = BASE_CONFIG + RELAY_LISTENER + """\
<domain discard.example>
type discard
</domain>
"""


def spool_files(sandbox):
    """{relative path: size} of every file in the spool."""
    root = sandbox.path("spool")
    return {os.path.relpath(os.path.join(folder, name), root): os.path.getsize(os.path.join(folder, name))
            for folder, _, names in os.walk(root) for name in names}


def test_discarded_mail_leaves_queue_and_spool(sandbox):
    sandbox.write_config(DISCARD_CONFIG)
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    out = swaks(d, to="a@discard.example,b@discard.example,c@discard.example")
    assert RECEIVED in out, out
    out = swaks(d, to="d@discard.example")
    assert RECEIVED in out, out

    # Every recipient is delivered: no spool file holds a message any more,
    # and the emptied files stay for reuse.
    wait_until(lambda: not stored_messages(sandbox), 30, "the discarded messages to leave the spool")
    files = spool_files(sandbox)
    assert files and all(size == 0 for size in files.values()), files

    # An emptied file is taken again for the next message.
    out = swaks(d, to="e@discard.example")
    assert RECEIVED in out, out
    wait_until(lambda: not stored_messages(sandbox), 30, "the third message to leave the spool")
    assert spool_files(sandbox).keys() == files.keys()

    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    log = sandbox.log_text()
    assert "Error" not in log, log

    d2 = sandbox.start("--dontSend")
    d2.wait_running()
    d2.wait_log(r" Total of 0 files in spool$")
    d2.signal(signal.SIGTERM)
    assert d2.wait_exit() == 0
    assert not stored_messages(sandbox)
