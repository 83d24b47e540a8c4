"""Pipe and file delivery through the running daemon: the command's argument
vector and input, its exit status as the outcome, commands that never end or
leave a child behind, mbox appends read back by python3's mailbox module, new
files taken in again by the pickup, a recipient bounced after its expiry time
with a notification delivered to the sender's file domain, and Received fields
that parse whole whatever the sender's quoted local part or the client's name
holds."""

import csv
import email
import email.utils
import fcntl
import mailbox
import os
import re
import glob
import shutil
import signal
import stat
import time
from email import _header_value_parser

from conftest import BASE_CONFIG, DSN_FILES_DOMAIN, RELAY_LISTENER, wait_until
from test_command_channel import connect, socket_path
from test_mail import RECEIVED, addresses, stored_messages, swaks

CAP = r"""#!/bin/sh
# Records its arguments and input under /var/lib/orvn/out and exits by the
# first argument's prefix.
out=/var/lib/orvn/out
mkdir -p $out
n=$(ls $out | wc -l)
for a in "$@"; do printf '[%s]' "$a"; done > $out/$n.args
cat > $out/$n.in
case "$1" in
  tmp*) exit 75 ;;
  gone*) exit 67 ;;
  sig*) kill -9 $$ ;;
  slow*) sleep 2 ;;
  say*) printf 'x\r\n2026-01-01 00:00:00 forged'; exit 70 ;;
esac
exit 0
"""

LOCAL_CONFIG = BASE_CONFIG + RELAY_LISTENER + """\
<domain pipe.example>
type pipe
command "/var/lib/orvn/cap $user ${domain} $bodytype"
log-commands yes
</domain>
<domain tmp.example>
type pipe
command "/var/lib/orvn/cap $user ${domain} $bodytype"
</domain>
<domain sig.example>
type pipe
command "/var/lib/orvn/cap $user ${domain} $bodytype"
</domain>
<domain slow.example>
type pipe
command "/var/lib/orvn/cap $user"
bounce-after 1s
max-msg-rate 1/h
rate-limit-max-wait 0
</domain>
""" + DSN_FILES_DOMAIN + """\
<domain mbox.example>
type file
file-format append-mbox
file-destination /var/lib/orvn/mail/$user
</domain>
<domain staged.example>
type file
file-format newfile-pickup
file-destination /var/lib/orvn/staged
</domain>
pickup /var/lib/orvn/pickup /var/lib/orvn/bad
"""


# Commands that never end, and one that leaves a child holding its output.
BOUNDS_CONFIG = LOCAL_CONFIG + "".join(f"""\
<domain {name}.example>
type pipe
command "/bin/sleep 100000"
</domain>
""" for name in ("hang", "list", "del")) + """\
<domain left.example>
type pipe
command "/var/lib/orvn/leave"
log-commands yes
</domain>
<acct-file /var/log/orvn/acct.csv>
records d
record-fields d rcpt
</acct-file>
"""

LEAVE = "#!/bin/sh\ncat > /dev/null\necho leaving\nsleep 100000 &\nexit 0\n"


def start(sandbox, config=LOCAL_CONFIG):
    for name, text in (("cap", CAP), ("leave", LEAVE)):
        with open(sandbox.path("lib", name), "w") as f:
            f.write(text)
        os.chmod(sandbox.path("lib", name), 0o755)
    for name in ("pickup", "bad"):
        os.makedirs(sandbox.path("lib", name), exist_ok=True)
    sandbox.write_config(config)
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    return d


def send(d, to, sender="sender@files.example", *extra):
    out = swaks(d, "--from", sender, *extra, to=to)
    assert RECEIVED in out, out


def runs(sandbox):
    """{first argument: (argument text, input)} of every command run."""
    folder = sandbox.path("lib", "out")
    found = {}
    if not os.path.isdir(folder):
        return found
    for name in os.listdir(folder):
        if name.endswith(".args"):
            base = os.path.join(folder, name[:-5])
            args = open(base + ".args").read()
            inp = open(base + ".in", "rb").read() if os.path.exists(base + ".in") else b""
            found[re.match(r"\[([^]]*)\]", args).group(1)] = (args, inp)
    return found


def notifications(sandbox):
    folder = sandbox.path("lib", "dsn")
    if not os.path.isdir(folder):
        return []
    # A file still being written has a ".tmp" name.
    return [open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder)) if not n.endswith(".tmp")]


