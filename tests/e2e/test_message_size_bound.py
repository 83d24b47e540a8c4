"""The bound on a message's size that the spool format holds, in the running
daemon with max-message-size at its default (no limit): the real bound, not a
lowered one. A message past it is refused and nothing of it is stored."""

import ast
import glob
import os
import shutil
import signal

import pytest

from conftest import BASE_CONFIG, RELAY_LISTENER, WAIT_TIMEOUT, wait_until

# The bound: 1 GiB of content.
BOUND = 1 << 30
# A message this far past the bound, in MiB.
PAST = 1
# One MiB of 1,024-byte lines.
BLOCK = (b"x" * 1022 + b"\r\n") * 1024

CONFIG = BASE_CONFIG + RELAY_LISTENER

# A client of 127.0.0.1:25: argv[1] is the mode, argv[2] the MiB of body
# lines to send. It prints each reply it gets (every line, as ascii).
CLIENT = r"""
import socket, sys
mode, mib = sys.argv[1], int(sys.argv[2])
block = (b"x" * 1022 + b"\r\n") * 1024
s = socket.create_connection(("127.0.0.1", 25), 300)
f = s.makefile("rb")
def reply():
    lines = []
    while True:
        line = f.readline()
        if not line:
            return b"".join(lines) + b"(closed)"
        lines.append(line)
        if line[3:4] != b"-":
            return b"".join(lines)
def say(command):
    s.sendall(command + b"\r\n")
    text = reply()
    print(ascii(text), flush=True)
    return text
reply()
say(b"EHLO client.example")
if mode == "size":
    for size in (b"1073741824", b"1073741825", b"2147483648", b"99999999999999999999"):
        say(b"MAIL FROM:<a@client.example> SIZE=" + size)
        say(b"RSET")
elif mode == "data":
    say(b"MAIL FROM:<a@client.example>")
    say(b"RCPT TO:<b@dest.example>")
    say(b"DATA")
    s.sendall(b"Subject: big\r\n\r\n")
    for i in range(mib):
        s.sendall(block)
    say(b".")
elif mode == "bdat":
    say(b"MAIL FROM:<a@client.example>")
    say(b"RCPT TO:<b@dest.example>")
    chunk = 64
    sent = 0
    while sent < mib:
        n = min(chunk, mib - sent)
        sent += n
        s.sendall(b"BDAT %d%s\r\n" % (n << 20, b" LAST" if sent == mib else b""))
        for i in range(n):
            s.sendall(block)
        text = reply()
        print(ascii(text), flush=True)
        if not text.startswith(b"250 2.6.0 BDAT ok"):
            break
# The session goes on: a small message is taken.
say(b"RSET")
say(b"MAIL FROM:<a@client.example>")
say(b"RCPT TO:<b@dest.example>")
say(b"DATA")
say(b"Subject: small\r\n\r\nbody\r\n.")
say(b"QUIT")
"""


def need_space(sandbox, gib):
    free = shutil.disk_usage(sandbox.root).free
    if free < gib << 30:
        pytest.skip(f"the test's temporary folder {sandbox.root} has {free >> 20} MiB free, "
                    f"{gib} GiB needed to pass the message-size bound")


def replies(daemon, mode, mib=0):
    r = daemon.client(["/usr/bin/python3", "-c", CLIENT, mode, str(mib)], timeout=280)
    assert r.returncode == 0, r.stdout + r.stderr
    return [ast.literal_eval(line) for line in r.stdout.splitlines()]


def stored(sandbox):
    """The spool files that hold anything, by size."""
    return sorted(os.path.getsize(f) for f in glob.glob(sandbox.path("spool", "**", "*"), recursive=True)
                  if os.path.isfile(f) and os.path.getsize(f) > 0)


