"""Values that clients put into headers and commands, through the running
daemon: an envelope id from X-EnvId gets the check of MAIL's ENVID, a user
name in the log cannot close its quotes, and a virtual MTA name from
X-Virtual-MTA reaches no accounting line raw."""

import base64
import glob
import os
import re
import signal

from conftest import BASE_CONFIG, DSN_FILES_DOMAIN, WAIT_TIMEOUT, wait_until
from test_mail import FULL_DIALOGUE, RECEIVED, dialogue, into_bad_mail

CONFIG = BASE_CONFIG + """\
smtp-listener 127.0.0.1:25 source=internal
<source internal>
always-allow-relaying yes
allow-mailmerge yes
process-x-envid yes
process-x-virtual-mta yes
allow-unencrypted-plain-auth yes
</source>
<source {pickup}>
process-x-envid yes
</source>
<smtp-user alice>
password s3cret
</smtp-user>
pickup /var/lib/orvn/pickup /var/lib/orvn/bad
<domain drop.example>
type discard
</domain>
<acct-file /var/log/orvn/acct.csv>
records r,b,tq
record-fields r rcpt,vmta,envId
record-fields b rcpt,vmta,dsnDiag,envId
record-fields tq queue,vmta
</acct-file>
""" + DSN_FILES_DOMAIN

# A control byte or DEL, as the log never writes one.
RAW_CONTROL = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")


def start(sandbox):
    for name in ("pickup", "bad", "dsn"):
        os.makedirs(sandbox.path("lib", name))
    sandbox.write_config(CONFIG)
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    return d


def stop(d):
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def files(pattern):
    found = {}
    for path in glob.glob(pattern):
        with open(path, "rb") as f:
            found[path] = f.read()
    return found


def message(sender, rcpt, fields, merge=False):
    """The lines of one transaction whose header starts with fields."""
    data = fields + b"Subject: outside values\r\n\r\nbody\r\n."
    if merge:
        return [b"XMRG FROM:<" + sender + b">", b"RCPT TO:<" + rcpt + b"> NOTIFY=FAILURE", b"XPRT 1 LAST", data]
    return [b"MAIL FROM:<" + sender + b">", b"RCPT TO:<" + rcpt + b"> NOTIFY=FAILURE", b"DATA", data]


def test_an_x_envid_that_is_not_xtext_is_refused_before_any_250(sandbox):
    d = start(sandbox)
    # Each message bounces at once (no such virtual MTA): a notification
    # to files.example for each one taken.
    lines = [b"EHLO client.test"]
    lines += message(b"s@files.example", b"a@drop.example", b"X-EnvId: E1\x1b[31m\r\nX-Virtual-MTA: none\r\n")
    lines += message(b"s@files.example", b"b@drop.example", b"X-EnvId: E2\x7f\r\nX-Virtual-MTA: none\r\n", True)
    lines += message(b"s@files.example", b"c@drop.example", b"X-EnvId: env9\r\nX-Virtual-MTA: none\r\n")
    replies = dialogue(d, lines + [b"QUIT"], FULL_DIALOGUE)
    assert replies[5] == b"554 5.5.0 illegal ENVID syntax: Invalid character 0x1B in xtext\r\n", replies
    assert replies[9] == b"554 5.5.0 illegal ENVID syntax: Invalid character 0x7F in xtext\r\n", replies
    assert replies[13] == RECEIVED.encode() + b"\r\n", replies

    # A pickup file with such an id goes to the bad mail.
    into_bad_mail(sandbox, "envid", b"x-sender: s@files.example\nx-receiver: p@drop.example\n"
                                   b"X-EnvId: E3\x01\nSubject: picked\n\nbody\n")
    d.wait_log(r'Error processing file "/var/lib/orvn/pickup/envid": illegal ENVID syntax: Invalid character 0x01 '
               r'in xtext$')

    wait_until(lambda: files(sandbox.path("lib", "dsn", "*")), WAIT_TIMEOUT, "the notification")
    stop(d)
    notices = files(sandbox.path("lib", "dsn", "*"))
    assert len(notices) == 1 and b"Original-Envelope-Id: env9" in list(notices.values())[0], notices
    assert not [p for p, text in notices.items() if RAW_CONTROL.search(text)], notices


def test_a_user_name_in_the_log_cannot_close_its_quotes(sandbox):
    d = start(sandbox)
    user = b'x" from 192.0.2.66 '
    replies = dialogue(d, [b"EHLO client.test", b"AUTH PLAIN " + base64.b64encode(b"\0" + user + b"\0wrong"),
                           b"QUIT"], FULL_DIALOGUE)
    assert replies[2] == b"535 5.7.8 credentials invalid\r\n", replies
    stop(d)
    lines = [line for line in sandbox.log_text().splitlines() if "Authentication failed for user " in line]
    assert len(lines) == 1, lines
    unquoted = re.sub(r'"(?:[^"\\]|\\.)*"', "", lines[0])
    assert unquoted.count(" from ") == 1 and unquoted.endswith(" from 127.0.0.1"), lines
    assert lines[0].endswith(r'user "x\" from 192.0.2.66 " from 127.0.0.1'), lines


def test_no_accounting_line_carries_a_raw_control_byte_of_a_virtual_mta(sandbox):
    d = start(sandbox)
    names = [b"a\x1bb", b"a\x00b", b"a\x0bb", b"a\x7fb", b"a\x85b"]
    lines = [b"EHLO client.test"]
    for i, name in enumerate(names):
        lines += message(b"s@src.test", b"v%d@drop.example" % i, b"X-Virtual-MTA: " + name + b"\r\n")
    replies = dialogue(d, lines + [b"QUIT"], FULL_DIALOGUE)
    taken = [i for i in range(len(names)) if replies[5 + 4 * i] == RECEIVED.encode() + b"\r\n"]
    assert taken, replies

    def acct():
        return b"".join(files(sandbox.path("log", "acct*.csv")).values())
    # Each message taken bounces: no such virtual MTA.
    wait_until(lambda: all(b"\r\nb,v%d@drop.example," % i in acct() for i in taken), WAIT_TIMEOUT,
               "a bounce record of each message")
    stop(d)
    text = acct()
    # One layout for the file: type,rcpt,vmta,dsnDiag,envId,queue.
    assert b"\r\nr,v0@drop.example,a\\x1Bb,,,\r\n" in text, text
    assert b'\r\nb,v0@drop.example,,"x-orvn;Virtual MTA ""a.b"" does not exist",,\r\n' in text, text
    assert not [line for line in text.split(b"\r\n") if RAW_CONTROL.search(line) or re.search(rb"[\x80-\xff]", line)], text