def test_pipe_delivery_arguments_input_and_exit_status(sandbox):
    d = start(sandbox)
    send(d, "ok@pipe.example")
    send(d, "gone@pipe.example")
    # A transient failure makes its queue wait: those two have queues of
    # their own.
    send(d, "tmp1@tmp.example")
    send(d, "sig@sig.example")
    wait_until(lambda: len(runs(sandbox)) == 4, 30, "four command runs")
    r = runs(sandbox)
    body_type = re.fullmatch(r"\[ok\]\[pipe\.example\]\[(7BIT|8BITMIME)\]", r["ok"][0]).group(1)
    inp = r["ok"][1]
    assert inp.startswith(b"Return-Path: <sender@files.example>\nReceived: "), inp
    assert b"\r" not in inp
    assert b"\nSubject: e2e\n" in inp and b"\n\nhello from swaks\n" in inp, inp

    # 67 bounces with 5.1.1; the notification reaches the sender's file domain.
    wait_until(lambda: notifications(sandbox), 30, "the notification of the refused recipient")
    dsn = email.message_from_bytes(notifications(sandbox)[0].split(b"\n", 1)[1])
    statuses = [part for part in dsn.walk() if part.get_content_type() == "message/delivery-status"]
    assert statuses, dsn
    text = statuses[0].as_string()
    assert "Final-Recipient: rfc822;gone@pipe.example" in text, text
    assert "Status: 5.1.1" in text, text

    log = sandbox.log_text()
    assert re.search(r'\(p\d+\)running "/var/lib/orvn/cap ok pipe.example %s"' % body_type, log), log
    assert f'Error running "/var/lib/orvn/cap tmp1 tmp.example {body_type}": process exited returning 75' in log
    assert f'Error running "/var/lib/orvn/cap sig sig.example {body_type}": process was killed by signal 9' in log
    # Transient outcomes (75 and the signal) keep their recipients queued
    # and make no notification.
    assert len(notifications(sandbox)) == 1
    queued = sorted(a for m in stored_messages(sandbox).values() for a in addresses(m))
    assert queued == ["sig@sig.example", "tmp1@tmp.example"], queued
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def sleepers(d):
    """The "sleep 100000" processes in the daemon's namespace."""
    found = []
    space = os.readlink(f"/proc/{d.host_pid()}/ns/pid")
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{p}/ns/pid") != space:
                continue
            with open(f"/proc/{p}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[0].endswith(b"sleep") and argv[1:2] == [b"100000"]:
            found.append(p)
    return found


def delivered(sandbox):
    """The recipients of the "d" records written so far."""
    rcpts = []
    for name in glob.glob(sandbox.path("log", "acct-*.csv")):
        with open(name) as f:
            rcpts += [line.strip().split(",")[1] for line in f if line.startswith("d,")]
    return rcpts


def test_pipe_command_that_never_ends(sandbox):
    d = start(sandbox, BOUNDS_CONFIG)
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 10, "the command socket")
    for to in ("a@hang.example", "b@list.example", "c@del.example"):
        send(d, to)
    wait_until(lambda: len(sleepers(d)) == 3, 30, "three commands running")

    # Listing with a pause and deleting answer: the queue's running command
    # is ended, and its recipient stays queued.
    c = connect(sandbox)
    reply = c.command('<listQueue queue="list.example" pause="yes"/>')
    assert "<rcpt>b@list.example</rcpt>" in reply, reply
    assert c.command('<delete queue="del.example"/>') == \
        "<rsp><data></data><succ>1 recipient in 1 queue deleted.</succ></rsp>"
    c.close()

    # A stop ends what still runs; nothing is delivered or lost.
    d.signal(signal.SIGTERM)
    assert d.wait_exit(timeout=30) == 0
    log = sandbox.log_text()
    assert 'Error running "/bin/sleep 100000": process was ended by a stop' in log, log
    assert 'Error running "/bin/sleep 100000": process was ended as its queue was paused' in log, log
    assert delivered(sandbox) == []
    queued = sorted(a for m in stored_messages(sandbox).values() for a in addresses(m))
    assert queued == ["a@hang.example", "b@list.example"], queued

    d = start(sandbox, BOUNDS_CONFIG)
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 10, "the command socket")
    c = connect(sandbox)
    # The spool is loaded after the start.
    wait_until(lambda: "<name>hang.example</name><rcp>1</rcp>" in c.command('<showQueues queue="hang.example"/>'),
               20, "the recipient queued again")
    c.close()
    d.signal(signal.SIGTERM)
    assert d.wait_exit(timeout=30) == 0


