"""The Sender ID/SPF check against independent implementations, and at work
in the daemon.

dnsmasq serves a table of SPF records inside the namespace; the daemon's
checker (through the orvn_spfcheck driver), python3-spf and Mail::SPF judge
the same sender and client address. Where the checker keeps a deviation
from RFC 7208 on purpose, the table names it and what the others say. Then
the daemon refuses at MAIL, or accepts and marks, a sender whose record
fails, as its source settings ask."""

import json
import os
import re
import shlex

from conftest import BASE_CONFIG, BINARY, dns_zone
from test_mail import RECEIVED, stored_messages
from test_smtp_delivery import CONFIG as DELIVERY_CONFIG
from test_smtp_delivery import VMTA_CONFIG, messages, send, stop, wait_for, world
from test_verification import auth_fields, properties, stored_by_subject

HERE = os.path.dirname(os.path.abspath(__file__))
D = "spf.example"

RECORDS = [
    (f"a.{D}", "v=spf1 a:host.spf.example -all"),
    (f"mx.{D}", f"v=spf1 mx:{D} -all"),
    (f"ip4.{D}", "v=spf1 ip4:192.0.2.0/28 ~all"),
    (f"include.{D}", f"v=spf1 include:ip4.{D} -all"),
    (f"redirect.{D}", f"v=spf1 redirect=ip4.{D}"),
    (f"ptr.{D}", f"v=spf1 ptr:{D} -all"),
    (f"exists.{D}", f"v=spf1 exists:%{{ir}}.bl.{D} -all"),
    (f"macro.{D}", f"v=spf1 exists:%{{l1r-}}.u.{D} -all"),
    (f"macro2.{D}", f"v=spf1 exists:%{{o2}}.x.{D} -all"),
    (f"pmacro.{D}", f"v=spf1 exists:%{{p}}.h.{D} -all"),
    (f"exp.{D}", f"v=spf1 a:host.{D} -all exp=why.{D}"),
    (f"why.{D}", "%{i} may not send for %{d} (%{l})"),
    (f"neutral.{D}", "v=spf1 ?all"),
    (f"none.{D}", "a text that is no policy"),
    (f"ip6.{D}", "v=spf1 ip6:2001:db8::/32 ip4:192.0.2.10 -all"),
    (f"terms.{D}", "v=spf1 " + " ".join([f"a:host.{D}/32"] * 10) + " ip4:192.0.2.99 -all"),
    (f"manyterms.{D}", "v=spf1 " + " ".join([f"a:host.{D}/32"] * 11) + " ip4:192.0.2.99 -all"),
    (f"voids.{D}", f"v=spf1 a:v1.{D} a:v2.{D} a:v3.{D} ip4:192.0.2.99 -all"),
    (f"twovoids.{D}", f"v=spf1 a:v1.{D} a:v2.{D} ip4:192.0.2.99 -all"),
    (f"manymx.{D}", f"v=spf1 mx:many.{D} -all"),
    (f"syntax.{D}", "v=spf1 frob -all"),
    (f"bits.{D}", "v=spf1 a/33 -all"),
    (f"incnx.{D}", f"v=spf1 include:nosuch.{D} ~all"),
    (f"incnone.{D}", f"v=spf1 include:none.{D} -all"),
    (f"rednone.{D}", f"v=spf1 redirect=none.{D}"),
    (f"bare.{D}", "v=spf1"),
    (f"senderid.{D}", "spf2.0/mfrom -all"),
    (f"loop.{D}", f"v=spf1 include:loop.{D} -all"),
]
HOSTS = [
    (f"host.{D}", "192.0.2.10"),
    (f"mail.{D}", "192.0.2.20"),
    (f"10.2.0.192.bl.{D}", "127.0.0.2"),
    (f"joe.u.{D}", "127.0.0.2"),
    (f"{D}.x.{D}", "127.0.0.2"),
    (f"mail.{D}.h.{D}", "127.0.0.2"),
] + [(f"m{i}.{D}", "192.0.2.30") for i in range(11)]
MX = [(D, f"mail.{D}", 10)] + [(f"many.{D}", f"m{i}.{D}", i) for i in range(11)]

