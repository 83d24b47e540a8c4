"""KVSS signing through the running daemon and the stand-in signing server
(tests/imprint/kvss_server.py) inside the namespace: mail to a domain with
kvss-sign on reaches a file sink carrying the server's header lines, a
message without From bounces with 5.3.0, a stalled server defers with 4.3.0,
header lines without end are cut off at the reply's size or time, a server
that is down leaves the error line, and the authentication key appears in no
log."""

import email
import glob
import json
import os
import re
import signal

import pytest

from conftest import BASE_CONFIG, DSN_FILES_DOMAIN, RELAY_LISTENER, wait_until
from test_imprinting import files, send, send_to_endless_peer, start_standin

KEY = "s3cr3t-kvss-k3y"


def start_server(*options):
    """The stand-in on 127.0.0.1:6575, listening before the daemon starts."""
    return start_standin("kvss_server.py", "kvss", 6575, "--key", KEY, "--entity", "ent", *options)


def config(port=6575, timeout="10", queue_settings="log-data yes\n"):
    return BASE_CONFIG + RELAY_LISTENER + f"""\
<kvss>
port {port}
timeout {timeout}
auth-key {KEY}
auth-entity ent
</kvss>
<domain sig.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/sig
kvss-sign yes
</domain>
{DSN_FILES_DOMAIN}<domain {{kvssSigner}}>
{queue_settings}</domain>
<acct-file /var/log/orvn/acct.csv>
records d,b,t
record-fields d rcpt
record-fields b rcpt,dsnStatus,dsnDiag
record-fields t rcpt,dsnStatus,dsnDiag
</acct-file>
"""


def acct(sandbox):
    return "".join(open(p, encoding="utf-8", errors="replace").read()
                   for p in sorted(glob.glob(sandbox.path("log", "acct-*.csv"))))


def assert_key_in_no_log(sandbox, d):
    for path in glob.glob(sandbox.path("log", "*")) + [sandbox.path("lib", "crashlog")]:
        if os.path.isfile(path):
            assert KEY not in open(path, errors="replace").read(), path
    assert KEY not in d.output()


def transcripts(sandbox):
    """The lines the daemon sent, per connection."""
    conns = {}
    path = sandbox.path("lib", "kvss.jsonl")
    if not os.path.exists(path):
        return conns
    for line in open(path):
        event = json.loads(line)
        if "line" in event:
            conns.setdefault(event["conn"], []).append(event["line"])
    return conns


def test_signed_mail_carries_the_server_headers_and_no_from_bounces(sandbox):
    sandbox.write_config(config())
    d = sandbox.start(prefix=start_server("--answer", "S=-ERR 605 subject not signed"))
    d.wait_running()
    d.wait_listening()
    send(d, "Reader@Sig.Example", "--header", "X-KVSS-Stale: old")
    wait_until(lambda: files(sandbox, "sig"), 30, "the signed message in the file sink")
    delivered = email.message_from_bytes(files(sandbox, "sig")[0].split(b"\n", 1)[1])
    signature = delivered["X-KVSS-Signature"]
    assert signature and re.match(r"v=1; a=sender@files\.example; rs=reader@sig\.example;\s+b=[0-9a-f]{32}$",
                                  signature), delivered
    assert delivered["X-KVSS-Stale"] is None, delivered
    assert delivered["Subject"] == "e2e"

    # The transcript of the first connection, line by line.
    first = next(lines for lines in transcripts(sandbox).values() if any(l.startswith("A") for l in lines))
    assert first[:3] == ["CMDLIST", "KVK" + KEY, "KVEent"], first
    assert first[3] == "Asender@files.example", first
    assert first[4].startswith("D") and len(first[4]) > 10, first
    assert first[5:7] == ["RSreader@sig.example", "Se2e"], first
    assert re.match(r"COravane v\d+\.\d+r\d+$", first[7]), first
    assert first[8:] == [".F", "QUIT"], first
    server_log = open(sandbox.path("lib", "kvss.jsonl")).read()
    assert "out-of-order" not in server_log, server_log

    # Without From the message fails for good and the sender is told.
    send(d, "nofrom@sig.example", "--data",
         "Date: Mon, 1 Jan 2024 10:00:00 +0000\\nTo: nofrom@sig.example\\nSubject: none\\n\\nbody\\n")
    wait_until(lambda: files(sandbox, "dsn"), 30, "the notification of the message without From")
    dsn = files(sandbox, "dsn")[0].decode(errors="replace")
    assert "Final-Recipient: rfc822;nofrom@sig.example" in dsn, dsn
    assert re.search(r"Status: 5\.3\.0 \(KVSS signing error\)", dsn), dsn
    assert "From header missing, but required for KVSS signing" in dsn, dsn
    assert len(files(sandbox, "sig")) == 1

    log = sandbox.log_text()
    assert re.search(r"\(kvss \d+\)signing \S+ <sender@files\.example> <Reader@Sig\.Example>", log), log
    assert re.search(r"\(kvss \d+\)signing succeeded", log), log
    assert re.search(r"\(kvss \d+\)Error signing: From header missing, but required for KVSS signing", log), log
    # The data exchange is traced, without the key.
    assert re.search(r"\(kvss \d+\)<<< wr", log), log
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    # The accounting file is complete once the daemon has ended.
    assert re.search(r"b,nofrom@sig\.example,5\.3\.0 \(KVSS signing error\),", acct(sandbox)), acct(sandbox)
    assert_key_in_no_log(sandbox, d)


@pytest.mark.parametrize("interval, timeout, bound", [
    # At full speed the reply passes its size; trickled, its time runs out.
    ("0", "600", r"KVSS server 127\.0\.0\.1:6575 sent more than 65536 bytes in reply to "),
    ("0.2", "3", r"Timed out"),
], ids=["flood", "trickle"])
def test_header_lines_without_end_stop_at_their_bound_and_the_mail_stays(sandbox, interval, timeout, bound):
    sandbox.write_config(config(timeout=timeout, queue_settings="log-messages yes\n"))
    send_to_endless_peer(sandbox, start_server("--flood", "0", "--flood-interval", interval), "flood@sig.example",
                         "sig", r"\(kvss \d+\)Error signing: " + bound)
    assert re.search(r"t,flood@sig\.example,4\.3\.0 \(KVSS signing error\),.*" + bound, acct(sandbox)), acct(sandbox)


def test_stalled_server_defers_and_server_down_is_logged(sandbox):
    sandbox.write_config(config(timeout="2"))
    d = sandbox.start(prefix=start_server("--stall", ".F"))
    d.wait_running()
    d.wait_listening()
    send(d, "slow@sig.example")
    d.wait_log(r"\(kvss \d+\)Error signing: Timed out")
    assert not files(sandbox, "sig")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert re.search(r"t,slow@sig\.example,4\.3\.0 \(KVSS signing error\),.*Timed out", acct(sandbox)), acct(sandbox)

    # Nothing listens on 6576; every log setting is off, the line is logged.
    sandbox.write_config(config(port=6576, queue_settings=""))
    d = sandbox.start()
    d.wait_running()
    d.wait_log(r"Error connecting to KVSS: ")
    assert not files(sandbox, "sig")
    assert not files(sandbox, "dsn")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert_key_in_no_log(sandbox, d)
