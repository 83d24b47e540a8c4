#!/usr/bin/python3
"""Mail exchangers for the delivery tests: one aiosmtpd server per --listen
address, each writing into <dir>/<address>/:

  conn.log   "open <client address>" per accepted connection, "mail tls" or
             "mail plain" per MAIL command, by the session's state
  max        the most connections open at once so far
  <n>.msg    each accepted message: "MAIL <sender>", "RCPT <address>" lines,
             an empty line and the content

and "sni <server name>" (or "sni -" for none) in conn.log per TLS handshake.

While the file given by --refuse exists, every RCPT gets "451 4.3.0 try
later"; while the file given by --replies exists, each of its lines
"<prefix> <reply>" refuses a RCPT whose address begins with prefix with that
reply; while the file given by --hold exists, connections are closed before
the greeting and not counted, as if the exchanger were down; while the
file given by --busy exists, connections are greeted with "421 4.3.2 busy"
and closed, and counted as "busy" lines of conn.log. With --trickle
greeting (or data) the greeting (or the reply after the data) is written one
byte per second, and its line is never ended; with --trickle handshake a
listener that offers STARTTLS answers it with 220 and then, in place of its
handshake, sends the start of a TLS record one byte every 0.5 s, noting
"starttls <client address>" in conn.log; with --reply-delay each reply
waits that many seconds. --tls ADDRESS CERT KEY makes the listener on that
address offer STARTTLS with the certificate and key of those PEM files. With
--double-dot the exchanger offers PIPELINING and answers each final dot
twice, "250 2.0.0 queued one" and then "250 2.0.0 queued two": at once (now)
or just before its next reply (later). Runs until killed.
"""
import argparse
import asyncio
import itertools
import os
import ssl

from aiosmtpd.smtp import SMTP, syntax


class Box:
    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        # Numbering goes on after a restart.
        self.count = sum(name.endswith(".msg") for name in os.listdir(directory))
        self.open = 0
        self.max = 0

    def note_open(self, peer):
        self.open += 1
        if self.open > self.max:
            self.max = self.open
            with open(os.path.join(self.directory, "max"), "w") as f:
                f.write(str(self.max))
        self.note(f"open {peer}")

    def note(self, line):
        with open(os.path.join(self.directory, "conn.log"), "a") as f:
            f.write(line + "\n")


class Handler:
    def __init__(self, box, refuse, trickle=None, double_dot=None, replies=None):
        self.box = box
        self.refuse = refuse
        self.trickle = trickle
        self.double_dot = double_dot
        self.replies = replies

    def reply_for(self, address):
        try:
            with open(self.replies) as f:
                rules = [line.rstrip("\n").split(" ", 1) for line in f if " " in line]
        except (OSError, TypeError):
            return None
        for prefix, reply in rules:
            if address.startswith(prefix):
                return reply
        return None

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.box.note("mail tls" if session.ssl else "mail plain")
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if self.refuse and os.path.exists(self.refuse):
            return "451 4.3.0 try later"
        reply = self.reply_for(address)
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 ok"

    async def handle_DATA(self, server, session, envelope):
        server.trickle_next = self.trickle == "data"
        self.box.count += 1
        name = os.path.join(self.box.directory, f"{self.box.count}.msg")
        with open(name + ".tmp", "wb") as f:
            f.write(f"MAIL {envelope.mail_from}\n".encode())
            for rcpt in envelope.rcpt_tos:
                f.write(f"RCPT {rcpt}\n".encode())
            f.write(b"\n")
            f.write(envelope.original_content)
        os.rename(name + ".tmp", name)
        if self.double_dot == "now":
            return "250 2.0.0 queued one\r\n250 2.0.0 queued two"
        if self.double_dot == "later":
            server.owe_after_reply = "250 2.0.0 queued two"
            return "250 2.0.0 queued one"
        return "250 2.0.0 stored"


class PipeliningHandler(Handler):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ["250-PIPELINING", responses[-1]]


