"""The monitoring console's server as a client sees it, with curl and raw
sockets from several loopback addresses: status lines and headers of page,
static and error answers, the path rules, access levels per address, the
caps on what a client may send, the request log with escaped client text,
and the fixed 500 answer when every worker is busy."""

import os
import re
import signal
import subprocess
import time

import console
from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until
from test_mail import RECEIVED, swaks

OUT_OF_SLOTS = (b"HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n"
                b"<html><body>Out of HTTP connection slots</body></html>\r\n")
DENIED = "Access denied.  Please consult the http-access directive in the User's Guide for more information."
HELP_PAGES = ("homeHelp", "statusHelp", "queuesHelp", "queueDetailHelp", "domainsHelp", "domainDetailHelp",
              "vmtasHelp", "jobsHelp", "logsHelp")


def xml_encode(text):
    """The body text of an error answer: as the server's XML encoding writes
    it."""
    kept = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \t\r\n-()+,./:=?;!*#@$_%")
    names = {'"': "&quot;", "&": "&amp;", "<": "&lt;", ">": "&gt;"}
    return "".join(c if c in kept else names.get(c, f"&#x{ord(c):02X};") for c in text)


def error_answer(code, message):
    return (f"HTTP/1.0 {code} {message}\r\nContent-Type: text/html\r\n\r\n"
            f"<html><body>{xml_encode(message)}</body></html>\r\n").encode()


def test_pages_static_files_and_paths(sandbox):
    d = console.start(sandbox)

    # Pages: "HTTP/1.1 200 Ok", not cached, one request per connection.
    for path in ("/", "/status", "/STATUS", "/status/", "/status?format=xml", "/jobs", "/vmtas"):
        a = console.curl(d, path)
        assert a.status_line == "HTTP/1.1 200 Ok", (path, a)
        assert a.headers["cache-control"] == "no-cache", (path, a)
        assert a.headers["connection"] == "close", (path, a)
    xml = console.curl(d, "/status?format=xml")
    assert xml.headers["content-type"] == "text/xml"
    lint = subprocess.run(["xmllint", "--noout", "-"], input=xml.body, capture_output=True, timeout=20)
    assert lint.returncode == 0, lint.stderr
    assert console.curl(d, "/status?format=XML").headers["content-type"] == "text/html"

    # The style sheet: cacheable for five minutes, with its length and date.
    css = console.curl(d, "/css.css")
    assert css.status_line == "HTTP/1.1 200 Ok"
    assert css.headers["content-type"] == "text/css"
    assert css.headers["cache-control"] == "public, max-age=300"
    assert css.headers["content-length"] == "2186" and len(css.body) == 2186
    assert re.fullmatch(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                        r"\d{4} \d\d:\d\d:\d\d GMT", css.headers["date"]), css.headers["date"]
    assert sum(1 for line in css.header_lines if line.lower().startswith("cache-control:")) == 1
    logo = console.curl(d, "/logo.gif")
    assert logo.headers["content-type"] == "image/gif" and logo.body.startswith(b"GIF89a")
    assert logo.headers["content-length"] == str(len(logo.body))
    for name in HELP_PAGES:
        page = console.curl(d, "/" + name)
        assert page.status == 200 and page.headers["content-type"] == "text/html", name
        assert "Close This Window" in page.text, name
        lint = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True, timeout=20)
        assert lint.returncode == 0, (name, lint.stderr)
        valid = subprocess.run(["xmllint", "--noout", "--valid", "--nonet", "-"], input=page.body,
                               capture_output=True, timeout=20)
        assert valid.returncode == 0 and valid.stderr == b"", (name, valid.stderr)
    # A browser builds the help page's sections and menu.
    text = console.chromium(d, "/queueDetailHelp", "--dump-dom")
    assert re.search(r'<table summary="help" width="550"[^>]*>\s*<tbody>', text), text[:2000]
    assert [m for m in re.findall(r"<h2>([^<]+)</h2>", text)] == ["Queue Detail", "Last Errors", "Queue Settings"]
    assert re.search(r'<a href="queuesHelp" class="selected">Queues</a>', text)

    # The path is looked up as sent, neither decoded nor cleaned up; the
    # logs page's hidden "view" links lead nowhere.
    for path, shown in (("/sta%74us", "sta%74us"), ("//status", "/status"), ("/nothing", "nothing"),
                        ("/viewFile?file=log/x", "viewFile"), ("/a/b?x=1", "a/b")):
        a = console.curl(d, path)
        assert a.raw == error_answer(404, f"Invalid URL ({shown})"), (path, a)

    # Fixed files take GET only.
    put = console.curl(d, "/css.css", args=("-X", "PUT"))
    assert put.raw == error_answer(400, 'Method "PUT" not supported')
    post = console.curl(d, "/css.css", args=("--data", "a=1"))
    assert post.raw == error_answer(400, "POST not supported")
    log = sandbox.log_text()
    assert 'Http request from 127.0.0.1: Method "PUT" not supported' in log
    assert "Http request from 127.0.0.1: POST not supported" in log


