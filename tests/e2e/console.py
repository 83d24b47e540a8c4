"""Helpers for the monitoring console's end-to-end tests: a configuration
with the console, start-up until its listener runs, curl from a chosen
loopback address and raw requests over a plain socket, all inside the
daemon's network namespace (127.0.0.0/8 is on lo there, so any 127.0.0.X can
be a client); mail held in paused queues, and the checks of the pages by
xmllint, tidy and headless Chromium."""

import json
import os
import re
import subprocess
import tempfile
import xml.etree.ElementTree as ET

from conftest import BASE_CONFIG, RELAY_LISTENER, WAIT_TIMEOUT, wait_until
from test_command_channel import connect, socket_path
from test_mail import RECEIVED

PORT = 8080
URL = f"http://127.0.0.1:{PORT}"

# admin for 127.0.0.1, monitor for 127.0.0.2, every other address denied.
DEFAULT_ACCESS = (("127.0.0.1", "admin"), ("127.0.0.2", "monitor"))


def console_config(access=DEFAULT_ACCESS, extra="", base=BASE_CONFIG):
    text = base + f"http-mgmt-port {PORT}\n"
    for address, level in access:
        text += f"http-access {address} {level}\n"
    return text + extra


def start(sandbox, config=None, *args):
    """Starts the daemon with config (console_config() by default) and waits
    until the console's listener runs."""
    sandbox.write_config(console_config() if config is None else config)
    return wait_ready(sandbox.start(*args))


def wait_ready(daemon):
    """Waits until the daemon's start-up has ended and the console's listener
    runs."""
    daemon.wait_running()
    daemon.wait_log(rf" HTTP Listener at 0\.0\.0\.0:{PORT} starting$")
    return daemon


class Answer:
    """One HTTP answer: the status line, the headers (names in lower case;
    the list keeps each line as sent) and the body as bytes."""

    def __init__(self, raw):
        self.raw = raw
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        assert sep, f"no end of the headers in {raw[:300]!r}"
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.header_lines = lines[1:]
        self.headers = {}
        for line in self.header_lines:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return f"Answer({self.raw[:400]!r})"


def netns_argv(daemon, argv):
    """argv run in the daemon's network namespace."""
    return daemon.in_namespace(argv)


def in_netns(daemon, argv, input=None, timeout=WAIT_TIMEOUT):
    """Runs argv in the daemon's network namespace; the finished process
    with its output as bytes."""
    try:
        return subprocess.run(netns_argv(daemon, argv), capture_output=True, timeout=timeout, input=input)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{argv[0]} did not end within {timeout:.0f} s: {e.stdout!r}")


def curl(daemon, path, source="127.0.0.1", args=(), timeout=WAIT_TIMEOUT):
    """The answer to a curl request for path (with its query) sent from the
    address source."""
    p = in_netns(daemon, ["curl", "-s", "-S", "-i", "--max-time", str(int(timeout) - 2), "--interface", source,
                          *args, URL + path], timeout=timeout)
    assert p.returncode == 0, f"curl {path}: {p.returncode} {p.stderr!r}"
    return Answer(p.stdout)


def chromium(daemon, path, *args):
    """Runs headless Chromium on the page inside the daemon's network
    namespace; its standard output."""
    with tempfile.TemporaryDirectory() as profile:
        p = in_netns(daemon, ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                              f"--user-data-dir={profile}", *args, URL + path], timeout=60)
    assert p.returncode == 0, (path, p.stderr[-2000:])
    return p.stdout.decode("utf-8", "replace")


RAW_CLIENT = r"""
import socket, sys
source, port, shut, timeout = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", float(sys.argv[4])
data = sys.stdin.buffer.read()
s = socket.socket()
s.settimeout(timeout)
s.bind((source, 0))
s.connect(("127.0.0.1", port))
try:
    s.sendall(data)
    if shut:
        s.shutdown(socket.SHUT_WR)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        sys.stdout.buffer.write(chunk)
except ConnectionResetError:
    sys.stdout.buffer.write(b"<RESET>")
except socket.timeout:
    sys.stdout.buffer.write(b"<TIMEOUT>")
"""


