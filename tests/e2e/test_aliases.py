"""The aliases file as the running daemon reads it: a link put in its place
is refused on a reload and the old table stays, and aliases that share a
sub-alias deliver each final target once."""

import os
import signal

from conftest import WAIT_TIMEOUT, wait_until
from test_local_delivery import records
from test_mail import MAIL_CONFIG, RECEIVED, stored_messages, swaks

CONFIG = MAIL_CONFIG + """\
aliases-file /etc/orvn/aliases
<domain kept.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/kept
</domain>
<domain mta.example.com>
type file
file-format newfile-plain
file-destination /var/lib/orvn/local
</domain>
<domain example.org>
type file
file-format newfile-plain
file-destination /var/lib/orvn/notices
</domain>
<acct-file /var/log/orvn/acct.csv>
records d,b
record-fields d rcpt
record-fields b rcpt,dsnDiag
</acct-file>
"""


def write_aliases(sandbox, text):
    with open(sandbox.path("etc", "aliases"), "w") as f:
        f.write(text)


def files_in(sandbox, folder):
    path = sandbox.path("lib", folder)
    return sorted(os.listdir(path)) if os.path.isdir(path) else []


def test_a_link_to_another_users_file_is_refused_and_the_old_table_stays(sandbox):
    # Under run-as-root yes: root must not take another user's private file,
    # in the form of /etc/shadow, for the alias table.
    write_aliases(sandbox, "root: admin@kept.example\n")
    sandbox.write_config(CONFIG)
    private = sandbox.path("lib", "private")
    os.makedirs(private, mode=0o700)
    secret = os.path.join(private, "shadow")
    with open(secret, "w") as f:
        f.write("root:$6$SECRETHASH:19000:0:99999:7:::\nadmin:$6$OTHERHASH:19000:0:99999:7:::\n")
    os.chown(secret, 4242, 4242)
    os.chmod(secret, 0o600)
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    out = swaks(d, to="root@mta.example.com")
    assert RECEIVED in out, out
    wait_until(lambda: len(files_in(sandbox, "kept")) == 1, WAIT_TIMEOUT, "the first message for admin")

    os.unlink(sandbox.path("etc", "aliases"))
    os.symlink("/var/lib/orvn/private/shadow", sandbox.path("etc", "aliases"))
    d.signal(signal.SIGHUP)
    d.wait_log(r" Error reloading configuration: Error in line \d+ of /etc/orvn/config: "
               r"Error opening /etc/orvn/aliases: is a symbolic link, status = ELOOP$")
    out = swaks(d, to="root@mta.example.com")
    assert RECEIVED in out, out
    wait_until(lambda: len(files_in(sandbox, "kept")) == 2, WAIT_TIMEOUT, "the second message for admin")
    wait_until(lambda: len(records(sandbox, "d")) == 2, WAIT_TIMEOUT, "both delivery records")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert [row[0] for row in records(sandbox, "d")] == ["admin@kept.example"] * 2
    assert records(sandbox, "b") == []
    assert files_in(sandbox, "local") == [] and files_in(sandbox, "notices") == []
    # Nothing of the file in any mail, record, spool file or log.
    leaked = []
    for folder, _, names in os.walk(sandbox.root):
        for name in names:
            path = os.path.join(folder, name)
            if path == secret or os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if b"HASH" in f.read():
                    leaked.append(path)
    assert leaked == []


DIAMONDS = 30


def test_aliases_that_share_a_sub_alias_deliver_each_final_target_once(sandbox):
    # aN names bN and cN, which both name dN: xN alone is delivered, once,
    # and never dN at the local domain, whatever the table's order.
    lines = []
    for n in range(DIAMONDS):
        lines += [f"a{n}: b{n}, c{n}", f"b{n}: d{n}", f"c{n}: d{n}", f"d{n}: x{n}@kept.example"]
    lines.append("all: " + ", ".join(f"a{n}" for n in range(DIAMONDS)))
    write_aliases(sandbox, "\n".join(lines) + "\n")
    sandbox.write_config(CONFIG)
    d = sandbox.start()
    d.wait_running()
    d.wait_listening()
    out = swaks(d, to=",".join(f"a{n}@mta.example.com" for n in range(DIAMONDS)))
    assert RECEIVED in out, out
    out = swaks(d, to="all@mta.example.com")
    assert RECEIVED in out, out
    expected = sorted(f"x{n}@kept.example" for n in range(DIAMONDS)) * 2
    wait_until(lambda: len(records(sandbox, "d")) >= len(expected), WAIT_TIMEOUT, "the deliveries")
    wait_until(lambda: not stored_messages(sandbox), WAIT_TIMEOUT, "the spool to empty")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert sorted(row[0] for row in records(sandbox, "d")) == sorted(expected)
    assert records(sandbox, "b") == []
    assert files_in(sandbox, "local") == []
