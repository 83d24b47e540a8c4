"""The pickup thread against a hostile service user, kills, renames, a
missing folder and a full spool."""

import collections
import os
import re
import signal
import time

from conftest import BASE_CONFIG, WAIT_TIMEOUT, orvn_ids, wait_until
from test_dummy_and_pickup import REPLACED_CONFIG, delivered, holds_open, spool_contents

PICKUP = "pickup /var/lib/orvn/pickup /var/lib/orvn/bad\n"


def make_folders(sandbox, names, owner=None):
    for name in names:
        os.makedirs(sandbox.path("lib", name))
        if owner:
            os.chown(sandbox.path("lib", name), *owner)


def drop(sandbox, name, text):
    """Writes the file beside the pickup folder and renames it in whole."""
    staged = sandbox.path("lib", "." + name + ".stage")
    with open(staged, "w") as f:
        f.write(text)
    os.rename(staged, sandbox.path("lib", "pickup", name))


def test_root_follows_no_link_put_in_place_of_the_folders(sandbox):
    # The documented layout: the folders belong to the service user, whose
    # code may replace them by links while root runs the daemon.
    uid, gid = orvn_ids()
    os.chown(sandbox.path("lib"), uid, gid)
    make_folders(sandbox, ["pickup", "bad"], (uid, gid))
    for name in ("secret", "victims"):
        os.makedirs(sandbox.path("lib", name), mode=0o700)
    secret = "x-receiver: thief@dest.example\nSubject: e2e secret\n\nroot only\n"
    with open(sandbox.path("lib", "secret", "msg"), "w") as f:
        f.write(secret)
    with open(sandbox.path("lib", "victims", "victim"), "w") as f:
        f.write("root's file\n")
    sandbox.write_config(BASE_CONFIG + "pickup-retry-interval 1\n" + PICKUP)
    d = sandbox.start()
    d.wait_running()

    # the bad-mail folder becomes a link to a root-only folder, and a bad
    # file of the victim's name arrives
    os.rename(sandbox.path("lib", "bad"), sandbox.path("lib", "bad.old"))
    os.symlink("/var/lib/orvn/victims", sandbox.path("lib", "bad"))
    drop(sandbox, "victim", "")
    d.wait_log(r'PickupThread: Error scanning directory /var/lib/orvn/bad/: it is a symbolic link')
    time.sleep(2)
    with open(sandbox.path("lib", "victims", "victim")) as f:
        assert f.read() == "root's file\n"
    assert os.listdir(sandbox.path("lib", "pickup")) == ["victim"]

    # then the pickup folder becomes a link to a root-only folder
    os.unlink(sandbox.path("lib", "bad"))
    os.rename(sandbox.path("lib", "bad.old"), sandbox.path("lib", "bad"))
    os.rename(sandbox.path("lib", "pickup"), sandbox.path("lib", "pickup.old"))
    os.symlink("/var/lib/orvn/secret", sandbox.path("lib", "pickup"))
    d.wait_log(r'PickupThread: Error scanning directory /var/lib/orvn/pickup/: it is a symbolic link')
    time.sleep(2)
    assert os.listdir(sandbox.path("lib", "secret")) == ["msg"]
    assert not [s for s in spool_contents(sandbox) if b"e2e secret" in s]
    assert os.listdir(sandbox.path("lib", "bad")) == []
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


FILES = 300
KILLED_AT = 120


def test_a_kill_after_a_file_is_stored_before_it_is_removed_takes_it_once(sandbox):
    make_folders(sandbox, ["pickup", "bad"])
    sandbox.write_config(BASE_CONFIG + "sync-msg-create yes\n" + PICKUP)
    pickup = sandbox.path("lib", "pickup")
    for i in range(FILES):
        drop(sandbox, f"m{i}", f"x-receiver: r{i}@dest.example\nSubject: flood {i}.\n\nbody\n")
    # Killed as it removes the file, or its claim, that it took the
    # KILLED_AT-th: each is removed once its message is stored.
    watched = " ".join(f"-P /var/lib/orvn/pickup/m{i}" for i in range(FILES))
    strace = (f"strace -f -qq -o /dev/null -e trace=unlink,unlinkat -P /var/lib/orvn/pickup/.orvn-claims {watched} "
              f"-e inject=unlink,unlinkat:signal=KILL:when={KILLED_AT} ")
    d = sandbox.start(prefix=strace)
    assert d.wait_exit(60) == 128 + signal.SIGKILL, d.output()
    # the one being removed, and the ones after it
    waiting = [n for n in os.listdir(pickup) if n.startswith("m")]
    assert FILES - KILLED_AT <= len(waiting) <= FILES - KILLED_AT + 1, waiting

    d = sandbox.start()
    d.wait_running()
    wait_until(lambda: not [n for n in os.listdir(pickup) if n.startswith("m")], 60, "every file to be taken")
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    counts = collections.Counter()
    for content in spool_contents(sandbox):
        counts.update(int(n) for n in re.findall(rb"Subject: flood (\d+)\.", content))
    assert {i: n for i, n in counts.items() if n != 1} == {}
    assert len(counts) == FILES
    assert os.listdir(sandbox.path("lib", "bad")) == []
    assert sandbox.log_text().count("of a file stored before the stop removed") == 1


