"""What the scripted stand-ins (multiplexer.py, kvss_server.py) share.

A stand-in prints "PORT <n>" once it listens. With --stdin it ends when its
standard input closes, otherwise it serves until killed. Its handlers number
their connections and append events to the --record file as JSON lines.
"""

import argparse
import json
import os
import socketserver
import sys
import threading


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Recorder:
    """A request handler mix-in: the connection's number and its record."""

    def number(self):
        with self.server.lock:
            self.server.count += 1
            self.conn_id = self.server.count

    def record(self, **event):
        opts = self.server.opts
        with self.server.lock:
            if opts.record:
                with open(opts.record, "a") as f:
                    f.write(json.dumps(dict(conn=self.conn_id, **event)) + "\n")


def arguments():
    """A parser with the options every stand-in takes."""
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record")
    p.add_argument("--stdin", action="store_true", help="end when standard input closes")
    return p


def serve(handler, opts):
    server = Server((opts.listen, opts.port), handler)
    server.opts = opts
    server.lock = threading.Lock()
    server.count = 0
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    if opts.stdin:
        sys.stdin.read()
        server.shutdown()
        os._exit(0)
    threading.Event().wait()