class CountingSMTP(SMTP):
    def __init__(self, handler, box, hold, trickle=None, reply_delay=0.0, tls_context=None, busy=None):
        super().__init__(handler, enable_SMTPUTF8=False, decode_data=False, hostname="exchanger.test",
                         tls_context=tls_context)
        self.box = box
        self.hold = hold
        self.busy = busy
        self.held = False
        self.trickle_mode = trickle
        self.trickle_next = trickle == "greeting"
        self.reply_delay = reply_delay
        self.in_reply = False
        self.owe_after_reply = None
        self.owed_reply = None

    async def push(self, status):
        owed, self.owed_reply = self.owed_reply, None
        if owed:
            await super().push(owed)
        await self.push_reply(status)
        # Owed from this reply on, sent before the next one.
        self.owed_reply, self.owe_after_reply = self.owe_after_reply, None

    async def push_reply(self, status):
        if self.reply_delay and not self.in_reply:
            await asyncio.sleep(self.reply_delay)
        text = status.encode() if isinstance(status, str) else status
        self.in_reply = text[3:4] == b"-"
        if not self.trickle_next:
            await super().push(status)
            return
        await self.trickle(text, b"x", 1)

    async def trickle(self, text, filler, interval):
        # One byte per interval for as long as the client listens.
        for i in itertools.count():
            if self.transport is None or self.transport.is_closing():
                return
            self._writer.write(text[i:i + 1] or filler)
            await self._writer.drain()
            await asyncio.sleep(interval)

    @syntax("STARTTLS", when="tls_context")
    async def smtp_STARTTLS(self, arg):
        if self.trickle_mode != "handshake" or arg or not self.tls_context:
            return await super().smtp_STARTTLS(arg)
        await super().push("220 2.0.0 Ready to start TLS")
        self.box.note(f"starttls {self.session.peer[0]}")
        # Only once the client's hello comes, so that no byte of the answer
        # can reach the client together with the 220.
        await self._reader.read(1)
        # A server hello that announces 16384 bytes and never ends.
        await self.trickle(b"\x16\x03\x03\x40\x00", b"\x00", 0.5)

    def connection_made(self, transport):
        # Called again, on the same connection, when STARTTLS completes.
        if self._tls_protocol is not None:
            super().connection_made(transport)
            return
        if self.hold and os.path.exists(self.hold):
            self.held = True
            transport.abort()
            return
        if self.busy and os.path.exists(self.busy):
            self.held = True
            self.box.note(f"busy {transport.get_extra_info('peername')[0]}")
            transport.write(b"421 4.3.2 busy\r\n")
            transport.close()
            return
        self.box.note_open(transport.get_extra_info("peername")[0])
        super().connection_made(transport)

    def connection_lost(self, exc):
        if self.held:
            return
        self.box.open -= 1
        super().connection_lost(exc)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--listen", action="append", required=True)
    parser.add_argument("--refuse")
    parser.add_argument("--replies")
    parser.add_argument("--hold")
    parser.add_argument("--busy")
    parser.add_argument("--trickle", choices=("greeting", "data", "handshake"))
    parser.add_argument("--reply-delay", type=float, default=0.0)
    parser.add_argument("--tls", nargs=3, action="append", default=[], metavar=("ADDRESS", "CERT", "KEY"))
    parser.add_argument("--double-dot", choices=("now", "later"))
    args = parser.parse_args()
    contexts = {}
    for host, cert, key in args.tls:
        contexts[host] = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        contexts[host].load_cert_chain(cert, key)
    loop = asyncio.get_running_loop()
    for spec in args.listen:
        host, port = spec.rsplit(":", 1)
        box = Box(os.path.join(args.dir, host))
        kind = PipeliningHandler if args.double_dot else Handler
        handler = kind(box, args.refuse, args.trickle, args.double_dot, args.replies)
        if host in contexts:
            contexts[host].sni_callback = lambda ssl_object, name, context, box=box: box.note(f"sni {name or '-'}")
        await loop.create_server(
            lambda box=box, handler=handler, tls=contexts.get(host): CountingSMTP(
                handler, box, args.hold, args.trickle, args.reply_delay, tls, args.busy),
            host, int(port))
    with open(os.path.join(args.dir, "ready"), "w") as f:
        f.write("ready\n")
    await asyncio.Event().wait()


asyncio.run(main())
