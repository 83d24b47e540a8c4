"""A lost DNS datagram costs a retransmission, not the query time-out: the
daemon resolves through a forwarder (lossy_dns.py) in front of dnsmasq that
drops the first datagram of every query, and mail for 200 domains, each with
its own MX record, is delivered well within the 30 s time-out."""

import os
import time

from conftest import BASE_CONFIG, RELAY_LISTENER
from test_mail import stored_messages
from test_smtp_delivery import recipients, stop, wait_for, world

HERE = os.path.dirname(os.path.abspath(__file__))
LOSSY_DNS = os.path.join(HERE, "lossy_dns.py")
DOMAINS = 200

CONFIG = BASE_CONFIG + """\
name-server 127.0.0.3
name-query-timeout 30s
discard-bad-mailers no
""" + RELAY_LISTENER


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
    inject = ("import smtplib\n"
              "c = smtplib.SMTP('127.0.0.1', 25, timeout=20)\n"
              f"c.sendmail('sender@sender.example', {rcpts!r}, b'Subject: dns loss\\r\\n\\r\\nbody\\r\\n')\n"
              "c.quit()\n")
    r = d.client(["/usr/bin/python3", "-c", inject])
    assert r.returncode == 0, r.stdout + r.stderr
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
