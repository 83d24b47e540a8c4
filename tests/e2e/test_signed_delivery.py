"""Signed SMTP delivery through the running daemon: messages that cannot be
signed within the bounds, or whose delivery raises an error, still reach an
end; a reload's key signs the next message of a busy queue; a key whose two
halves do not belong together is refused at reload. Signatures are checked
with python3-dkim and Mail::DKIM against the test's own keys."""

import os
import signal
import sys
import time

import dkim

from conftest import DSN_FILES_DOMAIN, wait_until
from test_smtp_delivery import CONFIG, acct_records, messages, wait_for, world

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dk"))
import verify_matrix  # noqa: E402

BOUND = 1 << 20
MX = {"mx": [("two.example", "mx.two.example", 10)], "a": [("mx.two.example", "127.0.0.31")]}
EXCHANGER = "127.0.0.31"

# Sends each file given as one message in a single session and prints the
# reply code of each.
SEND = r"""
import smtplib, sys
sender, rcpt, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
client = smtplib.SMTP("127.0.0.1", 25, timeout=60)
for path in paths:
    with open(path, "rb") as f:
        data = f.read()
    try:
        client.sendmail(sender, [rcpt], data)
        print("250", path)
    except smtplib.SMTPException as e:
        print("refused", path, e)
client.quit()
"""

SIGNING = """\
domain-key orvn,example.com,/etc/orvn/dkim.pem
<domain two.example>
dkim-sign yes
dk-sign yes
dkim-algorithm rsa-sha256
</domain>
"""


def folded(name, size):
    """A header field whose value holds size letters, in lines of 76."""
    lines = ["a" * min(76, size - i) for i in range(0, size, 76)]
    return (name + ": " + "\r\n\t".join(lines) + "\r\n").encode()


def message(label, fields=b"", sender=b"From: Joe <joe@example.com>\r\n", subject=None):
    subject = subject or b"Subject: " + label.encode() + b"\r\n"
    return (sender + b"To: x@two.example\r\n" + subject + b"X-Label: " + label.encode() + b"\r\n" + fields +
            b"Date: Thu, 17 Dec 2026 10:00:00 +0000\r\n\r\nbody of " + label.encode() + b"\r\n")


def send_files(sandbox, d, messages_by_name, rcpt="x@two.example", sender="joe@example.com"):
    paths = []
    for name, data in messages_by_name:
        path = sandbox.path("lib", name + ".eml")
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    r = d.client(["/usr/bin/python3", "-c", SEND, sender, rcpt] + paths, timeout=120)
    assert r.stdout.count("250 ") == len(paths), r.stdout + r.stderr


def install_key(sandbox, folder_name):
    """A new 2048-bit key as /etc/orvn/dkim.pem; its DNS record text."""
    folder = sandbox.path("lib", folder_name)
    os.makedirs(folder)
    pem, record = verify_matrix.make_key(folder)
    os.chmod(pem, 0o600)
    os.rename(pem, sandbox.path("etc", "dkim.pem"))
    return record


def start(sandbox, config, options=""):
    """The daemon with config, delivering to the exchanger; once listening."""
    sandbox.write_config(config)
    d = sandbox.start(prefix=world([EXCHANGER], MX, options=options))
    d.wait_running()
    d.wait_listening()
    return d


def reload(sandbox, d):
    """SIGHUP, then waits until the main thread is back waiting for signals."""
    before = sandbox.log_text().count("Reloading configuration...")
    d.signal(signal.SIGHUP)
    wait_until(lambda: sandbox.log_text().count("Reloading configuration...") > before, 20, "the reload")
    wait_until(d._waiting_for_signals, 20, "the end of the reload")


def delivered(sandbox):
    """{label: content} of the messages at the exchanger."""
    found = {}
    for _, content in messages(sandbox, EXCHANGER):
        head = content[:content.find(b"\r\n\r\n")]
        for line in head.split(b"\r\n"):
            if line.startswith(b"X-Label: "):
                found[line[9:].decode()] = content
    return found


def verifies(content, record):
    return dkim.verify(content, dnsfunc=verify_matrix.dns_function(record))


def stop(sandbox, d):
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    log = sandbox.log_text()
    assert "Fatal" not in log and "Error in SMTP-out" not in log, log


def test_large_header_fields_are_delivered_signed_or_unsigned_once(sandbox):
    record = install_key(sandbox, "key")
    d = start(sandbox, CONFIG + SIGNING)
    big = BOUND + BOUND // 10
    send_files(sandbox, d, [
        # Not signed by DKIM: the signers do not hold it.
        ("xbig", message("xbig", folded("X-Big", big))),
        # Signed by DKIM and over the bound: no DKIM signature; DomainKeys
        # streams it and signs.
        ("subject", message("subject", subject=folded("Subject", big))),
        # No From, and two: no signature of either kind.
        ("nofrom", message("nofrom", sender=b"")),
        ("twofrom", message("twofrom", sender=b"From: a@example.com\r\nFrom: b@example.com\r\n")),
    ])
    found = wait_for(sandbox, lambda: (lambda f: f if len(f) == 4 else None)(delivered(sandbox)), 60,
                     "the four messages at the exchanger")

    xbig = found["xbig"]
    assert xbig.startswith(b"DKIM-Signature: ") and b"\r\nDomainKey-Signature: " in xbig[:2000], xbig[:2000]
    assert verifies(xbig, record)
    unsigned = found["subject"]
    assert b"DKIM-Signature: " not in unsigned[:2000] and unsigned.startswith(b"DomainKey-Signature: "), \
        unsigned[:2000]
    for label in ("nofrom", "twofrom"):
        assert b"Signature: " not in found[label][:2000], found[label][:2000]

    # Mail::DKIM checks the DomainKeys signatures.
    paths = []
    for name, content in (("xbig", xbig), ("subject", unsigned)):
        paths.append(sandbox.path("lib", name + ".got"))
        with open(paths[-1], "wb") as f:
            f.write(content)
    results = verify_matrix.mail_dkim(verify_matrix.write_keys(sandbox.root, record), paths)
    assert results[paths[0]] == "dkim=pass dk=pass", results
    assert results[paths[1]].endswith("dk=pass"), results

    # One line each, with the reason; each message sent once.
    log = sandbox.log_text()
    assert log.count("no DKIM signature (header field longer than 1048576 bytes)") == 1, log[-3000:]
    assert log.count("no DKIM signature (message does not contain exactly one From header), no DomainKeys "
                     "signature (message does not contain exactly one From header)") == 2, log[-3000:]
    time.sleep(3)
    assert len(messages(sandbox, EXCHANGER)) == 4
    stop(sandbox, d)


