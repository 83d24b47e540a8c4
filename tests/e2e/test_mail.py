"""Mail through the running daemon: SMTP reception by real clients, the
stored spool files read back by the independent decoder, loading them again
after a restart, reloads while mail flows."""

import ast
import base64
import glob
import os
import re
import signal
import subprocess
import sys

from conftest import BASE_CONFIG, BINARY, RELAY_LISTENER, WAIT_TIMEOUT, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "spool"))
import spool_decode  # noqa: E402

MAIL_CONFIG = BASE_CONFIG + """\
name-server 127.0.0.1
""" + RELAY_LISTENER

RECEIVED = "250 2.6.0 message received"


def stored_messages(sandbox):
    """{file name: decoded message} of every spool file that holds one."""
    found = {}
    root = sandbox.path("spool")
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            if not data:
                continue
            assert data[:8] == b"OVmsg001", path
            message = spool_decode.decode(data)
            if not message.get("empty"):
                found[os.path.relpath(path, root)] = message
    return found


def addresses(message):
    return sorted(r["address"].decode() if isinstance(r["address"], bytes) else r["address"]
                  for r in message["recipients"])


def swaks(daemon, *extra, to="x@example.net,y@example.net,z@example.net"):
    r = daemon.client(["swaks", "--server", "127.0.0.1:25", "--from", "sender@example.org", "--to", to,
                       "--header", "Subject: e2e", "--body", "hello from swaks"] + list(extra))
    return r.stdout + r.stderr


# Sends each line of the list in argv[1] and prints the reply to it (the
# greeting first), each as the ascii() of its bytes.
DIALOGUE = r"""
import ast, socket, sys
s = socket.create_connection(("127.0.0.1", 25), 10)
f = s.makefile("rb")
print(ascii(f.readline()), flush=True)
for line in ast.literal_eval(sys.argv[1]):
    s.sendall(line + b"\r\n")
    print(ascii(f.readline()), flush=True)
"""

# The same, with the whole of each reply, continuation lines included; a
# RCPT after "XACK off" gets none.
FULL_DIALOGUE = r"""
import ast, socket, sys
s = socket.create_connection(("127.0.0.1", 25), 10)
f = s.makefile("rb")
acked = True
def reply():
    text = last = f.readline()
    while last[3:4] == b"-":
        last = f.readline()
        text += last
    print(ascii(text), flush=True)
reply()
for line in ast.literal_eval(sys.argv[1]):
    s.sendall(line + b"\r\n")
    if line.upper().startswith(b"XACK "):
        acked = line.upper() != b"XACK OFF"
    if acked or not line.upper().startswith(b"RCPT"):
        reply()
"""


def dialogue(daemon, lines, script=DIALOGUE):
    r = daemon.client(["/usr/bin/python3", "-c", script, repr(lines)])
    assert r.returncode == 0, r.stdout + r.stderr
    return [ast.literal_eval(reply) for reply in r.stdout.splitlines()]


def into_bad_mail(sandbox, name, data):
    """Renames the pickup file into the pickup directory, as a producer does,
    and waits until it lies in the bad-mail directory."""
    with open(sandbox.path("lib", name), "wb") as f:
        f.write(data)
    os.rename(sandbox.path("lib", name), sandbox.path("lib", "pickup", name))
    wait_until(lambda: os.listdir(sandbox.path("lib", "bad")) == [name], WAIT_TIMEOUT, "the file in bad mail")


