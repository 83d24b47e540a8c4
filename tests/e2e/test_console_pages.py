"""The console's status, home, virtual-MTA and jobs pages of the running
daemon with mail held in paused queues: the XML forms carry the queued mail
and pass xmllint, the HTML pages pass tidy and validate against the XHTML
document type, headless Chromium builds their tables, and a monitor-level
client sees the same pages."""

import os
import re
import subprocess
import tempfile
import xml.etree.ElementTree as ET

import console
from conftest import RELAY_LISTENER, wait_until
from test_command_channel import connect, socket_path
from test_mail import RECEIVED

CONFIG = console.console_config(extra=RELAY_LISTENER.replace(
    "always-allow-relaying yes\n", "always-allow-relaying yes\nprocess-x-job yes\nprocess-x-virtual-mta yes\n")
    + "<virtual-mta v1>\n</virtual-mta>\n<virtual-mta v2>\n</virtual-mta>\n")

PAGES = {"/": ("Traffic Totals", "Top Domains in the Queue", "Active Connections", "Queue Totals"),
         "/status": ("Inbound Traffic", "Outbound Traffic", "Connections", "Domain Names", "Spool", "Queues"),
         "/vmtas": ("Virtual MTAs with messages in the queue",),
         "/jobs": ("Jobs in the queue",)}

# tidy's advice to give every table a summary is no fault of a page.
SUMMARY_ADVICE = re.compile(r'line \d+ column \d+ - Warning: <table> lacks "summary" attribute\n')


def send(d, to, job, vmta=None):
    headers = ["--add-header", f"X-Job: {job}"]
    if vmta:
        headers += ["--add-header", f"X-Virtual-MTA: {vmta}"]
    r = d.client(["swaks", "--server", "127.0.0.1:25", "--from", "sender@sender.example", "--to", to,
                  "--header", "Subject: held", "--body", "queued"] + headers)
    assert RECEIVED in r.stdout + r.stderr, r.stdout + r.stderr


def xml_of(d, path, source="127.0.0.1"):
    a = console.curl(d, path, source)
    assert a.status == 200 and a.headers["content-type"] == "text/xml", (path, a)
    lint = subprocess.run(["xmllint", "--noout", "-"], input=a.body, capture_output=True, timeout=20)
    assert lint.returncode == 0, (path, lint.stderr)
    root = ET.fromstring(a.body)
    assert root.tag == "rsp" and [c.tag for c in root] == ["data", "succ"], a.body
    return root


def check_xhtml(path, body):
    with tempfile.NamedTemporaryFile(suffix=".html") as f:
        f.write(body)
        f.flush()
        tidy = subprocess.run(["tidy", "-q", "-e", f.name], capture_output=True, text=True, timeout=20)
        complaints = SUMMARY_ADVICE.sub("", tidy.stderr)
        assert tidy.returncode <= 1 and complaints == "", (path, tidy.returncode, complaints)
        valid = subprocess.run(["xmllint", "--noout", "--valid", "--nonet", f.name], capture_output=True,
                               text=True, timeout=20)
        assert valid.returncode == 0 and valid.stderr == "", (path, valid.stderr)


def test_pages_with_queued_mail(sandbox):
    d = console.start(sandbox, CONFIG)
    d.wait_listening()
    wait_until(lambda: os.path.exists(socket_path(sandbox)), 10, "the command socket")
    c = connect(sandbox)
    assert c.command('<pauseQueue queue="*/*"/>') == "<rsp><data></data><succ>queue(s) paused.</succ></rsp>"
    send(d, "a@dest.example,b@dest.example,c@dest.example", "j1", "v1")
    send(d, "d@other.example", "j2")
    send(d, "e@third.example,f@third.example", "j2", "v2")
    c.close()

    # The XML forms carry the queued mail.
    status = xml_of(d, "/status?format=xml")
    assert status.findtext("data/status/queue/smtp/rcp") == "6", ET.tostring(status)
    assert status.findtext("data/status/queue/smtp/dom") == "3"
    assert status.findtext("data/status/traffic/total/in/rcp") == "6"
    assert status.findtext("data/status/shuttingDown") == "0"
    assert status.findtext("data/mta/product/name") == "Oravane"
    assert status.find("succ").text is None

    vmtas = xml_of(d, "/vmtas?format=xml")
    rows = [(v.findtext("name"), v.findtext("rcp"), v.findtext("pctOfTotal")) for v in vmtas.iter("vmta")]
    assert rows == [("v1", "3", "50"), ("v2", "2", "33")], ET.tostring(vmtas)
    assert vmtas.findtext("succ") == "Total of 2 virtual MTAs."

    jobs = xml_of(d, "/jobs?format=xml", source="127.0.0.2")
    found = {j.findtext("id"): j.findtext("rcp") for j in jobs.iter("job")}
    assert found == {"j1": "3", "j2": "3"}, ET.tostring(jobs)
    assert jobs.findtext("succ") == "Total of 2 jobs."

    home_xml = console.curl(d, "/?format=xml")
    assert home_xml.status == 400 and b"XML format not supported" in home_xml.body, home_xml

    # The HTML pages: headers, the top domains, valid XHTML for tidy and
    # xmllint, for the admin and for a monitor.
    refresh = {"/": "5", "/status": "5", "/vmtas": "120", "/jobs": "5"}
    for path in PAGES:
        for source in ("127.0.0.1", "127.0.0.2"):
            a = console.curl(d, path, source)
            assert a.status == 200 and a.headers["content-type"] == "text/html", (path, source, a)
            assert a.headers["refresh"] == f"{refresh[path]};url={path}", (path, a.headers)
            check_xhtml(path, a.body)
    home = console.curl(d, "/?refresh=0")
    assert "refresh" not in home.headers
    top = re.findall(r'<a href="domainDetail\?domain=([^"]+)">[^<]+</a></td><td>(\d+)</td><td>(\d+)%</td>',
                     home.text)
    assert top == [("dest.example", "3", "50"), ("third.example", "2", "33"), ("other.example", "1", "16")], \
        home.text
    denied = console.curl(d, "/jobs", "127.0.0.3")
    assert denied.status == 403, denied

    # Headless Chromium builds every page's tables.
    shots = os.environ.get("ORVN_CONSOLE_SHOTS") or sandbox.path("lib")
    for path, captions in PAGES.items():
        dom = console.chromium(d, path, "--dump-dom")
        assert "<tbody>" in dom, (path, dom[:500])
        for caption in captions:
            assert caption in dom, (path, caption)
        name = path.strip("/") or "home"
        png = os.path.join(shots, f"console-{name}.png")
        console.chromium(d, path, f"--screenshot={png}", "--window-size=1000,700")
        with open(png, "rb") as f:
            image = f.read()
        assert image.startswith(b"\x89PNG") and len(image) > 5000, (path, len(image))
    dom = console.chromium(d, "/vmtas", "--dump-dom")
    assert re.search(r'<a href="queues\?queue=\*/v1">v1</a></td><td>3</td><td>50%</td>', dom), dom
    dom = console.chromium(d, "/jobs", "--dump-dom")
    assert re.search(r"<td class=\"l\">j1</td><td>3</td>", dom), dom
