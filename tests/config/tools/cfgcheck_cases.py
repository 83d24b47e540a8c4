"""Runs the configuration checker (argv[1]) over configurations that the
daemon's load takes or refuses: the checker's verdict, status and error are
those of the load, and its directive lines keep their format."""

import os
import subprocess
import sys
import tempfile

# What the load needs besides the line under test; nothing here is opened.
BASE = """\
host-name mta.example.com
spool {root}/spool
log-file {root}/no-such-dir/orvn.log
name-server 127.0.0.1
"""

# (name, text after BASE, extra checker options, status, the starts of lines
# the output must hold; "{root}" stands for the folder of the files).
CASES = [
    ("loads", "<domain a.test>\nretry-after 5m\n</domain>\n", [], 0,
     ["line 5 of {root}/config: begin <domain> value \"a.test\"",
      "line 6 of {root}/config: directive retry-after \"5m\"",
      "line 7 of {root}/config: end </domain>",
      "line 2 of {root}/config-defaults: directive max-smtp-out \"20\"",
      "WARNING: {root}/config is readable by others than root and the group orvn",
      "OK"]),
    ("unknown virtual MTA", "<domain a.test>\nreroute-to-virtual-mta nosuch\n</domain>\n", [], 1,
     ["line 6 of {root}/config: directive reroute-to-virtual-mta \"nosuch\"",
      "ERROR: Error in line 6 of {root}/config: no such virtual MTA \"nosuch\" defined"]),
    ("unknown source group", "<source 10.0.0.0/8>\nsource-group nosuch\n</source>\n", [], 1,
     ["ERROR: Error in line 6 of {root}/config: no such source group \"nosuch\" defined"]),
    ("a check after the reading", "spool-min-free-space 1000000\nspool {root}/spool2\n", [], 1,
     ["ERROR: spool-min-free-space only supported with one spool location"]),
    ("still a syntax error", "no-such-directive 1\n", [], 1,
     ["ERROR: Parse error in line 5 of {root}/config: unknown directive"]),
    ("a missing include", "include {root}/missing\n", [], 1,
     ["ERROR: "]),
    ("a missing include skipped", "include {root}/missing\n", ["--ignore-missing-includes"], 0,
     ["skipping missing include {root}/missing", "OK"]),
]


def run(checker, root, text, options):
    with open(os.path.join(root, "config"), "w") as f:
        f.write(BASE.format(root=root) + text.format(root=root))
    os.chmod(os.path.join(root, "config"), 0o644)
    r = subprocess.run([checker] + options + [os.path.join(root, "config")], capture_output=True, text=True,
                       timeout=60)
    return r.returncode, r.stdout + r.stderr


def main():
    checker = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="orvn_cfgcheck_") as root:
        os.chmod(root, 0o700)
        with open(os.path.join(root, "config-defaults"), "w") as f:
            f.write("<domain *>\nmax-smtp-out 20\n</domain>\n")
        os.chmod(os.path.join(root, "config-defaults"), 0o600)
        for name, text, options, status, expected in CASES:
            got, out = run(checker, root, text, options)
            lines = out.splitlines()
            missing = [e.format(root=root) for e in expected
                       if not any(line.startswith(e.format(root=root)) for line in lines)]
            if got != status or missing:
                failures.append(f"{name}: status {got} (wanted {status}), missing {missing}; output:\n{out}")
        # Loading opens nothing: neither the log file's folder nor the spool
        # was made.
        made = sorted(set(os.listdir(root)) - {"config", "config-defaults"})
        if made:
            failures.append(f"the check made {made}")
        # A file that is not there: the usage's other failure.
        r = subprocess.run([checker, os.path.join(root, "absent")], capture_output=True, text=True, timeout=60)
        if r.returncode != 2:
            failures.append(f"a missing file: status {r.returncode}, wanted 2")
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(CASES) + 2 - len(failures)} of {len(CASES) + 2} checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