def test_stored_messages_survive_a_restart(sandbox):
    sandbox.write_config(MAIL_CONFIG)
    d = sandbox.start("--dontSend", dns=True)
    d.wait_running()
    d.wait_listening()
    # The test zone answers inside the namespace.
    dig = d.client(["dig", "+short", "@127.0.0.1", "example.net", "MX"])
    assert dig.stdout.strip() == "10 mx.example.net.", dig.stdout + dig.stderr

    out = swaks(d)
    assert RECEIVED in out, out
    smtplib_script = (
        "import smtplib\n"
        "with smtplib.SMTP('127.0.0.1', 25, timeout=20) as s:\n"
        "    s.ehlo('client.example.org')\n"
        "    r = s.sendmail('py@example.org', ['p@example.net', 'q@other.example'],\n"
        "                   'Subject: smtplib\\r\\n\\r\\nline one\\r\\n.leading dot\\r\\n')\n"
        "    print('refused', r)\n")
    r = d.client(["/usr/bin/python3", "-c", smtplib_script])
    assert r.returncode == 0 and "refused {}" in r.stdout, r.stdout + r.stderr

    stored = stored_messages(sandbox)
    assert sorted(addresses(m) for m in stored.values()) == [
        ["p@example.net", "q@other.example"], ["x@example.net", "y@example.net", "z@example.net"]]
    by_sender = {m["originator"]: m for m in stored.values()}
    assert b"hello from swaks" in by_sender[b"sender@example.org"]["content"]
    # The dot-stuffed line is stored unstuffed.
    assert b"\r\n.leading dot\r\n" in by_sender[b"py@example.org"]["content"]

    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    log = sandbox.log_text()
    assert re.search(r" Shutting down\.\.\.\n(.*\n)*.* Shutdown complete\.\n$", log), log
    assert not os.path.exists(sandbox.path("run", "orvn.pid"))
    assert stored_messages(sandbox) == stored

    # The next start finds both messages beside the empty files kept in
    # reserve, loads them and enters every recipient again: the ticker's
    # first queue-size line counts them.
    root = sandbox.path("spool")
    files = sum(len(names) for _, _, names in os.walk(root))
    dirs = len(next(os.walk(root))[1])
    assert files - 2 == sum(1 for top, _, names in os.walk(root) for n in names
                            if os.path.getsize(os.path.join(top, n)) == 0)
    sandbox.write_config(MAIL_CONFIG + "debug-log-stats-interval 30\n")
    d2 = sandbox.start("--dontSend", dns=True)
    d2.wait_running()
    d2.wait_log(rf" Total of {files} files in spool$")
    d2.wait_log(r" Queue size: 5 rcpts, 2 domains, 2 queues, [\d.]+ KB; 2/\d+ files, "
                rf"{dirs} dir{'' if dirs == 1 else 's'}; vuRevirirer=0$", timeout=45)
    d2.signal(signal.SIGTERM)
    assert d2.wait_exit() == 0
    assert stored_messages(sandbox) == stored


