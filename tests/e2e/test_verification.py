"""Inbound DKIM and DomainKeys verification: messages signed by python3-dkim,
opendkim and (DomainKeys) Mail::DKIM arrive through swaks, the keys are
served by dnsmasq inside the namespace, and every stored message carries
Authentication-Results fields that python3-authres parses."""

import base64
import os
import re
import signal
import subprocess
import sys

import authres
import dkim

from conftest import BASE_CONFIG, dns_zone, wait_until
from test_mail import FULL_DIALOGUE, RECEIVED, dialogue, stored_messages

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dk"))
import verify_matrix  # noqa: E402

CONFIG = BASE_CONFIG + """\
name-server 127.0.0.1
smtp-listener 127.0.0.1:25 source=internal
<source internal>
always-allow-relaying yes
check-dkim-inbound yes
check-domainkeys-inbound yes
trace-dkim-check yes
</source>
"""

MESSAGE = ("From: Joe <joe@example.com>\n"
           "To: ann@example.org\n"
           "Subject: {subject}\n"
           "Date: Thu, 17 Dec 2026 10:00:00 +0000\n"
           "Message-ID: <{subject}@example.com>\n"
           "\n"
           "Hello  there,\n"
           "\n"
           "a signed body.\n")


def zone(record):
    """dnsmasq serving the keys of example.com; other names there do not
    exist."""
    return dns_zone(txt=[("good._domainkey.example.com", record),
                         ("dk._domainkey.example.com", record.replace("v=DKIM1; ", "")),
                         ("revoked._domainkey.example.com", "v=DKIM1; k=rsa; p=")],
                    local=["example.com"], ready="good._domainkey.example.com")


def crlf(text):
    return text.replace("\n", "\r\n").encode()


def python_dkim(pem, subject, selector=b"good"):
    data = crlf(MESSAGE.format(subject=subject))
    with open(pem, "rb") as f:
        key = f.read()
    return dkim.sign(data, selector, b"example.com", key, canonicalize=(b"relaxed", b"simple")) + data


def opendkim(pem, record, subject):
    data = MESSAGE.format(subject=subject).encode()
    signed = subprocess.run(["opendkim-testmsg", "-d", "example.com", "-k", pem, "-s", "good"], input=data,
                            capture_output=True, check=True, timeout=30).stdout
    assert signed.startswith(b"DKIM-Signature: "), signed
    signed = signed.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    # opendkim-testmsg repeats the tail of a short last line of b= after
    # the padding: the value is cut back to the 344 characters of a
    # 2048-bit signature, and python3-dkim confirms the result.
    lines = signed.split(b"\r\n")
    last = 0
    while lines[last + 1][:1] in (b" ", b"\t"):
        last += 1
    field = b"\r\n".join(lines[:last + 1])
    start = field.rindex(b"b=") + 2
    value = re.sub(rb"\s", b"", field[start:])[:344]
    fixed = field[:start] + value + b"\r\n" + b"\r\n".join(lines[last + 1:])
    assert dkim.verify(fixed, dnsfunc=verify_matrix.dns_function(record, "good._domainkey.example.com")), fixed
    return fixed


def mail_dkim_dk(pem, subject):
    return subprocess.run(["perl", os.path.join(HERE, "dk_sign.pl"), pem, "dk", "example.com"],
                          input=MESSAGE.format(subject=subject).encode(), capture_output=True, check=True,
                          timeout=30).stdout


def changed(data):
    return data.replace(b"a signed body.", b"a changed body.")


def bad_signature(data):
    # One character of the b= value flipped.
    at = data.index(b" b=") + 10
    return data[:at] + (b"A" if data[at:at + 1] != b"A" else b"B") + data[at + 1:]


def stored_by_subject(sandbox, count):
    """{subject: stored message} once count messages are stored."""
    def all_stored():
        stored = stored_messages(sandbox)
        return stored if len(stored) == count else None

    stored = wait_until(all_stored, 20, "every message stored")
    return {re.search(rb"\r\nSubject: (\S+)\r\n", m["content"]).group(1).decode(): m for m in stored.values()}


def auth_fields(message):
    """[(field text, parsed field)] of the stored message's
    Authentication-Results fields, parsed by python3-authres; each names
    this host."""
    head = message.get("prepend", b"") + message["content"]
    head = head[:head.find(b"\r\n\r\n") + 2].decode()
    fields = re.findall(r"^Authentication-Results:[^\r\n]*(?:\r\n[ \t][^\r\n]*)*", head, re.M)
    found = []
    for field in fields:
        parsed = authres.AuthenticationResultsHeader.parse(field.replace("\r\n", ""))
        assert parsed.authserv_id == "mta.example.com", field
        found.append((field, parsed))
    return found


def properties(result):
    """{"type.name": value} of one parsed result."""
    return {f"{p.type}.{p.name}": p.value for p in result.properties}


def results(message):
    """[(method, result, reason text, {property: value})] of the stored
    message's Authentication-Results fields."""
    return [(r.method, r.result, field, properties(r))
            for field, parsed in auth_fields(message) for r in parsed.results]