def raw(daemon, data, source="127.0.0.1", shut=False, timeout=10):
    """Sends the bytes data over one connection from source (closing the
    sending side after it when shut) and returns all bytes that come back
    until the server closes; "<RESET>" or "<TIMEOUT>" is appended when the
    connection was reset or stayed silent for timeout seconds."""
    p = in_netns(daemon, ["/usr/bin/python3", "-c", RAW_CLIENT, source, str(PORT), "1" if shut else "0",
                          str(timeout)], input=data, timeout=timeout + 10)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    return p.stdout


HOLDER = r"""
import socket, sys, time
source, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
held = []
for _ in range(count):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /sta")
    held.append(s)
print("held", flush=True)
time.sleep(60)
"""


class Holder:
    """count connections that send the start of a request line and then
    nothing, each keeping a console worker busy until its read time-out."""

    def __init__(self, daemon, count, source="127.0.0.1"):
        cmd = netns_argv(daemon, ["/usr/bin/python3", "-c", HOLDER, source, str(PORT), str(count)])
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        assert line == b"held\n", self.proc.stderr.read()

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


TRICKLER = r"""
import json, select, socket, sys, time
port, count, seconds, sources = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
head = b"GET /status HTTP/1.1\r\nX-Slow: " + b"a" * 1000
conns = []
for _ in range(count):
    for source in sources:
        s = socket.socket()
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        conns.append({"s": s, "source": source, "start": time.monotonic(), "sent": 0, "got": b"", "end": None})
        time.sleep(0.01)  # within what the listen queue holds
print("started", flush=True)
start = time.monotonic()
while time.monotonic() - start < seconds:
    for c in conns:
        if c["end"] is None and c["sent"] < len(head):
            try:
                c["s"].send(head[c["sent"]:c["sent"] + 1])
                c["sent"] += 1
            except OSError:
                pass
    tick = time.monotonic() + 1
    while time.monotonic() < tick:
        open_ = [c["s"] for c in conns if c["end"] is None]
        ready, _, _ = select.select(open_, [], [], max(0, tick - time.monotonic()))
        for c in conns:
            if c["s"] in ready:
                try:
                    data = c["s"].recv(65536)
                except OSError:
                    data = b""
                if data:
                    c["got"] += data
                else:
                    c["end"] = time.monotonic() - c["start"]
print(json.dumps([{"source": c["source"], "sent": c["sent"], "end": c["end"], "got": c["got"].decode("latin-1")}
                  for c in conns]), flush=True)
"""


class Trickler:
    """count connections from each of sources that send a request head one
    byte per second for the given seconds, never ending it; result() tells
    for each connection what came back and after how many seconds the
    server closed it (None: still open)."""

    def __init__(self, daemon, sources, count, seconds):
        cmd = netns_argv(daemon, ["/usr/bin/python3", "-c", TRICKLER, str(PORT), str(count), str(seconds), *sources])
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        assert line == b"started\n", self.proc.stderr.read()
        self.seconds = seconds

    def result(self):
        out, err = self.proc.communicate(timeout=self.seconds + 30)
        assert self.proc.returncode == 0, err
        return json.loads(out)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def wait_until_answered(daemon, path="/", source="127.0.0.1", timeout=10):
    """Waits until a request for path gets a 200 answer."""
    def answered():
        a = curl(daemon, path, source)
        return a if a.status == 200 else None
    return wait_until(answered, timeout, f"a 200 answer for {path}")


# A console with relaying, the job and virtual-MTA headers honoured, and
# the virtual MTAs v1 and v2: for mail held in its queues.
HELD_CONFIG = console_config(extra=RELAY_LISTENER.replace(
    "always-allow-relaying yes\n", "always-allow-relaying yes\nprocess-x-job yes\nprocess-x-virtual-mta yes\n")
    + "<virtual-mta v1>\n</virtual-mta>\n<virtual-mta v2>\n</virtual-mta>\n")


