"""Root against links that the service user puts in its own folders: file
delivery below them and the cold virtual-MTA state in /var/lib/orvn."""

import os
import signal

import pytest

from conftest import BASE_CONFIG, DSN_FILES_DOMAIN, RELAY_LISTENER, orvn_ids, wait_until
from test_local_delivery import DELIVERY_RECORDS, records, send, start

SECRET = "root's file\n"

LINK_CONFIG = BASE_CONFIG + RELAY_LISTENER + DSN_FILES_DOMAIN + """\
<domain plain.example>
type file
file-format newfile-plain
file-destination /var/lib/orvn/mail
retry-after 1s
</domain>
<domain boxes.example>
type file
file-format append-mbox
file-destination /var/lib/orvn/boxes/$domain/$user
retry-after 1s
</domain>
""" + DELIVERY_RECORDS


def root_only_folder(sandbox):
    """A 0700 folder of root's holding one root file, as /root would."""
    secret = sandbox.path("lib", "secret")
    os.makedirs(secret, mode=0o700)
    with open(os.path.join(secret, "victim"), "w") as f:
        f.write(SECRET)
    return secret


@pytest.mark.parametrize("rcpt, owned, link", [
    # the folder the shipped configuration uses, in the service user's
    # /var/lib/orvn, replaced by a link
    ("victim@plain.example", "", "/var/lib/orvn/mail"),
    # a per-domain folder below a folder the service user may write
    ("victim@boxes.example", "boxes", "/var/lib/orvn/boxes/boxes.example"),
], ids=["the destination folder", "a per-domain folder"])
def test_file_delivery_never_writes_through_a_link_in_the_service_users_folders(sandbox, rcpt, owned, link):
    uid, gid = orvn_ids()
    os.makedirs(sandbox.path("lib", "boxes"))
    # the folder the service user owns, as scripts/run makes /var/lib/orvn
    os.chown(sandbox.path("lib", owned), uid, gid)
    os.chmod(sandbox.path("lib", owned), 0o750)
    secret = root_only_folder(sandbox)
    inside = link[len("/var/lib/orvn/"):]
    os.symlink("/var/lib/orvn/secret", sandbox.path("lib", *inside.split("/")))
    d = start(sandbox, LINK_CONFIG)
    send(d, rcpt, "sender@files.example")
    wait_until(lambda: len(records(sandbox, "t")) >= 2, 30, "two deferrals")
    d.wait_log("symbolic link " + link + " not followed")
    deferred = records(sandbox, "t")[0]
    assert deferred[0] == rcpt and deferred[1].startswith("4.3.0"), deferred
    assert "symbolic link " + link + " not followed" in deferred[2], deferred
    assert records(sandbox, "d") == []
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    # not a byte outside the configured folder
    assert os.listdir(secret) == ["victim"]
    with open(os.path.join(secret, "victim")) as f:
        assert f.read() == SECRET
    assert os.path.islink(sandbox.path("lib", *inside.split("/")))


def test_a_cold_vmta_state_linked_to_a_root_file_is_set_aside_unread(sandbox):
    uid, gid = orvn_ids()
    os.chown(sandbox.path("lib"), uid, gid)
    os.chmod(sandbox.path("lib"), 0o750)
    secret = root_only_folder(sandbox)
    with open(os.path.join(secret, "state"), "w") as f:
        f.write("2,ROOT-ONLY-SECRET-4711 do not show\n")
    os.chmod(os.path.join(secret, "state"), 0o600)
    os.symlink("/var/lib/orvn/secret/state", sandbox.path("lib", "cold-vmtas.state"))
    d = sandbox.start()
    d.wait_running()
    log = sandbox.log_text()
    assert ("Refused cold vmta counters file /var/lib/orvn/cold-vmtas.state set aside as "
            "/var/lib/orvn/cold-vmtas.state.damaged: is a symbolic link") in log, log
    assert "ROOT-ONLY" not in log and "do not show" not in log, log
    assert "Startup error" not in log, log
    # the link itself was moved; its target is as it was
    assert os.readlink(sandbox.path("lib", "cold-vmtas.state.damaged")) == "/var/lib/orvn/secret/state"
    with open(os.path.join(secret, "state")) as f:
        assert f.read() == "2,ROOT-ONLY-SECRET-4711 do not show\n"
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert "ROOT-ONLY" not in sandbox.log_text()
