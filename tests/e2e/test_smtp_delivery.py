"""SMTP delivery through the running daemon: dnsmasq serves the MX and A
records of the test domains, aiosmtpd servers (exchanger.py) and Postfix's
smtp-sink are the mail exchangers on 127.0.0.x, and the daemon sends from
the source addresses 10.0.0.2 and 10.0.0.3 of its virtual MTA."""

import csv
import glob
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import BASE_CONFIG, DSN_FILES_DOMAIN, RELAY_LISTENER, dns_zone, wait_until
from test_mail import RECEIVED, dialogue, stored_messages

HERE = os.path.dirname(os.path.abspath(__file__))
EXCHANGER = os.path.join(HERE, "exchanger.py")

# The exchangers listen on loopback addresses, which mail hosts may not
# have unless discard-bad-mailers is off.
CONFIG = BASE_CONFIG + """\
name-server 127.0.0.1
discard-bad-mailers no
""" + RELAY_LISTENER + """\
<domain *>
retry-after 2s
log-connections yes
</domain>
"""

VMTA_CONFIG = """\
<virtual-mta out>
smtp-source-host 10.0.0.2 out1.example.com
smtp-source-host 10.0.0.3 out2.example.com
</virtual-mta>
"""


def world(exchangers, records, extra="", options=""):
    """The shell text that starts the name server and the exchangers inside
    the namespace before the daemon; the exchangers write into $T/x, and
    options are more exchanger.py switches."""
    dns = dns_zone(txt=records.get("txt", ()), hosts=records["a"], mx=records["mx"], local=["example"])
    listen = " ".join(f"--listen {a}:25" for a in exchangers)
    return f"""
ip addr add 10.0.0.2/32 dev lo
ip addr add 10.0.0.3/32 dev lo
{dns}mkdir -p "$T/x"; rm -f "$T/x/ready"
/usr/bin/python3 {EXCHANGER} --dir "$T/x" {listen} --refuse "$T/x/refuse" --hold "$T/x/hold" {options} &
{extra}
i=0; while [ ! -e "$T/x/ready" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
"""


def messages(sandbox, address):
    """The messages an exchanger accepted: [(envelope lines, content)]."""
    folder = sandbox.path("x", address)
    found = []
    if not os.path.isdir(folder):
        return found
    for name in sorted(os.listdir(folder)):
        if name.endswith(".msg"):
            with open(os.path.join(folder, name), "rb") as f:
                head, _, content = f.read().partition(b"\n\n")
            found.append((head.decode().split("\n"), content))
    return found


def recipients(sandbox, address):
    return sorted(line[5:] for env, _ in messages(sandbox, address) for line in env if line.startswith("RCPT "))


def connections(sandbox, address, kind="open"):
    """The second word of the exchanger's conn.log lines of that kind: the
    client of each connection ("open"), "tls" or "plain" per MAIL ("mail")."""
    try:
        with open(sandbox.path("x", address, "conn.log")) as f:
            return [line.split()[1] for line in f if line.startswith(kind + " ")]
    except FileNotFoundError:
        return []


def most_open(sandbox, address):
    try:
        with open(sandbox.path("x", address, "max")) as f:
            return int(f.read())
    except FileNotFoundError:
        return 0


def wait_for(sandbox, predicate, timeout, what):
    try:
        return wait_until(predicate, timeout, what)
    except AssertionError as e:
        raise AssertionError(f"{e}; log:\n{sandbox.log_text()}") from None


def send(d, to, sender="sender@sender.example"):
    r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", sender, "--to", to,
                  "--header", "Subject: e2e", "--body", "hello from swaks"])
    out = r.stdout + r.stderr
    assert RECEIVED in out, out
    return out


def stop(sandbox, d):
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    log = sandbox.log_text()
    assert "Fatal" not in log and "Error in SMTP-out" not in log, log


