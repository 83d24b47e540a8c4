"""Whether this host lets the end-to-end tests make their namespaces.

Run as a program it says why not in one line and exits with status 1.
"""

import subprocess
import sys

# How each test's namespaces are made: mount, network and PID, with a /proc
# of their own.
UNSHARE = ["unshare", "-m", "-n", "-p", "-f", "--mount-proc"]


def root_is_mount_point():
    """Whether / is a mount point, as a chroot into a plain folder's is not."""
    try:
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4:5] == ["/"] for line in f)
    except OSError:
        return True  # no way to tell


def failure():
    """None when the namespaces can be made, else the reason in one line."""
    try:
        done = subprocess.run(UNSHARE + ["true"], capture_output=True, text=True, timeout=30)
        said = " ".join(done.stderr.split()) or f"exit status {done.returncode}"
        if done.returncode == 0:
            return None
    except (OSError, subprocess.TimeoutExpired) as e:
        said = " ".join(str(e).split())
    reason = f"the end-to-end tests cannot make their namespaces ({' '.join(UNSHARE)} true: {said})"
    if not root_is_mount_point():
        reason += "; / must be a mount point: bind a chroot's folder onto itself (mount --bind DIR DIR) before chroot DIR"
    return reason


if __name__ == "__main__":
    reason = failure()
    if reason:
        print(reason, file=sys.stderr)
        sys.exit(1)
