"""The command channel of the running daemon, used as an operator would:
with socat and a small client over the Unix socket. The greeting and the
replies byte for byte, commands in one write and cut into pieces, the peer
check, idle connections of a member that leave root served, a member that
sends commands and reads no replies, reload with a broken and a mended
configuration, stopSmtpIn on a held session and rotateAccounting with a
partial failure."""

import os
import re
import socket
import stat
import subprocess
import time

import binacct
from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until

GREETING = b"OVcmd003"
ACCT = """\
<acct-file /var/log/orvn/acct.csv>
</acct-file>
acct-file /var/log/orvn/acct.dat
acct-rotate 0
"""


def socket_path(sandbox):
    return sandbox.path("run", "orvn", "command")


class Client:
    """One connection to the channel with bounded waits."""

    def __init__(self, sandbox):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(socket_path(sandbox))
        self.buffer = b""

    def read_greeting(self):
        while len(self.buffer) < len(GREETING):
            data = self.sock.recv(4096)
            assert data, "closed before the greeting"
            self.buffer += data
        greeting, self.buffer = self.buffer[:8], self.buffer[8:]
        return greeting

    def replies(self, n):
        while self.buffer.count(b"</rsp>") < n:
            data = self.sock.recv(65536)
            assert data, f"closed after {self.buffer!r}"
            self.buffer += data
        end = 0
        for _ in range(n):
            end = self.buffer.index(b"</rsp>", end) + 6
        text, self.buffer = self.buffer[:end], self.buffer[end:]
        return text.decode()

    def command(self, text):
        self.sock.sendall(text.encode())
        return self.replies(1)

    def close(self):
        self.sock.close()


def connect(sandbox):
    c = Client(sandbox)
    assert c.read_greeting() == GREETING
    return c


def start(sandbox, config=BASE_CONFIG, *args, **options):
    sandbox.write_config(config)
    d = sandbox.start(*args, **options)
    d.wait_running()
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 10, "the command socket")
    return d


def stop(d):
    d.signal(15)
    assert d.wait_exit() == 0


