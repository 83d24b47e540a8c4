"""The console's configuration editor, debug page and local-address list
through the running daemon: the form page validates and renders, a broken
upload leaves the file and the running configuration as they were, a good
one is saved byte for byte and put into force, parallel saves replace the
file whole and a temporary file left behind blocks none, monitors and forged
or tokenless submissions are refused, the debug page follows the level and the
switch, and getLocalIps answers the namespace's addresses."""

import concurrent.futures
import hashlib
import os
import re
import threading

import console
from console import check_xhtml

ORIGIN = f"http://127.0.0.1:{console.PORT}"
DENIED = "Access denied.  Please consult the http-access directive"
CONFIG = console.console_config(extra="<smtp-user alice>\npassword al1ce-s3cret\n</smtp-user>\n")


def config_path(sandbox):
    return sandbox.path("etc", "config")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def form_token(d, path="/editConfig"):
    a = console.curl(d, path)
    assert a.status == 200, a
    m = re.search(r'name="formToken" value="([^"]+)"', a.text)
    assert m, a.text
    return m.group(1), a


def upload(d, text, token, origin=ORIGIN, source="127.0.0.1"):
    args = ["--form-string", f"file={text}", "--form-string", "submit=Save"]
    if token is not None:
        args += ["--form-string", f"formToken={token}"]
    if origin is not None:
        args += ["-H", f"Origin: {origin}"]
    return console.curl(d, "/editConfig", source, args)


def test_editor_form_save_and_restore(sandbox):
    d = console.start(sandbox, CONFIG)
    path = config_path(sandbox)
    token, form = form_token(d)

    # The form: valid XHTML, the text without the secret.
    check_xhtml("/editConfig", form.body)
    assert "password ********" in form.text and "al1ce-s3cret" not in form.text
    dom = console.chromium(d, "/editConfig", "--dump-dom")
    assert '<textarea name="file"' in dom and "http-access 127.0.0.2 monitor" in dom, dom[-2000:]
    png = os.path.join(console.shots_dir(sandbox), "console-editConfig.png")
    assert len(console.screenshot(d, "/editConfig", png, "1000,700")) > 0

    # A configuration that does not load: file, mode and running setting stay.
    before = digest(path)
    a = upload(d, "this-is-no-directive yes\nhttp-mgmt-debugging yes\n", token)
    assert a.status == 200 and "<b>Error: </b>" in a.text, a
    assert digest(path) == before
    assert not os.path.exists(path + ".tmp")
    assert DENIED in console.curl(d, "/debug").text

    # A good one: saved as sent (the secret restored), owner and mode kept,
    # and in force at once.
    st = os.stat(path)
    text = CONFIG.replace("\n", "\r\n").replace("al1ce-s3cret", "********") + "http-mgmt-debugging yes\r\n"
    a = upload(d, text, token)
    assert "<p>Configuration saved.</p>" in a.text, a
    with open(path, "rb") as f:
        saved = f.read()
    assert saved == text.replace("********", "al1ce-s3cret").encode()
    after = os.stat(path)
    assert (after.st_uid, after.st_gid, after.st_mode) == (st.st_uid, st.st_gid, st.st_mode)
    assert not os.path.exists(path + ".tmp")
    listing = console.curl(d, "/debug")
    assert "show-schedule" in listing.text, listing
    log = sandbox.log_text()
    assert "Processing configuration upload from 127.0.0.1" in log
    assert "al1ce-s3cret" not in log and "this-is-no-directive" not in log


def test_parallel_saves_replace_the_file_whole(sandbox):
    # Workers enough for one client's 30 connections at once.
    d = console.start(sandbox, CONFIG + "total-max-http 64\n")
    path = config_path(sandbox)
    token, _ = form_token(d)

    # A temporary file that an interrupted save left behind is replaced.
    with open(path + ".tmp", "w") as f:
        f.write("left by a crash\n")
    first = CONFIG + "total-max-http 64\n# after a crash\n"
    a = upload(d, first, token)
    assert "<p>Configuration saved.</p>" in a.text, a
    with open(path) as f:
        assert f.read() == first
    assert not os.path.exists(path + ".tmp")

    # 30 saves at once, each of a text of its own of some 100 kB (every line
    # tells the version), while a reader polls the file: it sees only whole
    # versions.
    texts = [CONFIG + "total-max-http 64\n" + "".join(f"# {n:02} {i:04} {'x' * 69}\n" for i in range(1200))
             for n in range(30)]
    whole = {first.encode()} | {t.encode() for t in texts}
    reads, torn = [], []
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            with open(path, "rb") as f:
                data = f.read()
            reads.append(len(data))
            if data not in whole:
                torn.append(len(data))

    reader = threading.Thread(target=poll)
    reader.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(len(texts)) as pool:
            answers = list(pool.map(lambda t: upload(d, t, token), texts))
    finally:
        stop.set()
        reader.join()
    refused = [a.text[-300:] for a in answers if "<p>Configuration saved.</p>" not in a.text]
    assert not refused, refused
    assert len(reads) > len(texts), reads
    assert not torn, f"{len(torn)} of {len(reads)} reads saw a mixed file, sizes {sorted(set(torn))[:10]}"
    with open(path, "rb") as f:
        assert f.read() in whole - {first.encode()}
    assert not os.path.exists(path + ".tmp")


def traced_bytes(log):
    """Every byte that the data trace's hex rows show, run together."""
    rows = re.findall(r"^(?:\S+ \S+ \(http \d+\))?((?:[0-9A-F]{2}){1,16}) ", log, re.M)
    return b"".join(bytes.fromhex(r) for r in rows)