def test_pipe_command_leaving_a_child_behind(sandbox):
    # The child keeps the captured output open; the record follows the
    # command's exit all the same.
    d = start(sandbox, BOUNDS_CONFIG)
    send(d, "x@left.example")
    wait_until(lambda: delivered(sandbox) == ["x@left.example"], 10, "the delivery record")
    wait_until(lambda: not stored_messages(sandbox), 10, "the emptied spool")
    assert re.search(r"\(p\d+\)process exited returning 0", sandbox.log_text())
    d.signal(signal.SIGTERM)
    assert d.wait_exit(timeout=30) == 0


def test_the_output_of_a_failed_command_stays_in_its_log_line(sandbox):
    """The command's output joins the log line of its failure with its CR
    and LF escaped: it cannot start a stamped line of its own."""
    d = start(sandbox)
    send(d, "say@pipe.example")
    d.wait_log(re.escape("process exited returning 70; output: "))
    log = sandbox.log_text()
    assert "returning 70; output: x\\r\\n2026-01-01 00:00:00 forged\n" in log, log
    assert not re.search(r"^\S+ \S+ 2026-01-01 00:00:00 forged", log, re.M), log
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_mbox_append_and_new_pickup_files(sandbox):
    d = start(sandbox)
    send(d, "box@mbox.example", "sender@files.example", "--body", "From here\n>From there\nlast")
    send(d, "box@mbox.example")
    path = sandbox.path("lib", "mail", "box")
    # The second append may still be under way when its "From " line shows.
    wait_until(lambda: os.path.exists(path) and len(mailbox.mbox(path)) == 2
               and mailbox.mbox(path)[1].get_payload().startswith("hello from swaks"), 30, "two messages in the mbox")
    box = mailbox.mbox(path)
    first, second = box[0], box[1]
    assert first.get_from().startswith("sender@files.example ")
    assert first["Return-Path"] == "<sender@files.example>"
    assert first.get_payload().startswith(">From here\n>>From there\nlast"), first.get_payload()
    assert second.get_payload().startswith("hello from swaks")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600

    send(d, "a@staged.example,b@staged.example")
    staged = sandbox.path("lib", "staged")
    # The file is written under a ".tmp" name and then renamed.
    wait_until(lambda: os.path.isdir(staged) and [n for n in os.listdir(staged) if not n.endswith(".tmp")], 30,
               "a new pickup file")
    names = os.listdir(staged)
    assert len(names) == 1 and re.fullmatch(r"[0-9a-f]{16}\.msg", names[0]), names
    text = open(os.path.join(staged, names[0]), "rb").read()
    assert text.startswith(b"x-sender: sender@files.example\nx-receiver: a@staged.example\n"
                           b"x-receiver: b@staged.example\nReturn-Path: <sender@files.example>\n"), text

    # Dropped into the pickup directory, it is taken in and delivered again.
    shutil.move(os.path.join(staged, names[0]), sandbox.path("lib", "pickup", names[0]))
    wait_until(lambda: os.listdir(staged) and not os.listdir(staged)[0].endswith(".tmp")
               and len(os.listdir(staged)) == 1 and not os.listdir(sandbox.path("lib", "pickup")), 30,
               "the picked-up message delivered again")
    again = open(os.path.join(staged, os.listdir(staged)[0]), "rb").read()
    assert again.startswith(b"x-sender: sender@files.example\nx-receiver: a@staged.example\n"
                            b"x-receiver: b@staged.example\n"), again
    assert b"Subject: e2e" in again
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_expired_recipient_bounces_with_4_4_7(sandbox):
    d = start(sandbox)
    # The first message takes two seconds; the second, queued meanwhile,
    # is then held back by the message rate and has waited longer than
    # bounce-after when the run ends: it is bounced as expired.
    send(d, "slow@slow.example")
    send(d, "late@slow.example")
    wait_until(lambda: notifications(sandbox), 30, "the expiry notification")
    dsn = notifications(sandbox)[0].decode(errors="replace")
    assert "Final-Recipient: rfc822;late@slow.example" in dsn, dsn
    assert "Status: 4.4.7 (delivery time expired)" in dsn, dsn
    assert "late" not in runs(sandbox)
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# Quoted local parts with the bytes a header comment must quote.
COMMENT_SENDERS = ['"a) by evil.test (x"@src.test', '"a(b"@src.test', '"a\\\\b"@src.test', '"(\\\\)"@src.test']
# Client names EHLO takes with bytes that open or close a comment or end a
# token, and an ordinary name and address literal, written as they are.
CLIENT_NAMES = ["x)by(y", "a(b", "b)", "a\\b", 'q"t', "x;by", "client.test", "[127.0.0.1]"]
PLAIN_NAMES = {"client.test", "[127.0.0.1]"}


