#!/usr/bin/python3
"""A scripted stand-in for the KVSS signing server and its CR LF line
protocol.

It prints "PORT <n>" once it listens. With --stdin it ends when its standard
input closes, otherwise it serves until killed. Every line received is
appended to the --record file as one JSON line {"conn": n, "line": text}, and
"connect" and "close" events mark each connection, so that a test can compare
the transcript line by line. The server checks the order of the commands
itself: the greeting, CMDLIST, then KVK and KVE, then per message the listed
ones of A, D, RS, S and C in that order and ".F", and QUIT; a command out of
order is recorded as {"event": "out-of-order"} and answered with -ERR 500.

Switches script its answers: the greeting, the command list, the key and
entity it accepts, an answer for one command (--answer S=-ERR 605 none), a
command it never answers (--stall A), the header lines after ".F" (also
with a bare LF and an empty one, or a flood of N lines, 0 without end, at
full speed or one every --flood-interval seconds), an answer line longer
than the client's buffer, and closing right after connecting.
"""

import hashlib
import itertools
import json
import socketserver
import time

import standin

MESSAGE_ORDER = ["A", "D", "RS", "S", "C"]


def split_command(line, listed):
    """The command word of a line: the longest listed name it begins with
    (RS before a name R), else the line up to its first blank."""
    for name in sorted(listed, key=len, reverse=True):
        if name and line.upper().startswith(name.upper()):
            return name.upper(), line[len(name):]
    return line.split(" ", 1)[0].upper(), ""


class Handler(standin.Recorder, socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode("utf-8", "surrogateescape") + b"\r\n")
        self.wfile.flush()

    def read_line(self):
        raw = self.rfile.readline()
        if not raw:
            raise EOFError
        line = raw.decode("utf-8", "surrogateescape")
        if line.endswith("\r\n"):
            line = line[:-2]
        elif line.endswith("\n"):
            line = line[:-1]
            self.record(event="bare-lf")
        self.record(line=line)
        return line

    def handle(self):
        opts = self.server.opts
        self.number()
        self.record(event="connect")
        try:
            if opts.close_at_once:
                return
            self.send(opts.greeting)
            listed = [n for n in opts.cmdlist.split(" ", 1)[1].split(",")] if " " in opts.cmdlist else []
            listed_upper = {n.upper() for n in listed}
            answers = dict(a.split("=", 1) for a in opts.answer)
            stage = "cmdlist"
            message = {}
            while True:
                line = self.read_line()
                word, arg = split_command(line, listed + ["CMDLIST", "QUIT", "KVK", "KVE"])
                if word in opts.stall:
                    time.sleep(3600)
                    return
                if word == "QUIT":
                    self.send("+OK bye")
                    return
                if stage == "cmdlist":
                    if word != "CMDLIST":
                        self.record(event="out-of-order", expected="CMDLIST")
                        self.send("-ERR 500 CMDLIST first")
                        continue
                    self.send(answers.get("CMDLIST", opts.cmdlist))
                    stage = "auth"
                    continue
                if stage == "auth" and word in ("KVK", "KVE"):
                    wanted = opts.key if word == "KVK" else opts.entity
                    if word in answers:
                        self.send(answers[word])
                    elif wanted is not None and arg != wanted:
                        self.send("-ERR 401 not authorised")
                    else:
                        self.send("+OK")
                    continue
                stage = "message"
                if word == ".F":
                    self.finish_message(message, answers)
                    message = {}
                    continue
                if word not in listed_upper or word not in MESSAGE_ORDER:
                    self.record(event="out-of-order", expected="message command")
                    self.send("-ERR 500 unknown command")
                    continue
                position = MESSAGE_ORDER.index(word)
                if any(MESSAGE_ORDER.index(w) >= position for w in message):
                    self.record(event="out-of-order", expected="after " + ",".join(message))
                    self.send("-ERR 500 out of order")
                    continue
                message[word] = arg
                self.send(answers.get(word, "+OK"))
        except (EOFError, ConnectionError, OSError):
            pass
        finally:
            self.record(event="close")

    def finish_message(self, message, answers):
        opts = self.server.opts
        if ".F" in answers:
            self.send(answers[".F"])
            return
        if opts.flood is not None:
            self.record(event="flood")
            for n in itertools.count() if opts.flood == 0 else range(opts.flood):
                self.send("+OK X-Flood-%d: %s" % (n, "f" * 40))
                if opts.flood_interval:
                    time.sleep(opts.flood_interval)
            self.send("+ETX")
            return
        if opts.long_answer:
            self.send("+OK X-KVSS-Long: " + "x" * opts.long_answer)
        if opts.bad_line_ends:
            # A header line ended by a bare LF, then an empty one.
            self.wfile.write(b"+OK X-KVSS-Bare: x\n+OK \r\n")
            self.wfile.flush()
        digest = hashlib.sha256(json.dumps(message, sort_keys=True).encode()).hexdigest()
        if not opts.no_headers:
            self.send("+OK X-KVSS-Signature: v=1; a=%s; rs=%s;" % (message.get("A", ""), message.get("RS", "")))
            self.send("+OK \tb=%s" % digest[:32])
        self.send("+ETX")


def main():
    p = standin.arguments()
    p.add_argument("--greeting", default="+OK KVSS stand-in ready")
    p.add_argument("--cmdlist", default="+OK A,D,RS,S,C,.F,KVK,KVE")
    p.add_argument("--key", help="the only key KVK accepts")
    p.add_argument("--entity", help="the only entity KVE accepts")
    p.add_argument("--answer", action="append", default=[], help="COMMAND=answer line")
    p.add_argument("--stall", action="append", default=[], help="a command never answered")
    p.add_argument("--long-answer", type=int, default=0, help="a header line of this many bytes first")
    p.add_argument("--no-headers", action="store_true", help="only +ETX after .F")
    p.add_argument("--bad-line-ends", action="store_true", help="a bare-LF and an empty header line first")
    p.add_argument("--close-at-once", action="store_true")
    p.add_argument("--flood", type=int, help="this many header lines after .F (0: without end)")
    p.add_argument("--flood-interval", type=float, default=0, help="seconds between the flood's lines")
    opts = p.parse_args()
    opts.stall = [s.upper() for s in opts.stall]
    standin.serve(Handler, opts)


if __name__ == "__main__":
    main()
