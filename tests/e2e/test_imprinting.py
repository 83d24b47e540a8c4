"""Imprinting through the running daemon and the stand-in multiplexer
(tests/imprint/multiplexer.py) inside the namespace: imprinted mail reaches a
file sink with the issued headers, a message with a Sender header bounces
with 5.3.0, domain packets without end are cut off at the domain data's size
or time, and with the multiplexer down the error is logged and old mail goes
on unimprinted after skip-imprinting-after."""

import email
import os
import re
import signal

import pytest

from conftest import BASE_CONFIG, DSN_FILES_DOMAIN, RELAY_LISTENER, wait_until
from test_mail import RECEIVED, addresses, stored_messages, swaks

# What the daemon's peak memory may grow by while a peer sends without end.
MEMORY_CAP_KIB = 64 * 1024

STANDINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imprint")


def start_standin(script, name, port, *options):
    """The shell lines that start the stand-in tests/imprint/<script> on
    127.0.0.1:<port> with its record in /var/lib/orvn/<name>.jsonl, and wait
    until it listens: a prefix for the daemon's start."""
    opts = " ".join(f"'{o}'" for o in options)
    return f"""\
/usr/bin/python3 '{os.path.join(STANDINS, script)}' --port {port} --record /var/lib/orvn/{name}.jsonl {opts} \\
  > /run/{name}.port 2>/run/{name}.err &
i=0; until [ -s /run/{name}.port ] || [ $i -ge 200 ]; do sleep 0.05; i=$((i+1)); done
"""


# The stand-in listens on 127.0.0.1:4900 before the daemon starts.
START_MUX = start_standin("multiplexer.py", "mux", 4900)


def config(port, queue_settings="", timeout="10"):
    return BASE_CONFIG + RELAY_LISTENER + f"""\
<gm-imprinter>
account-id 11
imprinter-id 22
imprinter-password secret
multiplexer-port {port}
multiplexer-timeout {timeout}
</gm-imprinter>
<domain imp.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/imp
add-gm-token yes
</domain>
{DSN_FILES_DOMAIN}<domain {{vuRevirirer}}>
log-messages yes
{queue_settings}</domain>
"""


def files(sandbox, folder):
    path = sandbox.path("lib", folder)
    if not os.path.isdir(path):
        return []
    return [open(os.path.join(path, n), "rb").read() for n in sorted(os.listdir(path)) if not n.endswith(".tmp")]


def send(d, to, *extra):
    out = swaks(d, "--from", "sender@files.example", *extra, to=to)
    assert RECEIVED in out, out


def queued(sandbox):
    """The recipient addresses of the messages left in the spool."""
    return sorted(a for m in stored_messages(sandbox).values() for a in addresses(m))


def send_to_endless_peer(sandbox, prefix, to, folder, failure):
    """Starts the daemon after the peer that prefix starts, sends to the
    address to and waits for the failure line: meanwhile the daemon's peak
    memory grew by less than MEMORY_CAP_KIB, nothing reached the sink folder
    or the sender, a stop ends the daemon in time and the mail is kept."""
    d = sandbox.start(prefix=prefix)
    d.wait_running()
    d.wait_listening()
    before = d.memory_kib()
    send(d, to)
    d.wait_log(failure, timeout=30)
    assert d.memory_kib("VmHWM") - before < MEMORY_CAP_KIB
    assert not files(sandbox, folder)
    assert not files(sandbox, "dsn")
    d.signal(signal.SIGTERM)
    assert d.wait_exit(timeout=10) == 0
    assert queued(sandbox) == [to]


def test_imprinted_mail_carries_the_issued_headers_and_sender_bounces(sandbox):
    sandbox.write_config(config(4900))
    d = sandbox.start(prefix=START_MUX)
    d.wait_running()
    d.wait_listening()
    send(d, "Reader@Imp.Example")
    send(d, "other@imp.example", "--add-header", "Sender: someone@files.example")

    wait_until(lambda: files(sandbox, "imp"), 30, "the imprinted message in the file sink")
    delivered = email.message_from_bytes(files(sandbox, "imp")[0].split(b"\n", 1)[1])
    token = delivered["X-Imprint-Token"]
    assert token and re.match(r"v=1; a=11; m=\d+; c=-1; t=-1; p=-1; o=-1; h=[0-9a-f]{16}$", token), delivered
    assert delivered["X-Imprint-Info"] == "stand-in multiplexer"
    assert delivered["Subject"] == "e2e"
    assert len(files(sandbox, "imp")) == 1

    # The Sender header fails for good: the sender is told.
    wait_until(lambda: files(sandbox, "dsn"), 30, "the notification of the Sender message")
    dsn = files(sandbox, "dsn")[0].decode(errors="replace")
    assert "Final-Recipient: rfc822;other@imp.example" in dsn, dsn
    assert re.search(r"Status: 5\.3\.0 \(Goodmail imprinting error\)", dsn), dsn
    assert "the Sender and X-Sender headers may not be used" in dsn, dsn

    log = sandbox.log_text()
    assert re.search(r"\(gm \d+\)imprinting succeeded", log), log
    assert re.search(r"\(gm \d+\)Error imprinting: Error: the Sender and X-Sender headers may not be used", log), log
    mux = open(sandbox.path("lib", "mux.jsonl")).read()
    assert '"rcpt": "Reader@imp.example"' in mux, mux
    assert mux.count('"event": "connect"') == 1, mux
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


@pytest.mark.parametrize("options, timeout, bound", [
    # At full speed the domain data passes its size; trickled, its time runs
    # out.
    (("--fill",), "600", r"Error loading Goodmail domain TX: more than 4194336 bytes of domain packets"),
    (("--domain-interval", "0.2"), "3", r"Timed out"),
], ids=["flood", "trickle"])
def test_domain_packets_without_end_stop_at_their_bound_and_the_mail_stays(sandbox, options, timeout, bound):
    sandbox.write_config(config(4900, timeout=timeout))
    send_to_endless_peer(sandbox, start_standin("multiplexer.py", "mux", 4900, "--domains", "0", *options),
                         "reader@imp.example", "imp", r"Error connecting to Goodmail multiplexer: " + bound)


def test_multiplexer_down_logs_and_old_mail_goes_on_unimprinted(sandbox):
    # Nothing listens on 4901; every recipient is old at once.
    sandbox.write_config(config(4901, "skip-imprinting-after 0\n").replace("log-messages yes\n", ""))
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    send(d, "late@imp.example")
    d.wait_log(r"Error connecting to Goodmail multiplexer: ")
    wait_until(lambda: files(sandbox, "imp"), 30, "the unimprinted message in the file sink")
    delivered = email.message_from_bytes(files(sandbox, "imp")[0].split(b"\n", 1)[1])
    assert delivered["X-Imprint-Token"] is None, delivered
    assert delivered["Subject"] == "e2e"
    assert not files(sandbox, "dsn")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
