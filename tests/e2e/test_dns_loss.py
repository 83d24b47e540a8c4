"""DNS on the wire with mail for 200 domains, each with its own MX record. A
lost DNS datagram costs a retransmission, not the query time-out: the
daemon resolves through a forwarder (lossy_dns.py) in front of dnsmasq that
drops the first datagram of every query, and the mail is delivered well
within the 30 s time-out. The queries leave from many source ports, each
carrying a small group, with ids that are all different."""

import itertools
import json
import os
import time

from conftest import BASE_CONFIG, RELAY_LISTENER
from test_mail import stored_messages
from test_smtp_delivery import HOSTILE_DNS, recipients, stop, wait_for, world

HERE = os.path.dirname(os.path.abspath(__file__))
LOSSY_DNS = os.path.join(HERE, "lossy_dns.py")
DOMAINS = 200

CONFIG = BASE_CONFIG + """\
name-server 127.0.0.3
name-query-timeout 30s
discard-bad-mailers no
""" + RELAY_LISTENER


def send_to_every_domain(d, rcpts):
    inject = ("import smtplib\n"
              "c = smtplib.SMTP('127.0.0.1', 25, timeout=20)\n"
              f"c.sendmail('sender@sender.example', {rcpts!r}, b'Subject: dns\\r\\n\\r\\nbody\\r\\n')\n"
              "c.quit()\n")
    r = d.client(["/usr/bin/python3", "-c", inject])
    assert r.returncode == 0, r.stdout + r.stderr


def test_first_datagram_of_every_query_lost(sandbox):
    sandbox.write_config(CONFIG)
    domains = [f"d{i}.example" for i in range(DOMAINS)]
    records = {"mx": [(d, f"mx.{d}", 10) for d in domains] + [("sender.example", "mx.d0.example", 10)],
               "a": [(f"mx.{d}", "127.0.0.20") for d in domains]}
    forwarder = (f'/usr/bin/python3 {LOSSY_DNS} --listen 127.0.0.3:53 --upstream 127.0.0.1:53 --drop-first '
                 f'--count "$T/x/dropped" --ready "$T/x/dns-ready" &\n'
                 'i=0; while [ ! -e "$T/x/dns-ready" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n')
    d = sandbox.start(prefix=world(["127.0.0.20"], records, 'mkdir -p "$T/x"\n' + forwarder))
    d.wait_running()
    d.wait_listening()
    rcpts = [f"r@{dom}" for dom in domains]
    send_to_every_domain(d, rcpts)
    start = time.monotonic()
    wait_for(sandbox, lambda: len(recipients(sandbox, "127.0.0.20")) >= DOMAINS, 25, "mail for every domain")
    took = time.monotonic() - start
    assert recipients(sandbox, "127.0.0.20") == sorted(rcpts)
    with open(sandbox.path("x", "dropped")) as f:
        dropped = int(f.read())
    # Every domain's MX question lost its first datagram.
    assert dropped >= DOMAINS, dropped
    assert took < 12, f"{took:.1f} s"
    wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
    stop(sandbox, d)


def test_queries_leave_from_many_ports_with_distinct_ids(sandbox):
    """hostile_dns.py notes the source port and id of every question, in the
    order they arrive: at least 200, no two with one id, and no more than a
    group of 8 in a row from one port. (The system may draw a port again
    later, never for the next group: the last one is still open then.)"""
    sandbox.write_config(CONFIG)
    domains = [f"d{i}.example" for i in range(DOMAINS)]
    zone = {"mx": [[d, f"mx.{d}", 10] for d in domains], "a": [[f"mx.{d}", "127.0.0.20"] for d in domains]}
    with open(sandbox.path("lib", "zone.json"), "w") as f:
        json.dump(zone, f)
    server = (f'/usr/bin/python3 {HOSTILE_DNS} --listen 127.0.0.3:53 --zone /var/lib/orvn/zone.json '
              '--log "$T/x/queries" --ready "$T/x/dns-ready" &\n'
              'i=0; while [ ! -e "$T/x/dns-ready" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n')
    d = sandbox.start(prefix=world(["127.0.0.20"], {"mx": [], "a": []}, 'mkdir -p "$T/x"\n' + server))
    d.wait_running()
    d.wait_listening()
    rcpts = [f"r@{dom}" for dom in domains]
    send_to_every_domain(d, rcpts)
    wait_for(sandbox, lambda: len(recipients(sandbox, "127.0.0.20")) >= DOMAINS, 25, "mail for every domain")
    stop(sandbox, d)
    with open(sandbox.path("x", "queries")) as f:
        queries = [line.split() for line in f]
    assert len(queries) >= 2 * DOMAINS, len(queries)
    ids = {id_ for _, id_, _, _ in queries}
    questions = {(qtype, name) for _, _, qtype, name in queries}
    assert len(ids) == len(questions), (len(ids), len(questions), len(queries))
    groups = [len(list(run)) for _, run in itertools.groupby(port for port, _, _, _ in queries)]
    assert len(groups) >= len(queries) // 8 and max(groups) <= 8, groups