# (sender, client address, our result, {peer: its result} where it differs,
# the reason for the difference). Peers: "py" python3-spf, "perl" Mail::SPF.
CASES = [
    (f"joe@a.{D}", "192.0.2.10", "Pass", {}, ""),
    (f"joe@a.{D}", "192.0.2.11", "Fail", {}, ""),
    (f"joe@mx.{D}", "192.0.2.20", "Pass", {}, ""),
    (f"joe@mx.{D}", "192.0.2.10", "Fail", {}, ""),
    (f"joe@ip4.{D}", "192.0.2.15", "Pass", {}, ""),
    (f"joe@ip4.{D}", "192.0.2.16", "SoftFail", {}, ""),
    (f"joe@include.{D}", "192.0.2.1", "Pass", {}, ""),
    (f"joe@include.{D}", "192.0.2.99", "Fail", {}, ""),
    (f"joe@redirect.{D}", "192.0.2.99", "SoftFail", {}, ""),
    (f"joe@ptr.{D}", "192.0.2.20", "Pass", {}, ""),
    (f"joe@ptr.{D}", "192.0.2.11", "Fail", {}, ""),
    (f"joe@exists.{D}", "192.0.2.10", "Pass", {}, ""),
    (f"joe@exists.{D}", "192.0.2.11", "Fail", {}, ""),
    (f"joe-x@macro.{D}", "192.0.2.10", "Pass", {}, ""),
    (f"x-joe@macro.{D}", "192.0.2.10", "Fail", {}, ""),
    (f"joe@macro2.{D}", "192.0.2.10", "Pass", {}, ""),
    (f"joe@pmacro.{D}", "192.0.2.20", "Pass", {}, ""),
    (f"joe@pmacro.{D}", "192.0.2.10", "Fail", {}, ""),
    (f"joe@exp.{D}", "192.0.2.99", "Fail", {}, ""),
    (f"joe@neutral.{D}", "192.0.2.10", "Neutral", {}, ""),
    (f"joe@none.{D}", "192.0.2.10", "None", {}, ""),
    (f"joe@ip6.{D}", "192.0.2.10", "Pass", {}, ""),
    (f"joe@terms.{D}", "192.0.2.99", "Pass", {}, ""),
    (f"joe@manyterms.{D}", "192.0.2.99", "PermError", {}, ""),
    (f"joe@voids.{D}", "192.0.2.99", "PermError", {}, ""),
    (f"joe@twovoids.{D}", "192.0.2.99", "Pass", {}, ""),
    (f"joe@manymx.{D}", "192.0.2.30", "PermError", {"perl": "Pass"},
     "Mail::SPF looks at the first ten exchanges and does not refuse the rest"),
    (f"joe@syntax.{D}", "192.0.2.10", "PermError", {}, ""),
    (f"joe@bits.{D}", "192.0.2.10", "PermError", {}, ""),
    (f"joe@loop.{D}", "192.0.2.10", "PermError", {}, ""),
    # The deviations the check keeps.
    (f"joe@nosuch.{D}", "192.0.2.10", "Fail", {"py": "None", "perl": "None"},
     "a domain that does not exist fails"),
    (f"joe@incnx.{D}", "192.0.2.10", "SoftFail", {"py": "PermError", "perl": "PermError"},
     "an include of a domain that does not exist does not match"),
    (f"joe@incnone.{D}", "192.0.2.10", "PermError", {}, ""),
    (f"joe@rednone.{D}", "192.0.2.10", "None", {"py": "PermError", "perl": "PermError"},
     "a redirect to a domain without record gives None"),
    (f"joe@bare.{D}", "192.0.2.10", "None", {"py": "Neutral", "perl": "Neutral"},
     "v=spf1 must be followed by a blank"),
    (f"joe@senderid.{D}", "192.0.2.10", "Fail", {"py": "None"},
     "Sender ID records serve their scopes (RFC 7208 dropped them)"),
]

NAMES = {"pass": "Pass", "fail": "Fail", "softfail": "SoftFail", "neutral": "Neutral", "none": "None",
         "permerror": "PermError", "temperror": "TempError"}


def zone():
    return dns_zone(txt=RECORDS, hosts=HOSTS, mx=MX, local=[D, "2.0.192.in-addr.arpa"], ready=f"a.{D}")