def send(d, to, job, vmta=None):
    """Sends a message to the addresses to with the job id and virtual MTA
    given."""
    headers = ["--add-header", f"X-Job: {job}"]
    if vmta:
        headers += ["--add-header", f"X-Virtual-MTA: {vmta}"]
    r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "sender@sender.example", "--to", to,
                  "--header", "Subject: held", "--body", "queued"] + headers)
    assert RECEIVED in r.stdout + r.stderr, r.stdout + r.stderr


def hold_mail(sandbox, messages, config=HELD_CONFIG):
    """Starts the daemon with config, pauses every queue over the command
    channel and sends each (to, job, vmta) of messages; the daemon."""
    d = start(sandbox, config)
    d.wait_listening()
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 10, "the command socket")
    c = connect(sandbox)
    assert c.command('<pauseQueue queue="*/*"/>') == "<rsp><data></data><succ>queue(s) paused.</succ></rsp>"
    for message in messages:
        send(d, *message)
    c.close()
    return d


def check_xml(body, what=""):
    """Asserts that xmllint finds the XML text body well formed."""
    lint = subprocess.run(["xmllint", "--noout", "-"], input=body, capture_output=True, timeout=20)
    assert lint.returncode == 0, (what, lint.stderr)


def xml_of(d, path, source="127.0.0.1"):
    """The XML form at path as a tree, after checking its type, that xmllint
    finds it well formed and that it holds data and succ."""
    a = curl(d, path, source)
    assert a.status == 200 and a.headers["content-type"] == "text/xml", (path, a)
    check_xml(a.body, path)
    root = ET.fromstring(a.body)
    assert root.tag == "rsp" and [c.tag for c in root] == ["data", "succ"], a.body
    return root


# tidy's advice to give every table a summary is no fault of a page.
SUMMARY_ADVICE = re.compile(r'line \d+ column \d+ - Warning: <table> lacks "summary" attribute\n')


def check_xhtml(path, body):
    """Asserts that tidy accepts the page and that xmllint validates it
    against its XHTML document type."""
    with tempfile.NamedTemporaryFile(suffix=".html") as f:
        f.write(body)
        f.flush()
        tidy = subprocess.run(["tidy", "-q", "-e", f.name], capture_output=True, text=True, timeout=20)
        complaints = SUMMARY_ADVICE.sub("", tidy.stderr)
        assert tidy.returncode <= 1 and complaints == "", (path, tidy.returncode, complaints)
        valid = subprocess.run(["xmllint", "--noout", "--valid", "--nonet", f.name], capture_output=True,
                               text=True, timeout=20)
        assert valid.returncode == 0 and valid.stderr == "", (path, valid.stderr)


def shots_dir(sandbox):
    """Where the screenshots of the pages go."""
    return os.environ.get("ORVN_CONSOLE_SHOTS") or sandbox.path("lib")


def screenshot(daemon, path, png, window="1000,900"):
    """Headless Chromium's screenshot of the page into the file png; its
    bytes."""
    chromium(daemon, path, f"--screenshot={png}", f"--window-size={window}")
    with open(png, "rb") as f:
        return f.read()


def check_rendered(daemon, sandbox, path, captions, name, window="1000,900"):
    """Asserts that headless Chromium builds the page's tables with each of
    captions, and that its screenshot console-<name>.png is an image of
    some size."""
    dom = chromium(daemon, path, "--dump-dom")
    assert "<tbody>" in dom, (path, dom[:500])
    for caption in captions:
        assert caption in dom, (path, caption)
    image = screenshot(daemon, path, os.path.join(shots_dir(sandbox), f"console-{name}.png"), window)
    assert image.startswith(b"\x89PNG") and len(image) > 5000, (path, len(image))