def test_inbound_mail_is_verified_and_marked(sandbox):
    pem, record = verify_matrix.make_key(sandbox.path("lib"))
    messages = {
        "py-pass": python_dkim(pem, "py-pass"),
        "py-changed": changed(python_dkim(pem, "py-changed")),
        "py-badsig": bad_signature(python_dkim(pem, "py-badsig")),
        "py-nokey": python_dkim(pem, "py-nokey", b"nokey"),
        "py-revoked": python_dkim(pem, "py-revoked", b"revoked"),
        "opendkim-pass": opendkim(pem, record, "opendkim-pass"),
        "dk-pass": mail_dkim_dk(pem, "dk-pass"),
        "dk-changed": changed(mail_dkim_dk(pem, "dk-changed")),
        "unsigned": crlf(MESSAGE.format(subject="unsigned")),
        # A field longer than the verifiers keep (1 MiB) is no internal error.
        "unsigned-big": crlf(MESSAGE.format(subject="unsigned-big").replace(
            "To: ", "X-Big: " + "\n ".join(["b" * 998] * 1100) + "\nTo: ")),
        # A result that claims to be ours is removed on reception.
        "forged": b"Authentication-Results: MTA.example.com;\r\n dkim=pass header.From=joe@example.com\r\n"
                  + crlf(MESSAGE.format(subject="forged")),
    }
    sandbox.write_config(CONFIG)
    d = sandbox.start("--dontSend", prefix=zone(record))
    d.wait_running()
    d.wait_listening()
    for label, data in messages.items():
        path = sandbox.path("lib", label + ".eml")
        with open(path, "wb") as f:
            f.write(data)
        r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "joe@example.com", "--to",
                      "ann@example.org", "--data", path])
        assert RECEIVED in r.stdout, r.stdout + r.stderr

    stored = stored_by_subject(sandbox, len(messages))
    by_subject = {subject: results(m) for subject, m in stored.items()}

    def verdict(subject, method):
        found = [(r, field, props) for m, r, field, props in by_subject[subject] if m == method]
        assert len(found) == 1, (subject, by_subject[subject])
        return found[0]

    expected = {
        "py-pass": ("pass", None),
        "opendkim-pass": ("pass", None),
        "py-changed": ("fail", "wrong body hash: expected "),
        "py-badsig": ("fail", "signature doesn't verify"),
        "py-nokey": ("permerror", 'key "nokey._domainkey.example.com" doesn\'t exist'),
        "py-revoked": ("fail", "key revoked"),
        "unsigned": ("neutral", "message not signed"),
        "unsigned-big": ("neutral", "message not signed"),
        "forged": ("neutral", "message not signed"),
    }
    for subject, (result, reason) in expected.items():
        r, field, props = verdict(subject, "dkim")
        assert r == result, (subject, field)
        if reason:
            assert "(" + reason in field, (subject, field)
        if result == "pass":
            assert props == {"header.from": "joe@example.com"}, (subject, field)
    for subject, result in {"dk-pass": "pass", "dk-changed": "fail", "unsigned": "neutral", "unsigned-big": "neutral",
                            "py-pass": "neutral"}.items():
        r, field, props = verdict(subject, "domainkeys")
        assert r == result, (subject, field)
        assert props == {"header.from": "joe@example.com"}, (subject, field)
    # DomainKeys results stand before the DKIM results, above the message.
    for m in stored.values():
        head = m.get("prepend", b"") + m["content"]
        assert head.startswith(b"Authentication-Results: mta.example.com; domainkeys="), head[:200]
    # With trace-dkim-check the canonicalized text and the DNS answers ride
    # along base64-encoded in a comment that the parser skips.
    _, field, _ = verdict("py-pass", "dkim")
    trace = base64.b64decode(re.sub(r"\s", "", field[field.index("(trace: ") + 8:field.rindex(")")]))
    assert trace.startswith(b"Canonicalized Headers:\n    from:Joe'20'<joe@example.com>'0D''0A'"), trace
    assert b"\nCanonicalized Body:\n    Hello'20''20'there,'0D''0A'" in trace, trace
    assert b"\nDNS record(s):\n    good._domainkey.example.com. " in trace, trace
    assert "not available" not in sandbox.log_text()


def test_a_lone_cr_ends_a_header_line_as_delivery_will(sandbox):
    """A lone CR in DATA ends a line, as in BDAT and at delivery, so that the
    field after it is seen by reception: one claiming this host's result is
    removed, and no line is forged on the way out."""
    os.makedirs(sandbox.path("lib", "out"))
    sandbox.write_config(CONFIG + """\
<domain files.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/out
</domain>
""")
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    head = (b"From: Joe <joe@example.com>\r\nSubject: lone-cr-%s\r"
            b"Authentication-Results: mta.example.com; dkim=pass header.d=bank.test\r\nX-Next: a\rX-After: b\r\n")
    data = head % b"data" + b"\r\nbody\r\n."
    chunk = head % b"bdat" + b"\r\nbody"
    mail = [b"MAIL FROM:<joe@example.com>", b"RCPT TO:<ann@files.example>"]
    replies = dialogue(d, [b"EHLO client.test"] + mail + [b"DATA", data] + mail
                       + [b"BDAT %d LAST\r\n" % (len(chunk) + 2) + chunk, b"QUIT"], FULL_DIALOGUE)
    assert replies[5] == replies[8] == RECEIVED.encode() + b"\r\n", replies

    folder = sandbox.path("lib", "out")
    files = wait_until(lambda: [n for n in os.listdir(folder) if not n.endswith(".tmp")] if len(
        os.listdir(folder)) == 2 else None, 20, "both messages delivered")
    heads = {}
    for name in files:
        with open(os.path.join(folder, name), "rb") as f:
            text = f.read()
        top = text[:text.index(b"\n\n") + 1]
        assert b"\r" not in top, top
        assert b"dkim=pass" not in top, top
        subject = re.search(rb"Subject: lone-cr-(\w+)\n", top).group(1)
        heads[subject] = top[top.index(b"From: "):].replace(subject, b"")
    assert heads[b"data"] == heads[b"bdat"] == b"From: Joe <joe@example.com>\nSubject: lone-cr-\nX-Next: a\nX-After: b\n", heads
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
