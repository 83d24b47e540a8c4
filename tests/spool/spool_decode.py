#!/usr/bin/env python3
"""Decodes a spool file into plain Python values.

Usage: spool_decode.py FILE...   prints each file's header and records.
       spool_decode.py --flat FILE   prints one "key=value" line per value.
       spool_decode.py --self-test   decodes the built-in fixtures and checks them.
"""
import sys

MAGIC = b"OVmsg001"


class FormatError(Exception):
    pass


class Unsupported(Exception):
    pass


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise EOFError("end of input at 0x%X" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def byte(self):
        return self.take(1)[0]

    def uint(self, n):
        return int.from_bytes(self.take(n), "big")

    def header(self):
        """(type, length); one-byte forms give type 64 + t and no length."""
        b = self.byte()
        if b < 0x40:
            return 0x40 + b, None
        if b < 0x80:
            return b & 0x3F, self.byte()
        if b < 0xC0:
            return b & 0x3F, self.uint(3)
        raise FormatError("invalid field header 0x%02X at 0x%X" % (b, self.pos - 1))

    def string(self):
        t, n = self.header()
        if n is None:
            n = t & 0x3F
        return self.take(n)


def decode_recipient(r, end, offset):
    rc = {"offset": offset, "address": r.string(), "orig": r.string(),
          "notify": r.byte(), "report": r.byte() != 0}
    r.string()  # reserved
    while r.pos < end:
        code, n = r.header()
        start = r.pos
        if code == 0:
            rc["entry"] = r.uint(4)
            rc["action"] = r.byte()
            rc["status"] = r.uint(4)
            rc["remote"] = r.string()
            rc["diag"] = r.string()
        elif code == 1:
            pairs = []
            while r.pos < start + n:
                pairs.append((r.string(), r.string()))
            rc["vars"] = pairs
        elif code == 2:
            rc["reportRcpt"] = r.string()
        elif code == 3:
            rc["addHeaders"] = r.take(n)
        elif code == 4:
            names = []
            while r.pos < start + n:
                names.append(r.string())
            rc["removeHeaders"] = names
        elif code in (0x40, 0x41, 0x43, 0x45, 0x46):
            rc["mark%02X" % code] = r.byte() != 0
        elif code in (0x42, 0x44):
            rc["time%02X" % code] = r.uint(4)
        elif n is not None and 0x20 <= code <= 0x3F:
            r.take(n)
        else:
            raise Unsupported("unknown subrecord (0x%X) in recipient at offset 0x%X" % (code, offset))
    if r.pos != end:
        raise FormatError("recipient at 0x%X ends at 0x%X, not 0x%X" % (offset, r.pos, end))
    return rc


def decode(data):
    """{'empty': True} or the header offsets, content and records."""
    if len(data) == 0:
        return {"empty": True}
    r = Reader(data)
    magic = r.take(8)
    if magic != MAGIC:
        raise Unsupported("other format version") if magic[:2] == b"OV" else FormatError("bad magic")
    begin, end = r.uint(4), r.uint(4)
    if begin == 0 and end == 0:
        return {"empty": True}
    if begin < 16 or end < begin or end > len(data):
        raise FormatError("bad content offsets")
    out = {"contentBegin": begin, "contentEnd": end, "content": data[begin:end],
           "records": [], "recipients": []}
    r.pos = end
    while r.pos < len(data):
        offset = r.pos
        t, n = r.header()
        if n is None or 12 <= t <= 31:
            raise Unsupported("record type %d at 0x%X" % (t, offset))
        body_end = r.pos + n
        if body_end > len(data):
            raise EOFError("record at 0x%X runs past the end" % offset)
        out["records"].append(t)
        if t == 1:
            out["recipients"].append(decode_recipient(r, body_end, offset))
        elif t == 11:
            # A replacement step: the length of the recipient records that
            # follow, then the offsets of the records they replace, which are
            # free once all the new ones are in the file.
            if n < 4 or n % 4:
                raise FormatError("replacement record at 0x%X of length %d" % (offset, n))
            group = r.uint(4)
            if body_end + group > len(data):
                raise EOFError("replacement step at 0x%X runs past the end" % offset)
            replaced = {r.uint(4) for _ in range(n // 4 - 1)}
            out["recipients"] = [x for x in out["recipients"] if x["offset"] not in replaced]
        elif t == 0:
            out["originator"] = r.take(n)
        elif t == 3:
            m = {"verp": r.byte() != 0, "merge": r.byte() != 0, "bodyType": r.byte(),
                 "returnType": r.byte()}
            r.string()
            m["envid"], m["mtaName"], m["arrival"] = r.string(), r.string(), r.string()
            m["entry"] = r.uint(4)
            m["dots"] = [r.uint(4) for _ in range(r.uint(4))]
            out["message"] = m
        elif t in (4, 5):
            out[{4: "vmta", 5: "jobId"}[t]] = r.string()
        elif t == 6:
            out["parts"] = [(r.uint(4), r.uint(4)) for _ in range(n // 8)]
        elif t == 7:
            v = r.byte()
            if v not in (1, 2):
                raise Unsupported("merge version %d" % v)
            out["oldMerge"] = v == 1
        elif t == 8:
            out["prepend"] = r.take(n)
        elif t in (9, 10, 32):
            out[{9: "addMessageId", 10: "addReceived", 32: "hideSource"}[t]] = r.byte() != 0
        elif t in (33, 34, 35):
            out[{33: "dateAction", 34: "dateTime", 35: "sourceType"}[t]] = r.byte()
        elif t == 36:
            out["receiptTimestamp"] = r.uint(8)
        elif t == 37:
            out["spoolNumber"] = r.uint(4)
        elif t == 38:
            out["sourceIp"] = ".".join(str(b) for b in r.take(4))
        else:  # 2 (free) and optional types 39 to 63
            r.take(n)
        if r.pos != body_end:
            raise FormatError("record type %d at 0x%X ends at 0x%X, not 0x%X" % (t, offset, r.pos, body_end))
    return out


def self_test():
    # An empty-content message, its recipient record freed and a changed one
    # appended; the same image the C++ tests produce.
    image = (MAGIC + bytes([0, 0, 0, 16, 0, 0, 0, 16])
             + bytes([0x42, 0x08, 3]) + b"abc" + bytes([0, 0, 0, 0])
             + bytes([0x40, 4]) + b"#@[]"
             + bytes([0x43, 0x10, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0])
             + bytes([0x63, 1, 1, 0x60, 1, 0])
             + bytes([0x41, 0x08, 3]) + b"xyz" + bytes([0, 0, 0, 0]))
    d = decode(image)
    assert d["records"] == [2, 0, 3, 35, 32, 1], d["records"]
    assert d["originator"] == b"#@[]"
    assert d["content"] == b""
    assert [x["address"] for x in d["recipients"]] == [b"xyz"]
    assert d["message"]["entry"] == 0x10 and d["sourceType"] == 1 and d["hideSource"] is False

    # Recipient marks, a virtual MTA of its own and a report subrecord.
    rcpt = (bytes([1]) + b"a" + bytes([0, 0, 0, 0])
            + bytes([0x41, 0x0C, 5]) + b"*vmta" + bytes([5]) + b"pool1"
            + bytes([0x40, 0x0D, 1, 2, 3, 4, 2, 2, 0, 0, 0, 2]) + b"mx" + bytes([0])
            + bytes([0x65, 2, 9, 9])
            + bytes([0x05, 1, 0x06, 1, 0x02, 0x11, 0x22, 0x33, 0x44]))
    image2 = MAGIC + bytes([0, 0, 0, 16, 0, 0, 0, 18]) + b"\r\n" + bytes([0x41, len(rcpt)]) + rcpt
    d2 = decode(image2)
    rc = d2["recipients"][0]
    assert rc["vars"] == [(b"*vmta", b"pool1")]
    assert rc["action"] == 2 and rc["status"] == 0x02000000 and rc["remote"] == b"mx"
    assert rc["mark45"] and rc["mark46"] and rc["time42"] == 0x11223344
    assert d2["content"] == b"\r\n"

    assert decode(MAGIC + bytes(8) + b"garbage") == {"empty": True}
    assert decode(b"") == {"empty": True}
    # A replacement step: the record at 0x10 is replaced by the one behind
    # the step; cut short, the step runs past the end.
    old = bytes([0x41, 0x08, 3]) + b"abc" + bytes([0, 0, 0, 0])
    new = bytes([0x41, 0x08, 3]) + b"xyz" + bytes([0, 0, 0, 0])
    step = bytes([0x4B, 8, 0, 0, 0, len(new), 0, 0, 0, 0x10])
    d3 = decode(MAGIC + bytes([0, 0, 0, 16, 0, 0, 0, 16]) + old + step + new)
    assert d3["records"] == [1, 11, 1], d3["records"]
    assert [x["address"] for x in d3["recipients"]] == [b"xyz"]
    try:
        decode(MAGIC + bytes([0, 0, 0, 16, 0, 0, 0, 16]) + old + step + new[:-1])
        raise AssertionError("accepted a torn step")
    except EOFError:
        pass
    for bad, kind in ((MAGIC + bytes([0, 0, 0, 16, 0, 0, 0, 16, 0x4C, 0]), Unsupported),
                      (MAGIC + bytes([0, 0, 0, 16, 0, 0, 0, 16, 0x05]), Unsupported),
                      (b"OVmsg002" + bytes(8), Unsupported),
                      (MAGIC + bytes([0, 0, 0, 16, 0, 0, 0, 16, 0x41, 8, 1]), EOFError)):
        try:
            decode(bad)
        except kind:
            continue
        raise AssertionError("accepted %r" % bad)
    # Optional type 39 is skipped.
    assert decode(MAGIC + bytes([0, 0, 0, 16, 0, 0, 0, 16, 0x67, 1, 7]))["records"] == [39]
    print("spool_decode self-test passed")
    return 0


def text(v):
    if isinstance(v, bytes):
        return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02X" % b for b in v)
    if isinstance(v, bool):
        return "1" if v else "0"
    return str(v)


def flatten(prefix, v, lines):
    if isinstance(v, dict):
        for k in sorted(v):
            flatten(prefix + k if not prefix else prefix + "." + k, v[k], lines)
    elif isinstance(v, list) and v and isinstance(v[0], dict):
        for i, item in enumerate(v):
            flatten("%s%d" % (prefix, i), item, lines)
    elif isinstance(v, list):
        lines.append(prefix + "=" + ",".join(
            "=".join(text(x) for x in e) if isinstance(e, tuple) else text(e) for e in v))
    else:
        lines.append(prefix + "=" + text(v))


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) == 3 and argv[1] == "--flat":
        with open(argv[2], "rb") as f:
            lines = []
            flatten("", decode(f.read()), lines)
        print("\n".join(lines))
        return 0
    for name in argv[1:]:
        with open(name, "rb") as f:
            print(name, decode(f.read()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
