"""The queue and recipient commands of the command channel against the
running daemon: queues paused by name and filled through swaks, the queue
statistics with their filters and sort orders, the recipient listing with
its filters, deletion with accounting records, silent and with a delivery
status notification, and pause, resume, schedule and setQueue changing what
the queues do."""

import os
import re
import time

from conftest import BASE_CONFIG
from test_command_channel import connect, start
from test_mail import RECEIVED
from test_smtp_delivery import messages, recipients, stop, wait_for, world

CONFIG = BASE_CONFIG + """\
name-server 127.0.0.1
discard-bad-mailers no
smtp-listener 127.0.0.1:25 source=internal
<source internal>
always-allow-relaying yes
process-x-job yes
</source>
<domain *>
retry-after 2s
</domain>
<acct-file "|/var/lib/orvn/acctpipe /var/lib/orvn/seen.csv">
records b
record-fields b orig,rcpt,dsnAction,dsnStatus,dsnDiag,jobId
</acct-file>
"""

RECORDS = {
    "mx": [("dest.example", "mx.dest.example", 10), ("other.example", "mx.dest.example", 10),
           ("sender.example", "mx.dest.example", 10)],
    "a": [("mx.dest.example", "127.0.0.12")],
}
EXCHANGER = "127.0.0.12"


def send(d, to, subject, job=None):
    extra = ["--add-header", f"X-Job: {job}"] if job else []
    r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "sender@sender.example", "--to", to,
                  "--header", f"Subject: {subject}", "--body", "queued"] + extra)
    assert RECEIVED in r.stdout + r.stderr, r.stdout + r.stderr


def ok(text):
    return f"<rsp><data></data><succ>{text}</succ></rsp>"


def queue_xml(name, rcpts, paused="yes", mode="normal"):
    return (f"<queue><name>{re.escape(name)}</name><rcp>{rcpts}</rcp><kb>\\d+\\.\\d</kb><conn>0</conn>"
            f"<paused>{paused}</paused><mode>{mode}</mode></queue>")


def msg_xml(queue, rcpt, subject, job=None):
    text = (f"<msg><queue>{re.escape(queue)}</queue><orig>sender@sender\\.example</orig><rcpt>{re.escape(rcpt)}</rcpt>"
            f"<file>/var/spool/orvn/[0-9A-F]+/[0-9A-F]{{8}}</file>"
            f"<timeQueued>\\d{{4}}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</timeQueued>"
            f"<header_subject>{re.escape(subject)}</header_subject>")
    if job:
        text += f"<jobId>{job}</jobId>"
    return text + "</msg>"


def bounce_lines(sandbox):
    try:
        with open(sandbox.path("lib", "seen.csv"), newline="") as f:
            return [line for line in f.read().split("\r\n") if line.startswith("b,")]
    except FileNotFoundError:
        return []