def test_greeting_replies_and_pieces(sandbox):
    d = start(sandbox)
    info = os.stat(socket_path(sandbox))
    assert stat.S_ISSOCK(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o660
    run_dir = os.stat(sandbox.path("run", "orvn"))
    assert stat.S_IMODE(run_dir.st_mode) == 0o770 and run_dir.st_uid == 0

    # socat as an operator runs it: the command on its input.
    out = subprocess.run(["socat", "-t", "5", "-", "UNIX-CONNECT:" + socket_path(sandbox)],
                         input=b"<clearDnsCache/>\n", capture_output=True, timeout=20).stdout
    assert out == GREETING + b"<rsp><data></data><succ>DNS cache cleared.</succ></rsp>"

    c = connect(sandbox)
    # Nothing more than the greeting until a command comes.
    c.sock.settimeout(0.3)
    try:
        assert c.sock.recv(100) == b""
        raise AssertionError("the connection ended")
    except socket.timeout:
        pass
    c.sock.settimeout(10)
    c.sock.sendall(b"<clearDnsCache domain=\"x.example\"/><showStatus")
    c.sock.sendall(b"/>")
    two = c.replies(2)
    assert two.startswith("<rsp><data></data><succ>Cleared x.example from DNS cache.</succ></rsp>"
                          "<rsp><data><mta><product><name>Oravane</name>")
    assert two.endswith("</status></data><succ></succ></rsp>")
    for byte in b"<showVersion/>":
        c.sock.sendall(bytes([byte]))
        time.sleep(0.005)
    version = c.replies(1)
    assert re.fullmatch(r"<rsp><data><product><name>Oravane</name>.*</data>"
                        r"<succ>Oravane v[^<]+, built on [^<]+\.</succ></rsp>", version, re.S), version
    assert c.command("<nosuch/>") == "<rsp><data></data><fail>Unknown command.</fail></rsp>"
    # "sleep" runs without --debug: it holds its connection until closed.
    sleeper = connect(sandbox)
    sleeper.sock.sendall(b"<debug command=\"sleep\"/>")
    sleeper.sock.settimeout(1)
    try:
        early = sleeper.sock.recv(4096)
    except socket.timeout:
        early = None
    assert early is None, early
    sleeper.close()
    d.wait_log(r"sleep interrupted", 10)
    jobs = c.command("<showJobs/><showVmtas/>") + c.replies(1)
    assert jobs == ("<rsp><data></data><succ>Total of 0 jobs.</succ></rsp>"
                    "<rsp><data></data><succ>Total of 0 virtual MTAs.</succ></rsp>")
    settings = c.command("<showSettings queue=\"x.example\"/>")
    assert settings.startswith("<rsp><data><type>smtp</type>") and "auth-password" not in settings
    assert settings.endswith("</data><succ></succ></rsp>")
    assert c.command("<trace queue=\"x.example\" logdata=\"\"/>") == \
        "<rsp><data></data><succ>Traced connection scheduled (see logging file).</succ></rsp>"
    assert c.command("<trace queue=\"x.example/nope\"/>") == \
        "<rsp><data></data><fail>Virtual MTA &quot;nope&quot; does not exist.</fail></rsp>"
    assert c.command("<trace/>") == "<rsp><data></data><fail>Queue name missing.</fail></rsp>"
    # The queue's own debugging commands: an error event on a queue made
    # for it, then its listing.
    assert c.command("<debug command=\"signal-error\" queue=\"y.example\"/>") == \
        "<rsp><data></data><fail>error missing.</fail></rsp>"
    assert c.command("<debug command=\"signal-error\" queue=\"y.example\" error=\"boom\"/>") == \
        "<rsp><data></data><succ></succ></rsp>"
    listing = c.command("<debug command=\"show-queue\" queue=\"y.example\"/>")
    assert listing.startswith("<rsp><data></data><succ>queue y.example "), listing
    assert c.command("<debug command=\"show-queue\" queue=\"none.example\"/>") == \
        "<rsp><data></data><succ></succ></rsp>"
    c.close()
    stop(d)


def test_peer_credentials(sandbox):
    d = start(sandbox)
    path = socket_path(sandbox)
    gid = int(subprocess.run(["getent", "group", "orvn"], capture_output=True, text=True).stdout.split(":")[2])
    client = ("import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.settimeout(10)\n"
              f"s.connect({path!r})\nsys.stdout.write(repr(s.recv(100)))\n")
    # A member of the group orvn is served.
    member = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", f"--groups={gid}", "/usr/bin/python3", "-c", client],
                            capture_output=True, text=True, timeout=20)
    assert member.stdout == repr(GREETING), member.stderr
    # Anybody else is turned away before the greeting, even past the file
    # permissions.
    other = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "--inh-caps=+dac_override", "--ambient-caps=+dac_override", "/usr/bin/python3", "-c", client],
                           capture_output=True, text=True, timeout=20)
    assert other.stdout == repr(b""), other.stdout + other.stderr
    d.wait_log(r"Command connection refused for uid 65534, gid 65534$")
    stop(d)


# Opens n connections, prints how many were greeted, then holds them all,
# silent, until its input ends.
HOLDER = """\
import socket, sys
held, greeted = [], 0
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(sys.argv[1])
    try:
        greeted += s.recv(8) == b"OVcmd003"
    except socket.timeout:
        pass
    held.append(s)
print(greeted, flush=True)
sys.stdin.read()
"""


def test_idle_connections_of_a_member_leave_root_served(sandbox):
    d = start(sandbox)
    gid = int(subprocess.run(["getent", "group", "orvn"], capture_output=True, text=True).stdout.split(":")[2])
    # As many connections as there are workers (total-max-cmd 50): the
    # member is served on half of them, the rest are closed at once.
    member = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", f"--groups={gid}", "/usr/bin/python3",
                               "-c", HOLDER, socket_path(sandbox), "50"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        greeted = member.stdout.readline()
        c = connect(sandbox)
        assert c.command("<showVersion/>").endswith("</succ></rsp>")
        c.close()
        assert greeted == "25\n"
        d.wait_log(r"Command connection refused for uid 65534: out of connection slots$")
    finally:
        member.communicate(timeout=20)
    stop(d)


