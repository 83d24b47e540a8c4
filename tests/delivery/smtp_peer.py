#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 for the SMTP client tests.

Prints "PORT <n>" once it listens and serves until its standard input ends.
Each accepted message is stored in --dir as <n>.eml (the content as received,
dot-unstuffed, CR LF kept) and <n>.env (MAIL and RCPT arguments, one a line).
"""
import argparse
import asyncio
import hmac
import os
import ssl
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, directory, user, password):
        self.directory = directory
        self.user = user
        self.password = password
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            f.write("MAIL " + envelope.mail_from + " " + " ".join(envelope.mail_options) + "\n")
            for rcpt in envelope.rcpt_tos:
                f.write("RCPT " + rcpt + "\n")
            f.write("AUTH " + ("yes" if session.authenticated else "no") + "\n")
            f.write("TLS " + ("yes" if session.ssl else "no") + "\n")
        return "250 2.0.0 stored"

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<1896.697170952@peer.test>"
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False, handled=True)
        try:
            user, digest = response.split(b" ", 1)
        except (ValueError, AttributeError):
            return AuthResult(success=False, handled=False)
        expected = hmac.new(self.password.encode(), challenge, "md5").hexdigest().encode()
        ok = user == self.user.encode() and hmac.compare_digest(digest, expected)
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user, b""))


def authenticator(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        if mechanism == "CRAM-MD5":
            return AuthResult(success=True)
        ok = auth_data.login == user.encode() and auth_data.password == password.encode()
        return AuthResult(success=ok, handled=False)
    return check


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--auth", help="user:password")
    parser.add_argument("--mechs", default="", help="mechanisms to offer, comma-separated")
    a = parser.parse_args()

    user, password = (a.auth.split(":", 1) if a.auth else ("", ""))
    handler = Handler(a.dir, user, password)
    context = None
    if a.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.tls[0], a.tls[1])
    kwargs = {}
    if a.auth:
        offered = [m for m in a.mechs.split(",") if m]
        kwargs = dict(authenticator=authenticator(user, password), auth_require_tls=False,
                      auth_exclude_mechanism=[m for m in ("PLAIN", "LOGIN", "CRAM-MD5") if m not in offered])

    def factory():
        return SMTP(handler, hostname="peer.test", tls_context=context, **kwargs)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not os.read(sys.stdin.fileno(), 4096) else None)
    await stop.wait()
    server.close()


asyncio.run(main())