def verdicts(sandbox):
    """{peer: [(result, text)]} for CASES, all three run in one namespace."""
    tool = os.path.join(os.path.dirname(BINARY), "orvn_spfcheck")
    lines = "".join(f"{ip} {sender}\n" for sender, ip, *_ in CASES)
    with open(sandbox.path("lib", "cases"), "w") as f:
        f.write(lines)
    cases = shlex.quote(sandbox.path("lib", "cases"))
    script = zone() + "\n".join([
        f"echo '## ours'; {shlex.quote(tool)} 127.0.0.1 < {cases}",
        f"echo '## py'; /usr/bin/python3 {shlex.quote(os.path.join(HERE, 'py_spf_check.py'))} < {cases}",
        f"echo '## perl'; perl {shlex.quote(os.path.join(HERE, 'mail_spf_check.pl'))} < {cases}",
    ]) + "\n"
    run = sandbox.run(script, timeout=120)
    found, peer = {}, None
    for line in run.stdout.splitlines():
        if line.startswith("## "):
            peer = line[3:]
            found[peer] = []
        elif peer:
            result, _, text = line.partition("\t")
            found[peer].append((NAMES.get(result, result), text))
    for name in ("ours", "py", "perl"):
        assert len(found.get(name, [])) == len(CASES), (name, run.stdout, run.stderr)
    return found


def test_the_check_agrees_with_independent_implementations(sandbox):
    found = verdicts(sandbox)
    wrong = []
    for i, (sender, ip, ours, deviations, reason) in enumerate(CASES):
        got = found["ours"][i][0]
        if got != ours:
            wrong.append(f"ours {sender} {ip}: {got} {found['ours'][i][1]!r}, expected {ours}")
        for peer in ("py", "perl"):
            expected = deviations.get(peer, ours)
            if found[peer][i][0] != expected:
                wrong.append(f"{peer} {sender} {ip}: {found[peer][i]}, expected {expected} ({reason or 'same'})")
    assert not wrong, "\n".join(wrong)
    # The explanation of exp= is expanded alike.
    at = [i for i, c in enumerate(CASES) if c[0] == f"joe@exp.{D}"][0]
    explanation = f"192.0.2.99 may not send for exp.{D} (joe)"
    assert found["ours"][at][1] == "not permitted: " + explanation, found["ours"][at]
    assert found["py"][at][1] == explanation, found["py"][at]
    assert found["perl"][at][1] == explanation, found["perl"][at]


CONFIG = BASE_CONFIG + """\
name-server 127.0.0.1
smtp-listener 127.0.0.1:25 source=strict
smtp-listener 127.0.0.1:2525 source=lenient
<source strict>
always-allow-relaying yes
check-mfrom-inbound yes
reject-mfrom-check-fail yes
reject-mfrom-check-permerror yes
trace-mfrom-check yes
</source>
<source lenient>
always-allow-relaying yes
check-mfrom-inbound yes
reject-mfrom-check-fail no
reject-mfrom-check-permerror no
check-pra-inbound yes
</source>
"""


def sender_zone():
    return dns_zone(txt=[(f"good.{D}", "v=spf1 ip4:127.0.0.1 -all"),
                         (f"bad.{D}", f"v=spf1 ip4:192.0.2.1 -all exp=bad-why.{D}"),
                         (f"bad-why.{D}", "%{i} is not a server of %{d}"),
                         (f"broken.{D}", "v=spf1 frob -all")],
                    local=[D], ready=f"good.{D}")