# Connects, reads the greeting, then sends up to argv[2] bytes of commands
# for at most argv[3] seconds and reads nothing; prints the bytes taken and
# the seconds until the daemon ended the connection (-1: it did not).
FLOODER = """\
import select, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1])
assert s.recv(8) == b"OVcmd003"
s.setblocking(False)
chunk = b"<showVersion/>" * 4096
limit, started = int(sys.argv[2]), time.monotonic()
deadline, taken, ended = started + float(sys.argv[3]), 0, -1
p = select.poll()
p.register(s, select.POLLOUT)
while ended < 0 and time.monotonic() < deadline:
    p.modify(s, select.POLLOUT if taken < limit else 0)
    events = p.poll(200)
    if any(e & (select.POLLHUP | select.POLLERR) for _, e in events):
        ended = time.monotonic() - started
    elif events and taken < limit:
        try:
            taken += s.send(chunk[:limit - taken])
        except BlockingIOError:
            pass
        except OSError:
            ended = time.monotonic() - started
print(taken, round(ended, 1), flush=True)
"""


def test_a_client_that_reads_no_replies_is_read_no_further_and_closed(sandbox):
    # The replies fill the socket; the command waiting to write its reply
    # holds the reading back until the write times out (60 s), and then
    # the connection ends. Nothing queues up meanwhile.
    d = start(sandbox)
    gid = int(subprocess.run(["getent", "group", "orvn"], capture_output=True, text=True).stdout.split(":")[2])
    before = d.memory_kib()
    flooder = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", f"--groups={gid}", "/usr/bin/python3",
                                "-c", FLOODER, socket_path(sandbox), str(20 << 20), "85"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = before
    try:
        while flooder.poll() is None:
            peak = max(peak, d.memory_kib())
            time.sleep(0.5)
        out, err = flooder.communicate(timeout=10)
    finally:
        if flooder.poll() is None:
            flooder.kill()
            flooder.wait(10)
    taken, ended = out.split()
    assert float(ended) > 0, f"still open after 85 s, {taken} bytes taken; {err}"
    assert int(taken) < 20 << 20, taken
    assert (peak - before) < 100 << 10, f"RSS {before} KiB -> {peak} KiB"
    print(f"\n{taken} bytes taken, closed after {ended} s, RSS {before} KiB -> at most {peak} KiB")
    # The channel serves on.
    c = connect(sandbox)
    assert c.command("<showVersion/>").endswith("</succ></rsp>")
    c.close()
    stop(d)


def test_reload_with_a_broken_configuration_keeps_the_old_one(sandbox):
    d = start(sandbox)
    c = connect(sandbox)
    sandbox.write_config(BASE_CONFIG + "no-such-directive 1\n")
    failed = c.command("<reload/>")
    m = re.fullmatch(r"<rsp><data></data><fail>Error loading configuration: (.*)</fail></rsp>", failed, re.S)
    assert m and "no-such-directive" in m.group(1), failed
    d.wait_log(r"Error loading configuration: .*no-such-directive")

    sandbox.write_config(BASE_CONFIG.replace("orvn.log", "new.log"))
    assert c.command("<reload/>") == "<rsp><data></data><succ>Configuration reloaded.</succ></rsp>"
    d.wait_log(r"Changing to new logging file\.\.\.")
    c.close()
    stop(d)