# A field the domain removes before delivery and that is too long to be
# read: an error of that message alone while it is delivered.
FAILING = CONFIG + DSN_FILES_DOMAIN + """\
<domain two.example>
remove-sender-header yes
bounce-after 12s
retry-after 2s
</domain>
<acct-file /var/log/orvn/acct.csv>
records d,t,b
record-fields d rcpt
record-fields t rcpt,dsnStatus,dsnDiag
record-fields b rcpt,dsnStatus,dsnDiag
</acct-file>
"""


def test_a_message_whose_delivery_fails_is_retried_then_bounced_and_holds_nothing_up(sandbox):
    d = start(sandbox, FAILING)
    started = time.monotonic()
    send_files(sandbox, d, [("bad", message("bad", folded("Sender", BOUND + 10)))], rcpt="bad@two.example",
               sender="sender@files.example")
    send_files(sandbox, d, [("good", message("good"))], rcpt="good@two.example", sender="sender@files.example")
    wait_for(sandbox, lambda: "good" in delivered(sandbox), 10, "the message behind the failing one")

    # Past bounce-after the failing message bounces: its sender is told.
    dsn = sandbox.path("lib", "dsn")
    wait_for(sandbox, lambda: os.path.isdir(dsn) and [n for n in os.listdir(dsn) if not n.endswith(".tmp")],
             40, "the notification of the bounce")
    took = time.monotonic() - started
    assert 12 <= took < 40, took
    assert list(delivered(sandbox)) == ["good"]
    log = sandbox.log_text()
    assert "Error delivering message for two.example from " in log and "header field longer than" in log, log
    stop(sandbox, d)
    transient = [r for r in acct_records(sandbox, "t") if r[0] == "bad@two.example"]
    assert len(transient) >= 2, transient
    assert all(r[1].startswith("4.3.0") and "header field longer than 1048576 bytes" in r[2] for r in transient), \
        transient
    bounced = acct_records(sandbox, "b")
    assert [r[0] for r in bounced] == ["bad@two.example"], bounced
    # Bounced by the attempt past bounce-after, or as expired between two.
    assert bounced[0][1].split(" ")[0] in ("4.3.0", "4.4.7"), bounced


BUSY = SIGNING.replace("</domain>", "max-smtp-out 1\n</domain>")


def test_after_a_reload_a_busy_queue_signs_with_the_new_key(sandbox):
    old = install_key(sandbox, "old")
    # Each reply of the exchanger waits 0.1 s: some 0.4 s a message.
    d = start(sandbox, CONFIG + BUSY, options="--reply-delay 0.1")
    send_files(sandbox, d, [(f"before{i}", message(f"before {i}")) for i in range(30)])
    wait_for(sandbox, lambda: delivered(sandbox), 20, "the first delivery")
    new = install_key(sandbox, "new")
    reload(sandbox, d)
    # The queue is still busy with what came before.
    assert len(delivered(sandbox)) < 25, len(delivered(sandbox))
    send_files(sandbox, d, [(f"after{i}", message(f"after {i}")) for i in range(10)])
    found = wait_for(sandbox, lambda: (lambda f: f if len(f) == 40 else None)(delivered(sandbox)), 60,
                     "all forty messages")
    assert verifies(found["before 0"], old)
    after = {s: c for s, c in found.items() if s.startswith("after")}
    signed_new = sorted(s for s, c in after.items() if verifies(c, new))
    assert len(signed_new) == 10, (signed_new, sorted(s for s, c in after.items() if verifies(c, old)))
    assert "Error reloading" not in sandbox.log_text()
    stop(sandbox, d)


def test_a_key_with_a_damaged_modulus_is_refused_at_reload(sandbox):
    record = install_key(sandbox, "key")
    d = start(sandbox, CONFIG + SIGNING)
    with open(sandbox.path("etc", "dkim.pem")) as f:
        pem = f.read()
    # One base64 letter of the modulus (the DER's bytes 12 to 267) changed.
    at = pem.index("\n") + 1 + 60
    with open(sandbox.path("etc", "damaged.pem"), "w") as f:
        f.write(pem[:at] + ("B" if pem[at] == "A" else "A") + pem[at + 1:])
    os.chmod(sandbox.path("etc", "damaged.pem"), 0o600)
    os.rename(sandbox.path("etc", "damaged.pem"), sandbox.path("etc", "dkim.pem"))
    reload(sandbox, d)
    d.wait_log(r"error reading private key: private key does not match its public key")
    # The running key stays and signs.
    send_files(sandbox, d, [("after", message("after"))])
    found = wait_for(sandbox, lambda: delivered(sandbox).get("after"), 30, "the message at the exchanger")
    assert verifies(found, record)
    stop(sandbox, d)
