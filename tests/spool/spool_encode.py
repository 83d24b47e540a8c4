#!/usr/bin/env python3
"""Writes spool files from plain Python values.

Usage: spool_encode.py --sample FILE   writes the sample message below to FILE.
       spool_encode.py --replaced FILE   writes the replaced message below to FILE.
       spool_encode.py --self-test     checks golden bytes and a round trip through the decoder.
"""
import sys

MAGIC = b"OVmsg001"


def header(t, n):
    """Record or subrecord header: two bytes up to 255 body bytes, else four."""
    if n < 256:
        return bytes([0x40 | t, n])
    if n >= 1 << 24:
        raise ValueError("field too long")
    return bytes([0x80 | t]) + n.to_bytes(3, "big")


def short(code):
    """One-byte header of a subrecord with a fixed payload (0x40 and up)."""
    return bytes([code - 0x40])


def string(b):
    return bytes([len(b)]) + b if len(b) < 64 else header(0, len(b)) + b


def byte(v):
    return bytes([v])


def u32(v):
    return v.to_bytes(4, "big")


def record(t, body):
    return header(t, len(body)) + body


def recipient(address, orig=b"", notify=0, report=None, report_rcpt=b"", variables=(), vmta=None,
              add_headers=None, remove_headers=None, marks=(), times=(), extra=b""):
    """Body of a recipient record. report: (entry, action, status, remote, diag);
    marks: codes 0x40, 0x41, 0x43, 0x45, 0x46; times: (code, value) for 0x42, 0x44;
    extra: bytes placed behind the subrecords (e.g. an unknown one)."""
    body = string(address) + string(orig) + byte(notify) + byte(1 if report else 0) + string(b"")
    if report:
        entry, action, status, remote, diag = report
        body += record(0, u32(entry) + byte(action) + u32(status) + string(remote) + string(diag))
        if report_rcpt:
            body += record(2, string(report_rcpt))
    pairs = list(variables) + ([(b"*vmta", vmta)] if vmta is not None else [])
    if pairs:
        body += record(1, b"".join(string(n) + string(v) for n, v in pairs))
    if add_headers is not None:
        body += record(3, add_headers)
    if remove_headers is not None:
        body += record(4, b"".join(string(n) for n in remove_headers))
    for code in marks:
        body += short(code) + byte(1)
    for code, value in times:
        body += short(code) + u32(value)
    return body + extra


def message_body(entry, verp=False, merge=False, body_type=0, return_type=0, envid=b"", mta=b"",
                 arrival=b"", dots=()):
    return (byte(verp) + byte(merge) + byte(body_type) + byte(return_type) + string(b"") + string(envid)
            + string(mta) + string(arrival) + u32(entry) + u32(len(dots)) + b"".join(u32(d) for d in dots))


def spool_file(content, records):
    """The whole file: header, content, then the given (type, body) records."""
    begin = 16
    end = begin + len(content)
    return MAGIC + u32(begin) + u32(end) + content + b"".join(record(t, b) for t, b in records)


def sample():
    """A message with an originator, a freed record, three recipients using
    subrecords 0 to 4 and 0x40 to 0x46, an optional unknown record (type 45)
    and an unknown optional subrecord (0x25) that readers skip."""
    content = b"Subject: x\r\n\r\n.dot\r\n"
    r1 = recipient(b"a@x.example", orig=b"rfc822;A@x.example", notify=0x83,
                   variables=[(b"name", b"Ann")], vmta=b"pool1",
                   add_headers=b"X-A: 1\r\n", remove_headers=[b"x-old"],
                   marks=(0x40, 0x41, 0x43), times=((0x42, 0x11223344), (0x44, 0x55667788)),
                   extra=header(0x25, 2) + b"zz")
    r2 = recipient(b"b@y.example", notify=0x02, report=(0x5F000001, 2, 0x02000000, b"mx.y.example", b"250 ok"),
                   report_rcpt=b"rr@y.example", marks=(0x45, 0x46))
    r3 = recipient(b"c" * 70 + b"@z.example", variables=[(b"k%d" % i, b"v" * 20) for i in range(12)])
    records = [(2, recipient(b"gone@x.example")), (1, r1), (1, r2), (1, r3),
               (0, b"sender@s.example"),
               (3, message_body(0x5F000000, envid=b"ENV1", mta=b"helo.example", arrival=b"Thu, 1 Jan 2026",
                                dots=[14])),
               (35, byte(0)), (32, byte(1)), (45, b"opt"), (9, byte(1)), (5, string(b"job-7")),
               (37, u32(3)), (38, bytes([192, 0, 2, 7]))]
    return spool_file(content, records)


