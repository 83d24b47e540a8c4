"""The examples of docs/command-channel.md, run as the page writes them: each
socat line of the page runs verbatim in the daemon's mount namespace against
the example configuration, and its reply must be the one the page shows
after it, never a missing-argument failure. Every command the page lists has
an example; a reply slower than socat's default half second is lost without
-t; and queue="*" pauses the default virtual MTA's queues only."""

import os
import re
import subprocess

from conftest import wait_until
from test_command_channel import connect, socket_path

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "command-channel.md")
EXAMPLE = re.compile(r"^echo '(<[^']*>)' \| socat (?:-t (\d+) )?- UNIX-CONNECT:/var/run/orvn/command$")
MISSING = re.compile(r"missing|not specified", re.I)


def page_examples():
    """(line, command, -t seconds or None, the reply the page shows) for each
    socat line of the page's code blocks, in page order."""
    with open(PAGE) as f:
        lines = f.read().split("\n")
    examples = []
    for i, line in enumerate(lines):
        if not (line.startswith("    ") and "socat" in line):
            continue
        text = line.strip()
        m = EXAMPLE.match(text)
        assert m, f"a socat line of the page in no known form: {text!r}"
        shown = None
        for following in lines[i + 1:]:
            if following.startswith("    ") and "socat" in following:
                break
            r = re.match(r"^Reply[^`]*`(<rsp>.*</rsp>)`$", following)
            if r:
                shown = r.group(1)
                break
        examples.append((text, m.group(1), m.group(2), shown))
    return examples


def listed_commands():
    """The names of the page's list "The commands:"."""
    with open(PAGE) as f:
        text = f.read()
    block = text.split("The commands:\n\n", 1)[1].split("\n\n", 1)[0]
    return set(re.findall(r"`(\w+)`", block))


def as_pattern(shown):
    """The page's reply as a regular expression: "..." stands for anything."""
    return re.compile("".join(".*?" if part == "..." else re.escape(part)
                              for part in re.split(r"(\.\.\.)", shown)) + r"\Z", re.S)


def run_line(d, line):
    """Runs an example line in the daemon's mount namespace, where
    /var/run/orvn/command is its socket; socat's output."""
    p = subprocess.run(["nsenter", "-t", str(d.host_pid()), "-m", "--", "sh", "-c", line],
                       capture_output=True, text=True, timeout=20)
    assert p.returncode == 0, (line, p.returncode, p.stderr)
    return p.stdout


def start(sandbox, extra=""):
    sandbox.write_example_config()
    if extra:
        with open(sandbox.path("etc", "config"), "a") as f:
            f.write(extra)
    d = sandbox.start("--dontSend")
    d.wait_running()
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 10, "the command socket")
    return d


def test_every_example_of_the_page_answers_as_shown(sandbox):
    examples = page_examples()
    named = {re.match(r"<(\w+)", command).group(1) for _, command, _, _ in examples}
    assert named == listed_commands(), (named ^ listed_commands())
    # The page's rotateLogging example is given with log-rotate 5.
    d = start(sandbox, "log-rotate 5\n")
    for line, command, wait, shown in examples:
        assert shown, f"no reply shown after {line!r}"
        if wait:
            # Without -t socat ends half a second after its input, before
            # the reply: the page's reason for the option.
            out = run_line(d, line.replace(f"-t {wait} ", ""))
            assert out == "OVcmd003", (line, out)
            continue
        out = run_line(d, line)
        assert out.startswith("OVcmd003<rsp>") and out.endswith("</rsp>"), (line, out)
        reply = out[len("OVcmd003"):]
        assert not MISSING.search(reply), (line, reply)
        assert as_pattern(shown).match(reply), (line, reply, shown)
    assert "Error running command" not in sandbox.log_text()


def test_pause_of_star_is_the_default_virtual_mtas(sandbox):
    d = start(sandbox, "<virtual-mta v1>\n</virtual-mta>\n")
    c = connect(sandbox)

    def paused():
        """The paused queues; the paused names ("*", "*/*") are listed too."""
        reply = c.command('<showQueues queue="*/*" paused="yes"/>')
        return sorted(n for n in re.findall(r"<name>([^<]*)</name>", reply) if "*" not in n)

    for name in ("example.com", "example.com/v1"):
        assert "<succ>1 queue set.</succ>" in c.command(f'<setQueue queue="{name}" mode="normal"/>')
    assert paused() == []
    assert "<succ>queue(s) paused.</succ>" in c.command('<pauseQueue queue="*"/>')
    assert paused() == ["example.com"]
    assert "<succ>queue(s) paused.</succ>" in c.command('<pauseQueue queue="*/*"/>')
    assert paused() == ["example.com", "example.com/v1"]
    assert "<succ>queue(s) resumed.</succ>" in c.command('<resumeQueue queue="*/*"/>')
    assert paused() == []
    c.close()