def test_a_refusing_mx_is_passed_and_an_unknown_domain_bounces(sandbox):
    sandbox.write_config(CONFIG)
    records = {
        "mx": [("two.example", "mxa.two.example", 10), ("two.example", "mxb.two.example", 20),
               ("sender.example", "mxb.two.example", 10)],
        "a": [("mxa.two.example", "127.0.0.11"), ("mxb.two.example", "127.0.0.12")],
    }
    # Exchanger A is smtp-sink answering every connection with a 4xx greeting.
    sink = "smtp-sink -u nobody -r CONNECT 127.0.0.11:25 10 &"
    d = sandbox.start(prefix=world(["127.0.0.12"], records, sink))
    d.wait_running()
    d.wait_listening()
    send(d, "one@two.example")
    wait_for(sandbox, lambda: recipients(sandbox, "127.0.0.12") == ["one@two.example"], 30, "the mail at exchanger B")

    # No such domain: the recipient bounces with 5.1.2 and the sender gets a
    # notification, which its own exchanger (B) takes.
    send(d, "x@nx.example")
    wait_for(sandbox, lambda: len(messages(sandbox, "127.0.0.12")) == 2, 30, "the notification at exchanger B")
    env, content = messages(sandbox, "127.0.0.12")[1]
    assert env[0] == "MAIL <>", env
    assert "RCPT sender@sender.example" in env, env
    text = content.decode(errors="replace")
    assert "multipart/report" in text and "5.1.2" in text and "x@nx.example" in text, text
    wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
    stop(sandbox, d)


def test_messages_per_connection_source_rotation_and_one_copy_each(sandbox):
    sandbox.write_config(CONFIG + VMTA_CONFIG + """\
<source internal>
default-virtual-mta out
</source>
<domain rot.example>
max-msg-per-connection 2
max-smtp-out 1
</domain>
""")
    records = {"mx": [("rot.example", "mx.rot.example", 10), ("sender.example", "mx.rot.example", 10)],
               "a": [("mx.rot.example", "127.0.0.13")]}
    # The exchanger is down until all five messages are queued, so that one
    # delivery run finds them all.
    d = sandbox.start(prefix=world(["127.0.0.13"], records, 'touch "$T/x/hold"'))
    d.wait_running()
    d.wait_listening()
    for i in range(5):
        send(d, f"r{i}@rot.example")
    time.sleep(0.5)
    os.unlink(sandbox.path("x", "hold"))
    wait_for(sandbox, lambda: len(recipients(sandbox, "127.0.0.13")) == 5, 30, "five messages at the exchanger")
    assert recipients(sandbox, "127.0.0.13") == [f"r{i}@rot.example" for i in range(5)]
    sources = connections(sandbox, "127.0.0.13")
    assert len(sources) == 3, sources
    assert sources[0] != sources[1] and sources[1] != sources[2], sources
    assert set(sources) == {"10.0.0.2", "10.0.0.3"}, sources
    wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
    stop(sandbox, d)


