"""No mail is lost when the daemon is killed: while messages are injected
steadily (sync-msg-create on), the daemon is killed with SIGKILL at random
moments and started again, and the exchanger alternates between accepting
and refusing with 4xx. After the last restart the queue drains; every
recipient that got "250" must arrive at least once. Duplicates are allowed
and reported."""

import collections
import os
import random
import signal
import subprocess
import time

from conftest import BASE_CONFIG, BINARY, descendants, wait_until
from test_mail import addresses, stored_messages
from test_smtp_delivery import CONFIG, messages, world

HERE = os.path.dirname(os.path.abspath(__file__))
INJECTOR = os.path.join(HERE, "injector.py")
INJECT_SECONDS = 12
DRAIN_SECONDS = 60

LOSS_CONFIG = CONFIG + """\
sync-msg-create yes
<domain loss.example>
retry-after 1s
max-smtp-out 4
</domain>
"""


def find(root_pid, comm):
    for p in descendants(root_pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == comm:
                    return p
        except OSError:
            pass
    return None


def test_killed_daemon_loses_no_accepted_recipient(sandbox, capsys):
    assert BASE_CONFIG in LOSS_CONFIG
    sandbox.write_config(LOSS_CONFIG)
    records = {"mx": [("loss.example", "mx.loss.example", 10), ("sender.example", "mx.loss.example", 10)],
               "a": [("mx.loss.example", "127.0.0.16")]}
    toggle = """
( while [ ! -e "$T/x/calm" ]; do touch "$T/x/refuse"; sleep 0.7; rm -f "$T/x/refuse"; sleep 0.7; done
  rm -f "$T/x/refuse" ) &
"""
    script = world(["127.0.0.16"], records, toggle) + f"""
( while [ ! -e "$T/x/stop" ]; do '{BINARY}' & d=$!; wait $d; echo "daemon ended: $?"; sleep 0.1; done ) &
loop=$!
trap "" TERM HUP INT
wait $loop
echo "exit=$?"
"""
    cmd, env = sandbox.command(script)
    out = open(sandbox.path("loss-out.txt"), "w+")
    proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        def daemon():
            return find(proc.pid, "orvn")
        wait_until(daemon, 30, "the daemon")
        wait_until(lambda: " SMTP Listener at 127.0.0.1:25 starting" in sandbox.log_text(), 30, "the listener")
        netns_pid = wait_until(lambda: find(proc.pid, "dnsmasq"), 10, "the name server")
        accepted = sandbox.path("accepted.txt")
        injector = subprocess.Popen(["nsenter", "-t", str(netns_pid), "-n", "--", "/usr/bin/python3", INJECTOR,
                                     "--seconds", str(INJECT_SECONDS), "--accepted", accepted,
                                     "--domain", "loss.example"])
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        kills = 0
        deadline = time.monotonic() + INJECT_SECONDS - 1
        while time.monotonic() < deadline:
            time.sleep(rng.uniform(0.5, 2.0))
            pid = daemon()
            if pid:
                os.kill(pid, signal.SIGKILL)
                kills += 1
        injector.wait(timeout=INJECT_SECONDS + 30)
        # The exchanger stops refusing; one more restart, then the queue drains.
        open(sandbox.path("x", "calm"), "w").close()
        pid = daemon()
        if pid:
            os.kill(pid, signal.SIGKILL)
            kills += 1
        # The restart loop must have started the last daemon before the stop
        # file can end it: the queue may already be empty at this point.
        wait_until(lambda: daemon() not in (None, pid), 30, "the daemon after the last kill")

        with open(accepted) as f:
            wanted = set(line.strip() for line in f if line.strip())
        assert wanted, "no message was accepted"

        def arrived():
            counts = collections.Counter(line[5:] for env_lines, _ in messages(sandbox, "127.0.0.16")
                                         for line in env_lines if line.startswith("RCPT "))
            return counts
        try:
            wait_until(lambda: wanted <= set(arrived()), DRAIN_SECONDS, "every accepted recipient at the exchanger")
        except AssertionError:
            missing = sorted(wanted - set(arrived()))
            stored = {a for m in stored_messages(sandbox).values() for a in addresses(m)}
            lost = [r for r in missing if r not in stored]
            out.flush()
            with open(sandbox.path("loss-out.txt")) as f:
                runs = f.read()[-2000:]
            raise AssertionError(f"{len(missing)} of {len(wanted)} accepted recipients not delivered, {len(lost)} of "
                                 f"them lost from the spool (seed {seed}, {kills} kills): {missing[:20]}; runs:\n"
                                 f"{runs}\nlog tail:\n{sandbox.log_text()[-4000:]}")
        counts = arrived()
        duplicates = sum(n - 1 for r, n in counts.items() if r in wanted and n > 1)
        with capsys.disabled():
            print(f"\nloss test: {len(wanted)} accepted recipients, {kills} kills (seed {seed}), "
                  f"0 lost, {duplicates} duplicate deliveries")
        open(sandbox.path("x", "stop"), "w").close()
        pid = wait_until(daemon, 30, "the last daemon")
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: proc.poll() is not None, 30, "the last daemon to stop")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        out.close()
