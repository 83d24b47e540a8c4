"""The harness's own check that it can make the namespaces of its tests."""

import os
import re
import shlex

HERE = os.path.dirname(os.path.abspath(__file__))

# Inside the test's namespace: a root that is a plain folder on the tmpfs,
# as a chroot into an unpacked system has, with the host's programs bound
# in and the harness copied to /suite.
CHROOT = r"""
r="$T/ovl/root"
mkdir -p "$r/usr" "$r/proc" "$r/dev" "$r/tmp" "$r/suite"
mount --bind /usr "$r/usr"
mount -o remount,bind,ro "$r/usr"
for d in bin sbin lib lib64; do
  if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$r/$d"
  elif [ -d "/$d" ]; then mkdir "$r/$d" && mount --bind "/$d" "$r/$d"; fi
done
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
cp "$e2e/conftest.py" "$e2e/namespaces.py" "$r/suite/"
printf 'def test_reached():\n    open("/tmp/reached", "w").close()\n' > "$r/suite/test_reached.py"
"""


def in_chroot(sandbox, script):
    """The output of script run after the chroot above is built."""
    done = sandbox.run(f"e2e={shlex.quote(HERE)}\n" + CHROOT + script, timeout=60)
    return done.stdout + done.stderr


def test_a_root_that_is_no_mount_point_ends_the_run_with_one_line(sandbox):
    text = in_chroot(sandbox, r"""
chroot "$r" /usr/bin/python3 -m pytest -q -p no:cacheprovider /suite/test_reached.py > "$T/ovl/out" 2> "$T/ovl/err"
echo "exit=$?"
[ -e "$r/tmp/reached" ] && echo "the test ran"
echo "err:"; cat "$T/ovl/err"
""")
    assert "exit=1\n" in text, text
    assert "the test ran" not in text, text
    assert re.fullmatch(r"Exit: the end-to-end tests cannot make their namespaces "
                        r"\(unshare -m -n -p -f --mount-proc true: unshare: cannot change root filesystem "
                        r"propagation: Invalid argument\); / must be a mount point: bind a chroot's folder onto "
                        r"itself \(mount --bind DIR DIR\) before chroot DIR\n", text.split("err:\n")[1]), text


def test_the_folder_bound_onto_itself_lets_the_check_pass(sandbox):
    text = in_chroot(sandbox, r"""
mount --rbind "$r" "$r"
chroot "$r" /usr/bin/python3 /suite/namespaces.py
echo "exit=$?"
""")
    assert text == "exit=0\n", text