def test_a_failing_sender_is_refused_or_marked_as_the_source_asks(sandbox):
    sandbox.write_config(CONFIG)
    d = sandbox.start("--dontSend", prefix=sender_zone())
    d.wait_running()
    d.wait_listening()
    d.wait_listening("127.0.0.1:2525")

    def send(port, sender, subject):
        author = sender if "@" in sender else "Nobody <>"
        return d.client(["swaks", "--server", f"127.0.0.1:{port}", "--helo", f"client.nosuch.{D}", "--from", sender,
                         "--to", "ann@example.org", "--header", f"Subject: {subject}", "--header",
                         f"From: {author}"])

    # Refused at MAIL with the published explanation, and logged.
    r = send(25, f"joe@bad.{D}", "strict-bad")
    assert f"<** 550 5.7.1 Sender-Id/SPF check failed: not permitted: 127.0.0.1 is not a server of bad.{D}" \
        in r.stdout, r.stdout
    assert RECEIVED not in r.stdout
    r = send(25, f"joe@broken.{D}", "strict-broken")
    assert '<** 550 5.7.1 Sender-Id/SPF check failed: unknown mechanism "frob"' in r.stdout, r.stdout
    d.wait_log(re.escape(f"Rejected mail from:<joe@bad.{D}> from 127.0.0.1: Fail; not permitted: "))
    # Passing senders, and failing ones where the source does not refuse,
    # are taken and marked.
    for port, sender, subject in [(25, f"joe@good.{D}", "strict-good"), (2525, f"joe@bad.{D}", "lenient-bad"),
                                  (2525, f"joe@broken.{D}", "lenient-broken"), (2525, "<>", "lenient-null")]:
        r = send(port, sender, subject)
        assert RECEIVED in r.stdout, r.stdout + r.stderr

    by_subject = {}
    for subject, m in stored_by_subject(sandbox, 4).items():
        found = []
        for field, parsed in auth_fields(m):
            (result,) = parsed.results
            found.append((result.method, result.result, properties(result), field))
        by_subject[subject] = found
    (good,) = by_subject["strict-good"]
    assert good[:3] == ("mfrom", "pass", {"smtp.mail": f"joe@good.{D}"}), good
    # The lenient source also checks the responsible address of the header,
    # after the sender.
    mfrom, pra = by_subject["lenient-bad"]
    assert mfrom[:3] == ("mfrom", "fail", {"smtp.mail": f"joe@bad.{D}"}), mfrom
    assert pra[:3] == ("pra", "fail", {"header.from": f"joe@bad.{D}"}), pra
    mfrom, pra = by_subject["lenient-broken"]
    assert mfrom[:2] == ("mfrom", "permerror"), mfrom
    assert pra[:2] == ("pra", "permerror"), pra
    # The null sender is checked as postmaster of the greeting name, whose
    # domain does not exist; its message has no responsible address.
    mfrom, pra = by_subject["lenient-null"]
    assert mfrom[:3] == ("mfrom", "fail", {"smtp.ehlo": f"client.nosuch.{D}"}), mfrom
    assert pra[:2] == ("pra", "permerror") and "unable to determine PRA" in pra[3], pra
    # trace-mfrom-check adds the DNS answers to the strict source's results.
    assert "(trace: " in good[3]
    assert "(trace: " not in by_subject["lenient-bad"][0][3]


def test_delivery_checks_its_own_source_address(sandbox):
    sandbox.write_config(DELIVERY_CONFIG + VMTA_CONFIG + """\
<source internal>
default-virtual-mta out
</source>
<domain dest.example>
check-mfrom-outbound yes
log-commands yes
</domain>
""")
    records = {"mx": [("dest.example", "mx.dest.example", 10), ("deny.example", "mx.dest.example", 10)],
               "a": [("mx.dest.example", "127.0.0.14")],
               "txt": [("allow.example", "v=spf1 ip4:10.0.0.0/30 -all"),
                       ("deny.example", "v=spf1 ip4:192.0.2.1 -all")]}
    d = sandbox.start(prefix=world(["127.0.0.14"], records))
    d.wait_running()
    d.wait_listening()
    send(d, "a@dest.example", sender="joe@allow.example")
    send(d, "b@dest.example", sender="joe@deny.example")
    # The permitted sender goes out; the other one bounces with 5.7.1 and
    # its notification (to a domain without the check) goes out too.
    wait_for(sandbox, lambda: len(messages(sandbox, "127.0.0.14")) == 2, 30, "two messages at the exchanger")
    got = {tuple(env): content.decode(errors="replace") for env, content in messages(sandbox, "127.0.0.14")}
    envelopes = sorted(got)
    assert ("MAIL joe@allow.example", "RCPT a@dest.example") in [tuple(e[:2]) for e in envelopes], envelopes
    (notice,) = [text for env, text in got.items() if env[0] == "MAIL <>"]
    assert "b@dest.example" in notice and "5.7.1" in notice, notice
    assert not any("RCPT b@dest.example" in env for env in got), envelopes
    log = sandbox.log_text()
    assert re.search(r"Sender-ID mfrom check \(10\.0\.0\.[23], joe@allow\.example\): Pass\n", log), log
    assert re.search(r"Sender-ID mfrom check \(10\.0\.0\.[23], joe@deny\.example\): Fail; not permitted\n", log), log
    wait_for(sandbox, lambda: not stored_messages(sandbox), 30, "the spool to empty")
    stop(sandbox, d)