def test_access_levels_per_client_address(sandbox):
    access = (("127.0.0.1", "admin"), ("127.0.0.2", "monitor"), ("127.0.0.3", "none"))
    d = console.start(sandbox, console.console_config(access=access, extra="http-log-data yes\n"))
    for source in ("127.0.0.1", "127.0.0.2"):
        a = console.curl(d, "/status", source=source)
        assert a.status_line == "HTTP/1.1 200 Ok", (source, a)
    # With http-log-data: the connection, the request line and the traffic,
    # each behind the worker's prefix.
    d.wait_log(r"^\S+ \S+ \(http \d+\)connected from 127\.0\.0\.2$")
    d.wait_log(r"^\S+ \S+ \(http \d+\) from 127\.0\.0\.2: GET /status$")
    d.wait_log(r"^\S+ \S+ \(http \d+\)>>> rd \d+$")
    for source in ("127.0.0.3", "127.0.0.4"):
        a = console.curl(d, "/status", source=source)
        assert a.raw == error_answer(403, DENIED), (source, a)
        d.wait_log(rf"^\S+ \S+ Denied access to WWW console from {re.escape(source)}$")
    # A denied client's body is never read: the answer comes although the
    # announced body never does.
    start = time.monotonic()
    out = console.raw(d, b"POST /status HTTP/1.0\r\nContent-Length: 1000000\r\n\r\nformat=x", source="127.0.0.3")
    assert out == error_answer(403, DENIED)
    assert time.monotonic() - start < 5


def test_request_caps_and_bad_requests(sandbox):
    d = console.start(sandbox, console.console_config(extra="http-log-requests yes\n"))

    # A connection closed before the request line.
    out = console.raw(d, b"", shut=True)
    assert out == error_answer(400, "Protocol error: empty request")
    d.wait_log(r" Http request from 127\.0\.0\.1: Protocol error: empty request$")

    def status_of(data, **kw):
        out = console.raw(d, data, **kw)
        assert out.startswith(b"HTTP/1.0 "), out[:200]
        return int(out[9:12]), out

    # A request line longer than the cap.
    code, out = status_of(b"GET /" + b"a" * 70000 + b" HTTP/1.0\r\n\r\n")
    assert code == 400, out[:200]
    # Too many header lines.
    code, out = status_of(b"GET /status HTTP/1.0\r\n" + b"X-A: b\r\n" * 150 + b"\r\n")
    assert code == 400, out[:200]
    # A body larger than the cap is refused from the headers alone, before
    # any of it is sent.
    start = time.monotonic()
    code, out = status_of(b"POST /status HTTP/1.0\r\nContent-Length: 100000000\r\n\r\n")
    assert code == 413, out[:200]
    assert time.monotonic() - start < 5
    # Control bytes in the request line.
    for line in (b"GET /sta\x01tus HTTP/1.0\r\n\r\n", b"GET /status\x7f HTTP/1.0\r\n\r\n",
                 b"GET\x00 /status HTTP/1.0\r\n\r\n"):
        code, out = status_of(line)
        assert code == 400, (line, out[:200])
    # A good request on the same server still works.
    assert console.curl(d, "/status").status == 200

    # The request log: the thread prefix, then the method and the full URL,
    # client bytes outside printable ASCII escaped.
    assert console.curl(d, "/status?format=xml&x=1").status == 200
    d.wait_log(r"^\S+ \S+ \(http \d+\) from 127\.0\.0\.1: GET /status\?format=xml&x=1$")
    code, out = status_of(b"GET /caf\xc3\xa9\xff?q=\x80 HTTP/1.0\r\n\r\n")
    assert code == 404
    d.wait_log(r"^\S+ \S+ \(http \d+\) from 127\.0\.0\.1: GET /caf\\xC3\\xA9\\xFF\?q=\\x80$")
    log = sandbox.log_text()
    assert "\xc3\xa9" not in log and "\x01" not in log and "\x7f" not in log and "\x00" not in log


def test_out_of_slots_answer_under_load(sandbox):
    access = console.DEFAULT_ACCESS + (("127.0.0.5", "monitor"),)
    d = console.start(sandbox, console.console_config(access=access, extra="total-max-http 2\n"))
    assert console.curl(d, "/css.css").status == 200
    # One connection from each of two addresses (each may hold one of the
    # two workers).
    holders = [console.Holder(d, 1, source) for source in ("127.0.0.1", "127.0.0.2")]
    try:
        # Both workers wait for the rest of their request lines; every further
        # connection gets the listener's fixed answer.
        # The listener closes without reading the request, so the end of the
        # connection may be a reset; the answer is there before it.
        def refused():
            out = console.raw(d, b"GET /status HTTP/1.0\r\n\r\n", source="127.0.0.5").removesuffix(b"<RESET>")
            return out if out == OUT_OF_SLOTS else None
        wait_until(refused, 10, "the out-of-slots answer")
        for _ in range(3):
            assert console.raw(d, b"GET / HTTP/1.0\r\n\r\n", source="127.0.0.5").removesuffix(b"<RESET>") == OUT_OF_SLOTS
        assert len(OUT_OF_SLOTS) == 119
    finally:
        for holder in holders:
            holder.close()
    # Once the held connections are gone the console serves again.
    console.wait_until_answered(d, "/status")


