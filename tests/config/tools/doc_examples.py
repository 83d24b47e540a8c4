"""Loads every configuration example of README.md and docs/*.md with the
configuration checker (argv[1]; the source folder is argv[2]): the fenced
blocks whose info string is "config". Each block is loaded on its own at the
top level of a file, after the lines a load needs that it does not set
itself. Every fenced block must say what it holds, so that an example left
without the tag is not silently skipped."""

import glob
import os
import re
import subprocess
import sys
import tempfile

# What the load needs besides the example; nothing here is opened.
NEEDED = {
    "host-name": "host-name mta.example.com",
    "spool": "spool {root}/spool",
    "log-file": "log-file {root}/orvn.log",
    "name-server": "name-server 127.0.0.1",
}


def blocks(path):
    """(line number, info string, text) of each fenced block of path."""
    found = []
    with open(path) as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(.*)$", lines[i])
        if not m:
            i += 1
            continue
        start = i
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise SystemExit(f"{path}:{start + 1}: a fenced block without its end")
        found.append((start + 1, m.group(1).strip(), "\n".join(body) + "\n"))
        i += 1
    return found


def check(checker, root, text):
    """The checker's status and output for text with the lines it lacks."""
    names = {line.split()[0].lower() for line in text.splitlines() if line.strip() and not line.startswith("<")}
    head = "".join(line.format(root=root) + "\n" for name, line in NEEDED.items() if name not in names)
    config = os.path.join(root, "config")
    with open(config, "w") as f:
        f.write(head + text)
    os.chmod(config, 0o600)
    r = subprocess.run([checker, config], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


def main():
    checker, source = sys.argv[1], sys.argv[2]
    pages = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    failures = []
    examples = 0
    with tempfile.TemporaryDirectory(prefix="orvn_doc_examples_") as root:
        os.chmod(root, 0o700)
        with open(os.path.join(root, "config-defaults"), "w") as f:
            f.write("# defaults\n")
        os.chmod(os.path.join(root, "config-defaults"), 0o600)
        for page in pages:
            name = os.path.relpath(page, source)
            for line, info, text in blocks(page):
                if not info:
                    failures.append(f"{name}:{line}: a fenced block without an info string (config, text, ...)")
                    continue
                if info != "config":
                    continue
                examples += 1
                status, output = check(checker, root, text)
                if status != 0 or not output.rstrip().endswith("OK"):
                    errors = [l for l in output.splitlines() if l.startswith("ERROR")]
                    failures.append(f"{name}:{line}: the example does not load (status {status}):\n{text}"
                                    + "\n".join(errors or output.splitlines()[-3:]))
    if examples == 0:
        failures.append("no configuration example found")
    for failure in failures:
        print("FAIL " + failure)
    print(f"{examples} configuration examples checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
