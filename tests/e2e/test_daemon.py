"""The daemon as a whole: command line, start-up checks, run files,
identity, reload, shutdown, statistics file and crash handling."""

import ctypes
import os
import re
import signal
import stat
import subprocess

import pytest

from conftest import (BASE_CONFIG, BINARY, RELAY_LISTENER, WAIT_TIMEOUT, orvn_ids, require_root_namespaces,
                      wait_until)
from test_mail import RECEIVED, addresses, stored_messages, swaks

USAGE_TAIL = """
Usage: {argv0} [options]

where 'options' are:
    --debug               run in debugging mode
    --dontSend            do not send out messages
    --dumpStats file      dump run status & traffic stats. to file
    --help                display this message
    --version             display version

"""

VERSION_LINE = re.compile(r"^Oravane\(TM\) v\S+ \([A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\)\n")


def signal_main_thread(pid, sig):
    """Sends sig to the main thread of pid; kill() lets the kernel pick any thread."""
    libc = ctypes.CDLL(None, use_errno=True)
    sys_tgkill = 234  # x86-64
    if libc.syscall(sys_tgkill, pid, pid, sig) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


@pytest.mark.parametrize("args", [["--version"], ["--v"], ["--VERSION", "--help"]])
def test_version_prints_only_the_version_line(args):
    require_root_namespaces()
    r = subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=WAIT_TIMEOUT)
    assert r.returncode == 0
    assert VERSION_LINE.fullmatch(r.stdout), r.stdout


