"""The console's logs page and file download on the running daemon, with the
multiplexer's fixed directories and the documentation directory mounted
inside the namespace: the page's HTML passes tidy and the XHTML document
type and renders in headless Chromium, its XML form passes xmllint, listed
files download byte for byte (also deflated), and paths outside the rules
get the error page, one log line and no byte of the file; a permitted file
that is missing gets 404 and a log line."""

import hashlib
import os
import re
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

import console
from conftest import wait_until
from console import check_xhtml

CONFIG = console.console_config(extra="<acct-file /var/log/orvn/acct.csv>\nrecords d\n</acct-file>\n")

# Inside the namespace: the multiplexer's directories and the user's guide
# come from folders of the test.
MOUNTS = ('mount -t tmpfs tmpfs /opt && mkdir -p /opt/orvn/gmsmux && mount --bind "$T/mux" /opt/orvn/gmsmux && '
          'mount -t tmpfs tmpfs /usr/share/doc && mkdir /usr/share/doc/orvn && '
          'cp "$T/UsersGuide.pdf" /usr/share/doc/orvn/ &&')

SECRET = b"SECRET-BYTES-NOT-TO-BE-SENT"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def prepare(sandbox):
    """The files the daemon is to list and to refuse; their contents by the
    path the daemon sees."""
    rotated = b"".join(b"%06d a rotated line of the log \xff\x00\r\n" % i for i in range(6000))
    files = {
        "/var/log/orvn/orvn.log.1": rotated,
        "/var/log/orvn/acct-2011-03-15-0941.csv": b"type,rcpt\r\nd,a@example.net\r\n",
        "/opt/orvn/gmsmux/log/Multiplexer.log": b"multiplexer\n" * 100,
        "/opt/orvn/gmsmux/log/gmsmultiplexer.log.3": b"older name\n",
        "/opt/orvn/gmsmux/reports/imp_20110315": os.urandom(5000),
    }
    where = {"/var/log/orvn/": sandbox.path("log") + "/", "/opt/orvn/gmsmux/": os.path.join(sandbox.root, "mux") + "/"}
    for path, data in files.items():
        for prefix, folder in where.items():
            if path.startswith(prefix):
                write(folder + path[len(prefix):], data)
    write(sandbox.path("lib", "orvn.log.1"), SECRET)
    write(sandbox.path("lib", "secret"), SECRET)
    write(os.path.join(sandbox.root, "mux", "reports", "sub", "imp_1"), SECRET)
    write(sandbox.path("log", "orvn.log.5"), SECRET)
    # A link out of the log directory, and one that stays in it.
    os.symlink("/var/lib/orvn/secret", sandbox.path("log", "orvn.log.2"))
    os.symlink("orvn.log.5", sandbox.path("log", "orvn.log.4"))
    return files


def start(sandbox):
    """The daemon with its console; the files are placed after its start-up,
    whose rotation by date would move them."""
    os.makedirs(os.path.join(sandbox.root, "mux"), exist_ok=True)
    write(os.path.join(sandbox.root, "UsersGuide.pdf"), b"%PDF-1.4 the guide\n")
    sandbox.write_config(CONFIG)
    return console.wait_ready(sandbox.start(prefix=MOUNTS))


def get(d, query, source="127.0.0.1", args=()):
    return console.curl(d, "/getFile?" + urllib.parse.urlencode(query), source, args)


def rejected_lines(sandbox):
    return sandbox.log_text().count("Rejected request for file")


