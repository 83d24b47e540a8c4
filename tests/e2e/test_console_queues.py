"""The console's queue pages of the running daemon with mail held in paused
queues: the queues listing (also under "topqueues") and the recipient listing
carry the queued mail as XML that passes xmllint, the queues and queue detail
pages pass tidy and the XHTML document type for an admin and a monitor and
render in headless Chromium, and only an admin may pause for a listing."""

import re
import xml.etree.ElementTree as ET

import console
from console import check_xhtml, xml_of
from test_command_channel import connect
from test_console_pages import HELD

ADMIN = "127.0.0.1"
MONITOR = "127.0.0.2"
REFUSED = b"<rsp><data></data><fail>Pausing queues requires admin access to the console</fail></rsp>"


def listing(d, query, source=ADMIN):
    a = console.curl(d, "/listQueue?format=xml&" + query, source)
    assert a.status == 200 and a.headers["content-type"] == "text/xml", (query, a)
    return a.body


def test_queue_pages_with_held_mail(sandbox):
    d = console.hold_mail(sandbox, HELD)

    # The queues listing as XML, under both paths.
    root = xml_of(d, "/queues?format=xml")
    rows = [(q.findtext("name"), q.findtext("rcp"), q.findtext("paused")) for q in root.iter("queue")]
    assert rows == [("dest.example/v1", "3", "yes"), ("third.example/v2", "2", "yes"),
                    ("other.example", "1", "yes")], ET.tostring(root)
    assert root.findtext("data/title") == "Top 10 queues by number of recipients"
    assert root.findtext("succ") == "3 of 3 matching queues."
    assert console.curl(d, "/topqueues?format=xml").body == console.curl(d, "/queues?format=xml").body
    one = xml_of(d, "/queues?format=xml&queue=third.example/*&sort=name", MONITOR)
    assert [q.findtext("name") for q in one.iter("queue")] == ["third.example/v2"]
    assert one.findtext("data/title") == 'First 10 queues for domain "third.example"'
    bad = console.curl(d, "/queues?format=xml&sort=weight")
    assert bad.body == b"<rsp><data></data><fail>Invalid sort criteria</fail></rsp>", bad

    # The HTML pages for the admin and for a monitor.
    pages = {"/queues": "120;url=/queues", "/topqueues": "120;url=/topqueues",
             "/queueDetail?queue=dest.example/v1": None, "/queueDetail?queue=other.example": None,
             "/listQueue?queue=*/*": None, "/queueDetail?queue=nodot": None}
    for path, refresh in pages.items():
        for source in (ADMIN, MONITOR):
            a = console.curl(d, path, source)
            assert a.status == 200 and a.headers["content-type"] == "text/html", (path, source, a)
            assert a.headers.get("refresh") == refresh, (path, a.headers)
            check_xhtml(path, a.body)
    page = console.curl(d, "/queues", MONITOR).text
    assert re.findall(r'<a href="queueDetail\?queue=([^"]+)">[^<]+</a></td><td>(\d+)</td>', page) == \
        [("dest.example/v1", "3"), ("third.example/v2", "2"), ("other.example", "1")], page
    detail = console.curl(d, "/queueDetail?queue=dest.example/v1", MONITOR).text
    assert "<tr><th>recipients</th><td>3</td></tr>" in detail and "<tr><th>paused</th><td>yes</td></tr>" in detail
    assert "auth-password" not in detail
    assert "Only XML format supported" in console.curl(d, "/listQueue?queue=*/*").text
    assert "Invalid queue name: " in console.curl(d, "/queueDetail?queue=nodot").text

    # Headless Chromium builds the tables.
    for name, path, captions in (("queues", "/queues", ("Last Error", "View options", "dest.example/v1")),
                                 ("queueDetail", "/queueDetail?queue=dest.example/v1",
                                  ("Queue Detail", "Last Errors", "Queue Settings", "retry-after"))):
        console.check_rendered(d, sandbox, path, captions, name)


def test_recipient_listing_and_its_pause(sandbox):
    d = console.hold_mail(sandbox, HELD)

    body = listing(d, "queue=*/*", MONITOR)
    assert body.startswith(b"<rsp><data><msg><queue>") and body.endswith(b"</data><succ></succ></rsp>"), body
    console.check_xml(body)
    root = ET.fromstring(body)
    msgs = {(m.findtext("queue"), m.findtext("rcpt"), m.findtext("orig"), m.findtext("header_subject"),
             m.findtext("jobId")) for m in root.iter("msg")}
    assert msgs == {("dest.example/v1", f"{r}@dest.example", "sender@sender.example", "held", "j1") for r in "abc"} | \
        {("other.example", "d@other.example", "sender@sender.example", "held", "j2")} | \
        {("third.example/v2", f"{r}@third.example", "sender@sender.example", "held", "j2") for r in "ef"}, body
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", m.findtext("timeQueued")) for m in root.iter("msg"))
    assert listing(d, "queue=third.example/v2&maxItems=1&rcpt=F@third.example").count(b"<msg>") == 1
    assert listing(d, "queue=*/*&maxItems=2x") == \
        b"<rsp><data></data><fail>Error parsing maxItems: trailing characters after value</fail></rsp>"
    assert listing(d, "maxItems=1") == b"<rsp><data></data><fail>Queue name missing</fail></rsp>"

    # A monitor may list but not pause; the refusal names the client.
    for query in ("queue=*/*&pause=yes", "queue=*/*&pause", "queue=dest.example/v1&pause=no"):
        assert listing(d, query, MONITOR) == REFUSED, query
    d.wait_log(r"Refused to pause queues for the recipient listing of WWW console client 127\.0\.0\.2: "
               r"admin access required$")
    assert listing(d, "queue=dest.example/v1", MONITOR).count(b"<msg>") == 3
    # The admin's pause lists and leaves the operator's pause in force.
    paused = listing(d, "queue=*/*&pause=yes")
    assert paused.endswith(b"</data><succ></succ></rsp>") and paused.count(b"<msg>") == 6, paused
    after = xml_of(d, "/queues?format=xml")
    assert [q.findtext("paused") for q in after.iter("queue")] == ["yes", "yes", "yes"], ET.tostring(after)


def test_queue_detail_of_an_unknown_queue_leaves_the_registry_as_it_was(sandbox):
    d = console.hold_mail(sandbox, HELD)
    c = connect(sandbox)
    queues = '<showQueues queue="*/*" maxItems="1000"/>'
    domains = '<debug command="show-domain" domain="*"/>'
    before = (c.command(queues), c.command(domains))
    assert "dest.example/v1" in before[0] and "made.test" not in before[1], before
    for name in ("q1.made.test", "q2.made.test/v1", "dest.example/v2"):
        page = console.curl(d, "/queueDetail?queue=" + name, MONITOR)
        assert page.status == 200 and f"<p><b>Error: </b>Queue {name} does not exist</p>" in page.text, page
    assert (c.command(queues), c.command(domains)) == before
    c.close()