def test_ehlo_names_the_bound_and_a_size_past_it_is_refused_at_mail(sandbox):
    sandbox.write_config(CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    r = replies(d, "size")
    assert b"250-SIZE 1073741824\r\n" in r[0], r[0]
    assert r[1] == b"250 2.1.0 MAIL ok\r\n", r
    for reply, size in zip(r[3:9:2], (b"1073741825", b"2147483648", b"99999999999999999999")):
        assert reply == b'552 5.3.4 message too large in "MAIL FROM:<a@client.example> SIZE=' + size + b'"\r\n', r
    log = sandbox.log_text()
    assert "Message too large (1073741825 bytes) from 127.0.0.1 rejected" in log, log
    assert "Message too large (9223372036854775807 bytes) from 127.0.0.1 rejected" in log, log
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


@pytest.mark.parametrize("mode", ["data", "bdat"])
def test_a_message_past_the_bound_is_refused_and_not_stored(sandbox, mode):
    need_space(sandbox, 2)
    sandbox.write_config(CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    r = replies(d, mode, (BOUND >> 20) + PAST)
    refusal = r.index(b"552 5.3.4 message too large\r\n")
    # DATA is refused at its end; BDAT at the chunk that passes the bound,
    # every chunk before it taken. The rest of the data was read off, so
    # that the session goes on.
    assert r[1:3] == [b"250 2.1.0 MAIL ok\r\n", b"250 2.1.5 <b@dest.example> ok\r\n"], r
    if mode == "data":
        assert r[3:refusal] == [b"354 send message\r\n"], r
    else:
        assert r[3:refusal] == [b"250 2.6.0 BDAT ok\r\n"] * (refusal - 3) and refusal - 3 >= 15, r
    assert r[refusal + 1:] == [b"250 2.0.0 reset\r\n", b"250 2.1.0 MAIL ok\r\n", b"250 2.1.5 <b@dest.example> ok\r\n",
                               b"354 send message\r\n", b"250 2.6.0 message received\r\n",
                               b"221 2.0.0 mta.example.com says goodbye\r\n"], r
    d.wait_log(r"Message too large \(")
    # Only the small message is stored.
    sizes = stored(sandbox)
    assert len(sizes) == 1 and sizes[0] < 4096, sizes
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_a_pickup_file_past_the_bound_goes_to_bad_mail(sandbox):
    need_space(sandbox, 3)
    for name in ("pickup", "bad"):
        os.makedirs(sandbox.path("lib", name))
    sandbox.write_config(BASE_CONFIG + "pickup /var/lib/orvn/pickup /var/lib/orvn/bad\n")
    d = sandbox.start("--dontSend")
    d.wait_running()
    with open(sandbox.path("lib", "big"), "wb") as f:
        f.write(b"x-sender: from@origin.example\nx-receiver: ann@dest.example\nSubject: big\n\n")
        for i in range((BOUND >> 20) + PAST):
            f.write(BLOCK)
    os.rename(sandbox.path("lib", "big"), sandbox.path("lib", "pickup", "big"))
    bad = sandbox.path("lib", "bad")
    wait_until(lambda: os.listdir(bad) == ["big"], 120, "the file past the bound in the bad-mail folder")
    # The scan's claim folder goes when the scan ends.
    wait_until(lambda: not os.listdir(sandbox.path("lib", "pickup")), 10, "an empty pickup folder")
    d.wait_log(r'^.*Error processing file "/var/lib/orvn/pickup/big": message too large \(over 1073741824 bytes\)$')
    os.remove(os.path.join(bad, "big"))
    assert stored(sandbox) == []
    # The daemon and its pickup thread go on.
    with open(sandbox.path("lib", "small"), "w") as f:
        f.write("x-sender: from@origin.example\nx-receiver: ann@dest.example\nSubject: small\n\nbody\n")
    os.rename(sandbox.path("lib", "small"), sandbox.path("lib", "pickup", "small"))
    wait_until(lambda: not os.listdir(sandbox.path("lib", "pickup")), WAIT_TIMEOUT, "the small file to be taken")
    assert len(stored(sandbox)) == 1 and not os.listdir(bad)
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
