"""Runs the real daemon as root in private mount, network and PID namespaces.

Inside the namespaces /etc and /var get a writable overlay on a tmpfs, and
fresh folders of the test are bound over /etc/orvn, /run (so /var/run),
/var/lib/orvn, /var/spool/orvn and /var/log/orvn: the daemon uses its fixed
paths and the host is never touched. Every wait is bounded.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from namespaces import UNSHARE, failure as namespace_failure

BINARY = os.environ.get("ORVN_BINARY", "")
# The example configuration shipped with the daemon.
EXAMPLE_ETC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "etc")
START_TIMEOUT = 30.0
WAIT_TIMEOUT = 20.0

# Mount points inside the namespace -> folder names of the test.
FOLDERS = {
    "/etc/orvn": "etc",
    "/run": "run",
    "/var/lib/orvn": "lib",
    "/var/spool/orvn": "spool",
    "/var/log/orvn": "log",
}

SETUP = r"""
set -e
ip link set lo up
mount -t tmpfs tmpfs "$T/ovl"
for d in etc var; do
  mkdir -p "$T/ovl/$d-up" "$T/ovl/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/ovl/$d-up,workdir=$T/ovl/$d-work" "/$d"
done
mkdir -p /etc/orvn /var/lib/orvn /var/spool/orvn /var/log/orvn
mount --bind "$T/etc" /etc/orvn
mount --bind "$T/run" /run
mount --bind "$T/lib" /var/lib/orvn
mount --bind "$T/spool" /var/spool/orvn
mount --bind "$T/log" /var/log/orvn
cd /
set +e
"""

# A name server on 127.0.0.1:53 inside the namespace, the system's resolver;
# the options that give its records follow.
DNSMASQ = ('echo "nameserver 127.0.0.1" > /etc/resolv.conf\n'
           "dnsmasq --keep-in-foreground --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv "
           "--no-hosts --pid-file= --user=root --log-facility=-")

# The test zone; the daemon's resolver is pointed at it by "name-server
# 127.0.0.1".
DNS_SERVER = "\n" + DNSMASQ + r""" \
  --mx-host=example.net,mx.example.net,10 --address=/mx.example.net/127.0.0.1 \
  --host-record=mta.example.com,127.0.0.1 --ptr-record=1.0.0.127.in-addr.arpa,mta.example.com &
"""

def dns_zone(txt=(), hosts=(), mx=(), local=(), ready=None):
    """Shell text that starts dnsmasq on 127.0.0.1:53 serving the records
    given, then waits until it answers the TXT question for ready. txt holds
    (name, text) pairs, hosts (name, address) pairs with their PTR records,
    mx (domain, exchange, preference) triples; names under the local
    domains that are not given do not exist."""
    def txt_option(name, text):
        parts = ",".join(text[i:i + 200] for i in range(0, len(text), 200)) or '""'
        return shlex.quote(f"--txt-record={name},{parts}")
    options = [txt_option(n, t) for n, t in txt]
    options += [shlex.quote(f"--host-record={n},{a}") for n, a in hosts]
    options += [shlex.quote(f"--mx-host={d},{x},{p}") for d, x, p in mx]
    options += [shlex.quote(f"--local=/{d}/") for d in local]
    text = DNSMASQ + " " + " ".join(options) + " &\n"
    if ready:
        text += (f"for i in $(seq 50); do dig +short +time=1 @127.0.0.1 TXT {shlex.quote(ready)} | grep -q . "
                 "&& break; sleep 0.1; done\n")
    return text


# The start of an SMTP client script run in a namespace: reply(f) reads one
# whole reply from the file f and returns its last line.
SMTP_REPLY = r"""
def reply(f):
    while True:
        line = f.readline()
        if not line:
            raise SystemExit("closed")
        if line[3:4] != b"-":
            return line
