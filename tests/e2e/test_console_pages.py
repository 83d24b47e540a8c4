"""The console's status, home, virtual-MTA and jobs pages of the running
daemon with mail held in paused queues: the XML forms carry the queued mail
and pass xmllint, the HTML pages pass tidy and validate against the XHTML
document type, headless Chromium builds their tables, and a monitor-level
client sees the same pages."""

import re
import xml.etree.ElementTree as ET

import console
from console import check_xhtml, xml_of

PAGES = {"/": ("Traffic Totals", "Top Domains in the Queue", "Active Connections", "Queue Totals"),
         "/status": ("Inbound Traffic", "Outbound Traffic", "Connections", "Domain Names", "Spool", "Queues"),
         "/vmtas": ("Virtual MTAs with messages in the queue",),
         "/jobs": ("Jobs in the queue",)}

# (to, job, virtual MTA) of the mail held.
HELD = (("a@dest.example,b@dest.example,c@dest.example", "j1", "v1"), ("d@other.example", "j2", None),
        ("e@third.example,f@third.example", "j2", "v2"))


def test_pages_with_queued_mail(sandbox):
    d = console.hold_mail(sandbox, HELD)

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
    for path, captions in PAGES.items():
        console.check_rendered(d, sandbox, path, captions, path.strip("/") or "home", "1000,700")
    dom = console.chromium(d, "/vmtas", "--dump-dom")
    assert re.search(r'<a href="queues\?queue=\*/v1">v1</a></td><td>3</td><td>50%</td>', dom), dom
    dom = console.chromium(d, "/jobs", "--dump-dom")
    assert re.search(r"<td class=\"l\">j1</td><td>3</td>", dom), dom