def test_trickling_and_denied_clients_leave_the_operator_served(sandbox):
    access = (("127.0.0.1", "admin"), ("127.0.0.3", "monitor"), ("127.0.0.4", "none"))
    d = console.start(sandbox, console.console_config(access=access))
    # 60 connections that send their request heads one byte per second: half
    # from a monitor, half from an address without access.
    trickler = console.Trickler(d, ("127.0.0.3", "127.0.0.4"), 30, 24)
    try:
        times = []
        for _ in range(3):
            start = time.monotonic()
            a = console.curl(d, "/status")
            times.append(time.monotonic() - start)
            assert a.status_line == "HTTP/1.1 200 Ok", (a, times)
            time.sleep(1)
        assert max(times) < 3, times
        conns = trickler.result()
    finally:
        trickler.close()
    print("operator answered after", [f"{t:.2f} s" for t in times])

    # The denied ones are refused at once and hold no worker.
    denied = [c for c in conns if c["source"] == "127.0.0.4"]
    assert all(c["got"] == error_answer(403, DENIED).decode() and c["end"] < 2 for c in denied), denied
    assert sandbox.log_text().count("Denied access to WWW console from 127.0.0.4") == 30
    # The monitor holds half of the 50 workers; its further connections get
    # the fixed answer.
    monitor = [c for c in conns if c["source"] == "127.0.0.3"]
    refused = [c for c in monitor if c["got"] == OUT_OF_SLOTS.decode()]
    held = [c for c in monitor if c not in refused]
    assert len(refused) == 5 and all(c["end"] < 2 for c in refused), refused
    # A head not whole within 20 s is answered as a bad request.
    late = error_answer(400, "Request header not received in time").decode()
    assert all(c["got"] == late and 19 < c["end"] < 23 for c in held), held
    ends = sorted(c["end"] for c in held)
    print(f"held heads closed after {ends[0]:.1f} to {ends[-1]:.1f} s, {held[0]['sent']} bytes sent")
    assert sandbox.log_text().count("Http request from 127.0.0.3: Request header not received in time") == 25


WRONG_HOST = "Host not served.  The console answers requests for its own host names and addresses only."


def test_only_requests_for_the_consoles_own_names_are_served(sandbox):
    d = console.start(sandbox)
    # A tunnel, the console's own address, the host name; no Host at all.
    for host in ("localhost:9000", "127.0.0.1:8080", "mta.example.com"):
        a = console.curl(d, "/status", args=("-H", f"Host: {host}"))
        assert a.status_line == "HTTP/1.1 200 Ok", (host, a)
    out = console.raw(d, b"GET /status HTTP/1.0\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 Ok\r\n"), out[:300]
    # A name rebound to the console's address.
    a = console.curl(d, "/status", args=("-H", "Host: evil.test"))
    assert a.raw == error_answer(403, WRONG_HOST), a
    d.wait_log(r'^\S+ \S+ Refused WWW console request from 127\.0\.0\.1 for Host "evil\.test"$')
    assert sandbox.log_text().count("Refused WWW console request") == 1


def test_the_example_configuration_opens_the_console_to_loopback_only(sandbox):
    sandbox.write_example_config()
    d = console.wait_ready(sandbox.start())
    home = console.curl(d, "/")
    assert home.status_line == "HTTP/1.1 200 Ok" and "<title>Oravane monitoring</title>" in home.text
    assert console.curl(d, "/status", source="127.0.0.2").raw == error_answer(403, DENIED)


def test_the_console_serves_during_the_first_stage_of_shutdown(sandbox):
    # A pipe command that takes three seconds holds the first stage of the
    # shutdown open.
    with open(sandbox.path("lib", "slow"), "w") as f:
        f.write("#!/bin/sh\ncat >/dev/null\ntouch /var/lib/orvn/started\nsleep 3\n")
    os.chmod(sandbox.path("lib", "slow"), 0o755)
    base = BASE_CONFIG + RELAY_LISTENER + '<domain pipe.example>\ntype pipe\ncommand "/var/lib/orvn/slow"\n</domain>\n'
    d = console.start(sandbox, console.console_config(base=base))
    d.wait_listening()
    assert RECEIVED in swaks(d, "--from", "a@b.example", to="x@pipe.example")
    wait_until(lambda: os.path.exists(sandbox.path("lib", "started")), 10, "the pipe command")
    d.signal(signal.SIGTERM)
    d.wait_log(r" Shutting down\.\.\.$")
    a = console.curl(d, "/status?format=xml")
    assert "Stopping remaining threads" not in sandbox.log_text(), "the first stage ended too soon to tell"
    assert a.status == 200 and "<shuttingDown>1</shuttingDown>" in a.text, a
    assert d.wait_exit() == 0
    log = sandbox.log_text()
    assert log.index("Stopping remaining threads...") < log.index("HTTP Listener at 0.0.0.0:8080 stopped")