def test_logs_page_lists_and_downloads(sandbox):
    d = start(sandbox)
    files = prepare(sandbox)

    xml = console.curl(d, "/logs?format=xml")
    assert xml.status == 200 and xml.headers["content-type"] == "text/xml", xml
    console.check_xml(xml.body)
    root = ET.fromstring(xml.body)
    assert [c.tag for c in root] == ["data"]
    assert [c.tag for c in root.find("data")] == ["log", "acct", "gmMuxLog", "gmTransLog"]
    listed = {s.tag: [f.findtext("path") for f in s] for s in root.find("data")}
    assert set(listed["log"]) == {"/var/log/orvn/orvn.log", "/var/log/orvn/orvn.log.1",
                                  "/var/log/orvn/orvn.log.4", "/var/log/orvn/orvn.log.5"}, listed
    # Beside the copies the daemon itself makes.
    assert "/var/log/orvn/acct-2011-03-15-0941.csv" in listed["acct"], listed
    assert "/var/log/orvn/acct.csv" not in listed["acct"], listed
    assert listed["gmMuxLog"] == ["/opt/orvn/gmsmux/log/Multiplexer.log",
                                  "/opt/orvn/gmsmux/log/gmsmultiplexer.log.3"], listed
    assert listed["gmTransLog"] == ["/opt/orvn/gmsmux/reports/imp_20110315"], listed
    size = root.find("data/log/file[name='orvn.log.1']/size")
    assert size is not None and size.text == str(len(files["/var/log/orvn/orvn.log.1"]))

    # The HTML page: valid, four tables, a download link per listed file.
    page = console.curl(d, "/logs", "127.0.0.2")
    assert page.status == 200 and page.headers["content-type"] == "text/html", page
    check_xhtml("/logs", page.body)
    links = re.findall(r'<a href="(getFile\?file=[^"]+)">download</a>', page.text)
    assert len(links) == sum(len(v) for v in listed.values()), page.text
    dom = console.chromium(d, "/logs", "--dump-dom")
    for caption in ("Logging files", "Accounting files", "Goodmail™ multiplexer logging files",
                    "Goodmail™ transaction logs"):
        assert caption in dom, caption
    assert re.search(r'<td class="l">orvn\.log\.1</td><td>[-0-9: ]+</td><td>\d+K</td>', dom), dom
    png = os.path.join(console.shots_dir(sandbox), "console-logs.png")
    assert console.screenshot(d, "/logs", png)[:8] == b"\x89PNG\r\n\x1a\n"

    # Every listed file (but the live log and the links) downloads unchanged
    # through the page's own links, by a monitor too.
    for path, data in files.items():
        link = next(l for l in links if urllib.parse.unquote(l.split("=", 1)[1]) == path)
        a = console.curl(d, "/" + link + "&compress=no", "127.0.0.2")
        assert a.status == 200, (path, a)
        assert sha(a.body) == sha(data), path
        assert a.headers["content-length"] == str(len(data))
        assert a.headers["content-disposition"] == "attachment; filename=" + os.path.basename(path)
        plain = path.startswith("/opt/orvn/gmsmux/log/") or "/orvn.log" in path
        expected_type = "text/plain" if plain else "application/x-download"
        assert a.headers["content-type"] == expected_type, (path, a.headers)

    # Raw deflate, decoded by zlib.
    rotated = files["/var/log/orvn/orvn.log.1"]
    a = get(d, {"file": "/var/log/orvn/orvn.log.1", "disposition": "inline"},
            args=("-H", "Accept-Encoding: deflate"))
    assert a.headers.get("content-encoding") == "deflate" and "content-length" not in a.headers, a.headers
    assert a.headers["content-disposition"] == "inline; filename=orvn.log.1"
    inflater = zlib.decompressobj(-15)
    assert inflater.decompress(a.body) + inflater.flush() == rotated
    assert inflater.eof and len(a.body) < len(rotated)

    guide = get(d, {"file": "UsersGuide.pdf"}, "127.0.0.2")
    assert guide.headers["content-type"] == "application/pdf", guide
    assert guide.headers["content-disposition"] == "inline; filename=UsersGuide.pdf"
    assert guide.body == b"%PDF-1.4 the guide\n"
    assert rejected_lines(sandbox) == 0