def replacement(new_records, replaced):
    """A replacement record: the length of the new (type, body) records that
    follow it, then the offsets of the records they replace."""
    group = sum(len(record(t, b)) for t, b in new_records)
    return (11, u32(group) + b"".join(u32(o) for o in replaced))


def replaced():
    """Recipients a and b replaced by a report on a and a copy of b in one
    step; the old records are still marked live, as after a crash."""
    a = recipient(b"a@x.example", notify=0x02)
    b = recipient(b"b@x.example", notify=0x02)
    c = recipient(b"c@x.example", notify=0x02)
    new = [(1, recipient(b"a@x.example", report=(0x5F000001, 0, 0x05010100, b"mx.x.example", b"550 no"))),
           (1, recipient(b"b@x.example", orig=b"rfc822;b@x.example", notify=0x02))]
    offset_a = 16
    offset_b = offset_a + len(record(1, a))
    tail = [(0, b"sender@s.example"), (3, message_body(0x5F000000, mta=b"helo.example")), (35, byte(0)),
            (32, byte(0))]
    return spool_file(b"", [(1, a), (1, b), (1, c)] + tail + [replacement(new, [offset_a, offset_b])] + new)


def self_test():
    # A plain recipient: three-byte address, notification mask 0x02.
    assert record(1, recipient(b"abc", notify=0x02)) == bytes([0x41, 0x08, 3]) + b"abc" + bytes([0, 2, 0, 0])
    # Over 255 payload bytes: the four-byte header.
    big = record(1, recipient(b"a" * 300))
    assert big[:4] == bytes([0x81, 0, 1, 0x34]) and len(big) == 4 + 0x134, big[:4]
    # Only its own virtual MTA: subrecord 1 with the single pair.
    assert recipient(b"a", vmta=b"p")[6:] == bytes([0x41, 0x08, 5]) + b"*vmta" + bytes([1]) + b"p"
    # A report recipient with an empty report recipient: subrecord 0, no 2.
    rep = recipient(b"a", report=(1, 2, 3, b"", b""))
    assert rep[6:] == bytes([0x40, 11, 0, 0, 0, 1, 2, 0, 0, 0, 3, 0, 0])
    # Marked by both processors: 0x45 and 0x46, one byte header each.
    assert recipient(b"a", marks=(0x45, 0x46))[6:] == bytes([5, 1, 6, 1])
    # A whole file: empty content, one recipient, the always-written records.
    image = spool_file(b"", [(1, recipient(b"abc")), (0, b"a@b"),
                             (3, message_body(0x5F000000, body_type=1, return_type=1)),
                             (35, byte(1)), (32, byte(0))])
    assert image == (MAGIC + bytes([0, 0, 0, 16, 0, 0, 0, 16]) + bytes([0x41, 0x08, 3]) + b"abc" + bytes(4)
                     + bytes([0x40, 3]) + b"a@b"
                     + bytes([0x43, 0x10, 0, 0, 1, 1, 0, 0, 0, 0, 0x5F, 0, 0, 0, 0, 0, 0, 0])
                     + bytes([0x63, 1, 1, 0x60, 1, 0])), image
    # Round trip of the sample through the decoder beside this file.
    import os
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import spool_decode
    d = spool_decode.decode(sample())
    assert d["records"] == [2, 1, 1, 1, 0, 3, 35, 32, 45, 9, 5, 37, 38], d["records"]
    assert [r["address"][:1] for r in d["recipients"]] == [b"a", b"b", b"c"]
    assert d["recipients"][0]["vars"] == [(b"name", b"Ann"), (b"*vmta", b"pool1")]
    d = spool_decode.decode(replaced())
    assert d["records"] == [1, 1, 1, 0, 3, 35, 32, 11, 1, 1], d["records"]
    assert [(r["address"], r["report"]) for r in d["recipients"]] == [
        (b"c@x.example", False), (b"a@x.example", True), (b"b@x.example", False)], d["recipients"]
    print("spool_encode self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) == 3 and argv[1] in ("--sample", "--replaced"):
        with open(argv[2], "wb") as f:
            f.write(sample() if argv[1] == "--sample" else replaced())
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