def test_data_trace_leaves_out_an_upload(sandbox):
    traced_config = CONFIG + "http-log-data yes\n"
    d = console.start(sandbox, traced_config)
    token, _ = form_token(d)
    text = traced_config.replace("al1ce-s3cret", "n3w-pa55word")
    assert "<p>Configuration saved.</p>" in upload(d, text, token).text
    assert b"n3w-pa55word" in open(config_path(sandbox), "rb").read()
    # Another page is still traced both ways.
    assert console.curl(d, "/status").status == 200
    d.wait_log(r"\(http \d+\) from 127\.0\.0\.1: GET /status$")
    d.wait_log(r"\(http \d+\)>>> rd data of a configuration upload not traced$")
    log = sandbox.log_text()
    traced = traced_bytes(log)
    assert b"GET /status HTTP/1.1" in traced and b"HTTP/1.1 200 Ok" in traced
    assert b"n3w-pa55word" not in traced and "n3w-pa55word" not in log


def test_refused_submissions_change_nothing(sandbox):
    d = console.start(sandbox, CONFIG)
    path = config_path(sandbox)
    before = digest(path)
    token, _ = form_token(d)

    # Monitors: the access-denied page for the form and for a save.
    for a in (console.curl(d, "/editConfig", "127.0.0.2"), upload(d, "x\n", token, source="127.0.0.2")):
        assert DENIED in a.text and "al1ce" not in a.text, a
    d.wait_log(r" Configuration edit attempt from 127\.0\.0\.2 rejected$")
    assert sandbox.log_text().count("Configuration edit attempt from 127.0.0.2 rejected") == 2

    for tok, origin, reason in ((None, ORIGIN, "form token missing"),
                                (token[:-1] + ("0" if token[-1] != "0" else "1"), ORIGIN,
                                 "form token invalid or expired"),
                                (token, "http://evil.example", "request not sent from this console"),
                                (token, None, "Origin and Referer missing")):
        a = upload(d, "http-mgmt-debugging yes\n", tok, origin)
        assert "<b>Error: </b>Configuration not saved: " + reason in a.text, (reason, a)
        d.wait_log(r" Configuration upload from 127\.0\.0\.1 refused: " + re.escape(reason) + "$")
    assert digest(path) == before
    assert not os.path.exists(path + ".tmp")
    assert DENIED in console.curl(d, "/debug").text


def test_a_rebound_name_can_neither_save_nor_read_the_editor(sandbox):
    d = console.start(sandbox, CONFIG)
    path = config_path(sandbox)
    before = digest(path)
    token, _ = form_token(d)
    # A save from a page whose name is rebound to the console: its own Host
    # and Origin, and a valid token.
    rebound = ["-H", "Host: evil.test", "-H", "Origin: http://evil.test"]
    text = CONFIG + "http-mgmt-debugging yes\n"
    a = console.curl(d, "/editConfig", args=["--form-string", f"file={text}", "--form-string", "submit=Save",
                                             "--form-string", f"formToken={token}"] + rebound)
    assert a.status == 403 and "Configuration saved." not in a.text, a
    assert digest(path) == before and not os.path.exists(path + ".tmp")
    assert "Processing configuration upload" not in sandbox.log_text()
    # Nor can such a page read the editor and its token.
    page = console.curl(d, "/editConfig", args=["-H", "Host: evil.test"])
    assert page.status == 403 and "formToken" not in page.text and "al1ce" not in page.text, page
    d.wait_log(r' Refused WWW console request from 127\.0\.0\.1 for Host "evil\.test"$')
    assert DENIED in console.curl(d, "/debug").text


def test_debug_page_and_local_addresses(sandbox):
    d = console.start(sandbox, console.console_config(extra="http-mgmt-debugging yes\n"))
    token, listing = form_token(d, "/debug")
    assert listing.text.startswith('<html><body><pre><font face="courier">'), listing
    names = listing.text.split(">", 4)[4].split("</font>")[0].split("\n")
    assert "show-schedule" in names and "" not in names, names

    # Running a command takes the token and this console's origin.
    run = ["--data-urlencode", "command=show-schedule", "--data-urlencode", f"formToken={token}"]
    ran = console.curl(d, "/debug", args=run + ["-H", f"Origin: {ORIGIN}"])
    assert "Error" not in ran.text and ran.text.endswith("</font></pre></body></html>"), ran
    refused = console.curl(d, "/debug", args=run + ["-H", "Origin: http://evil.example"])
    assert "Command not run" in refused.text, refused
    unknown = console.curl(d, "/debug", args=["--data-urlencode", "command=<nope>", "--data-urlencode",
                                              f"formToken={token}", "-H", f"Origin: {ORIGIN}"])
    assert "unknown command &quot;&lt;nope&gt;&quot;" in unknown.text, unknown

    assert DENIED in console.curl(d, "/debug", "127.0.0.2").text
    d.wait_log(r" Denied access to debugging commands over http from 127\.0\.0\.2$")

    # The addresses the daemon's namespace has, in enumeration order.
    ip = console.in_netns(d, ["ip", "-o", "-4", "addr", "show"])
    addresses = re.findall(rb"inet (\d+\.\d+\.\d+\.\d+)/", ip.stdout)
    expected = b"<rsp><localIps>" + b"".join(b"<ip>" + a + b"</ip>" for a in addresses) + b"</localIps><succ/></rsp>"
    for source in ("127.0.0.1", "127.0.0.2"):
        a = console.curl(d, "/getLocalIps", source)
        assert a.headers["content-type"] == "text/xml" and a.body == expected, (a, expected)
