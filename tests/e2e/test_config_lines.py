"""Configuration files as the running daemon reads them: lines longer than
the reader's storage stay whole, and an include that is not a regular file is
refused on a reload without blocking the daemon."""

import os
import re
import signal

from conftest import BASE_CONFIG, RELAY_LISTENER, wait_until
from test_mail import RECEIVED, dialogue, swaks

# Clients of the default source may not relay.
LISTENER = BASE_CONFIG + "smtp-listener 127.0.0.1:25\nrelay-domain ok.test\n"


def rcpt_replies(daemon, *addresses):
    lines = [b"HELO client.test", b"MAIL FROM:<a@client.test>"]
    lines += [b"RCPT TO:<%s>" % a.encode() for a in addresses]
    return dialogue(daemon, lines + [b"QUIT"])[3:3 + len(addresses)]


def test_long_comment_lines_stay_comments(sandbox):
    # The comment's first 8192 bytes fill the reader's storage exactly.
    sandbox.write_config(LISTENER + "# " + "x" * 8190 + " relay-domain other.test\n")
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()
    ok, other = rcpt_replies(d, "victim@ok.test", "victim@other.test")
    assert ok.startswith(b"250 2.1.5 "), ok
    assert other.startswith(b"550 5.7.1 relaying not allowed to <victim@other.test>"), other

    # A reload with a host name hidden behind a long comment, and a comment
    # of 20000 bytes.
    sandbox.write_config(LISTENER.replace("host-name mta.example.com\n", "host-name mta.example.com\n# " + "y" * 8190
                                          + " host-name trick.test\n") + "# " + "c" * 20000 + "\n")
    d.signal(signal.SIGHUP)
    wait_until(lambda: sandbox.log_text().count("Reloading configuration...") == 1, 20, "the reload")
    greeting = dialogue(d, [b"QUIT"])[0]
    assert greeting.startswith(b"220 mta.example.com "), greeting
    assert "Error reloading configuration" not in sandbox.log_text()
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_a_fifo_include_is_refused_on_reload(sandbox):
    config = BASE_CONFIG + RELAY_LISTENER
    sandbox.write_config(config)
    os.mkfifo(sandbox.path("etc", "fifo"))
    d = sandbox.start("--dontSend")
    d.wait_running()
    d.wait_listening()

    sandbox.write_config(config.replace("always-allow-relaying yes\n", "") + "include /etc/orvn/fifo\n")
    d.signal(signal.SIGHUP)
    d.wait_log(r" Error reloading configuration: Error in line \d+ of /etc/orvn/config: Error reading from "
               r"/etc/orvn/fifo: Error opening /etc/orvn/fifo: not a regular file$")
    # The daemon did not wait for a writer: it takes mail under the old
    # configuration, relaying included, and takes a later reload.
    out = swaks(d, to="after@example.net")
    assert RECEIVED in out, out
    sandbox.write_config(config + "max-message-size 100\n")
    d.signal(signal.SIGHUP)
    wait_until(lambda: sandbox.log_text().count("Reloading configuration...") == 2, 20, "the second reload")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_a_file_domain_without_a_destination_fails_the_load(sandbox):
    # The block's tag is on line 9, after the four lines of each part.
    without = BASE_CONFIG + RELAY_LISTENER + "<domain files.example>\ntype file\nfile-format newfile-plain\n</domain>\n"
    refusal = ('Error in line 9 of /etc/orvn/config: domain "files.example" of type file has no '
               'file-destination')
    sandbox.write_config(without)
    d = sandbox.start("--dontSend")
    assert d.wait_exit() == 2
    assert "Startup error: " + refusal in d.output(), d.output()
    assert not os.path.exists(sandbox.path("run", "orvn.pid"))

    # A reload to the same mistake is refused; the running configuration
    # with its destination stays.
    sandbox.write_config(without.replace("</domain>", "file-destination /var/lib/orvn/out\n</domain>"))
    d = sandbox.start("--dontSend")
    d.wait_running()
    sandbox.write_config(without)
    d.signal(signal.SIGHUP)
    d.wait_log(r" Error reloading configuration: " + re.escape(refusal) + "$")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