HOSTILE_DNS = os.path.join(HERE, "hostile_dns.py")
FORGED = "\r\n250\r\n2026-01-01_00:00:00_Forged-log-line"
PTR_NAME = "evil\r\n250\r\nptr.test"
# Sender domains whose records carry control bytes into the comments of
# the PermError, with the reply to MAIL each must get, byte for byte.
HOSTILE_SENDERS = [
    ("inj1.test", f"v=spf1 a:x{FORGED} -all",
     b'550 5.7.1 Sender-Id/SPF check failed: invalid domain name '
     b'"x\\x0D\\x0A250\\x0D\\x0A2026-01-01_00:00:00_Forged-log-line" in "MAIL FROM:<a@inj1.test>"\r\n'),
    ("inj2.test", "v=spf1 a:%{s\r\n250\r\n} -all",
     b"550 5.7.1 Sender-Id/SPF check failed: syntax error in macro: invalid delimiter '\\x0D' in "
     b"'s\\x0D\\x0A250\\x0D\\x0A' in \"MAIL FROM:<a@inj2.test>\"\r\n"),
    ("inj3.test", "v=spf1 a:x\x1b[31mred -all",
     b'550 5.7.1 Sender-Id/SPF check failed: invalid domain name "x\\x1B[31mred" in '
     b'"MAIL FROM:<a@inj3.test>"\r\n'),
    # The client's name from PTR, with CR LF, is no valid name for %{p}.
    ("inj4.test", "v=spf1 a:%{p} -all",
     b'550 5.7.1 Sender-Id/SPF check failed: not permitted in "MAIL FROM:<a@inj4.test>"\r\n'),
]

# Greets, sends MAIL with the sender of argv[1] and QUIT at once, and prints
# in hexadecimal every byte that came after the reply to EHLO.
RAW_MAIL = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", 25), timeout=30)
f = s.makefile("rb")
def reply():
    while True:
        line = f.readline()
        if len(line) < 4 or line[3:4] != b"-":
            return
reply()
s.sendall(b"EHLO client.test\r\n")
reply()
s.sendall(b"MAIL FROM:<" + sys.argv[1].encode() + b">\r\nQUIT\r\n")
sys.stdout.write(f.read().hex())
"""


def test_record_text_never_splits_the_reply_to_mail_nor_a_log_line(sandbox):
    sandbox.write_config(BASE_CONFIG + """\
name-server 127.0.0.3
smtp-listener 127.0.0.1:25 source=strict
<source strict>
always-allow-relaying yes
check-mfrom-inbound yes
reject-mfrom-check-permerror yes
log-commands yes
</source>
""")
    zone = {"a": [[PTR_NAME, "127.0.0.1"]], "mx": [],
            "txt": [[domain, record] for domain, record, _ in HOSTILE_SENDERS],
            "ptr": [["1.0.0.127.in-addr.arpa", PTR_NAME]]}
    with open(sandbox.path("lib", "zone.json"), "w") as f:
        json.dump(zone, f)
    prefix = f"""
/usr/bin/python3 {HOSTILE_DNS} --listen 127.0.0.3:53 --zone /var/lib/orvn/zone.json --ready "$T/dns-ready" &
i=0; while [ ! -e "$T/dns-ready" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
"""
    d = sandbox.start("--dontSend", prefix=prefix)
    d.wait_running()
    d.wait_listening()
    for domain, _, expected in HOSTILE_SENDERS:
        r = d.client(["python3", "-c", RAW_MAIL, f"a@{domain}"])
        got = bytes.fromhex(r.stdout)
        # The reply to MAIL is one line; the next one answers QUIT.
        assert got.startswith(expected), (domain, got, r.stderr)
        rest = got[len(expected):]
        assert rest.startswith(b"221 ") and rest.count(b"\n") == 1, (domain, got)
    d.wait_log(re.escape("Rejected mail from:<a@inj4.test>"))
    with open(sandbox.path("log", "orvn.log"), "rb") as f:
        log = f.read()
    lines = log.split(b"\n")
    stamp = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")
    assert all(stamp.match(line) for line in lines[:-1]) and lines[-1] == b"", log
    # No line starts with text of a record, and no control byte but the LF
    # that ends each line is left.
    texts = [stamp.sub(b"", line) for line in lines]
    assert not [t for t in texts if t.startswith((b"250", b"2026-01-01", b"ptr.test"))], log
    assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", log), log
    assert (b"Rejected mail from:<a@inj1.test> from 127.0.0.1: PermError; invalid domain name "
            b'"x\\r\\n250\\r\\n2026-01-01_00:00:00_Forged-log-line"') in log, log
    assert b"invalid delimiter '\\r' in 's\\r\\n250\\r\\n'" in log, log
    assert b'invalid domain name "x\\x1B[31mred"' in log, log
    # The dialogue trace shows the reply as it went out.
    assert b'<<< 550 5.7.1 Sender-Id/SPF check failed: invalid domain name "x\\x0D\\x0A250' in log, log