def test_a_file_renamed_while_it_is_read_is_taken_once(sandbox):
    make_folders(sandbox, ["pickup", "bad", "out"])
    sandbox.write_config(REPLACED_CONFIG)
    d = sandbox.start()
    d.wait_running()
    # A producer that writes a temporary name in the folder and renames it.
    big = sandbox.path("lib", "big")
    with open(big, "wb") as f:
        f.write(b"x-receiver: old@dst.test\nSubject: e2e renamed\n\n")
        for _ in range(15):
            f.write((b"x" * 99 + b"\n") * 100000)
    st = os.stat(big)
    temporary = sandbox.path("lib", "pickup", ".msg.tmp")
    os.rename(big, temporary)
    pid = d.host_pid()
    wait_until(lambda: holds_open(pid, st), WAIT_TIMEOUT, "the daemon to open the large file")
    try:
        os.rename(temporary, sandbox.path("lib", "pickup", "msg"))
    except FileNotFoundError:
        pass  # claimed already
    pickup = sandbox.path("lib", "pickup")
    wait_until(lambda: delivered(sandbox, b"Subject: e2e renamed") and not os.listdir(pickup), 120,
               "the message to be delivered")
    time.sleep(2)
    assert delivered(sandbox, b"Subject: e2e renamed") == 1
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_pickup_goes_on_after_the_folder_was_missing(sandbox):
    make_folders(sandbox, ["pickup", "bad"])
    sandbox.write_config(BASE_CONFIG + "pickup-retry-interval 1\n" + PICKUP)
    d = sandbox.start()
    d.wait_running()
    time.sleep(1)
    os.rename(sandbox.path("lib", "pickup"), sandbox.path("lib", "away"))
    time.sleep(3)
    os.rename(sandbox.path("lib", "away"), sandbox.path("lib", "pickup"))
    drop(sandbox, "after", "x-receiver: ann@dest.example\nSubject: e2e after\n\nbody\n")
    wait_until(lambda: not os.listdir(sandbox.path("lib", "pickup")), WAIT_TIMEOUT, "the file to be taken")
    assert [s for s in spool_contents(sandbox) if b"Subject: e2e after" in s]
    log = sandbox.log_text()
    # one line for the whole time it was missing
    assert log.count("PickupThread: Error scanning directory /var/lib/orvn/pickup/") == 1, log
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_a_full_spool_logs_once_while_files_wait(sandbox):
    make_folders(sandbox, ["pickup", "bad"])
    sandbox.write_config(BASE_CONFIG + "spool-max-recipients 0\n" + PICKUP)
    for i in range(300):
        drop(sandbox, f"w{i}", f"x-receiver: r{i}@dest.example\n\nbody\n")
    d = sandbox.start()
    d.wait_running()
    # one new file a fifth of a second, each a change that starts a scan
    for i in range(15):
        drop(sandbox, f"n{i}", f"x-receiver: n{i}@dest.example\n\nbody\n")
        time.sleep(0.2)
    time.sleep(1)
    lines = [l for l in sandbox.log_text().splitlines() if "Error processing file" in l]
    assert 1 <= len(lines) <= 2, lines[:5] + [f"... {len(lines)} lines"]
    assert "Maximum number of recipients reached" in lines[0]
    assert len(os.listdir(sandbox.path("lib", "pickup"))) == 315
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0


def test_a_reload_follows_the_pickup_line(sandbox):
    make_folders(sandbox, ["pickup", "bad", "pickup2", "bad2"])
    config = BASE_CONFIG + "pickup-retry-interval 1\n"
    sandbox.write_config(config + PICKUP)
    d = sandbox.start()
    d.wait_running()
    drop(sandbox, "first", "x-receiver: a@dest.example\nSubject: e2e first\n\nbody\n")
    wait_until(lambda: not os.listdir(sandbox.path("lib", "pickup")), WAIT_TIMEOUT, "the first file to be taken")

    # the line moves: files are taken from the new folder only
    sandbox.write_config(config + "pickup /var/lib/orvn/pickup2 /var/lib/orvn/bad2\n")
    d.signal(signal.SIGHUP)
    d.wait_log(r"PickupThread: taking files from /var/lib/orvn/pickup2/?, bad mail to /var/lib/orvn/bad2/?$")
    drop(sandbox, "old", "x-receiver: b@dest.example\nSubject: e2e old\n\nbody\n")
    staged = sandbox.path("lib", "new.stage")
    with open(staged, "w") as f:
        f.write("x-receiver: c@dest.example\nSubject: e2e new\n\n")
    os.rename(staged, sandbox.path("lib", "pickup2", "new"))
    with open(sandbox.path("lib", "pickup2", "bad"), "w") as f:
        f.write("no envelope\n")
    wait_until(lambda: not os.listdir(sandbox.path("lib", "pickup2")), WAIT_TIMEOUT, "the new folder's files")
    assert os.listdir(sandbox.path("lib", "bad2")) == ["bad"]

    # the line goes: nothing is taken any more
    sandbox.write_config(config)
    d.signal(signal.SIGHUP)
    d.wait_log(r"PickupThread: no pickup directory configured any more; no file is taken")
    with open(sandbox.path("lib", "pickup2", "late"), "w") as f:
        f.write("x-receiver: d@dest.example\nSubject: e2e late\n\nbody\n")
    time.sleep(2.5)
    assert os.listdir(sandbox.path("lib", "pickup")) == ["old"]
    assert os.listdir(sandbox.path("lib", "pickup2")) == ["late"]
    subjects = b"".join(spool_contents(sandbox))
    assert b"e2e first" in subjects and b"e2e new" in subjects
    assert b"e2e old" not in subjects and b"e2e late" not in subjects
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
