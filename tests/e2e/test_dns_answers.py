"""DNS answers from a careless name server (hostile_dns.py): an MX answer of
56 KB sent in one datagram without the truncation flag is no answer. Its
first 1,232 bytes list only exchangers of preference 20; the preferred one
comes last. The message waits and is tried again, and never goes to a
lower exchanger; a control domain with an answer of normal size goes to
its preferred one."""

import json

from conftest import BASE_CONFIG, RELAY_LISTENER
from test_mail import stored_messages
from test_smtp_delivery import EXCHANGER, HOSTILE_DNS, TQ_ACCT, acct_records, recipients, send, stop, wait_for

CONFIG = BASE_CONFIG + "name-server 127.0.0.3\ndiscard-bad-mailers no\n" + RELAY_LISTENER + TQ_ACCT + """\
<domain *>
retry-after 2s
</domain>
"""


def test_an_mx_answer_longer_than_the_buffer_is_never_used_in_part(sandbox):
    sandbox.write_config(CONFIG)
    zone = {"mx": [["big.test", "low.big.test", 20]] * 1999 + [["big.test", "best.big.test", 10],
                                                               ["ok.test", "low.ok.test", 20],
                                                               ["ok.test", "best.ok.test", 10]],
            "a": [["low.big.test", "127.0.0.13"], ["best.big.test", "127.0.0.12"],
                  ["low.ok.test", "127.0.0.13"], ["best.ok.test", "127.0.0.12"]]}
    with open(sandbox.path("lib", "zone.json"), "w") as f:
        json.dump(zone, f)
    prefix = f"""
mkdir -p "$T/x"
/usr/bin/python3 {HOSTILE_DNS} --listen 127.0.0.3:53 --zone /var/lib/orvn/zone.json --log "$T/x/queries" \
  --ready "$T/dns-ready" &
/usr/bin/python3 {EXCHANGER} --dir "$T/x" --listen 127.0.0.12:25 --listen 127.0.0.13:25 &
i=0; while {{ [ ! -e "$T/dns-ready" ] || [ ! -e "$T/x/ready" ]; }} && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
"""
    d = sandbox.start(prefix=prefix)
    d.wait_running()
    d.wait_listening()
    send(d, "r@big.test")
    send(d, "r@ok.test")
    wait_for(sandbox, lambda: recipients(sandbox, "127.0.0.12") == ["r@ok.test"], 30, "the control mail")

    def asked():
        with open(sandbox.path("x", "queries")) as f:
            return [line.split()[2:] for line in f]
    # Each attempt asks up to five times; the long answer never counts.
    wait_for(sandbox, lambda: asked().count(["15", "big.test"]) > 5 or recipients(sandbox, "127.0.0.13"), 30,
             "a second attempt for big.test")
    assert recipients(sandbox, "127.0.0.13") == []
    assert recipients(sandbox, "127.0.0.12") == ["r@ok.test"]
    assert ["1", "low.big.test"] not in asked(), asked()
    assert stored_messages(sandbox)
    stop(sandbox, d)
    big = [st for q, st, _ in acct_records(sandbox, "tq") if q == "big.test"]
    assert big and all(st.startswith("4.") for st in big), acct_records(sandbox, "tq")