"""

BASE_CONFIG = """\
host-name mta.example.com
spool /var/spool/orvn
log-file /var/log/orvn/orvn.log
crash-dir /var/lib/orvn
"""

# An SMTP listener on 127.0.0.1:25 whose clients may relay.
RELAY_LISTENER = """\
smtp-listener 127.0.0.1:25 source=internal
<source internal>
always-allow-relaying yes
</source>
"""

# A file domain, files.example, keeping each message (the notifications to
# senders there) as a file in /var/lib/orvn/dsn.
DSN_FILES_DOMAIN = """\
<domain files.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/dsn
</domain>
"""


def orvn_ids():
    """The uid and gid of the service user and group orvn."""
    import grp
    import pwd
    return pwd.getpwnam("orvn").pw_uid, grp.getgrnam("orvn").gr_gid


def require_root_namespaces():
    if not BINARY or not os.path.exists(BINARY):
        pytest.fail("ORVN_BINARY does not name the built daemon")
    if os.geteuid() != 0:
        pytest.fail("the end-to-end tests need root for their namespaces: run them as root")


def pytest_sessionstart(session):
    """Before the first test: every test needs its namespaces, so a host
    that cannot make them ends the run at once with the reason."""
    if os.geteuid() != 0:
        return  # the sandbox fixture says that root is needed
    reason = namespace_failure()
    if reason:
        pytest.exit(reason, returncode=1)


def descendants(pid):
    """Every process below pid, from /proc's children lists."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                kids = [int(x) for x in f.read().split()]
        except OSError:
            kids = []
        found.extend(kids)
        todo.extend(kids)
    return found


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")


