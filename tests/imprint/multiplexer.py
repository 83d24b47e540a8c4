#!/usr/bin/python3
"""A scripted stand-in for the imprinting multiplexer, speaking the wire
format of src/imprint/ImprinterKit.h.

It prints "PORT <n>" once it listens. With --stdin it ends when its standard
input closes, otherwise it serves until killed. Every request is appended to
the --record file as one JSON line. Switches script its faults: a refused
authentication, N domain packets (0: without end; with domain translations
and padding, or nearly 1 MiB of translations each, one every
--domain-interval seconds), a token response for the wrong message, a
stall, a packet length that is negative or oversized, a refused token and a
header value with a bare LF.
"""

import hashlib
import hmac
import itertools
import socketserver
import struct
import time

import standin

AUTH_REQ, AUTH_RESP, DOMAIN, TOKEN_REQ, TOKEN_RESP = 1, 2, 3, 4, 5


def packet(kind, body, length=None):
    return b"IM\x01" + bytes([kind]) + struct.pack(">i", len(body) if length is None else length) + body


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_packet(conn):
    head = read_exact(conn, 8)
    if head[:3] != b"IM\x01":
        raise ValueError("bad header %r" % head)
    (length,) = struct.unpack(">i", head[4:])
    return head[3], read_exact(conn, length)


class Handler(standin.Recorder, socketserver.BaseRequestHandler):
    def handle(self):
        opts = self.server.opts
        self.number()
        conn = self.request
        self.record(event="connect")
        try:
            kind, body = read_packet(conn)
            if kind != AUTH_REQ or len(body) != 56:
                self.record(event="bad-auth-request")
                return
            account, imprinter = struct.unpack(">II", body[:8])
            nonce, mac = body[8:24], body[24:56]
            password = opts.password.encode()
            expected = hmac.new(password, b"auth" + body[:24], hashlib.sha256).digest()
            ok = hmac.compare_digest(mac, expected) and account == opts.account and imprinter == opts.imprinter
            self.record(event="auth", account=account, imprinter=imprinter, ok=ok)
            if opts.refuse_auth or not ok:
                conn.sendall(packet(AUTH_RESP, b"\x01" + b"imprinter not known"))
                return
            proof = hmac.new(password, b"ok" + nonce, hashlib.sha256).digest()
            conn.sendall(packet(AUTH_RESP, b"\x00" + proof))
            for i in itertools.count() if opts.domains == 0 else range(opts.domains):
                last = i == opts.domains - 1
                if opts.fill and i > 0:
                    text = "\n".join("d%d-%d.example=t.example" % (i, j) for j in range(35000))
                else:
                    text = "\n".join(opts.map) if i == 0 else "d%d.example" % i
                data = bytes([1 if last else 0]) + text.encode()
                if i == 0 and opts.pad > len(data):
                    data += b"\n" * (opts.pad - len(data))
                conn.sendall(packet(DOMAIN, data))
                if opts.domain_interval:
                    time.sleep(opts.domain_interval)
            while True:
                kind, body = read_packet(conn)
                if kind != TOKEN_REQ:
                    self.record(event="unexpected", kind=kind)
                    return
                msg_id, cls, ctype, payer, obo, rlen = struct.unpack(">IiiiiH", body[:22])
                rcpt = body[22:22 + rlen].decode(errors="replace")
                digest = body[22 + rlen:].hex()
                self.record(event="token", msg=msg_id, cls=cls, ctype=ctype, payer=payer, obo=obo, rcpt=rcpt,
                            digest=digest)
                if opts.stall:
                    time.sleep(3600)
                    return
                if opts.bad_length is not None:
                    conn.sendall(packet(TOKEN_RESP, b"", length=opts.bad_length))
                    time.sleep(1)
                    return
                answer_id = msg_id - 1 if opts.wrong_message else msg_id
                if opts.refuse_token:
                    conn.sendall(packet(TOKEN_RESP, struct.pack(">IB", answer_id, 1) + opts.refuse_token.encode()))
                    continue
                headers = [("X-Imprint-Token", "v=1; a=%d; m=%d; c=%d; t=%d; p=%d; o=%d; h=%s"
                            % (opts.account, msg_id, cls, ctype, payer, obo, digest[:16]))]
                info = "line one\nline two" if opts.bare_lf else "stand-in multiplexer"
                headers.append(("X-Imprint-Info", info))
                data = struct.pack(">IBH", answer_id, 0, len(headers))
                for name, value in headers:
                    for s in (name.encode(), value.encode()):
                        data += struct.pack(">H", len(s)) + s
                conn.sendall(packet(TOKEN_RESP, data))
        except (EOFError, ConnectionError, ValueError, struct.error):
            pass
        finally:
            self.record(event="close")


def main():
    p = standin.arguments()
    p.add_argument("--account", type=int, default=11)
    p.add_argument("--imprinter", type=int, default=22)
    p.add_argument("--password", default="secret")
    p.add_argument("--refuse-auth", action="store_true")
    p.add_argument("--domains", type=int, default=1)
    p.add_argument("--map", action="append", default=[], help="domain=target of the first domain packet")
    p.add_argument("--pad", type=int, default=0, help="body size of the first domain packet")
    p.add_argument("--fill", action="store_true", help="nearly 1 MiB of translations in each later packet")
    p.add_argument("--domain-interval", type=float, default=0, help="seconds between domain packets")
    p.add_argument("--wrong-message", action="store_true")
    p.add_argument("--stall", action="store_true")
    p.add_argument("--bad-length", type=int)
    p.add_argument("--refuse-token")
    p.add_argument("--bare-lf", action="store_true")
    standin.serve(Handler, p.parse_args())


if __name__ == "__main__":
    main()
