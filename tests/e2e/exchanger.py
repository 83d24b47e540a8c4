#!/usr/bin/python3
"""Mail exchangers for the delivery tests: one aiosmtpd server per --listen
address, each writing into <dir>/<address>/:

  conn.log   "open <client address>" per accepted connection
  max        the most connections open at once so far
  <n>.msg    each accepted message: "MAIL <sender>", "RCPT <address>" lines,
             an empty line and the content

While the file given by --refuse exists, every RCPT gets "451 4.3.0 try
later"; while the file given by --hold exists, connections are closed before
the greeting and not counted, as if the exchanger were down. Runs until
killed.
"""
import argparse
import asyncio
import os

from aiosmtpd.smtp import SMTP


class Box:
    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.count = 0
        self.open = 0
        self.max = 0

    def note_open(self, peer):
        self.open += 1
        if self.open > self.max:
            self.max = self.open
            with open(os.path.join(self.directory, "max"), "w") as f:
                f.write(str(self.max))
        with open(os.path.join(self.directory, "conn.log"), "a") as f:
            f.write(f"open {peer}\n")


class Handler:
    def __init__(self, box, refuse):
        self.box = box
        self.refuse = refuse

    async def handle_RCPT(self, server, session, envelope, address, options):
        if self.refuse and os.path.exists(self.refuse):
            return "451 4.3.0 try later"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 ok"

    async def handle_DATA(self, server, session, envelope):
        self.box.count += 1
        name = os.path.join(self.box.directory, f"{self.box.count}.msg")
        with open(name + ".tmp", "wb") as f:
            f.write(f"MAIL {envelope.mail_from}\n".encode())
            for rcpt in envelope.rcpt_tos:
                f.write(f"RCPT {rcpt}\n".encode())
            f.write(b"\n")
            f.write(envelope.original_content)
        os.rename(name + ".tmp", name)
        return "250 2.0.0 stored"


class CountingSMTP(SMTP):
    def __init__(self, handler, box, hold):
        super().__init__(handler, enable_SMTPUTF8=False, decode_data=False, hostname="exchanger.test")
        self.box = box
        self.hold = hold
        self.held = False

    def connection_made(self, transport):
        if self.hold and os.path.exists(self.hold):
            self.held = True
            transport.abort()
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
    parser.add_argument("--hold")
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    for spec in args.listen:
        host, port = spec.rsplit(":", 1)
        box = Box(os.path.join(args.dir, host))
        handler = Handler(box, args.refuse)
        await loop.create_server(lambda box=box, handler=handler: CountingSMTP(handler, box, args.hold), host, int(port))
    with open(os.path.join(args.dir, "ready"), "w") as f:
        f.write("ready\n")
    await asyncio.Event().wait()


asyncio.run(main())
