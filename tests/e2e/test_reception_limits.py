"""Limits of SMTP reception in the running daemon: the share of the SMTP-in
workers that one client address may hold."""

import ast
import signal

from conftest import BASE_CONFIG, WAIT_TIMEOUT, wait_until

# Four SMTP-in workers. 127.0.0.1 is the injector; 127.0.0.2 may not relay,
# nor may 127.0.0.5, which has no source block of its own.
LIMITS_CONFIG = BASE_CONFIG + """\
total-max-smtp-in 4
smtp-listener 127.0.0.1:25
<source 127.0.0.1>
always-allow-relaying yes
</source>
<source 127.0.0.2>
always-allow-relaying no
</source>
"""

# Connects to 127.0.0.1:25 from each source address of argv[1] in turn,
# keeping every connection open, and prints the first line each one gets.
CONNECT = r"""
import ast, socket, sys
held = []
for source in ast.literal_eval(sys.argv[1]):
    s = socket.create_connection(("127.0.0.1", 25), 10, source_address=(source, 0))
    held.append(s)
    print(ascii(s.makefile("rb").readline()), flush=True)
"""


def first_lines(daemon, sources):
    r = daemon.client(["/usr/bin/python3", "-c", CONNECT, repr(sources)])
    assert r.returncode == 0, r.stdout + r.stderr
    return [ast.literal_eval(line) for line in r.stdout.splitlines()]


def test_one_client_address_holds_at_most_half_the_workers(sandbox):
    sandbox.write_config(LIMITS_CONFIG)
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    greeting = b"220 mta.example.com ESMTP service ready\r\n"
    refusal = b"421 mta.example.com out of connection slots\r\n"
    lines = first_lines(d, ["127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.5", "127.0.0.1"])
    # The third connection of 127.0.0.2 would take more than half of the
    # four workers; the other address and the injector still get theirs.
    assert lines == [greeting, greeting, refusal, greeting, greeting], lines
    assert "Unable to handle incoming SMTP connection to 127.0.0.1:25: out of connection slots" in sandbox.log_text()
    # Every connection above ended with the client: once the workers have
    # seen that, the places are free again.
    again = ["127.0.0.2", "127.0.0.2", "127.0.0.1", "127.0.0.1"]
    wait_until(lambda: first_lines(d, again) == [greeting] * 4, WAIT_TIMEOUT, "four greetings again")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
