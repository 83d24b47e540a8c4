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
               b"To: c@example.org\r\n"
               b"\r\n"
               b"Body  with   blanks \t\r\n"
               b"\tindented line\r\n"
               b"\r\n"
               b"\r\n"),
    "empty-body": (b"From: joe@example.com\r\n"
                   b"Subject: nothing below\r\n"
                   b"\r\n"),
    "no-final-crlf": (b"From: joe@example.com\r\n"
                      b"Subject: unterminated\r\n"
                      b"\r\n"
                      b"first line\r\n"
                      b"last line without end"),
    "8bit": (b"From: =?utf-8?q?J=C3=B6rg?= <joerg@example.com>\r\n"
             b"Subject: 8-bit body\r\n"
             b"MIME-Version: 1.0\r\n"
             b"Content-Type: text/plain; charset=utf-8\r\n"
             b"Content-Transfer-Encoding: 8bit\r\n"
             b"\r\n"
             b"Gr\xc3\xbc\xc3\x9fe aus K\xc3\xb6ln  \r\n"
             b"\xff\xfe raw bytes\r\n"),
    "sender": (b"From: joe@example.com\r\n"
               b"Sender: Bulk <bulk@news.example.com>\r\n"
               b"Subject: on behalf\r\n"
               b"\r\n"
               b"hello\r\n"),
}

# Mail::DKIM hashes an unterminated last body line without the CR LF that RFC
# 6376 (section 3.4.3) adds to it, so it cannot check that message; the
# other verifiers do.
NOT_FOR_MAIL_DKIM = {"no-final-crlf"}

SELECTOR = "orvn"
DOMAIN = "example.com"


def make_key(folder):
    pem = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", pem, "2048"], check=True,
                   capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return pem, base64.b64encode(der).decode()


def main():
    tool = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="orvn_dk_") as folder:
        pem, public = make_key(folder)
        record = f"v=DKIM1; k=rsa; p={public}"
        name = f"{SELECTOR}._domainkey.{DOMAIN}"
        with open(os.path.join(folder, "keys"), "w") as f:
            f.write(f"{name} {record}\n")

        def dnsfunc(qname, timeout=5):
            if isinstance(qname, bytes):
                qname = qname.decode()
            return record.encode() if qname.rstrip(".").lower() == name else None

        signed = []
        checked = 0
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
            if not dkim.verify(out, dnsfunc=dnsfunc):
                failures.append(f"{case}: python3-dkim does not verify")
            path = os.path.join(folder, f"m{checked}.eml")
            with open(path, "wb") as f:
                f.write(out)
            if label not in NOT_FOR_MAIL_DKIM:
                signed.append((path, case))
            checked += 1

        result = subprocess.run(["perl", os.path.join(HERE, "mail_dkim_verify.pl"), os.path.join(folder, "keys")] +
                                [p for p, _ in signed], capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            failures.append("Mail::DKIM failed: " + result.stderr)
        lines = {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in result.stdout.splitlines()}
        for path, case in signed:
            got = lines.get(path, "missing")
            if got != "dkim=pass dk=pass":
                failures.append(f"{case}: Mail::DKIM: {got}")

    for failure in failures:
        print(failure)
    print(f"{checked} signed messages, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
