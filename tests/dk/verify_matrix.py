"""Signs a set of messages with orvn_dksign over the matrix of DKIM options
(simple and relaxed header and body canonicalization, rsa-sha1 and
rsa-sha256, with and without l=, t= and x=) and DomainKeys, and checks every
signature with the independent verifiers python3-dkim and Mail::DKIM, whose
key lookups are answered from the test's own key.

    verify_matrix.py PATH-TO-ORVN_DKSIGN
"""

import base64
import itertools
import os
import subprocess
import sys
import tempfile

import dkim

HERE = os.path.dirname(os.path.abspath(__file__))

MESSAGES = {
    "folded": (b"From: Joe Sender <joe@example.com>\r\n"
               b"To: a@example.org,\r\n\tb@example.org\r\n"
               b"Subject: a folded\r\n   subject   line\r\n"
               b"Date: Thu, 17 Dec 2026 10:00:00 +0000\r\n"
               b"Message-ID: <1@example.com>\r\n"
               b"Received: from a by b\r\n"
               b"\r\n"
               b"Body  with   blanks \t\r\n"
               b"\tindented line\r\n"
               b"\r\n"
               b"\r\n"),
    "repeated-to": (b"From: joe@example.com\r\n"
                    b"Date: Thu, 17 Dec 2026 10:00:05 +0000\r\n"
                    b"To: a@example.org\r\n"
                    b"Subject: two To fields\r\n"
                    b"TO: b@example.org\r\n"
                    b"\r\n"
                    b"the last To is signed\r\n"),
    "empty-body": (b"From: joe@example.com\r\n"
                   b"Date: Thu, 17 Dec 2026 10:00:01 +0000\r\n"
                   b"Subject: nothing below\r\n"
                   b"\r\n"),
    "no-final-crlf": (b"From: joe@example.com\r\n"
                      b"Date: Thu, 17 Dec 2026 10:00:02 +0000\r\n"
                      b"Subject: unterminated\r\n"
                      b"\r\n"
                      b"first line\r\n"
                      b"last line without end"),
    "8bit": (b"From: =?utf-8?q?J=C3=B6rg?= <joerg@example.com>\r\n"
             b"Date: Thu, 17 Dec 2026 10:00:03 +0000\r\n"
             b"Subject: 8-bit body\r\n"
             b"MIME-Version: 1.0\r\n"
             b"Content-Type: text/plain; charset=utf-8\r\n"
             b"Content-Transfer-Encoding: 8bit\r\n"
             b"\r\n"
             b"Gr\xc3\xbc\xc3\x9fe aus K\xc3\xb6ln  \r\n"
             b"\xff\xfe raw bytes\r\n"),
    "sender": (b"From: joe@example.com\r\n"
               b"Date: Thu, 17 Dec 2026 10:00:04 +0000\r\n"
               b"Sender: Bulk <bulk@news.example.com>\r\n"
               b"Subject: on behalf\r\n"
               b"\r\n"
               b"hello\r\n"),
}

# Mail::DKIM hashes an unterminated last body line without the CR LF that RFC
# 6376 (section 3.4.3) adds to it, so it cannot check that message; the
# other verifiers do.
NOT_FOR_MAIL_DKIM = {"no-final-crlf"}
# opendkim refuses a message that repeats a field RFC 5322 allows once.
NOT_FOR_OPENDKIM = {"repeated-to"}

SELECTOR = "orvn"
DOMAIN = "example.com"


def make_key(folder):
    """A 2048-bit key in folder: the PEM file and the DNS record text."""
    pem = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", pem, "2048"], check=True,
                   capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return pem, "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()


def key_name(selector=SELECTOR, domain=DOMAIN):
    return f"{selector}._domainkey.{domain}"


def dns_function(record, name=None):
    """A DNS function for python3-dkim that serves record under name."""
    name = name or key_name()

    def dnsfunc(qname, timeout=5):
        if isinstance(qname, bytes):
            qname = qname.decode()
        return record.encode() if qname.rstrip(".").lower() == name else None
    return dnsfunc


def write_keys(folder, record, name=None):
    """The key file of mail_dkim_verify.pl."""
    path = os.path.join(folder, "keys")
    with open(path, "w") as f:
        f.write(f"{name or key_name()} {record}\n")
    return path


def mail_dkim(keys, paths):
    """{path: "dkim=... dk=..."} from Mail::DKIM."""
    result = subprocess.run(["perl", os.path.join(HERE, "mail_dkim_verify.pl"), keys] + list(paths),
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("Mail::DKIM failed: " + result.stderr)
    return {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in result.stdout.splitlines()}


def sign_matrix(tool, pem, folder):
    """Signs every message over the option matrix; [(path, case, label)] of
    the signed files, and the failures of the signing itself."""
    signed, failures = [], []
    matrix = itertools.product(["rsa-sha1", "rsa-sha256"], ["simple", "relaxed"], ["simple", "relaxed"],
                               [False, True])
    for (alg, hc, bc, extras), (label, message) in itertools.product(list(matrix), MESSAGES.items()):
        args = [tool, pem, SELECTOR, DOMAIN, f"dkim-algorithm={alg}", f"dkim-headers-canon={hc}",
                f"dkim-body-canon={bc}", "dk=yes"]
        if extras:
            args += ["dkim-add-body-limit=yes", "dkim-add-timestamp=yes", "dkim-expire-after=1h"]
        run = subprocess.run(args, input=message, capture_output=True, timeout=30)
        case = f"{label} {alg} {hc}/{bc}{' l,t,x' if extras else ''}"
        if run.returncode != 0:
            failures.append(f"{case}: orvn_dksign failed: {run.stderr.decode(errors='replace')}")
            continue
        out = run.stdout
        head = out[:out.find(b"\r\n\r\n")]
        for tag in ([b"l=", b"t=", b"x="] if extras else []):
            if tag not in head:
                failures.append(f"{case}: no {tag.decode()} tag")
        path = os.path.join(folder, f"m{len(signed)}.eml")
        with open(path, "wb") as f:
            f.write(out)
        signed.append((path, case, label))
    return signed, failures


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="orvn_dk_") as folder:
        pem, record = make_key(folder)
        dnsfunc = dns_function(record)
        signed, failures = sign_matrix(tool, pem, folder)
        for path, case, _ in signed:
            with open(path, "rb") as f:
                if not dkim.verify(f.read(), dnsfunc=dnsfunc):
                    failures.append(f"{case}: python3-dkim does not verify")
        checked = [(p, c) for p, c, label in signed if label not in NOT_FOR_MAIL_DKIM]
        results = mail_dkim(write_keys(folder, record), [p for p, _ in checked])
        for path, case in checked:
            got = results.get(path, "missing")
            if got != "dkim=pass dk=pass":
                failures.append(f"{case}: Mail::DKIM: {got}")

    for failure in failures:
        print(failure)
    print(f"{len(signed)} signed messages, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
