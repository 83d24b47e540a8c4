"""STARTTLS at delivery: exchanger.py servers on 127.0.0.x offer it with a
self-signed certificate or one from a test authority that the namespace's
system trust store holds, or do not offer it, or trickle their handshake;
each records whether a MAIL command came over TLS or in plain text."""

import os
import subprocess
import time

from test_smtp_delivery import (CONFIG, TQ_ACCT, acct_records, connections, messages, recipients, send, stop, wait_for,
                                world)
from test_mail import stored_messages

# domain, its settings, its exchanger, how the exchanger offers STARTTLS
# (a certificate's name, "self" for the self-signed one, None for no
# STARTTLS), and the outcome: "tls" or "plain" for a delivery, else the
# status of the transient failure that keeps the message queued.
CASES = [
    ("self.example", "verify-starttls-peer yes", "127.0.0.31", "self", "4.7.1"),
    ("plain.example", "verify-starttls-peer yes", "127.0.0.32", None, "4.7.4"),
    ("good.example", "verify-starttls-peer yes", "127.0.0.33", "mx.good.example", "tls"),
    ("other.example", "verify-starttls-peer yes", "127.0.0.34", "mx.good.example", "4.7.1"),
    ("opportunistic.example", "use-starttls yes", "127.0.0.35", "self", "tls"),
    ("default.example", "", "127.0.0.36", "self", "plain"),
]


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def credentials(folder):
    """A test authority (ca.pem), certificates it signed for
    mx.good.example and for the address 127.0.0.41, and a self-signed one
    for mx.self.example, each <name>.pem with <name>.key."""
    os.makedirs(folder)
    path = lambda name: os.path.join(folder, name)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *key, "-days", "2", "-subj", "/CN=Oravane Test Authority", "-keyout", path("ca.key"),
            "-out", path("ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-x509", *key, "-days", "2", "-subj", "/CN=mx.self.example", "-keyout", path("self.key"),
            "-out", path("self.pem"), "-addext", "subjectAltName=DNS:mx.self.example")
    for name, san in (("mx.good.example", "DNS:mx.good.example"), ("127.0.0.41", "IP:127.0.0.41")):
        with open(path("san.ext"), "w") as f:
            f.write(f"subjectAltName={san}\n")
        openssl("req", "-new", *key, "-subj", f"/CN={name}", "-keyout", path(name + ".key"), "-out", path("good.csr"))
        openssl("x509", "-req", "-in", path("good.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", path("san.ext"), "-out", path(name + ".pem"))
    return path


def mail_commands(sandbox, address):
    """"tls" or "plain" for each MAIL command the exchanger got."""
    return connections(sandbox, address, "mail")


def start_trusting(sandbox, path, domains, records, servers):
    """Starts the daemon with the domains, the test authority trusted and an
    exchanger at each (address, certificate name or None), and sends one
    message to each domain."""
    sandbox.write_config(CONFIG + TQ_ACCT + "".join(domains.values()))
    tls = " ".join(f"--tls {a} {path(c + '.pem')} {path(c + '.key')}" for a, c in servers if c)
    trust = f'mkdir -p /etc/ssl/certs; cat {path("ca.pem")} >> /etc/ssl/certs/ca-certificates.crt\n'
    d = sandbox.start(prefix=trust + world([a for a, _ in servers], records, options=tls))
    d.wait_running()
    d.wait_listening()
    for domain in domains:
        send(d, f"one@{domain}")
    return d


def failures(sandbox, domain):
    """The status codes of the domain's deferrals and failures."""
    return [st.split(" ")[0] for q, st, _ in acct_records(sandbox, "tq") if q == domain]


def test_peer_verification_uses_starttls_and_never_sends_to_an_unverified_peer(sandbox):
    path = credentials(sandbox.path("tls"))
    domains = {d: f"<domain {d}>\n{s}\n</domain>\n" for d, s, *_ in CASES}
    records = {"mx": [(d, f"mx.{d}", 10) for d, *_ in CASES],
               "a": [(f"mx.{d}", a) for d, _, a, *_ in CASES]}
    d = start_trusting(sandbox, path, domains, records, [(a, c) for _, _, a, c, _ in CASES])

    # Each refused delivery fails at least twice (retry-after 2 s), with its
    # status, and its exchanger never gets a MAIL command.
    for domain, _, address, _, outcome in CASES:
        if outcome not in ("tls", "plain"):
            wait_for(sandbox, lambda: len(failures(sandbox, domain)) >= 2 or mail_commands(sandbox, address), 30,
                     f"two failures for {domain}")
            assert mail_commands(sandbox, address) == [], domain
            assert set(failures(sandbox, domain)) == {outcome}, (domain, failures(sandbox, domain))
    for domain, _, address, _, outcome in CASES:
        if outcome in ("tls", "plain"):
            wait_for(sandbox, lambda: mail_commands(sandbox, address), 30, f"the delivery to {domain}")
            assert mail_commands(sandbox, address) == [outcome], domain
    assert len(stored_messages(sandbox)) == 3
    stop(sandbox, d)


# domain, its route (None: its MX), its exchanger, the certificate there,
# the outcome as in CASES, and the server name the exchanger saw ("-": none).
ROUTES = [
    ("literal.example", "[127.0.0.41]", "127.0.0.41", "127.0.0.41", "tls", "-"),
    ("wrongaddress.example", "[127.0.0.42]", "127.0.0.42", "127.0.0.41", "4.7.1", "-"),
    ("wrongname.example", "[127.0.0.43]", "127.0.0.43", "mx.good.example", "4.7.1", "-"),
    ("named.example", None, "127.0.0.44", "mx.good.example", "tls", "mx.good.example"),
]


def test_an_address_literal_route_is_verified_as_an_address(sandbox):
    path = credentials(sandbox.path("tls"))
    domains = {d: f"<domain {d}>\nverify-starttls-peer yes\n" + (f"route {r}\n" if r else "") + "</domain>\n"
               for d, r, *_ in ROUTES}
    records = {"mx": [("named.example", "mx.good.example", 10)], "a": [("mx.good.example", "127.0.0.44")]}
    d = start_trusting(sandbox, path, domains, records, [(a, c) for _, _, a, c, *_ in ROUTES])

    for domain, _, address, _, outcome, _ in ROUTES:
        if outcome == "tls":
            wait_for(sandbox, lambda: mail_commands(sandbox, address), 30, f"the delivery to {domain}")
        else:
            wait_for(sandbox, lambda: len(failures(sandbox, domain)) >= 2 or mail_commands(sandbox, address), 30,
                     f"two failures for {domain}")
            assert set(failures(sandbox, domain)) == {outcome}, (domain, failures(sandbox, domain))
    for domain, _, address, _, outcome, name in ROUTES:
        assert mail_commands(sandbox, address) == (["tls"] if outcome == "tls" else []), domain
        seen = connections(sandbox, address, "sni")
        assert seen and set(seen) == {name}, (domain, seen)
    assert len(stored_messages(sandbox)) == 2
    stop(sandbox, d)


def test_a_trickled_handshake_ends_the_attempt_and_frees_its_worker(sandbox):
    # The exchanger of slow.example answers STARTTLS and then sends its
    # handshake one byte every 0.5 s. The two SMTP-out workers take its two
    # messages; each attempt must end at the time-out with a silent
    # exchanger's record, so that mail for other.example goes meanwhile.
    timeout = 3
    path = credentials(sandbox.path("tls"))
    sandbox.write_config(CONFIG + TQ_ACCT + f"""\
total-max-smtp-out 2
<domain slow.example>
use-starttls yes
smtp-default-timeout {timeout}s
max-msg-per-connection 1
</domain>
""")
    records = {"mx": [("slow.example", "mx.slow.example", 10), ("other.example", "mx.other.example", 10)],
               "a": [("mx.slow.example", "127.0.0.37"), ("mx.other.example", "127.0.0.38")]}
    options = f"--trickle handshake --tls 127.0.0.37 {path('self.pem')} {path('self.key')}"
    d = sandbox.start(prefix=world(["127.0.0.37", "127.0.0.38"], records, options=options))
    d.wait_running()
    d.wait_listening()
    send(d, "one@slow.example")
    send(d, "two@slow.example")
    # Under load the second handshake may begin a while after the first; the
    # bound counts from the later one.
    wait_for(sandbox, lambda: len(connections(sandbox, "127.0.0.37", "starttls")) == 2, 20, "both handshakes")
    started = time.monotonic()
    send(d, "three@other.example")
    wait_for(sandbox, lambda: sandbox.log_text().count(")Timed out\n") >= 2 and messages(sandbox, "127.0.0.38"),
             max(0, started + 2 * timeout - time.monotonic()), "both attempts to end and the mail for other.example")
    took = time.monotonic() - started
    assert recipients(sandbox, "127.0.0.38") == ["three@other.example"]
    stop(sandbox, d)
    tq = [(q, st.split(" ")[0], mta) for q, st, mta in acct_records(sandbox, "tq")]
    assert len(tq) >= 2 and set(tq) == {("slow.example", "4.4.1", "mx.slow.example (127.0.0.37)")}, tq
    print(f"\nattempts ended and other.example delivered {took:.1f} s after the second handshake began")