def test_equal_exchangers_share_and_the_connection_limit_holds(sandbox):
    sandbox.write_config(CONFIG + """\
mx-connection-limit mx1.eq.example 2
<domain eq.example>
max-msg-per-connection 1
max-smtp-out 6
</domain>
""")
    records = {"mx": [("eq.example", "mx1.eq.example", 10), ("eq.example", "mx2.eq.example", 10),
                      ("sender.example", "mx1.eq.example", 10)],
               "a": [("mx1.eq.example", "127.0.0.14"), ("mx2.eq.example", "127.0.0.15")]}
    # The exchangers are down until all forty messages are queued, so that
    # the delivery run that finds them starts several workers.
    d = sandbox.start(prefix=world(["127.0.0.14", "127.0.0.15"], records, 'touch "$T/x/hold"'))
    d.wait_running()
    d.wait_listening()
    # smtp-source: 40 messages of one recipient each over 4 sessions.
    r = d.client(["smtp-source", "-s", "4", "-m", "40", "-f", "sender@sender.example", "-t", "rcpt@eq.example",
                  "127.0.0.1:25"], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    time.sleep(0.5)
    os.unlink(sandbox.path("x", "hold"))
    total = lambda: len(messages(sandbox, "127.0.0.14")) + len(messages(sandbox, "127.0.0.15"))
    wait_for(sandbox, lambda: total() == 40, 60, "forty messages at the exchangers")
    assert most_open(sandbox, "127.0.0.14") <= 2
    assert messages(sandbox, "127.0.0.14") and messages(sandbox, "127.0.0.15")
    wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
    assert total() == 40
    stop(sandbox, d)


# The "tq" records, for the tests of slow exchangers.
TQ_ACCT = """\
<acct-file /var/log/orvn/acct.csv>
records tq
record-fields tq queue,dsnStatus,dsnMta
</acct-file>
"""


def acct_records(sandbox, kind):
    """The fields of every line of that record type, from the files under
    the names their rotation gave them."""
    found = []
    for path in sorted(glob.glob(sandbox.path("log", "acct*.csv"))):
        with open(path, newline="") as f:
            found += [row[1:] for row in csv.reader(f) if row and row[0] == kind]
    return found


@pytest.mark.parametrize("step, status", [("greeting", "4.4.1"), ("data", "4.4.2")])
def test_a_trickled_reply_ends_the_attempt_at_its_time_out(sandbox, step, status):
    # The exchanger writes the reply one byte per second and never ends it:
    # the attempt must end as a silent exchanger ends it, at the time-out.
    sandbox.write_config(CONFIG + TQ_ACCT + """\
<domain slow.example>
smtp-greeting-timeout 3s
smtp-data-termination-timeout 3s
</domain>
""")
    records = {"mx": [("slow.example", "mx.slow.example", 10)], "a": [("mx.slow.example", "127.0.0.21")]}
    d = sandbox.start(prefix=world(["127.0.0.21"], records, options=f"--trickle {step}"))
    d.wait_running()
    d.wait_listening()
    started = time.monotonic()
    send(d, "one@slow.example")
    # Ended at the time-out and tried again after retry-after (2 s).
    wait_for(sandbox, lambda: len(connections(sandbox, "127.0.0.21")) >= 2, 3 + 2 + 4, "the second attempt")
    took = time.monotonic() - started
    wait_for(sandbox, lambda: sandbox.log_text().count(")Timed out\n") >= 2, 3 + 2, "the second time-out")
    assert stored_messages(sandbox)
    stop(sandbox, d)
    # The writers are flushed at the stop.
    tq = acct_records(sandbox, "tq")
    assert len(tq) >= 2, tq
    expected = ("slow.example", status, "mx.slow.example (127.0.0.21)")
    assert all((q, st.split(" ")[0], mta) == expected for q, st, mta in tq), tq
    print(f"\n{step}: second attempt {took:.1f} s after the message was queued")


def test_a_stop_after_the_final_dot_waits_for_the_reply_and_sends_once(sandbox):
    # Each reply comes 2 s late; the daemon is stopped once the exchanger
    # holds the message but before it has answered the final dot.
    sandbox.write_config(CONFIG)
    records = {"mx": [("once.example", "mx.once.example", 10)], "a": [("mx.once.example", "127.0.0.22")]}
    exchangers = world(["127.0.0.22"], records, options="--reply-delay 2")
    d = sandbox.start(prefix=exchangers)
    d.wait_running()
    d.wait_listening()
    send(d, "one@once.example")
    wait_for(sandbox, lambda: messages(sandbox, "127.0.0.22"), 40, "the message at the exchanger")
    stopping = time.monotonic()
    stop(sandbox, d)
    print(f"\nstop after the final dot took {time.monotonic() - stopping:.1f} s")
    d = sandbox.start(prefix=exchangers)
    d.wait_running()
    # Nothing is left to send again.
    assert not stored_messages(sandbox), stored_messages(sandbox)
    stop(sandbox, d)
    assert len(messages(sandbox, "127.0.0.22")) == 1


@pytest.mark.parametrize("second", ["now", "later"])
def test_a_doubled_reply_to_the_dot_never_sends_a_message_twice(sandbox, second):
    """The exchanger answers each final dot twice. Its second reply comes at
    once, while none is awaited: the connection carries no further message.
    Or it comes just before the next reply, so that every later reply of the
    pipelined commands shifts by one and DATA gets a 250: no content goes,
    and the message is sent again on a new connection."""
    sandbox.write_config(CONFIG + """\
<domain twice.example>
max-smtp-out 1
</domain>
<acct-file /var/log/orvn/acct.csv>
records d,tq
record-fields d rcpt
record-fields tq dsnStatus,dsnDiag
</acct-file>
""")
    records = {"mx": [("twice.example", "mx.twice.example", 10)], "a": [("mx.twice.example", "127.0.0.23")]}
    # Down until the three messages are queued, so that one connection could
    # carry them all.
    d = sandbox.start(prefix=world(["127.0.0.23"], records, 'touch "$T/x/hold"', options=f"--double-dot {second}"))
    d.wait_running()
    d.wait_listening()
    expected = ["r1@twice.example", "r2@twice.example", "r3@twice.example"]
    for rcpt in expected:
        send(d, rcpt)
    time.sleep(0.5)
    os.unlink(sandbox.path("x", "hold"))
    wait_for(sandbox, lambda: not stored_messages(sandbox), 60, "the spool to empty")
    stop(sandbox, d)
    assert recipients(sandbox, "127.0.0.23") == expected
    # The record types share the file's columns: rcpt, dsnStatus, dsnDiag.
    assert sorted(row[0] for row in acct_records(sandbox, "d")) == expected
    protocol = [tq[1:] for tq in acct_records(sandbox, "tq") if tq[1].startswith("4.5.0")]
    if second == "now":
        # One message per connection, and no failure.
        assert len(connections(sandbox, "127.0.0.23")) == 3
        assert protocol == []
    else:
        # DATA answered with 250 is a protocol failure, without content.
        assert protocol and all(diag == "smtp;250 2.1.5 ok" for _, diag in protocol), protocol


HOSTILE_DNS = os.path.join(HERE, "hostile_dns.py")
HOSTILE_MX = "mx\r\nX-Injected-MX: yes.evil.test"


def test_an_exchange_named_with_control_bytes_is_never_used_nor_written(sandbox):
    """The first MX of the domain is named with CR LF: it is passed over, the
    next one refuses the recipient, and neither the notification, the log nor
    the accounting record holds a line the name forged."""
    sandbox.write_config(BASE_CONFIG + "name-server 127.0.0.3\ndiscard-bad-mailers no\n" + RELAY_LISTENER
                         + DSN_FILES_DOMAIN + """\
<domain hostile.example>
log-connections yes
log-resolution yes
</domain>
<acct-file /var/log/orvn/acct.csv>
records b
record-fields b rcpt,dsnMta,dsnDiag
</acct-file>
""")
    zone = {"mx": [["hostile.example", HOSTILE_MX, 10], ["hostile.example", "mx.hostile.example", 20]],
            "a": [[HOSTILE_MX, "127.0.0.13"], ["mx.hostile.example", "127.0.0.12"]]}
    with open(sandbox.path("lib", "zone.json"), "w") as f:
        json.dump(zone, f)
    prefix = f"""
/usr/bin/python3 {HOSTILE_DNS} --listen 127.0.0.3:53 --zone /var/lib/orvn/zone.json --ready "$T/dns-ready" &
smtp-sink -u nobody -f RCPT 127.0.0.12:25 10 &
smtp-sink -u nobody -f RCPT 127.0.0.13:25 10 &
i=0; while [ ! -e "$T/dns-ready" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
"""
    d = sandbox.start(prefix=prefix)
    d.wait_running()
    d.wait_listening()
    send(d, "r@hostile.example", sender="sender@files.example")
    dsn_dir = sandbox.path("lib", "dsn")
    wait_for(sandbox, lambda: os.path.isdir(dsn_dir) and os.listdir(dsn_dir), 30, "the notification")
    with open(os.path.join(dsn_dir, os.listdir(dsn_dir)[0]), "rb") as f:
        dsn = f.read()
    assert b"Final-Recipient: rfc822;r@hostile.example" in dsn, dsn.decode("latin-1")
    assert b"Remote-MTA: dns;mx.hostile.example (127.0.0.12)\n" in dsn, dsn.decode("latin-1")
    assert b"X-Injected-MX" not in dsn, dsn
    wait_for(sandbox, lambda: glob.glob(sandbox.path("log", "acct-*.csv")), 10, "the accounting file")
    time.sleep(1.5)
    with open(glob.glob(sandbox.path("log", "acct-*.csv"))[0], newline="") as f:
        text = f.read()
    rows = list(csv.reader(text.splitlines()))
    assert [row[:3] for row in rows[1:]] == [["b", "r@hostile.example", "mx.hostile.example (127.0.0.12)"]], text
    assert "X-Injected-MX" not in text, text
    log = sandbox.log_text()
    stamp = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")
    assert not [line for line in log.split("\n") if stamp.sub("", line).startswith("X-Injected-MX")], log
    assert "\r" not in log and "127.0.0.13" not in log, log
    # The resolver lines show the name escaped.
    assert "mx\\x0D\\x0AX-Injected-MX: yes.evil.test" in log, log
    stop(sandbox, d)


def test_an_additional_address_serves_only_its_own_answer_and_zone(sandbox):
    """evil.test's MX answer names bank.test's exchanger and carries the
    attacker's address for it (127.0.0.13) in its additional section: that
    name is not evil.test's to speak for, so neither this mail nor
    bank.test's after it goes there; both reach the exchanger's own address.
    own.test's answer carries the address of its own exchanger, which has no
    A record: that address serves the answer it came with."""
    sandbox.write_config(BASE_CONFIG + "name-server 127.0.0.3\ndiscard-bad-mailers no\n" + RELAY_LISTENER)
    zone = {"mx": [["evil.test", "mx.bank.test", 10], ["bank.test", "mx.bank.test", 10],
                   ["own.test", "mx.own.test", 10]],
            "a": [["mx.bank.test", "127.0.0.12"]],
            "additional": [["evil.test", "mx.bank.test", "127.0.0.13"], ["own.test", "mx.own.test", "127.0.0.12"]]}
    with open(sandbox.path("lib", "zone.json"), "w") as f:
        json.dump(zone, f)
    prefix = f"""
mkdir -p "$T/x"
/usr/bin/python3 {HOSTILE_DNS} --listen 127.0.0.3:53 --zone /var/lib/orvn/zone.json --ready "$T/dns-ready" &
/usr/bin/python3 {EXCHANGER} --dir "$T/x" --listen 127.0.0.12:25 --listen 127.0.0.13:25 &
i=0; while {{ [ ! -e "$T/dns-ready" ] || [ ! -e "$T/x/ready" ]; }} && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
"""
    d = sandbox.start(prefix=prefix)
    d.wait_running()
    d.wait_listening()
    arrived = lambda: recipients(sandbox, "127.0.0.12") + recipients(sandbox, "127.0.0.13")
    for n, rcpt in enumerate(["victim@evil.test", "treasurer@bank.test", "r@own.test"], 1):
        send(d, rcpt)
        wait_for(sandbox, lambda: len(arrived()) == n, 30, f"the mail to {rcpt}")
    assert recipients(sandbox, "127.0.0.13") == []
    assert recipients(sandbox, "127.0.0.12") == ["r@own.test", "treasurer@bank.test", "victim@evil.test"]
    stop(sandbox, d)


# The "b" records, for the tests of recipients refused at once.
B_ACCT = """\
<acct-file /var/log/orvn/acct.csv>
records b
record-fields b rcpt,dsnStatus,dsnDiag
</acct-file>
"""


def test_a_picked_up_domain_that_dns_cannot_carry_fails_at_once(sandbox):
    for name in ("pickup", "bad"):
        os.makedirs(sandbox.path("lib", name))
    sandbox.write_config(CONFIG + B_ACCT + "pickup /var/lib/orvn/pickup /var/lib/orvn/bad\n")
    records = {"mx": [("two.example", "mx.two.example", 10), ("sender.example", "mx.two.example", 10)],
               "a": [("mx.two.example", "127.0.0.12")]}
    d = sandbox.start(prefix=world(["127.0.0.12"], records))
    d.wait_running()
    over255 = ".".join(["d" * 62] * 4) + ".test"
    label64 = "x." + "l" * 64 + ".test"
    files = {
        "batch": f"XACK off\r\nMAIL FROM:<from@sender.example>\r\nRCPT TO:<r@{over255}>\r\n"
                 f"RCPT TO:<r@{label64}>\r\nRCPT TO:<ok@two.example>\r\nDATA\r\nSubject: e2e batch\r\n\r\n"
                 "body\r\n.\r\n",
        "plain": f"x-sender: from@sender.example\nx-receiver: p@{label64}\nSubject: e2e plain\n\nbody\n",
    }
    for name, text in files.items():
        with open(sandbox.path("lib", name), "w") as f:
            f.write(text)
        os.rename(sandbox.path("lib", name), sandbox.path("lib", "pickup", name))

    # The batch file's two recipients are refused as bad address syntax, at
    # once: "b" records and a notification to the sender, no waiting for
    # the DNS; its good recipient is delivered.
    wait_for(sandbox, lambda: len(acct_records(sandbox, "b")) == 2, 30, "the two b records")
    assert sorted(acct_records(sandbox, "b")) == sorted([
        [f"r@{over255}", "5.1.2 (bad destination system address)",
         f'smtp;553 5.1.2 syntax error in domain (Error in "{over255}": domain longer than 253 characters)'],
        [f"r@{label64}", "5.1.2 (bad destination system address)",
         f'smtp;553 5.1.2 syntax error in domain (Error in "{label64}": domain element longer than 63 '
         'characters)']]), \
        acct_records(sandbox, "b")
    wait_for(sandbox, lambda: len(messages(sandbox, "127.0.0.12")) == 2, 30, "the mail and the notification")
    by_sender = {env[0]: (env, content) for env, content in messages(sandbox, "127.0.0.12")}
    assert by_sender["MAIL from@sender.example"][0][1:] == ["RCPT ok@two.example"], by_sender
    env, content = by_sender["MAIL <>"]
    assert env[1:] == ["RCPT from@sender.example"], env
    text = content.decode(errors="replace")
    assert "5.1.2" in text and f"r@{over255}" in text and f"r@{label64}" in text, text

    # The plain file is refused whole, as for any other bad x-receiver.
    wait_for(sandbox, lambda: os.listdir(sandbox.path("lib", "bad")) == ["plain"], 30, "the plain file in bad")
    assert (f'Error processing file "/var/lib/orvn/pickup/plain": Invalid x-receiver address: Error in '
            f'"{label64}": domain element longer than 63 characters\n') in sandbox.log_text()
    log = sandbox.log_text()
    assert "StatusDnsQueryFailed" not in log, log
    wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
    stop(sandbox, d)


def test_quoted_local_parts_are_delivered_still_quoted(sandbox):
    sandbox.write_config(CONFIG)
    records = {"mx": [("two.example", "mx.two.example", 10)], "a": [("mx.two.example", "127.0.0.12")]}
    d = sandbox.start(prefix=world(["127.0.0.12"], records))
    d.wait_running()
    d.wait_listening()
    cases = [('"a b"@sender.example', '"c d"@two.example'), ('"a>b"@sender.example', '"c>d"@two.example')]
    for sender, rcpt in cases:
        lines = [b"HELO client.test", f"MAIL FROM:<{sender}>".encode(),
                 f"RCPT TO:<{rcpt}> ORCPT=rfc822;{rcpt.replace(' ', '+20')}".encode(), b"DATA",
                 b"Subject: quoted\r\n\r\nbody\r\n.", b"QUIT"]
        replies = dialogue(d, lines)
        assert replies[2:5] == [b"250 2.1.0 MAIL ok\r\n", f"250 2.1.5 <{rcpt}> ok\r\n".encode(),
                                b"354 send message\r\n"], replies
        assert replies[5] == RECEIVED.encode() + b"\r\n", replies
    wait_for(sandbox, lambda: len(messages(sandbox, "127.0.0.12")) == 2, 30, "both messages at the exchanger")
    got = sorted(env[:2] for env, _ in messages(sandbox, "127.0.0.12"))
    assert got == sorted([f"MAIL {s}", f"RCPT {r}"] for s, r in cases), got
    log = sandbox.log_text()
    assert "refused" not in log, log
    wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
    stop(sandbox, d)


# One message whose recipient fails (no such domain) and one to an alias
# list whose sender asked for success notices: a failure notification and an
# "expanded" one, both to sender.example.
NOTICE_SEND = r"""
import smtplib
with smtplib.SMTP('127.0.0.1', 25, timeout=20) as s:
    s.sendmail('sender@sender.example', ['x@nx.example'], 'Subject: refused\r\n\r\nbody\r\n')
    s.sendmail('sender@sender.example', ['list@mta.example.com'], 'Subject: expanded\r\n\r\nbody\r\n',
               rcpt_options=['NOTIFY=SUCCESS'])
print('sent')
"""


@pytest.mark.parametrize("down", ["refused", "421"])
def test_a_notification_that_cannot_be_sent_yet_stays_queued_and_arrives_once(sandbox, down):
    with open(sandbox.path("etc", "aliases"), "w") as f:
        f.write("list: a@drop.example, b@drop.example\n")
    sandbox.write_config(CONFIG + """\
aliases-file /etc/orvn/aliases
acct-includes-reports yes
<domain drop.example>
type discard
</domain>
<acct-file /var/log/orvn/acct.csv>
records d
record-fields d rcpt,dsnAction,dsnMta
</acct-file>
""")
    records = {"mx": [("sender.example", "mx.sender.example", 10)], "a": [("mx.sender.example", "127.0.0.31")]}
    exchanger = ["/usr/bin/python3", EXCHANGER, "--dir", sandbox.path("x"), "--listen", "127.0.0.31:25",
                 "--busy", sandbox.path("x", "busy")]
    if down == "refused":
        # Nothing listens on the exchanger's address yet.
        prefix = dns_zone(hosts=records["a"], mx=records["mx"], local=["example"])
    else:
        prefix = world(["127.0.0.31"], records, 'touch "$T/x/busy"', '--busy "$T/x/busy"')
    d = sandbox.start(prefix=prefix)
    d.wait_running()
    d.wait_listening()
    r = d.client(["/usr/bin/python3", "-c", NOTICE_SEND])
    assert "sent" in r.stdout, r.stdout + r.stderr

    def to_sender():
        return [row for row in acct_records(sandbox, "d") if row[0] == "sender@sender.example"]

    def attempts():
        if down == "refused":
            return sandbox.log_text().count("Connection attempt failed, status = ECONNREFUSED")
        return len(connections(sandbox, "127.0.0.31", "busy"))
    def expanded():
        return len([row for row in acct_records(sandbox, "d") if row[0].endswith("@drop.example")]) == 2
    # Each notification has had a failed attempt: none counts as delivered
    # or done.
    wait_for(sandbox, lambda: (expanded() and attempts() >= 3) or to_sender(), 30,
             "the notifications' failed attempts")
    assert to_sender() == []
    assert len(stored_messages(sandbox)) == 2

    if down == "refused":
        os.makedirs(sandbox.path("x"), exist_ok=True)
        late = subprocess.Popen(d.in_namespace(exchanger), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        os.unlink(sandbox.path("x", "busy"))
    try:
        wait_for(sandbox, lambda: len(messages(sandbox, "127.0.0.31")) >= 2, 30, "both notifications")
        wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
        stop(sandbox, d)
    finally:
        if down == "refused":
            late.kill()
            late.wait()
    notices = messages(sandbox, "127.0.0.31")
    assert len(notices) == 2, notices
    actions = set()
    for env, content in notices:
        assert env[:2] == ["MAIL <>", "RCPT sender@sender.example"], env
        actions.update(re.findall(r"^Action: (\w+)", content.decode(errors="replace"), re.M))
    assert actions == {"failed", "expanded"}, notices
    # Recorded delivered once each, by the exchanger that took them.
    rows = to_sender()
    assert len(rows) == 2 and all(mta.startswith("mx.sender.example") for _, _, mta in rows), rows


def test_time_outs_past_an_int_of_milliseconds_deliver(sandbox):
    # Time-outs beyond 2147483 seconds (24.8 days, the most an int of
    # milliseconds holds) up to the largest time value: the worker runs and
    # the mail goes out at its first attempt.
    sandbox.write_config(CONFIG + """\
<domain far.example>
retry-after 10s
connect-timeout 25d
smtp-greeting-timeout 25d
data-send-timeout 4w
smtp-data-termination-timeout 2147484s
smtp-default-timeout 2147483647s
</domain>
""")
    records = {"mx": [("far.example", "mx.far.example", 10)], "a": [("mx.far.example", "127.0.0.41")]}
    d = sandbox.start(prefix=world(["127.0.0.41"], records))
    d.wait_running()
    d.wait_listening()
    send(d, "one@far.example")
    wait_for(sandbox, lambda: recipients(sandbox, "127.0.0.41") == ["one@far.example"], 8, "the mail")
    wait_for(sandbox, lambda: not stored_messages(sandbox), 5, "the spool to empty")
    stop(sandbox, d)


def test_a_vanished_source_address_fails_each_attempt_on_record_and_delivers_once_back(sandbox):
    # The virtual MTA's one source address is taken away after the start:
    # each attempt is a failed connection with its "tq" record and a log
    # line naming the queue; the mail goes once the address is back.
    sandbox.write_config(CONFIG + """\
<acct-file /var/log/orvn/acct.csv>
records tq
record-fields tq queue,vmta,dsnStatus,dlvSourceIp
</acct-file>
<virtual-mta gone>
smtp-source-host 10.0.0.4 gone.example.com
</virtual-mta>
<source internal>
default-virtual-mta gone
</source>
<domain bind.example>
log-connections no
retry-after 1s
</domain>
""")
    records = {"mx": [("bind.example", "mx.bind.example", 10), ("sender.example", "mx.bind.example", 10)],
               "a": [("mx.bind.example", "127.0.0.42")]}
    d = sandbox.start(prefix=world(["127.0.0.42"], records, "ip addr add 10.0.0.4/32 dev lo"))
    d.wait_running()
    d.wait_listening()
    r = d.client(["ip", "addr", "del", "10.0.0.4/32", "dev", "lo"])
    assert r.returncode == 0, r.stderr
    send(d, "one@bind.example")
    line = " for bind.example/gone: Error binding socket to 10.0.0.4:0, status = EADDRNOTAVAIL\n"
    failed = lambda: sandbox.log_text().count(line)
    wait_for(sandbox, lambda: failed() >= 3, 20, "three failed attempts in the log")
    r = d.client(["ip", "addr", "add", "10.0.0.4/32", "dev", "lo"])
    assert r.returncode == 0, r.stderr
    wait_for(sandbox, lambda: recipients(sandbox, "127.0.0.42") == ["one@bind.example"], 30, "the mail delivered")
    wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
    assert connections(sandbox, "127.0.0.42") == ["10.0.0.4"]
    stop(sandbox, d)
    tq = acct_records(sandbox, "tq")
    assert len(tq) == failed(), (tq, sandbox.log_text())
    assert all((q, v, st.split(" ")[0], ip) == ("bind.example/gone", "gone", "4.4.1", "10.0.0.4")
               for q, v, st, ip in tq), tq