def test_queue_and_recipient_commands(sandbox):
    pipe = sandbox.path("lib", "acctpipe")
    with open(pipe, "w") as f:
        f.write('#!/bin/sh\nexec cat >> "$1"\n')
    os.chmod(pipe, 0o755)
    d = start(sandbox, CONFIG, prefix=world([EXCHANGER], RECORDS))
    d.wait_listening()
    c = connect(sandbox)

    # Paused by name before any queue exists; the queues are made paused.
    for name in ("dest.example", "other.example", "nomail.example"):
        assert c.command(f'<pauseQueue queue="{name}"/>') == ok("queue(s) paused.")
    d.wait_log(r"Paused dest\.example: 0 queues$")
    assert c.command('<pauseQueue queue="*.example"/>') == \
        ('<rsp><data></data><fail>Invalid domain: must be either a specific domain or &quot;*&quot;.'
         '</fail></rsp>')
    send(d, "a@dest.example,b@dest.example", "one", job="j1")
    send(d, "c@dest.example", "two & more", job="j2")
    send(d, "d@other.example,e@other.example", "three")

    # Statistics: sort, filters and maxItems, byte for byte but the sizes.
    cases = [
        ('<showQueues queue="*.example/*" sort="rcpt"/>',
         queue_xml("dest.example", 3) + queue_xml("other.example", 2), "2 of 2 matching queues."),
        ('<showQueues queue="*.example/*" sort="RCPT" maxItems="1"/>',
         queue_xml("dest.example", 3), "1 of 2 matching queues."),
        ('<showQueues queue="*.example/*" sort="name" maxItems="7x"/>',
         queue_xml("dest.example", 3) + queue_xml("other.example", 2), "2 of 2 matching queues."),
        ('<showQueues queue="*.example/*" paused="no"/>', "", "0 of 0 matching queues."),
        ('<showQueues queue="*.example/*" connected="yes"/>', "", "0 of 0 matching queues."),
        ('<showQueues queue="*" paused="yes" sort="size"/>',
         queue_xml("dest.example", 3) + queue_xml("other.example", 2)
         + "<queue><name>nomail\\.example</name><paused>yes</paused><mode>normal</mode></queue>",
         "3 of 3 matching queues."),
        ('<showQueues queue="nomail.example" paused="both"/>', "", "0 of 0 matching queues."),
        ('<showDomains domain="*.example" sort="rcpt" maxItems="1"/>',
         "<domain><name>dest\\.example</name><rcp>3</rcp><kb>\\d+\\.\\d</kb><conn>0</conn></domain>",
         "1 of 2 domains."),
    ]
    for command, data, message in cases:
        reply = c.command(command)
        assert re.fullmatch(f"<rsp><data>{data}</data><succ>{re.escape(message)}</succ></rsp>", reply), \
            command + "\n" + reply
    assert c.command('<showQueues queue="*/*" maxItems="0"/>') == \
        "<rsp><data></data><fail>Invalid maxItems.</fail></rsp>"
    assert c.command('<showQueues queue="*/*" mode=""/>') == \
        "<rsp><data></data><fail>Invalid mode criteria.</fail></rsp>"

    # The recipient listing with its filters.
    one_a = msg_xml("dest.example", "a@dest.example", "one", "j1")
    one_b = msg_xml("dest.example", "b@dest.example", "one", "j1")
    two = msg_xml("dest.example", "c@dest.example", "two & more".replace("&", "&amp;"), "j2")
    listings = [
        ('<listQueue queue="dest.example" jobId="J1"/>', one_a + one_b),
        ('<listQueue queue="dest.example" maxItems="1"/>', one_a),
        ('<listQueue queue="*.example/*" rcpt="C@dest.example" pause=""/>', two),
        ('<listQueue queue="dest.example" orig="nobody@sender.example"/>', ""),
    ]
    for command, data in listings:
        reply = c.command(command)
        assert re.fullmatch(f"<rsp><data>{data}</data><succ></succ></rsp>", reply), command + "\n" + reply
    assert c.command('<listQueue queue="dest.example" maxItems="2x"/>') == \
        "<rsp><data></data><fail>Error parsing maxItems: trailing characters after value.</fail></rsp>"

    # Deletion with accounting records.
    assert c.command('<delete queue="dest.example" jobId="j1" accounting="no"/>') == \
        ok("2 recipients in 1 queue deleted.")
    d.wait_log(r'^.* Deleting from queue dest\.example with jobId="j1"$')
    d.wait_log(r'Done deleting from queue dest\.example with jobId="j1": 2 recipients$')
    wait_for(sandbox, lambda: len(bounce_lines(sandbox)) == 2, 20, "the two bounce records")
    for line, rcpt in zip(sorted(bounce_lines(sandbox)), ("a@dest.example", "b@dest.example")):
        assert re.fullmatch(rf"b,sender@sender\.example,{re.escape(rcpt)},failed,5\.0\.0[^,]*,"
                            r"x-orvn;deleted by administrator,j1", line), line
    # Silent deletion, and one with a notification to the sender.
    assert c.command('<delete queue="other.example" rcpt="e@other.example"/>') == \
        ok("1 recipient in 1 queue deleted.")
    # The log lines name every filter applied.
    d.wait_log(r'Done deleting from queue other\.example with rcpt="e@other\.example": 1 recipient$')
    assert c.command('<delete queue="other.example" rcpt="d@other.example" dsn=""/>') == \
        ok("1 recipient in 1 queue deleted.")
    assert c.command('<delete queue="none.example/*"/>') == ok("0 recipients in 0 queues deleted.")
    wait_for(sandbox, lambda: len(messages(sandbox, EXCHANGER)) == 1, 30, "the notification of the deletion")
    env, content = messages(sandbox, EXCHANGER)[0]
    assert env[:2] == ["MAIL <>", "RCPT sender@sender.example"], env
    text = content.decode(errors="replace")
    assert "d@other.example" in text and "deleted by administrator" in text, text
    assert len(bounce_lines(sandbox)) == 2
    reply = c.command('<listQueue queue="*.example/*"/>')
    assert re.fullmatch(f"<rsp><data>{two}</data><succ></succ></rsp>", reply), reply

    # Backoff mode by command, then back.
    assert c.command('<setQueue queue="dest.example" mode="Backoff"/>') == ok("1 queue set.")
    assert re.fullmatch(f"<rsp><data>{queue_xml('dest.example', 1, mode='backoff')}</data>"
                        r"<succ>1 of 1 matching queue\.</succ></rsp>",
                        c.command('<showQueues queue="*.example/*" mode="backoff"/>'))
    assert c.command('<setQueue queue="dest.example" mode="normal"/>') == ok("1 queue set.")
    assert c.command('<setQueue queue="dest.example"  mode="back"/>') == \
        "<rsp><data></data><fail>Invalid mode specified.</fail></rsp>"

    # Scheduling a paused queue sends nothing; resuming it does.
    assert c.command('<schedule queue="*.example/*"/>') == ok("1 of 3 matching queues scheduled.")
    time.sleep(1)
    assert recipients(sandbox, EXCHANGER) == ["sender@sender.example"]
    assert c.command('<resumeQueue queue="dest.example"/>') == ok("queue(s) resumed.")
    d.wait_log(r"Resumed dest\.example: 1 queue$")
    wait_for(sandbox, lambda: "c@dest.example" in recipients(sandbox, EXCHANGER), 30, "the resumed delivery")
    assert c.command('<schedule queue="dest.example"/>') == ok("0 of 1 matching queue scheduled.")
    c.close()
    stop(sandbox, d)
