"""The console's domains listing and domain detail page of the running daemon
with mail held in paused queues of several domains and virtual MTAs: the XML
form carries the queued mail and passes xmllint, the HTML pages (and their
error pages) pass tidy and validate against the XHTML document type for an
admin and a monitor, and headless Chromium builds their tables."""

import re
import xml.etree.ElementTree as ET

import console
from console import check_xhtml, xml_of

SOURCES = ("127.0.0.1", "127.0.0.2")


def held_mail(sandbox):
    """The daemon with every queue paused and mail for three domains: four
    recipients of dest.example (three through v1, one through v2), two of
    third.example through v2 and one of other.example without virtual MTA."""
    return console.hold_mail(sandbox, (("a@dest.example,b@dest.example,c@dest.example", "j1", "v1"),
                                       ("d@dest.example", "j1", "v2"), ("e@third.example,f@third.example", "j2", "v2"),
                                       ("g@other.example", "j2")))


def rows(root):
    return [(e.findtext("name"), e.findtext("rcp"), e.findtext("conn")) for e in root.iter("domain")]


def test_domain_pages_with_held_mail(sandbox):
    d = held_mail(sandbox)

    # The XML form, the same under both paths and for a monitor.
    listing = xml_of(d, "/domains?format=xml")
    assert listing.findtext("data/title") == "Top 10 domains by number of recipients"
    assert rows(listing) == [("dest.example", "4", "0"), ("third.example", "2", "0"), ("other.example", "1", "0")], \
        ET.tostring(listing)
    assert listing.findtext("succ") == "3 of 3 domains."
    top = xml_of(d, "/topdomains?format=xml", source="127.0.0.2")
    assert ET.tostring(top) == ET.tostring(listing)

    by_vmta = xml_of(d, "/domains?format=xml&vmta=v2&sort=name")
    assert by_vmta.findtext("data/title") == 'First 10 domains in virtual MTA "v2"'
    assert rows(by_vmta) == [("dest.example", "1", "0"), ("third.example", "2", "0")], ET.tostring(by_vmta)
    assert by_vmta.findtext("succ") == "2 of 2 matching, 3 total domains."

    failed = console.curl(d, "/domains?format=xml&sort=weight")
    assert failed.status == 200 and failed.headers["content-type"] == "text/xml", failed
    assert failed.body == b"<rsp><data></data><fail>Invalid sort criteria</fail></rsp>", failed

    # The HTML pages and their error pages for the admin and for a monitor.
    for source in SOURCES:
        for path in ("/domains", "/topdomains", "/domains?sort=weight", "/domainDetail?domain=dest.example",
                     "/domainDetail", "/domainDetail?domain=%3Cx%3E", "/domains?maxItems=5%3Cb%3E"):
            a = console.curl(d, path, source)
            assert a.status == 200 and a.headers["content-type"] == "text/html", (path, source, a)
            check_xhtml(path, a.body)
    page = console.curl(d, "/domains?refresh=30")
    assert page.headers["refresh"] == "30;url=/domains?refresh=30", page.headers
    names = re.findall(r'<a href="domainDetail\?domain=([^"]+)">', page.text)
    assert names == ["dest.example", "third.example", "other.example"], page.text
    assert "<p>3 of 3 domains.</p>" in page.text
    error = console.curl(d, "/domains?maxItems=0")
    assert "refresh" not in error.headers and "<p><b>Error: </b>Invalid maxItems</p>" in error.text, error

    detail = console.curl(d, "/domainDetail?domain=dest.example")
    assert "refresh" not in detail.headers
    shares = sorted(re.findall(r'<a href="queueDetail\?queue=dest\.example/(\w+)">\w+</a></td><td>(\d+)</td>'
                               r'(?:<td[^>]*>[^<]*</td>){4}<td>(\d+%)</td>', detail.text))
    assert shares == [("v1", "3", "75%"), ("v2", "1", "25%")], detail.text
    assert "<tr><th>recipients</th><td>4</td></tr>" in detail.text
    missing = console.curl(d, "/domainDetail")
    assert "<p><b>Error: </b>Required parameter &#x27;domain&#x27; missing</p>" in missing.text, missing
    no_xml = console.curl(d, "/domainDetail?domain=dest.example&format=xml")
    assert no_xml.status == 400 and b"XML format not supported" in no_xml.body, no_xml
    assert console.curl(d, "/domains", "127.0.0.3").status == 403

    # Headless Chromium builds the tables; a screenshot of each page.
    pages = {"/domains": ("Top 10 domains by number of recipients", "View options", "Last Error"),
             "/domainDetail?domain=dest.example": ("Domain Detail", "Queues", "Last Errors", "% recipients")}
    for path, captions in pages.items():
        console.check_rendered(d, sandbox, path, captions, re.sub(r"\W+", "-", path.strip("/")))
    dom = console.chromium(d, "/domains", "--dump-dom")
    assert re.search(r'<a href="domainDetail\?domain=dest\.example">dest\.example</a></td><td>4</td>', dom), dom
