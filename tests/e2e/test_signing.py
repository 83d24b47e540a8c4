"""DKIM and DomainKeys signing of delivered mail, checked by independent
verifiers: every message delivered to a pipe or file domain with dkim-sign
on verifies with python3-dkim, Mail::DKIM and opendkim (opendkim-testmsg,
which looks the key up in DNS: the test zone serves it inside the
namespace), and its DomainKey-Signature, with dk-sign on, with Mail::DKIM.
The option matrix that orvn_dksign signs is checked with opendkim here too,
since only here does a name server answer for the key."""

import os
import shlex
import signal
import sys

import dkim

from conftest import BASE_CONFIG, BINARY, RELAY_LISTENER, dns_zone, wait_until
from test_mail import RECEIVED

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dk"))
import verify_matrix  # noqa: E402

CAP = """#!/bin/sh
# Keeps the message of each run under /var/lib/orvn/out, named once whole.
mkdir -p /var/lib/orvn/out
cat > /var/lib/orvn/out/.$1.$$ && mv /var/lib/orvn/out/.$1.$$ /var/lib/orvn/out/$1.$$
"""

SIGNING_CONFIG = BASE_CONFIG + """\
domain-key orvn,example.com,/etc/orvn/dkim.pem
""" + RELAY_LISTENER + """\
<domain pipe.example>
type pipe
command "/var/lib/orvn/cap $user"
dkim-sign yes
dk-sign yes
dkim-algorithm rsa-sha256
</domain>
<domain files.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/files
dkim-sign yes
dk-sign yes
dkim-algorithm rsa-sha256
dkim-headers-canon simple
dkim-body-canon simple
dkim-add-body-limit yes
dkim-add-timestamp yes
dkim-expire-after 1d
</domain>
"""

MESSAGES = {
    "folded": ("From: Joe Sender <joe@example.com>\n"
               "To: someone@example.org,\n\tother@example.org\n"
               "Subject: a folded\n   subject   line\n"
               "Date: Thu, 17 Dec 2026 10:00:00 +0000\n"
               "Message-ID: <folded@example.com>\n"
               "\n"
               "Body  with   blanks \t\n"
               "\tindented line\n"
               "\n\n").encode(),
    "8bit": ("From: joerg@example.com\n"
             "Date: Thu, 17 Dec 2026 10:00:01 +0000\n"
             "Subject: 8-bit body\n"
             "MIME-Version: 1.0\n"
             "Content-Type: text/plain; charset=utf-8\n"
             "Content-Transfer-Encoding: 8bit\n"
             "\n"
             "Gr\u00fc\u00dfe aus K\u00f6ln  \n").encode(),
    "sender": ("From: joe@example.com\n"
               "Sender: Bulk <bulk@news.example.com>\n"
               "Date: Thu, 17 Dec 2026 10:00:02 +0000\n"
               "Subject: on behalf\n"
               "\n"
               "hello\n").encode(),
}


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def opendkim(sandbox, record, paths):
    """{path: (exit status, output)} of opendkim-testmsg over the files, run
    in a namespace whose name server serves the key record."""
    name = verify_matrix.key_name()
    script = dns_zone(txt=[(name, record.replace(" ", ""))], ready=name) + "\n".join(
        f"timeout 10 opendkim-testmsg < {shlex.quote(p)} 2>&1; echo \"rc=$? {p}\"" for p in paths)
    run = sandbox.run(script, timeout=120)
    results, output = {}, []
    for line in run.stdout.splitlines():
        if line.startswith("rc="):
            status, path = line[3:].split(" ", 1)
            results[path] = (int(status), " ".join(output))
            output = []
        else:
            output.append(line)
    return results