def test_stop_smtp_in_closes_a_held_session(sandbox):
    d = start(sandbox, BASE_CONFIG + RELAY_LISTENER)
    d.wait_listening()
    # A held SMTP session: the client is in the daemon's network namespace.
    script = ("import socket,sys,time\ns=socket.create_connection(('127.0.0.1',25),10)\n"
              "f=s.makefile('rb')\nprint(f.readline().decode().strip(),flush=True)\n"
              "s.sendall(b'EHLO client.example\\r\\n')\n"
              "while True:\n  l=f.readline()\n  if not l or l[3:4]==b' ': break\n"
              "print('ready',flush=True)\ns.settimeout(30)\n"
              "try:\n  rest=s.recv(1000)\nexcept ConnectionResetError:\n  rest=b''\n"
              "print('closed' if rest==b'' or rest.startswith(b'421') else rest,flush=True)\n")
    held = subprocess.Popen(d.in_namespace(["/usr/bin/python3", "-c", script]), stdout=subprocess.PIPE, text=True)
    try:
        assert held.stdout.readline().startswith("220")
        assert held.stdout.readline().strip() == "ready"
        c = connect(sandbox)
        assert re.fullmatch(r"<rsp><data></data><succ>0 out of \d+ total inbound connection\(s\) stopped\.</succ></rsp>",
                            c.command("<stopSmtpIn sourceIp=\"10.1.2.0/24\"/>"))
        assert re.fullmatch(r"<rsp><data></data><succ>1 out of \d+ total inbound connection\(s\) stopped\.</succ></rsp>",
                            c.command("<stopSmtpIn SOURCEIP=\"127.0.0.1\"/>"))
        assert held.stdout.readline().strip() == "closed"
        assert c.command("<stopSmtpIn sourceIp=\"127.0.0.300\"/>") == \
            "<rsp><data></data><fail>Error parsing &quot;127.0.0.300&quot;: IP address byte too large.</fail></rsp>"
        c.close()
    finally:
        held.kill()
        held.wait(10)
    stop(d)


def test_rotate_accounting_reports_partial_failures(sandbox):
    d = start(sandbox, BASE_CONFIG + ACCT)
    c = connect(sandbox)
    both = c.command("<rotateAccounting/>")
    assert both == ("<rsp><data></data><succ>1 file rotated; other file(s) failed:\n"
                    "Cannot start new file for /var/log/orvn/acct.dat: neither rotation nor moving enabled\n"
                    ".</succ></rsp>"), both
    assert c.command("<rotateAccounting file=\"acct.dat\"/>") == (
        "<rsp><data></data><fail>Cannot start new file for /var/log/orvn/acct.dat: "
        "neither rotation nor moving enabled\n.</fail></rsp>")
    assert c.command("<rotateAccounting file=\"/var/log/orvn/acct.csv\"/>") == \
        "<rsp><data></data><succ>1 file rotated.</succ></rsp>"
    assert c.command("<rotateAccounting file=\"/tmp/acct.csv\"/>") == \
        "<rsp><data></data><fail>No applicable accounting files.</fail></rsp>"
    assert c.command("<rotateLogging/>") == \
        "<rsp><data></data><fail>Logging file rotation not configured.</fail></rsp>"
    assert c.command("<resetCounters/>") == "<rsp><data></data><succ>Traffic counters reset.</succ></rsp>"
    c.close()
    d.wait_log(r"Rotating /var/log/orvn/acct\.csv \.\.\.$")
    assert len([n for n in os.listdir(sandbox.path("log")) if re.fullmatch(r"acct-[-0-9]+\.csv", n)]) == 3  # the first and two rotations
    stop(d)
    # The reset kept the counters as they stood in a run-status record
    # between those of the opening and of the close.
    records = binacct.read(sandbox.path("log", "acct.dat"))
    assert [r["type"] for r in records] == [3, 4, 4, 4]
    assert [r["shuttingDown"] for r in records[1:]] == [0, 0, 1]


def test_shutdown_ends_open_connections(sandbox):
    d = start(sandbox)
    c = connect(sandbox)
    assert c.command("<clearDnsCache/>").endswith("<succ>DNS cache cleared.</succ></rsp>")
    started = time.monotonic()
    stop(d)
    assert time.monotonic() - started < 10
    assert c.sock.recv(100) == b""
    c.close()