def test_refused_paths_get_the_error_page_and_one_log_line(sandbox):
    d = start(sandbox)
    prepare(sandbox)
    refused = [
        "/opt/orvn/gmsmux/log/../../../../var/lib/orvn/secret",  # climbs out
        "/var/log/orvn/orvn.log.2",  # a link out of the directory
        "/var/log/orvn/orvn.log.4",  # a link, even one that stays inside
        "/var/lib/orvn/orvn.log.1",  # a copy's name in another directory
        "/opt/orvn/gmsmux/reports/sub/imp_1",  # below the report directory
        "../UsersGuide.pdf",
    ]
    for count, path in enumerate(refused, 1):
        a = get(d, {"file": path})
        assert a.status == 200 and a.headers["content-type"] == "text/html", (path, a)
        assert f"Access to &quot;{path}&quot; forbidden" in a.text, (path, a.text)
        assert SECRET not in a.body, path
        line = re.escape(f'Rejected request for file "{path}" from 127.0.0.1')
        d.wait_log(line + "$")
        wait_until(lambda: rejected_lines(sandbox) >= count, 10, "the log line")
        assert len(re.findall(line, sandbox.log_text())) == 1, path
    # Once the writes have settled, still one line for each refusal.
    d.wait_log(r"Rejected request for file \"\.\./UsersGuide\.pdf\"")
    assert rejected_lines(sandbox) == len(refused)

    # A compress value that is no boolean ends only its own request.
    bad = get(d, {"file": "/var/log/orvn/orvn.log.1", "compress": "perhaps"})
    assert "Invalid value for parameter &#x27;compress&#x27;" in bad.text, bad.text
    assert b"a rotated line" not in bad.body
    missing = get(d, {"disposition": "inline"})
    assert "Parameter &#x27;file&#x27; missing." in missing.text, missing.text
    assert console.curl(d, "/logs").status == 200
    denied = get(d, {"file": "/var/log/orvn/orvn.log.1"}, "127.0.0.3")
    assert denied.status == 403 and b"a rotated line" not in denied.body


def test_missing_permitted_files_get_404_and_a_log_line(sandbox):
    d = start(sandbox)
    prepare(sandbox)
    guide = f"/proc/{d.host_pid()}/root/usr/share/doc/orvn"
    os.remove(os.path.join(guide, "UsersGuide.pdf"))
    # The file, its folder, and for the guide the documentation folder.
    cases = [
        ({"file": "/var/log/orvn/orvn.log.9"}, "/var/log/orvn/orvn.log.9"),
        ({"file": "/opt/orvn/gmsmux/log/gone.log"}, "/opt/orvn/gmsmux/log/gone.log"),
        ({"file": "UsersGuide.pdf"}, "UsersGuide.pdf"),
    ]
    for query, path in cases:
        a = get(d, query, "127.0.0.2")
        assert a.status == 404 and a.headers["content-type"] == "text/html", (path, a)
        assert f"Error opening {path}, status = ENOENT" in a.text, (path, a.text)
        d.wait_log(re.escape(f"Http request from 127.0.0.2: Error opening {path}, status = ENOENT") + "$")
    os.rmdir(guide)
    os.rename(os.path.join(sandbox.root, "mux", "reports"), os.path.join(sandbox.root, "mux", "old"))
    for query, path in [({"file": "UsersGuide.pdf"}, "/usr/share/doc/orvn"),
                        ({"file": "/opt/orvn/gmsmux/reports/imp_20110315"}, "/opt/orvn/gmsmux/reports/imp_20110315")]:
        a = get(d, query)
        assert a.status == 404 and f"Error opening {path}, status = ENOENT" in a.text, (path, a)
        d.wait_log(re.escape(f"Http request from 127.0.0.1: Error opening {path}, status = ENOENT") + "$")
    assert rejected_lines(sandbox) == 0
    assert console.curl(d, "/logs").status == 200