class Sandbox:
    """The folders of one test and the namespace runs made over them."""

    def __init__(self, root):
        self.root = root
        for name in list(FOLDERS.values()) + ["ovl"]:
            os.makedirs(os.path.join(root, name), exist_ok=True)
        os.chmod(root, 0o755)
        self.write_config(BASE_CONFIG)
        self.procs = []

    def path(self, folder, *names):
        return os.path.join(self.root, folder, *names)

    def write_config(self, text, defaults="# defaults\n"):
        with open(self.path("etc", "config"), "w") as f:
            f.write(text)
        with open(self.path("etc", "config-defaults"), "w") as f:
            f.write(defaults)
        for name in ("config", "config-defaults"):
            os.chmod(self.path("etc", name), 0o640)

    def write_example_config(self):
        """The example configuration, with the folders owned as scripts/run
        makes them: the daemon continues as the user orvn."""
        with open(os.path.join(EXAMPLE_ETC, "config")) as f, open(os.path.join(EXAMPLE_ETC, "config-defaults")) as g:
            self.write_config(f.read(), g.read())
        uid, gid = orvn_ids()
        for name in ("config", "config-defaults"):
            os.chown(self.path("etc", name), 0, gid)
        for folder in ("lib", "spool", "log"):
            os.chown(self.path(folder), uid, gid)
            os.chmod(self.path(folder), 0o750)

    def log_text(self, name="orvn.log"):
        try:
            with open(self.path("log", name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def command(self, script):
        env = dict(os.environ, T=self.root)
        return UNSHARE + ["sh", "-c", SETUP + script], env

    def run(self, script, timeout=WAIT_TIMEOUT):
        """Runs script in a fresh namespace and returns the finished process."""
        cmd, env = self.command(script)
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)

    def start(self, *args, prefix="", dns=False):
        """Starts the daemon (not as the namespace's init) and returns it;
        with dns, the test zone's name server runs beside it."""
        out = open(os.path.join(self.root, f"stdout{len(self.procs)}.txt"), "w+")
        quoted = " ".join("'" + a.replace("'", "'\\''") + "'" for a in (BINARY,) + args)
        script = f'{prefix} {quoted} & child=$!\ntrap "" TERM HUP INT\nwait $child\necho "exit=$?"\n'
        if dns:
            script = DNS_SERVER + script
        cmd, env = self.command(script)
        proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        daemon = Daemon(self, proc, out)
        self.procs.append(daemon)
        return daemon

    def cleanup(self):
        for d in self.procs:
            d.kill()


class Daemon:
    def __init__(self, sandbox, proc, out):
        self.sandbox = sandbox
        self.proc = proc
        self.out = out
        self._pid = None
        # Start-ups logged before this one, by earlier runs over the same log.
        self._startups = sandbox.log_text().count(" Running under ")

    def output(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()

    def host_pid(self):
        """The daemon's process id outside the namespace."""
        def find():
            if self.proc.poll() is not None:
                raise AssertionError("namespace ended early:\n" + self.output())
            for p in descendants(self.proc.pid):
                try:
                    with open(f"/proc/{p}/comm") as f:
                        if f.read().strip() == "orvn":
                            return p
                except OSError:
                    pass
            return None
        if self._pid is None:
            self._pid = wait_until(find, START_TIMEOUT, "the daemon process")
        return self._pid

    def wait_running(self):
        """Waits for the end of start-up: the listeners accept before the pool
        maxima are set, so "Running under" is not the end. Start-up has ended
        once the main thread waits for signals, or the daemon has ended."""
        self.host_pid()
        wait_until(lambda: self.sandbox.log_text().count(" Running under ") > self._startups, START_TIMEOUT,
                   "the start-up of this run; out:\n" + self.output() + "\nlog:\n" + self.sandbox.log_text())
        wait_until(lambda: os.path.exists(self.sandbox.path("run", "orvn.pid")), START_TIMEOUT, "the pid file")
        wait_until(self._waiting_for_signals, START_TIMEOUT, "the main thread's signal loop")
        return self

    def _waiting_for_signals(self):
        """True while the main thread is in sigwait (rt_sigtimedwait, 128 on
        x86-64), or once the daemon has ended."""
        try:
            with open(f"/proc/{self._pid}/stat") as f:
                if f.read().rpartition(")")[2].split()[0] in ("Z", "X"):
                    return True
            with open(f"/proc/{self._pid}/syscall") as f:
                return f.read().split(" ", 1)[0] == "128"
        except OSError:
            return True

    def wait_log(self, pattern, timeout=WAIT_TIMEOUT, name="orvn.log"):
        regex = re.compile(pattern, re.M)
        return wait_until(lambda: regex.search(self.sandbox.log_text(name)), timeout,
                          f"/{pattern}/ in the log; log:\n{self.sandbox.log_text(name)}\nout:\n{self.output()}")

    def wait_listening(self, address="127.0.0.1:25"):
        """Waits until the SMTP listener on address has started."""
        return self.wait_log(r" SMTP Listener at " + re.escape(address) + r" starting$", START_TIMEOUT)

    def in_namespace(self, argv):
        """The command line that runs argv in the daemon's network namespace."""
        return ["nsenter", "-t", str(self.host_pid()), "-n", "--"] + list(argv)

    def client(self, argv, timeout=WAIT_TIMEOUT, input=None):
        """Runs a client in the daemon's network namespace."""
        cmd = self.in_namespace(argv)
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, input=input)
        except subprocess.TimeoutExpired as e:
            raise AssertionError(f"client {argv[0]} did not end within {timeout:.0f} s: {e.stdout!r}")

    def signal(self, sig):
        os.kill(self.host_pid(), sig)

    def memory_kib(self, field="VmRSS"):
        """A memory figure of the daemon from /proc (VmRSS, or VmHWM for
        the peak), in KiB."""
        with open(f"/proc/{self.host_pid()}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError(f"no {field} for the daemon")

    def wait_exit(self, timeout=WAIT_TIMEOUT):
        """The daemon's exit status, as its namespace's shell reports it."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the daemon did not end; out:\n" + self.output())
        m = re.search(r"^exit=(\d+)$", self.output(), re.M)
        assert m, "no exit status in:\n" + self.output()
        return int(m.group(1))

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.out.close()


@pytest.fixture
def sandbox():
    require_root_namespaces()
    root = tempfile.mkdtemp(prefix="orvn-e2e-")
    box = Sandbox(root)
    try:
        yield box
    finally:
        box.cleanup()
        shutil.rmtree(root, ignore_errors=True)