@pytest.mark.parametrize("args,before", [
    (["--help"], ""),
    (["--?"], ""),
    (["--bogus"], 'Unknown option "--bogus"'),
    (["--"], 'Unknown option "--"'),
    (["-debug"], 'Unknown parameter "-debug"'),
    (["--dumpStats", "-x"], "No file name specified"),
    (["--dumpStats"], "No file name specified"),
])
def test_help_and_bad_command_lines_print_the_usage_and_exit_0(args, before):
    require_root_namespaces()
    r = subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=WAIT_TIMEOUT)
    assert r.returncode == 0
    assert r.stdout.endswith(USAGE_TAIL.format(argv0=BINARY)), r.stdout
    head = r.stdout[: -len(USAGE_TAIL.format(argv0=BINARY))]
    # Log lines (stamped) come first, then the version line of the usage.
    assert VERSION_LINE.search(head.splitlines(keepends=True)[-1])
    if before:
        assert re.search(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d " + re.escape(before) + "$", head, re.M), head


LISTEN = ("/usr/bin/python3 -c 'import socket,subprocess,sys; s=socket.socket(); "
          "s.bind((\"127.0.0.1\",2525)); s.listen(); sys.exit(subprocess.call(sys.argv[1:]))' ")


# 192.0.2.1 is a local address whose connections the routing refuses
# (EACCES): a probe failure other than a refused connection.
PROHIBITED = ("ip addr add 192.0.2.1/32 dev lo; ip rule add to 192.0.2.1 prohibit pref 10; "
              "ip rule del pref 0; ip rule add lookup local pref 100; ")


@pytest.mark.parametrize("config,listening,args,status,message", [
    ("smtp-listener 127.0.0.1:2525\n", False, ["--checkPort", "smtp"], 0, None),
    ("smtp-listener 127.0.0.1:2525\n", True, ["--checkPort", "SMTP"], 1, None),
    ("smtp-listener 127.0.0.1:2526\nsmtp-listener 0.0.0.0:2525\n", True, ["--checkPort", "smtp"], 1, None),
    ("", False, ["--checkPort", "dummy"], 0, None),
    ("dummy-smtp-port 2525\n", True, ["--checkPort", "dummy", "--help"], 1, None),
    ("http-mgmt-port 2525\n", True, ["--checkPort", "http"], 1, None),
    ("", False, ["--checkPort"], 2, None),
    ("", False, ["--debug", "--checkPort"], 2, "Port to check not specified"),
    ("", False, ["--debug", "--checkPort", "ftp"], 2, 'Invalid port "ftp" specified'),
    ("", False, ["--checkPort", "ftp"], 2, None),
    ("smtp-listener 192.0.2.1:25\n", False, ["--checkPort", "smtp"], 3, "Error checking for free port: "),
])
def test_check_port_statuses(sandbox, config, listening, args, status, message):
    sandbox.write_config(BASE_CONFIG + config)
    cmd = " ".join([BINARY] + args)
    r = sandbox.run(PROHIBITED + (LISTEN if listening else "") + cmd + '; echo "exit=$?"')
    assert f"exit={status}" in r.stdout, r.stdout + r.stderr
    if message:
        assert message in r.stdout
    else:
        assert not re.search(r"(Invalid port|not specified|Error checking)", r.stdout)


def test_non_root_start_is_refused(sandbox):
    r = sandbox.run(f"setpriv --reuid=orvn --regid=orvn --clear-groups {BINARY}; echo \"exit=$?\"")
    assert "Startup error: Oravane must be started as root." in r.stdout, r.stdout + r.stderr
    assert "exit=2" in r.stdout
    assert not os.path.exists(sandbox.path("run", "orvn.pid"))


def test_run_files_second_instance_and_shutdown(sandbox):
    # A stale pid file with a longer number is overwritten and cut.
    with open(sandbox.path("run", "orvn.pid"), "w") as f:
        f.write("123456789012")
    d = sandbox.start()
    d.wait_running()
    pid = d.host_pid()
    st = proc_status(pid)
    ns_pid = st["NSpid"][-1]

    pid_path = sandbox.path("run", "orvn.pid")
    with open(pid_path) as f:
        assert f.read() == ns_pid
    assert stat.S_IMODE(os.stat(pid_path).st_mode) == 0o640
    assert stat.S_IMODE(os.stat(sandbox.path("run", "orvn")).st_mode) == 0o770
    assert stat.S_IMODE(os.stat(sandbox.path("log", "orvn.log")).st_mode) == 0o640
    assert st["Umask"] == ["0027"]

    second = sandbox.run(f'{BINARY}; echo "exit=$?"')
    assert "Startup error: Oravane is already running" in second.stdout, second.stdout
    assert "exit=2" in second.stdout
    with open(pid_path) as f:
        assert f.read() == ns_pid

    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    log = sandbox.log_text()
    assert re.search(r"Shutting down\.\.\.\n(.*\n)*.*Shutdown complete\.\n$", log), log
    assert not os.path.exists(pid_path)


@pytest.mark.parametrize("run_as_root,start_groups", [("yes", "4,20"), ("no", "4,20"), ("no", "")])
def test_identity_after_start(sandbox, run_as_root, start_groups):
    uid, gid = orvn_ids()
    sandbox.write_config(BASE_CONFIG + f"run-as-root {run_as_root}\n")
    prefix = f"setpriv --groups={start_groups}" if start_groups else ""
    d = sandbox.start(prefix=prefix)
    d.wait_running()
    st = proc_status(d.host_pid())
    want_uid = "0" if run_as_root == "yes" else str(uid)
    assert st["Uid"] == [want_uid] * 4
    assert st["Gid"] == [str(gid)] * 4
    if run_as_root == "yes":
        assert st.get("Groups", []) == [str(gid)]
        assert "Running under user root (uid 0); group orvn (gid %d)\n" % gid in sandbox.log_text()
    else:
        assert st.get("Groups", []) == []
        assert "Running under user orvn (uid %d); group orvn (gid %d)\n" % (uid, gid) in sandbox.log_text()
    # The log belongs to the service user and group either way, the pid
    # file to root and the group.
    for path, owner in ((sandbox.path("run", "orvn.pid"), 0), (sandbox.path("log", "orvn.log"), uid)):
        info = os.stat(path)
        assert (info.st_uid, info.st_gid) == (owner, gid)
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def as_orvn(script, ok=True):
    """Runs script as the service user, as code running as orvn would; it must
    succeed, or with ok false fail."""
    r = subprocess.run(["setpriv", "--reuid=orvn", "--regid=orvn", "--clear-groups", "sh", "-ec", script],
                       capture_output=True, text=True, timeout=WAIT_TIMEOUT)
    assert (r.returncode == 0) == ok, r.stdout + r.stderr
    return r


def lock_is_held(path):
    """Whether a process holds the lock of path, as root's scripts ask it."""
    r = subprocess.run(["flock", "-n", "-E", "75", path, "true"], capture_output=True, timeout=WAIT_TIMEOUT)
    assert r.returncode in (0, 75), r.stderr
    return r.returncode == 75


def test_the_pid_file_stays_roots_and_the_service_user_cannot_write_it(sandbox):
    """With run-as-root no, code running as orvn cannot choose what root's stop
    command signals, also when an earlier run left the file to orvn."""
    sandbox.write_example_config()
    uid, gid = orvn_ids()
    os.chmod(sandbox.path("run"), 0o755)
    pid_path = sandbox.path("run", "orvn.pid")
    with open(pid_path, "w") as f:
        f.write("1")
    os.chown(pid_path, uid, gid)
    d = sandbox.start()
    d.wait_running()
    ns_pid = proc_status(d.host_pid())["NSpid"][-1]
    assert as_orvn(f"cat {pid_path}").stdout == ns_pid
    as_orvn(f"echo 1 > {pid_path}", ok=False)
    with open(pid_path) as f:
        assert f.read() == ns_pid
    assert lock_is_held(pid_path)
    # Nor can the daemon itself, running as orvn: it keeps the file open
    # for reading only.
    fds = [fd for fd in os.listdir(f"/proc/{d.host_pid()}/fd")
           if os.readlink(f"/proc/{d.host_pid()}/fd/{fd}").endswith("/orvn.pid")]
    assert fds
    for fd in fds:
        with open(f"/proc/{d.host_pid()}/fdinfo/{fd}") as f:
            flags = int(re.search(r"^flags:\s+(\d+)$", f.read(), re.M).group(1), 8)
        assert flags & os.O_ACCMODE == os.O_RDONLY

    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    # The service user cannot remove it: it stays, root's, and unlocked.
    info = os.stat(pid_path)
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (0, gid, 0o640)
    assert not lock_is_held(pid_path)


def test_a_folder_of_another_user_in_the_spool_is_not_taken_over(sandbox):
    spool = sandbox.path("spool")
    folders = {"5": (65534, 65534, 0o1777), "6": (0, 0, 0o700)}
    for name, (owner, group, mode) in folders.items():
        os.mkdir(os.path.join(spool, name))
        os.chown(os.path.join(spool, name), owner, group)
        os.chmod(os.path.join(spool, name), mode)
    d = sandbox.start()
    d.wait_running()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    info = os.stat(os.path.join(spool, "5"))
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (65534, 65534, 0o1777)
    assert "Skipping /var/spool/orvn/5/: owned by uid 65534\n" in sandbox.log_text()
    # Root's own folder is the service user's from now on, as root's files are.
    info = os.stat(os.path.join(spool, "6"))
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == orvn_ids() + (0o700,)


def test_root_follows_no_link_the_service_user_planted(sandbox):
    """Between two starts, code running as orvn plants links in the folders it
    may write, to files that stand in for /etc: root never follows them."""
    sandbox.write_example_config()
    decoys = os.path.join(sandbox.root, "decoy")
    os.makedirs(decoys)
    shadow, cron = os.path.join(decoys, "shadow"), os.path.join(decoys, "cron-x")
    with open(shadow, "w") as f:
        f.write("root:$6$hash:19000:0:99999:7:::\n")
    os.chmod(shadow, 0o640)

    def decoy_untouched():
        info = os.stat(shadow)
        assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (0, 0, 0o640)
        with open(shadow) as f:
            assert f.read() == "root:$6$hash:19000:0:99999:7:::\n"
        assert not os.path.lexists(cron)

    d = sandbox.start()
    d.wait_running()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0

    log, spool = sandbox.path("log"), sandbox.path("spool")
    as_orvn(f"ln -s {shadow} {log}/acct-evil.csv; ln -s {shadow} {log}/acct-2020-01-01-0001.csv\n"
            f"mkdir -p {spool}/0; ln -s {shadow} {spool}/0/0000000A; mkfifo {spool}/0/0000000B")
    d = sandbox.start()
    d.wait_running()
    text = sandbox.log_text()
    assert "Not changing owner of /var/log/orvn/acct-2020-01-01-0001.csv: a symbolic link\n" in text, text
    assert "acct-evil" not in text, text
    # A stray entry in the spool is skipped, and the start goes on.
    assert "Skipping /var/spool/orvn/0/0000000A: a symbolic link\n" in text, text
    assert "Skipping /var/spool/orvn/0/0000000B: not a regular file\n" in text, text
    decoy_untouched()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0

    # A link where the log should be: the start is refused with a clear error.
    as_orvn(f"rm {log}/orvn.log; ln -s {cron} {log}/orvn.log")
    d = sandbox.start()
    assert d.wait_exit() == 2
    assert ("Startup error: Error opening log file /var/log/orvn/orvn.log (a symbolic link), status = ELOOP\n"
            in d.output()), d.output()
    decoy_untouched()

    # A file of another user there (orvn may move one in): root neither
    # writes into it nor changes it.
    as_orvn(f"rm {log}/orvn.log")
    with open(f"{log}/orvn.log", "w") as f:
        f.write("nobody's\n")
    os.chown(f"{log}/orvn.log", 65534, 65534)
    os.chmod(f"{log}/orvn.log", 0o600)
    with open(sandbox.path("etc", "config"), "a") as f:
        f.write("log-file-world-readable yes\n")
    d = sandbox.start()
    assert d.wait_exit() == 2
    assert ("Startup error: Error opening log file /var/log/orvn/orvn.log (owned by uid 65534), status = EINVAL\n"
            in d.output()), d.output()
    info = os.stat(f"{log}/orvn.log")
    assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (65534, 0o600)
    assert sandbox.log_text() == "nobody's\n"


def test_sighup_reload_keeps_running_on_a_broken_configuration(sandbox):
    d = sandbox.start()
    d.wait_running()

    sandbox.write_config(BASE_CONFIG + "no-such-directive 1\n")
    d.signal(signal.SIGHUP)
    d.wait_log(r"^.* Error reloading configuration: .*no-such-directive")

    sandbox.write_config(BASE_CONFIG.replace("orvn.log", "new.log"))
    d.signal(signal.SIGHUP)
    d.wait_log(r"Changing to new logging file\.\.\.")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    new_log = sandbox.log_text("new.log")
    assert "Shutdown complete." in new_log
    assert "Shutdown complete." not in sandbox.log_text()


# An accounting output in force through every failed reload: the receipts'
# recipients in one file.
KEPT_OUTPUT = """\
<acct-file /var/log/orvn/acct.csv>
records receipt
record-fields r rcpt
</acct-file>
"""


# Each loads, then fails while it is put in force: a log file in a missing
# folder, more SMTP-in workers than the open files allow, and an accounting
# file that is a link (never followed) while the kept output changes its
# fields.
@pytest.mark.parametrize("change, error", [
    (lambda c: c.replace("/var/log/orvn/orvn.log", "/var/log/orvn/missing/orvn.log"),
     r"Error opening log file /var/log/orvn/missing/orvn\.log, status = ENOENT"),
    (lambda c: c + "total-max-smtp-in 8000\n", r"Insufficient process resources"),
    (lambda c: c.replace("record-fields r rcpt", "record-fields r orig,rcpt") + "acct-file /var/log/orvn/link.acct\n",
     r".*/var/log/orvn/link\.acct.*ELOOP.*"),
], ids=["log-file", "pool-sizing", "acct-file"])
def test_a_reload_that_fails_while_put_in_force_changes_nothing(sandbox, change, error):
    config = BASE_CONFIG + RELAY_LISTENER + KEPT_OUTPUT
    os.symlink("/var/log/orvn/elsewhere.acct", sandbox.path("log", "link.acct"))
    sandbox.write_config(config)
    d = sandbox.start("--dontSend", prefix="prlimit --nofile=8000:8000")
    d.wait_running()
    d.wait_listening()

    # Its size limit does not take effect either.
    sandbox.write_config(change(config.replace("always-allow-relaying yes\n",
                                               "always-allow-relaying yes\nmax-message-size 500\n")))
    d.signal(signal.SIGHUP)
    wait_until(lambda: "Error reloading configuration" in sandbox.log_text() + d.output(), WAIT_TIMEOUT,
               "the failed reload")
    out = swaks(d, "--body", "x" * 1000, to="big@example.net")
    assert RECEIVED in out, out
    # The error is in the running log, which stays on its file.
    d.wait_log(r" Error reloading configuration: " + error + "$")
    # The accounting output in force keeps its file and fields.
    logs = sandbox.path("log")
    wait_until(lambda: any("r,big@example.net\r\n" in open(os.path.join(logs, n), newline="").read()
                           for n in os.listdir(logs) if n.startswith("acct-")), WAIT_TIMEOUT, "the receipt record")
    outputs = sorted(n for n in os.listdir(logs) if n.startswith("acct-"))
    assert len(outputs) == 1, outputs
    with open(os.path.join(logs, outputs[0]), newline="") as f:
        assert f.read() == "type,rcpt\r\nr,big@example.net\r\n"
    assert not os.path.lexists(sandbox.path("log", "elsewhere.acct"))
    sandbox.write_config(config)
    d.signal(signal.SIGHUP)
    wait_until(lambda: sandbox.log_text().count("Reloading configuration...") == 2, WAIT_TIMEOUT,
               "the next reload in the log file")
    assert "Reloading configuration" not in d.output(), d.output()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_dump_stats_file(sandbox):
    d = sandbox.start("--dumpStats", "/var/lib/orvn/stats.xml")
    d.wait_running()
    path = sandbox.path("lib", "stats.xml")
    # One element every 5 seconds, appended.
    wait_until(lambda: os.path.exists(path) and open(path).read().count("</stats>") >= 2, 17, "two stats elements")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0

    # An existing file is never reused.
    again = sandbox.run(f'{BINARY} --dumpStats /var/lib/orvn/stats.xml; echo "exit=$?"')
    assert "exit=2" in again.stdout, again.stdout
    assert 'Startup error: Error creating file "/var/lib/orvn/stats.xml", status = EEXIST' in sandbox.log_text()


def test_crash_is_recorded_and_reported_at_the_next_start(sandbox):
    script = sandbox.path("etc", "mkcrashlog")
    with open(script, "w") as f:
        f.write('echo "mkcrashlog args: $*"\necho "to stderr" >&2\n')
    d = sandbox.start()
    d.wait_running()
    ns_pid = proc_status(d.host_pid())["NSpid"][-1]
    signal_main_thread(d.host_pid(), signal.SIGSEGV)
    status = d.wait_exit(timeout=60)
    assert status == 128 + signal.SIGSEGV
    crashlog = sandbox.path("lib", "crashlog")
    with open(crashlog) as f:
        text = f.read()
    # The main thread has a thread object: the script gets its id twice.
    assert text == f"Signal: 11\nmkcrashlog args: {ns_pid} {ns_pid}\nto stderr\n", text
    assert stat.S_IMODE(os.stat(crashlog).st_mode) == 0o600
    # The pid file of a crashed run stays; the next start takes it over.
    assert os.path.exists(sandbox.path("run", "orvn.pid"))

    # The next start reports it to the postmaster: a stored message, which
    # stays queued since no name server answers in the namespace.
    sandbox.write_config(BASE_CONFIG + "postmaster admin@example.net\n")
    d2 = sandbox.start()
    d2.wait_running()
    mails = wait_until(lambda: [m for m in stored_messages(sandbox).values()
                                if b"Subject: Oravane crash (" in m["content"]], WAIT_TIMEOUT, "the crash mail")
    assert len(mails) == 1 and addresses(mails[0]) == ["admin@example.net"]
    assert b"\r\nthat Oravane has crashed on mta.example.com.\r\n" in mails[0]["content"]
    assert b" Signal: 11\r\n" in mails[0]["content"]
    log = sandbox.log_text()
    assert "Error sending crash notification" not in log
    assert re.search(r" crash log contents: -{48}\n.* Signal: 11\n.* mkcrashlog args: \d+ \d+\n"
                     r".* to stderr\n.* -{68}\n", log), log
    assert not os.path.exists(crashlog)
    d2.signal(signal.SIGTERM)
    assert d2.wait_exit() == 0


def test_debug_keeps_the_log_on_standard_output_and_reports_no_crash(sandbox):
    crashlog = sandbox.path("lib", "crashlog")
    with open(crashlog, "w") as f:
        f.write("Signal: 11\n")
    d = sandbox.start("--debug")
    wait_until(lambda: "Running under " in d.output(), 30, "start-up on standard output")
    d.signal(signal.SIGINT)
    assert d.wait_exit() == 0
    out = d.output()
    assert re.search(r" Shutting down\.\.\.\n(.*\n)*.* Shutdown complete\.\n", out), out
    assert "crash log contents" not in out
    assert not os.path.exists(sandbox.path("log", "orvn.log"))
    assert os.path.exists(crashlog)


def test_a_log_from_an_earlier_day_is_rotated_at_start(sandbox):
    sandbox.write_config(BASE_CONFIG + "log-rotate 3\n")
    for name, text in (("orvn.log", "yesterday\n"), ("orvn.log.1", "before\n"), ("orvn.log.2", "oldest\n")):
        path = sandbox.path("log", name)
        with open(path, "w") as f:
            f.write(text)
        old = os.stat(path).st_mtime - 2 * 86400
        os.utime(path, (old, old))
    d = sandbox.start()
    d.wait_running()
    assert sandbox.log_text("orvn.log.1") == "yesterday\n"
    assert sandbox.log_text("orvn.log.2") == "before\n"
    assert not os.path.exists(sandbox.path("log", "orvn.log.3"))
    assert re.search(r" Oravane\(TM\) v.* starting\n", sandbox.log_text())
    assert "yesterday" not in sandbox.log_text()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0

    # Written today: no rotation at the next start.
    d = sandbox.start()
    d.wait_running()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert sandbox.log_text("orvn.log.1") == "yesterday\n"
    assert len(re.findall(r" Oravane\(TM\) v.* starting\n", sandbox.log_text())) == 2


def test_too_few_open_files_stop_the_started_threads_then_fail(sandbox):
    r = sandbox.run(f'prlimit --nofile=64:64 {BINARY}; echo "exit=$?"')
    assert "exit=2" in r.stdout, r.stdout + r.stderr
    log = sandbox.log_text()
    assert re.search(r" Open file limit \(ulimit -H -n\) too low \(\d+\), need at least \d+\n"
                     r"(.*\n)*.* Stopping remaining threads\.\.\.\n"
                     r"(.* HTTP Listener at \S+ stopped\n)?"
                     r".* Startup error: Insufficient process resources\n$", log), log
    assert not os.path.exists(sandbox.path("run", "orvn.pid"))