def client_name(field):
    """The client's name of the from clause, parsed as one token followed by
    the comment with the client's address and then the by clause, and
    whether it was written as a quoted string."""
    assert field.startswith("from "), field
    value = field[len("from "):]
    quoted = value.startswith('"')
    parse = {'"': _header_value_parser.get_quoted_string,
             "[": _header_value_parser.get_domain_literal}.get(value[:1], _header_value_parser.get_dot_atom)
    token, rest = parse(value)
    comments = [t.content for t in walk(token) if t.token_type == "comment"]
    assert rest.startswith("by ") and comments == ["127.0.0.1"] and not token.all_defects, (field, rest, comments)
    return (token.content if quoted else value[:value.index(" (127.0.0.1) by ")]), quoted


def walk(token):
    yield token
    for t in token if isinstance(token, list) else ():
        yield from walk(t)


def test_the_sender_and_the_client_name_stay_in_place_in_the_received_field(sandbox):
    """Each delivered Received field parses whole: the client's name is one
    token of the from clause, followed by the comment with its address, and
    the envelope-from comment ends where the field does and holds the sender
    exactly."""
    d = start(sandbox)
    for sender in COMMENT_SENDERS:
        send(d, "r@files.example", sender)
    for name in CLIENT_NAMES:
        send(d, "r@files.example", "e@src.test", "--ehlo", name)
    total = len(COMMENT_SENDERS) + len(CLIENT_NAMES)
    wait_until(lambda: len(notifications(sandbox)) == total, 30, "the delivered messages")
    found, names = set(), {}
    for data in notifications(sandbox):
        field = email.message_from_bytes(data)["Received"]
        head, _, tail = field.partition("; ")
        name, quoted = client_name(head)
        names[name] = quoted
        date, marker, comment = tail.partition(" (envelope-from <")
        assert marker and " by evil.test" not in head and email.utils.parsedate_to_datetime(date), field
        token, rest = _header_value_parser.get_cfws("(envelope-from <" + comment)
        assert rest == "" and not token.all_defects, (field, rest, token.all_defects)
        (content,) = [t.content for t in token if t.token_type == "comment"]
        found.add(content)
    assert found == {f"envelope-from <{s}>" for s in COMMENT_SENDERS + ["e@src.test"]}, found
    # Only names other than a domain name or address literal are quoted.
    assert all(names.get(n) == (n not in PLAIN_NAMES) for n in CLIENT_NAMES), names
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


# The delivery and deferral records that records() reads.
DELIVERY_RECORDS = """\
<acct-file /var/log/orvn/acct.csv>
records d,t
record-fields d rcpt
record-fields t rcpt,dsnStatus,dsnDiag
</acct-file>
"""

# Mail readers' users of one mbox folder, four domains (four queues) sharing
# it; a failed append is tried again after 1 s.
MBOX_CONFIG = BASE_CONFIG + RELAY_LISTENER + DSN_FILES_DOMAIN + "".join(f"""\
<domain {name}.example>
type file
file-format append-mbox
file-destination /var/lib/orvn/mail/$user
retry-after 1s
</domain>
""" for name in ("mbox", "mbox2", "mbox3", "mbox4")) + DELIVERY_RECORDS

KEPT = "From kept@files.example Sat Jan  1 00:00:00 2026\nSubject: kept\n\nkept message\n"


def records(sandbox, kind):
    """The fields after the type of every record of that type so far."""
    rows = []
    for name in sorted(glob.glob(sandbox.path("log", "acct-*.csv"))):
        with open(name, newline="") as f:
            rows += [row[1:] for row in csv.reader(f) if row and row[0] == kind]
    return rows


def mbox_subjects(path):
    return [m["Subject"] for m in mailbox.mbox(path)] if os.path.exists(path) else []