def test_delivered_mail_verifies_with_independent_verifiers(sandbox):
    pem, record = verify_matrix.make_key(sandbox.path("etc"))
    os.rename(pem, sandbox.path("etc", "dkim.pem"))
    os.chmod(sandbox.path("etc", "dkim.pem"), 0o600)
    with open(sandbox.path("lib", "cap"), "w") as f:
        f.write(CAP)
    os.chmod(sandbox.path("lib", "cap"), 0o755)
    sandbox.write_config(SIGNING_CONFIG)
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    assert "dkim.pem (2048 bits)" in sandbox.log_text()

    for label, data in MESSAGES.items():
        path = sandbox.path("lib", label + ".eml")
        with open(path, "wb") as f:
            f.write(data)
        r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "joe@example.com",
                      "--to", f"{label}@pipe.example,{label}@files.example", "--data", path])
        assert RECEIVED in r.stdout, r.stdout + r.stderr

    out, files = sandbox.path("lib", "out"), sandbox.path("lib", "files")

    def delivered():
        # Only whole messages: the pipe's under their final names, the
        # file domain's once renamed from ".tmp" to ".msg".
        found = []
        for folder in (out, files):
            if os.path.isdir(folder):
                found += [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                          if not n.startswith(".") and (folder == out or n.endswith(".msg"))]
        return found if len(found) == 2 * len(MESSAGES) else None

    paths = wait_until(delivered, 30, "six delivered messages")
    dnsfunc = verify_matrix.dns_function(record)
    checked = []
    for path in paths:
        with open(path, "rb") as f:
            data = crlf(f.read())
        head = data[:data.find(b"\r\n\r\n")]
        assert b"\r\nDKIM-Signature: v=1; a=rsa-sha256; c=" in head, head
        assert b"\r\nDomainKey-Signature: a=rsa-sha1; c=nofws; q=dns; s=orvn; d=example.com;" in head, head
        if path.startswith(files):
            assert b"c=simple; s=orvn; d=example.com;" in head and b"; l=" in head and b"; x=" in head, head
        assert dkim.verify(data, dnsfunc=dnsfunc), path
        signed = path + ".crlf"
        with open(signed, "wb") as f:
            f.write(data)
        checked.append(signed)

    results = verify_matrix.mail_dkim(verify_matrix.write_keys(sandbox.root, record), checked)
    for path in checked:
        assert results.get(path) == "dkim=pass dk=pass", (path, results.get(path))
    for path, (status, text) in opendkim(sandbox, record, checked).items():
        assert status == 0, (path, text)
    assert len(opendkim(sandbox, record, checked)) == len(checked)
    assert "signing requested but not available" not in sandbox.log_text()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_option_matrix_verifies_with_opendkim(sandbox):
    tool = os.path.join(os.path.dirname(BINARY), "orvn_dksign")
    folder = sandbox.path("lib")
    pem, record = verify_matrix.make_key(folder)
    signed, failures = verify_matrix.sign_matrix(tool, pem, folder)
    assert not failures, failures
    signed = [s for s in signed if s[2] not in verify_matrix.NOT_FOR_OPENDKIM]
    results = opendkim(sandbox, record, [p for p, _, _ in signed])
    bad = [(case, results.get(path)) for path, case, _ in signed if not results.get(path) or results[path][0]]
    assert not bad, sorted(set((case.split()[0], r) for case, r in bad))
    # A changed body fails: the check is not vacuous.
    path = signed[0][0]
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.replace(b"subject   line", b"subject line!"))
    assert opendkim(sandbox, record, [path])[path][0] != 0


QUOTED_CONFIG = BASE_CONFIG + """\
domain-key orvn,ours.test,/etc/orvn/dkim.pem
""" + RELAY_LISTENER + """\
<domain files.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/files
dkim-sign yes
</domain>
"""


def test_a_quoted_local_part_in_from_is_signed(sandbox):
    pem, record = verify_matrix.make_key(sandbox.path("etc"))
    os.rename(pem, sandbox.path("etc", "dkim.pem"))
    os.chmod(sandbox.path("etc", "dkim.pem"), 0o600)
    sandbox.write_config(QUOTED_CONFIG)
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()

    froms = ['"john"@ours.test', '"j.q"@ours.test', 'john@ours.test', 'John <"john"@ours.test>']
    for i, sender in enumerate(froms):
        path = sandbox.path("lib", f"m{i}.eml")
        with open(path, "wb") as f:
            f.write(f"From: {sender}\nSubject: quoted {i}\nDate: Thu, 17 Dec 2026 10:00:00 +0000\n\nhello\n".encode())
        r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "john@ours.test",
                      "--to", f"m{i}@files.example", "--data", path])
        assert RECEIVED in r.stdout, r.stdout + r.stderr

    files = sandbox.path("lib", "files")

    def delivered():
        # A file still being written has a ".tmp" name.
        names = [n for n in os.listdir(files) if not n.endswith(".tmp")] if os.path.isdir(files) else []
        return names if len(names) == len(froms) else None

    names = wait_until(delivered, 30, "the delivered messages")
    dnsfunc = verify_matrix.dns_function(record, verify_matrix.key_name(domain="ours.test"))
    signed = set()
    for name in names:
        with open(os.path.join(files, name), "rb") as f:
            data = crlf(f.read())
        head = data[:data.find(b"\r\n\r\n")]
        assert b"\r\nDKIM-Signature: " in head and b"d=ours.test;" in head, head
        assert dkim.verify(data, dnsfunc=dnsfunc), head
        signed.add(next(line[6:].decode() for line in head.split(b"\r\n") if line.startswith(b"From: ")))
    assert signed == set(froms)
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