def test_smtp_source_messages_are_all_stored(sandbox):
    sandbox.write_config(MAIL_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    r = d.client(["/usr/sbin/smtp-source", "-s", "10", "-m", "100", "-c", "-f", "load@example.org",
                  "-t", "sink@example.net", "127.0.0.1:25"], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    stored = stored_messages(sandbox)
    assert len(stored) == 100
    # --dontSend: mail is taken, no scheduler runs.
    assert "Scheduler starting" not in sandbox.log_text()
    assert all(addresses(m) == ["sink@example.net"] for m in stored.values())

    # A session still open at shutdown: its worker is interrupted and the
    # connection closed; the shutdown does not wait for the client.
    client = ("import socket, sys\n"
              "s = socket.create_connection(('127.0.0.1', 25), 10)\n"
              "s.settimeout(25)\n"
              "print(s.recv(200).decode().strip(), flush=True)\n"
              "try:\n"
              "    print('closed' if s.recv(200) == b'' else 'data', flush=True)\n"
              "except OSError as e:\n"
              "    print(type(e).__name__, flush=True)\n")
    idle = subprocess.Popen(d.in_namespace(["/usr/bin/python3", "-c", client]), stdout=subprocess.PIPE, text=True)
    try:
        assert idle.stdout.readline().startswith("220 ")
        d.signal(signal.SIGTERM)
        assert d.wait_exit() == 0
        assert idle.stdout.readline().strip() in ("closed", "ConnectionResetError")
    finally:
        idle.kill()
        idle.wait()


def test_reloads_keep_the_running_configuration_when_refused(sandbox):
    sandbox.write_config(MAIL_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()

    # A configuration that does not load.
    sandbox.write_config(MAIL_CONFIG + "no-such-directive 1\n")
    d.signal(signal.SIGHUP)
    d.wait_log(r" Error reloading configuration: .*no-such-directive")
    # One without the source the running listener names (its listener line
    # names none, or it would not load).
    sandbox.write_config(MAIL_CONFIG.replace("<source internal>\nalways-allow-relaying yes\n</source>\n", "")
                         .replace(" source=internal", ""))
    d.signal(signal.SIGHUP)
    d.wait_log(r" Error reloading configuration: named source \"internal\" referenced by currently running "
               r"SMTP listener has been removed\.  Please restart instead\.$")
    # Relaying is still allowed: the old configuration stays in force.
    out = swaks(d, to="after@example.net")
    assert RECEIVED in out, out

    # A good one applies: the source's messages now have a size limit.
    sandbox.write_config(MAIL_CONFIG.replace("always-allow-relaying yes\n",
                                             "always-allow-relaying yes\nmax-message-size 100\n"))
    d.signal(signal.SIGHUP)
    wait_until(lambda: sandbox.log_text().count("Reloading configuration...") == 3, 20, "the third reload")
    wait_until(lambda: "552 " in swaks(d, "--body", "x" * 500, to="big@example.net"), 20,
               "the new size limit")
    assert ["after@example.net"] in [addresses(m) for m in stored_messages(sandbox).values()]
    assert all(addresses(m) != ["big@example.net"] for m in stored_messages(sandbox).values())
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_the_example_configuration_takes_mail(sandbox):
    sandbox.write_example_config()
    d = sandbox.start()
    d.wait_running()
    d.wait_listening("127.0.0.1:2525")
    assert "Running under user orvn " in sandbox.log_text()

    def send(to):
        r = d.client(["swaks", "--server", "127.0.0.1:2525", "--from", "you@example.org", "--to", to])
        assert RECEIVED in r.stdout, r.stdout + r.stderr

    # The README's test message: kept as a file of the test domain.
    send("someone@orvn.test")
    mail = sandbox.path("lib", "mail")
    kept = wait_until(lambda: os.path.isdir(mail) and [n for n in os.listdir(mail) if n.endswith(".msg")], 20,
                      "the test message in /var/lib/orvn/mail")
    with open(os.path.join(mail, kept[0])) as f:
        assert f.readline() == "Return-Path: <you@example.org>\n"
    # No name server answers in the namespace: mail for another domain stays
    # queued after a transient failure.
    send("someone@example.net")
    wait_until(lambda: [addresses(m) for m in stored_messages(sandbox).values()] == [["someone@example.net"]], 20,
               "only the other domain's message in the spool")
    log = sandbox.log_text()
    for schedule in ("SMTP", "Pipe", "Discard", "File", "VuRevirirer"):
        assert f" {schedule} Scheduler starting\n" in log, log
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    # The delivery record, in the day's accounting file.
    csv = [n for n in os.listdir(sandbox.path("log")) if re.fullmatch(r"acct-\d{4}-\d\d-\d\d-\d{4}\.csv", n)]
    assert len(csv) == 1, os.listdir(sandbox.path("log"))
    with open(sandbox.path("log", csv[0])) as f:
        lines = f.read().splitlines()
    assert len(lines) == 2 and lines[1].startswith("d,") and ",someone@orvn.test," in lines[1], lines



def test_a_listener_that_cannot_bind_stops_the_start(sandbox):
    sandbox.write_config(BASE_CONFIG + "smtp-listener 127.0.0.1:2525\n")
    busy = ("/usr/bin/python3 -c 'import socket,subprocess,sys; s=socket.socket(); "
            "s.bind((\"127.0.0.1\",2525)); s.listen(); sys.exit(subprocess.call(sys.argv[1:]))' ")
    r = sandbox.run(busy + BINARY + '; echo "exit=$?"')
    assert "exit=2" in r.stdout, r.stdout + r.stderr
    log = sandbox.log_text()
    assert re.search(r" Startup error: Error initializing thread: Error binding socket to 127\.0\.0\.1:2525, "
                     r"status = EADDRINUSE\n$", log), log
    assert not os.path.exists(sandbox.path("run", "orvn.pid"))


def test_a_runaway_expression_is_given_up_and_logged(sandbox):
    # A pattern list whose expression backtracks without end on this sender:
    # the search stops at its limit, the mail is taken and the log says why.
    config = MAIL_CONFIG.replace("always-allow-relaying yes\n",
                                 "always-allow-relaying yes\npattern-list runaway\n")
    config += ("<virtual-mta v1>\n</virtual-mta>\n"
               "<pattern-list runaway>\nmail-from /^(a|aa)+$/ virtual-mta=v1\n</pattern-list>\n")
    sandbox.write_config(config)
    d = sandbox.start("--dontSend", dns=True)
    d.wait_running()
    d.wait_listening()
    r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "a" * 60 + "!@example.org",
                  "--to", "x@example.net", "--body", "runaway"])
    assert RECEIVED in r.stdout, r.stdout + r.stderr
    wait_until(lambda: "Regular expression search abandoned (" in sandbox.log_text(), 20,
               "the abandoned search is logged")
    d.signal(signal.SIGTERM)
    d.wait_exit()


def test_control_bytes_in_addresses_are_refused(sandbox):
    sandbox.write_config(MAIL_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    replies = dialogue(d, [b"HELO client.test", b"MAIL FROM:<b\x00@src.test>", b"MAIL FROM:<a@src.test>",
                           b"RCPT TO:<b\x1b[31m@dst.test>", b"RCPT TO:<@dst.test>", b"RCPT TO:<c@dst.test>",
                           b"DATA", b"Subject: control\r\n\r\nbody\r\n.", b"QUIT"])
    # Refused as other bad address syntax is (the path without a mailbox): 553 and the address's fault.
    # The reply shows the bytes it echoes in printable form.
    assert replies[2] == (b'553 5.1.7 unable to parse "b\\x00@src.test": invalid character (0x00) in local part in '
                          b'"MAIL FROM:<b\\x00@src.test>"\r\n'), replies
    assert replies[3] == b"250 2.1.0 MAIL ok\r\n", replies
    assert replies[4] == (b'553 5.1.3 unable to parse "b\\x1B[31m@dst.test": invalid character (0x1B) in local '
                          b'part in "RCPT TO:<b\\x1B[31m@dst.test>"\r\n'), replies
    assert replies[5].startswith(b'553 5.1.3 unable to parse "@dst.test": mailbox missing'), replies
    assert replies[6:9] == [b"250 2.1.5 <c@dst.test> ok\r\n", b"354 send message\r\n",
                            RECEIVED.encode() + b"\r\n"], replies
    stored = list(stored_messages(sandbox).values())
    assert [(m["originator"], addresses(m)) for m in stored] == [(b"a@src.test", ["c@dst.test"])]
    log = sandbox.log_text()
    assert "\x00" not in log and "\x1b" not in log, log
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_control_bytes_in_greeting_names_are_refused(sandbox):
    for name in ("pickup", "bad"):
        os.makedirs(sandbox.path("lib", name))
    sandbox.write_config(MAIL_CONFIG + "pickup /var/lib/orvn/pickup /var/lib/orvn/bad\n")
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    bad = [b"EHLO x\rAuthentication-Results:mta.test;dkim=pass(header.d=bank.test)", b"HELO x\tX-Injected:\tyes",
           b"EHLO a\x00b"]
    replies = dialogue(d, bad + [b"EHLO client.test", b"MAIL FROM:<a@src.test>", b"RCPT TO:<c@dst.test>", b"DATA",
                                 b"Subject: greeting\r\n\r\nbody\r\n.", b"QUIT"], FULL_DIALOGUE)
    for line, reply, byte in zip(bad, replies[1:4], ("0D", "09", "00")):
        shown = re.sub(rb"[\x00-\x08\x0a-\x1f\x7f]", lambda m: b"\\x%02X" % m.group()[0], line)
        assert reply == b'501 5.5.2 invalid character (0x' + byte.encode() + b') in host name in "' + shown + b'"\r\n'
    # the session goes on: the clean EHLO is answered and its name kept
    assert replies[4].startswith(b"250-mta.example.com says hello\r\n") and replies[4].endswith(b"250 DSN\r\n")
    assert replies[8] == RECEIVED.encode() + b"\r\n", replies
    stored = list(stored_messages(sandbox).values())
    assert [(m["message"]["mtaName"], addresses(m)) for m in stored] == [(b"client.test (127.0.0.1)", ["c@dst.test"])], stored

    # a batch-SMTP file with such a greeting fails as other bad lines do
    into_bad_mail(sandbox, "helo", b"HELO a\tX-Injected: yes\r\nMAIL FROM:<a@src.test>\r\nRCPT TO:<e@dst.test>\r\n"
                                  b"DATA\r\nSubject: b\r\n\r\nbody\r\n.\r\n")
    # the log line is written before the move but may still be buffered
    d.wait_log(re.escape('Error processing file "/var/lib/orvn/pickup/helo": invalid character (0x09) in host name in '
                         'line 1: HELO a\tX-Injected: yes') + "$")
    assert len(stored_messages(sandbox)) == 1
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_domains_that_dns_cannot_carry_are_bad_address_syntax(sandbox):
    sandbox.write_config(MAIL_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    label64, label70 = "l" * 64, "m" * 70
    # 4 labels of 62 and "test": 256 octets; 6,104 octets; the labels of 64
    # and 70 octets; empty labels.
    over255 = ".".join(["d" * 62] * 4) + ".test"
    huge = ".".join(["h" * 60] * 100) + ".test"
    bad_senders = [over255, label64 + ".src.test", "src..test"]
    bad_recipients = [huge, "x." + label70 + ".test", ".dst.test"]
    lines = [b"HELO client.test"]
    lines += [f"MAIL FROM:<s@{domain}>".encode() for domain in bad_senders]
    lines += [b"MAIL FROM:<a@src.test>"]
    lines += [f"RCPT TO:<r@{domain}>".encode() for domain in bad_recipients]
    lines += [b"RCPT TO:<c@[127.0.0.9]>", b"RCPT TO:<e@" + b"e" * 63 + b".dst.test>",
              b"DATA", b"Subject: long\r\n\r\nbody\r\n.", b"QUIT"]
    replies = dialogue(d, lines)
    reasons = {over255: "domain longer than 253 characters", huge: "domain longer than 253 characters",
               label64 + ".src.test": "domain element longer than 63 characters",
               "x." + label70 + ".test": "domain element longer than 63 characters",
               "src..test": "two dots with no domain element in between",
               ".dst.test": "domain begins or ends with a dot"}
    # The reply of other bad address syntax: 553, the domain's error and the command line.
    expected = [("553 5.1.8", s) for s in bad_senders] + [None] + [("553 5.1.2", r) for r in bad_recipients]
    for i, case in enumerate(expected, start=2):
        if case:
            code, domain = case
            assert replies[i] == (f'{code} syntax error in domain (Error in "{domain}": {reasons[domain]}) in '
                                  f'"{lines[i - 1].decode()}"\r\n').encode(), replies[i][:300]
    assert replies[5] == b"250 2.1.0 MAIL ok\r\n", replies[5]
    assert replies[9:13] == [b"250 2.1.5 <c@[127.0.0.9]> ok\r\n",
                             b"250 2.1.5 <e@" + b"e" * 63 + b".dst.test> ok\r\n", b"354 send message\r\n",
                             RECEIVED.encode() + b"\r\n"], replies
    stored = list(stored_messages(sandbox).values())
    assert [(m["originator"], addresses(m)) for m in stored] == [
        (b"a@src.test", sorted(["c@[127.0.0.9]", "e@" + "e" * 63 + ".dst.test"]))]
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# Merge, X-Job and clear-text AUTH from the relay listener's clients, the
# user alice, and the pickup directory.
ENTRY_CONFIG = MAIL_CONFIG.replace("always-allow-relaying yes\n", """\
always-allow-relaying yes
allow-mailmerge yes
process-x-job yes
allow-unencrypted-plain-auth yes
""") + """\
<smtp-user alice>
password s3cret
</smtp-user>
pickup /var/lib/orvn/pickup /var/lib/orvn/bad
"""


def start_entry(sandbox):
    for name in ("pickup", "bad"):
        os.makedirs(sandbox.path("lib", name))
    sandbox.write_config(ENTRY_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    return d


def test_merge_senders_get_the_address_check_of_mail(sandbox):
    d = start_entry(sandbox)
    bad = [(b"ev\x01il@src.test", b"01"), (b"e\x1b[31mvil@src.test", b"1B")]
    lines = [b"EHLO client.test"]
    for sender, _ in bad:
        lines += [b"MAIL FROM:<" + sender + b">", b"XMRG FROM:<a@src.test>", b"XDFN *from=" + sender]
    lines += [b"XMRG FROM:<a@src.test>", b"XDFN *from=good@src.test", b"RCPT TO:<c@dst.test>", b"XPRT 1 LAST",
              b"Subject: merge\r\n\r\nbody\r\n.", b"QUIT"]
    replies = dialogue(d, lines, FULL_DIALOGUE)
    for i, (sender, byte) in enumerate(bad):
        shown = sender.replace(bytes.fromhex(byte.decode()), b"\\x" + byte)
        reason = b'unable to parse "' + shown + b'": invalid character (0x' + byte + b") in local part"
        mail, xmrg, xdfn = replies[2 + 3 * i:5 + 3 * i]
        assert mail == b"553 5.1.7 " + reason + b' in "MAIL FROM:<' + shown + b'>"\r\n', mail
        assert xmrg == b"250 2.1.0 XMRG ok\r\n", xmrg
        # The merge sender is refused by the same check, as a bad variable.
        assert xdfn == (b"501 5.5.4 error defining variable *from: Error in address: " + reason +
                        b' in "XDFN *from=' + shown + b'"\r\n'), xdfn
    assert replies[-6:-1] == [b"250 2.1.0 XMRG ok\r\n", b"250 2.0.0 ok\r\n", b"250 2.1.5 <c@dst.test> ok\r\n",
                              b"354 send part\r\n", RECEIVED.encode() + b"\r\n"], replies

    # a batch-SMTP file with such a merge sender goes to the bad mail
    into_bad_mail(sandbox, "merge", b"XMRG FROM:<a@src.test>\r\nXDFN *from=ev\x01il@src.test\r\n"
                                   b"RCPT TO:<e@dst.test>\r\nXPRT 1 LAST\r\nSubject: b\r\n\r\nbody\r\n.\r\n")
    d.wait_log(re.escape('Error processing file "/var/lib/orvn/pickup/merge": error defining variable *from: Error in '
                         'address: unable to parse "ev\\x01il@src.test": invalid character (0x01) in local part in '
                         'line 2: XDFN *from=ev\\x01il@src.test') + "$")
    stored = list(stored_messages(sandbox).values())
    assert [addresses(m) for m in stored] == [["c@dst.test"]], stored
    assert dict(stored[0]["recipients"][0]["vars"])[b"*from"] == b"good@src.test", stored
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_job_ids_of_ordinary_messages_get_the_check_of_merge_messages(sandbox):
    d = start_entry(sandbox)
    bad = b'X-Job: ab\x01c"d<e>'
    refusal = b"554 5.5.0 Illegal character '\\x01' (0x01) in jobId\r\n"
    replies = dialogue(d, [b"EHLO client.test",
                           b"MAIL FROM:<a@src.test>", b"RCPT TO:<c@dst.test>", b"DATA",
                           bad + b"\r\nSubject: ordinary\r\n\r\nbody\r\n.",
                           b"XMRG FROM:<a@src.test>", b"RCPT TO:<c@dst.test>", b"XPRT 1 LAST",
                           bad + b"\r\nSubject: merge\r\n\r\nbody\r\n.",
                           b"MAIL FROM:<a@src.test>", b"RCPT TO:<c@dst.test>", b"DATA",
                           b"X-Job: job7\r\nSubject: clean\r\n\r\nbody\r\n.", b"QUIT"], FULL_DIALOGUE)
    # The ordinary message is refused as the merge message is.
    assert replies[5] == refusal, replies
    assert replies[9] == refusal, replies
    assert replies[13] == RECEIVED.encode() + b"\r\n", replies
    stored = list(stored_messages(sandbox).values())
    assert [m.get("jobId") for m in stored] == [b"job7"], stored
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def auth_plain(daemon, *responses):
    """The replies to one AUTH PLAIN for each response, on one connection."""
    lines = [b"EHLO client.test"] + [b"AUTH PLAIN " + base64.b64encode(r) for r in responses] + [b"QUIT"]
    return dialogue(daemon, lines, FULL_DIALOGUE)[2:-1]


AUTH_REFUSED = b"535 5.7.8 credentials invalid\r\n"
AUTH_OK = b"235 2.7.0 authentication succeeded\r\n"


def test_auth_plain_refuses_another_authorization_identity(sandbox):
    d = start_entry(sandbox)
    # Acting as bob or as nobody is refused as a wrong password is (two
    # connections: the third failure on one would end it).
    assert auth_plain(d, b"bob\0alice\0s3cret", b"nosuchuser\0alice\0s3cret",
                      b"alice\0alice\0s3cret") == [AUTH_REFUSED, AUTH_REFUSED, AUTH_OK]
    assert auth_plain(d, b"alice\0alice\0wrong", b"\0alice\0s3cret") == [AUTH_REFUSED, AUTH_OK]
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# FULL_DIALOGUE that then prints what the server still sends (b"" once it
# has closed) and the seconds from the first line sent.
TIMED_DIALOGUE = FULL_DIALOGUE.replace("import ast, socket, sys", "import ast, socket, sys, time").replace(
    "reply()\nfor", "reply()\nstart = time.monotonic()\nfor") + """\
print(ascii(f.readline()), flush=True)
print(time.monotonic() - start, flush=True)
"""


def test_auth_failures_are_paused_and_the_third_closes_the_connection(sandbox):
    d = start_entry(sandbox)
    b64 = base64.b64encode
    # A wrong password by each mechanism; the CRAM-MD5 digest is wrong for
    # any challenge.
    lines = [b"EHLO client.test",
             b"AUTH PLAIN " + b64(b"\0alice\0wrong1"),
             b"AUTH LOGIN", b64(b"alice"), b64(b"wrong2"),
             b"AUTH CRAM-MD5", b64(b"alice " + b"0" * 32)]
    replies = dialogue(d, lines, TIMED_DIALOGUE)
    answers, after, seconds = replies[2:-2], replies[-2], replies[-1]
    assert answers[0] == AUTH_REFUSED, replies
    assert answers[1:4] == [b"334 " + b64(b"Username:") + b"\r\n", b"334 " + b64(b"Password:") + b"\r\n",
                            AUTH_REFUSED], replies
    assert answers[4].startswith(b"334 "), replies
    assert answers[5:] == [b"421 4.7.0 too many authentication failures\r\n"], replies
    assert after == b"", "the connection stays open after the 421"
    assert seconds >= 2.0, f"three failures took {seconds:.2f} s"
    # The right password works on a new connection.
    assert auth_plain(d, b"\0alice\0s3cret") == [AUTH_OK]
    log = sandbox.log_text()
    assert log.count('Authentication failed for user "alice" from 127.0.0.1\n') == 3, log
    assert log.count("SMTP connection from 127.0.0.1 closed after 3 authentication failures\n") == 1, log
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# Takes every SMTP-in worker (30) with a client past EHLO; then each sends a
# wrong AUTH PLAIN and closes at once. Prints the first line a new client
# gets 0.2 s later.
FAIL_AUTH_AND_CLOSE = r"""
import base64, socket, time
clients = []
for _ in range(30):
    s = socket.create_connection(("127.0.0.1", 25), 10)
    f = s.makefile("rb")
    assert f.readline().startswith(b"220 ")
    s.sendall(b"EHLO client.test\r\n")
    while f.readline()[3:4] == b"-":
        pass
    clients.append((s, f))
for s, f in clients:
    s.sendall(b"AUTH PLAIN " + base64.b64encode(b"\0alice\0wrong") + b"\r\n")
    f.close()
    s.close()
time.sleep(0.2)
s = socket.create_connection(("127.0.0.1", 25), 10)
print(ascii(s.makefile("rb").readline()), flush=True)
s.sendall(b"QUIT\r\n")
"""


def test_clients_that_close_after_a_failed_auth_free_their_workers_at_once(sandbox):
    d = start_entry(sandbox)
    replies = dialogue(d, [], FAIL_AUTH_AND_CLOSE)
    assert len(replies) == 1 and replies[0].startswith(b"220 mta.example.com "), replies
    failed = 'Authentication failed for user "alice" from 127.0.0.1\n'
    wait_until(lambda: sandbox.log_text().count(failed) == 30, WAIT_TIMEOUT, "the 30 failures in the log")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# The spool on a tmpfs of 256 KiB.
SMALL_SPOOL = "mount -t tmpfs -o size=256k tmpfs /var/spool/orvn &&"

# A message too large for the spool's file system, then a small one; prints
# the replies to their data.
FILL_SPOOL = r"""
import socket
s = socket.create_connection(("127.0.0.1", 25), 20)
f = s.makefile("rb")
f.readline()
def send(line):
    s.sendall(line + b"\r\n")
    return f.readline()
send(b"HELO client.test")
for body in [(b"x" * 998 + b"\r\n") * 400, b"small\r\n"]:
    send(b"MAIL FROM:<a@src.test>")
    send(b"RCPT TO:<b@example.net>")
    send(b"DATA")
    print(ascii(send(b"Subject: s\r\n\r\n" + body + b".")), flush=True)
send(b"QUIT")
"""


def test_a_full_spool_is_answered_without_its_paths(sandbox):
    sandbox.write_config(MAIL_CONFIG)
    d = sandbox.start("--dontSend", prefix=SMALL_SPOOL)
    d.wait_running()
    d.wait_listening()
    assert dialogue(d, [], FILL_SPOOL) == [b'452 4.3.1 insufficient system storage in "DATA"\r\n',
                                           RECEIVED.encode() + b"\r\n"]
    # The log has what the client is not told.
    log = sandbox.log_text()
    assert re.search(r"^.*Error writing to file /var/spool/orvn/\S+, status = ENOSPC$", log, re.M), log
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# A queue of each kind a recipient can wait in, which --dontSend leaves
# alone: the postmaster alias (to the file domain kept.example), SMTP, pipe,
# file, discard, imprinting and the two processors.
QUEUED = {
    "postmaster@mta.example.com": "alias",
    "b@example.net": "SMTP",
    "p@pipe.example": "pipe",
    "f@kept.example": "file",
    "d@drop.example": "discard",
    "i@imp.example": "imprinting",
    "r@bounces.example": "bounce processor",
    "c@fbl.example": "feedback-loop processor",
}

KEPT_CONFIG = MAIL_CONFIG + """\
postmaster pm@kept.example
<domain kept.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/kept
</domain>
<domain pipe.example>
type pipe
command "/bin/true"
</domain>
<domain drop.example>
type discard
</domain>
<gm-imprinter>
account-id 11
imprinter-id 22
imprinter-password secret
multiplexer-port 4900
</gm-imprinter>
<domain imp.example>
add-gm-token yes
</domain>
<bounce-processor>
<address-list>
domain bounces.example
</address-list>
</bounce-processor>
<feedback-loop-processor>
<address-list>
domain fbl.example
</address-list>
</feedback-loop-processor>
"""

# Sends one message to each address of argv[1:], its Subject the address.
SEND_EACH = r"""
import smtplib, sys
with smtplib.SMTP('127.0.0.1', 25, timeout=20) as s:
    for to in sys.argv[1:]:
        s.sendmail('sender@example.org', [to], f'Subject: to {to}\r\n\r\nqueued\r\n')
print('sent')
"""


def test_queued_mail_of_every_queue_survives_a_stop(sandbox):
    sandbox.write_config(KEPT_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    r = d.client(["/usr/bin/python3", "-c", SEND_EACH] + list(QUEUED))
    assert r.stdout.strip() == "sent", r.stdout + r.stderr
    stored = stored_messages(sandbox)
    assert sorted(a for m in stored.values() for a in addresses(m)) == sorted(QUEUED)
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    after = stored_messages(sandbox)
    lost = [QUEUED[a] for m in stored.values() if m not in after.values() for a in addresses(m)]
    assert not lost, f"erased at the stop: {lost}"

    # The next start delivers the postmaster's message.
    d2 = sandbox.start()
    d2.wait_running()
    kept = sandbox.path("lib", "kept")

    def delivered():
        if not os.path.isdir(kept):
            return False
        return any(b"Subject: to postmaster@mta.example.com\n" in open(os.path.join(kept, n), "rb").read()
                   for n in os.listdir(kept))
    wait_until(delivered, WAIT_TIMEOUT, "the postmaster's message in /var/lib/orvn/kept")
    d2.signal(signal.SIGTERM)
    assert d2.wait_exit() == 0


# Runs the daemon with its spool on a tmpfs of 16 KiB, which is copied back
# into the test's spool folder when the daemon has ended.
SMALL_SPOOL = ("sh -c 'mount -t tmpfs -o size=16k tmpfs /var/spool/orvn && \"$@\"; s=$?; "
               "cp -a /var/spool/orvn/. \"$T/spool/\"; exit $s' small-spool")


def test_an_alias_list_waiting_for_its_retry_survives_a_stop(sandbox):
    # 3,000 records do not fit in 16 KiB: the expansion fails and the
    # message waits 300 s for its retry.
    with open(sandbox.path("etc", "aliases"), "w") as f:
        f.write("big: " + ",".join(f"a{i}@drop.example" for i in range(3000)) + "\n")
    sandbox.write_config(MAIL_CONFIG + """\
aliases-file /etc/orvn/aliases
<domain drop.example>
type discard
</domain>
<acct-file /var/log/orvn/dlv.csv>
records d
record-fields d rcpt
</acct-file>
""")
    d = sandbox.start(prefix=SMALL_SPOOL)
    d.wait_running()
    d.wait_listening()
    out = swaks(d, to="big@mta.example.com")
    assert RECEIVED in out, out
    d.wait_log(r" Error expanding alias: .*Error adding recipients to file .*ENOSPC")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert [addresses(m) for m in stored_messages(sandbox).values()] == [["big@mta.example.com"]]

    # On a spool with room the next start expands it and delivers to all.
    d2 = sandbox.start()
    d2.wait_running()

    def delivered():
        lines = set()
        for name in glob.glob(sandbox.path("log", "dlv-*.csv")):
            with open(name) as f:
                lines.update(line.strip() for line in f if line.strip().endswith("@drop.example"))
        return len(lines) == 3000
    wait_until(delivered, WAIT_TIMEOUT, "3,000 delivery records")
    d2.signal(signal.SIGTERM)
    assert d2.wait_exit() == 0
    assert stored_messages(sandbox) == {}