def hold_lock(path, text=""):
    """A mail reader's open, exclusively locked mbox at path."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        f.write(text)
    f = open(path, "r+")
    fcntl.flock(f, fcntl.LOCK_EX)
    return f


def test_a_replaced_mbox_and_one_without_a_final_line_end_are_appended_to_apart(sandbox):
    d = start(sandbox, MBOX_CONFIG)
    mail = sandbox.path("lib", "mail")
    # A reader holds bob's mbox while the message comes, writes the messages
    # it keeps into a new file, renames that over the mbox and closes.
    reader = hold_lock(os.path.join(mail, "bob"), KEPT + KEPT.replace("kept", "gone"))
    send(d, "bob@mbox.example", "sender@files.example", "--header", "Subject: one")
    time.sleep(1.5)
    with open(os.path.join(mail, "bob.new"), "w") as f:
        f.write(KEPT)
    os.rename(os.path.join(mail, "bob.new"), os.path.join(mail, "bob"))
    reader.close()
    # Carol's mbox ends in a partial line, as an append cut short leaves it.
    with open(os.path.join(mail, "carol"), "w") as f:
        f.write(KEPT + "a line cut sh")
    send(d, "bob@mbox.example", "sender@files.example", "--header", "Subject: two")
    send(d, "carol@mbox.example", "sender@files.example", "--header", "Subject: three")
    wait_until(lambda: sorted(r[0] for r in records(sandbox, "d")) ==
               ["bob@mbox.example", "bob@mbox.example", "carol@mbox.example"], 30, "three delivery records")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert sorted(mbox_subjects(os.path.join(mail, "bob"))) == ["kept", "one", "two"]
    carol = mailbox.mbox(os.path.join(mail, "carol"))
    assert [m["Subject"] for m in carol] == ["kept", "three"]
    assert carol[0].get_payload() == "kept message\na line cut sh\n", carol[0].get_payload()
    assert carol[1].get_from().startswith("sender@files.example ")


def test_a_mail_reader_holding_a_lock_holds_neither_other_mail_nor_a_stop(sandbox):
    d = start(sandbox, MBOX_CONFIG)
    mail = sandbox.path("lib", "mail")
    reader = hold_lock(os.path.join(mail, "bob"))
    started = time.monotonic()
    # Four messages for bob from four queues: one worker waits for the
    # reader's lock, the others for that worker; alice's message is not held
    # up.
    for i, domain in enumerate(("mbox", "mbox2", "mbox3", "mbox4")):
        send(d, f"bob@{domain}.example", "sender@files.example", "--header", f"Subject: bob{i}")
    time.sleep(2)
    send(d, "alice@mbox.example", "sender@files.example", "--header", "Subject: alice")
    wait_until(lambda: mbox_subjects(os.path.join(mail, "alice")) == ["alice"], 10, "alice's message")
    # The wait for the reader's lock ends with a temporary failure.
    failed = wait_until(lambda: records(sandbox, "t"), 30, "a temporary failure for bob")
    waited = time.monotonic() - started
    assert failed[0][0] == "bob@mbox.example" and failed[0][1].startswith("4.3.0") and "flock" in failed[0][2], \
        failed
    assert 15 < waited < 30, waited
    # A stop while workers wait for either lock ends within seconds; no
    # record or append for bob.
    stopping = time.monotonic()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    stopped = time.monotonic() - stopping
    assert stopped < 5, stopped
    assert [r[0] for r in records(sandbox, "d")] == ["alice@mbox.example"]
    assert os.path.getsize(os.path.join(mail, "bob")) == 0
    reader.close()

    # Once the reader has let go, the next run delivers each of bob's once.
    d = start(sandbox, MBOX_CONFIG)
    wait_until(lambda: len(mbox_subjects(os.path.join(mail, "bob"))) >= 4, 20, "bob's messages")
    wait_until(lambda: len(records(sandbox, "d")) == 5 and not stored_messages(sandbox), 20, "the delivery records")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert sorted(mbox_subjects(os.path.join(mail, "bob"))) == ["bob0", "bob1", "bob2", "bob3"]
    assert sorted(r[0] for r in records(sandbox, "d")) == ["alice@mbox.example"] + \
        [f"bob@{name}.example" for name in ("mbox", "mbox2", "mbox3", "mbox4")]
    print(f"\nfirst temporary failure after {waited:.1f} s; stop took {stopped:.1f} s")
