#!/usr/bin/python3
"""Reads binary accounting files ("OVacc001") from their format alone.

A file is the eight-byte magic followed by records. Every record and every
field inside one is a header and a value: a first byte whose top two bits
are 01 carries a type (low six bits) and a one-byte length, 10 a type and a
three-byte big-endian length, 00 an "immediate" type 64 + low six bits whose
value has a fixed size (four bytes, one byte for type 97). Numbers are big-
endian; a string inside a value is a field of its own whose immediate type
64 + n gives its length n (below 64) or a type-0 field that carries it.

Record types: 1 msgDlv and 2 repDlv (a delivery and a delivery report),
3 MTA information, 4 run status. Unknown types are skipped by length.

    binacct.py FILE...   prints the records of each file and their counts
"""

import collections
import struct
import sys

MAGIC = b"OVacc001"
ACTIONS = ["failed", "delayed", "delivered", "relayed", "expanded"]


class FormatError(Exception):
    pass


def header(data, pos):
    """(type, length or None for an immediate type, position after the header)."""
    if pos >= len(data):
        raise FormatError(f"header past the end at {pos}")
    first = data[pos]
    kind, low = first >> 6, first & 0x3F
    if kind == 0:
        return 64 + low, None, pos + 1
    if kind == 1:
        if pos + 2 > len(data):
            raise FormatError(f"short header at {pos}")
        return low, data[pos + 1], pos + 2
    if kind == 2:
        if pos + 4 > len(data):
            raise FormatError(f"short header at {pos}")
        return low, int.from_bytes(data[pos + 1:pos + 4], "big"), pos + 4
    raise FormatError(f"invalid header byte {first:#x} at {pos}")


def fields(data, immediate_sizes=None):
    """The (type, value bytes) of a run of fields filling data."""
    sizes = immediate_sizes or {}
    out, pos = [], 0
    while pos < len(data):
        ftype, length, pos = header(data, pos)
        if length is None:
            length = sizes.get(ftype, 4)
        if pos + length > len(data):
            raise FormatError(f"field {ftype} runs past its record")
        out.append((ftype, data[pos:pos + length]))
        pos += length
    return out


def strings(value):
    """The texts of a value made of string fields."""
    out, pos = [], 0
    while pos < len(value):
        ftype, length, pos = header(value, pos)
        if length is None:
            length = ftype - 64
        elif ftype != 0:
            raise FormatError(f"string field of type {ftype}")
        out.append(value[pos:pos + length].decode("utf-8", "replace"))
        pos += length
    return out


def u32(value, at=0):
    return struct.unpack(">I", value[at:at + 4])[0]


def ipv4(value):
    return ".".join(str(b) for b in value)


def delivery(body):
    """A msgDlv or repDlv record."""
    rec = {"recipients": [], "headers": []}
    for ftype, value in fields(body, {97: 1}):
        if ftype == 80:
            rec["timeLogged"] = u32(value)
        elif ftype == 82:
            rec["entryTime"] = u32(value)
        elif ftype == 19:
            rec["envId"] = value.decode()
        elif ftype == 16:
            rec["orig"] = value.decode()
        elif ftype == 85:
            rec["count"] = u32(value)
        elif ftype == 17:
            rcpt, orcpt = strings(value)
            rec["recipients"].append({"rcpt": rcpt, "orcpt": orcpt})
        elif ftype == 98:
            rec["recipients"][-1]["imprinted"] = u32(value)
        elif ftype == 86:
            rec["recipients"][-1]["queued"] = u32(value)
        elif ftype == 18:
            remote, diag = strings(value[5:])
            rec["recipients"][-1].update(action=ACTIONS[value[0]], status=u32(value, 1), remoteMta=remote,
                                         diag=diag)
        elif ftype == 20:
            source = dict(fields(value))
            rec["sourceType"] = {0: "smtp", 1: "api"}[source[0][0]]
            if 1 in source:
                rec["sourceMta"] = source[1].decode()
        elif ftype == 21:
            rec["vmta"] = value.decode()
        elif ftype == 23:
            rec["jobId"] = value.decode()
        elif ftype == 22:
            rec["headers"].append(tuple(strings(value)))
        elif ftype == 81:
            rec["size"] = u32(value)
        elif ftype == 96:
            rec["dlvFrom"] = ipv4(value)
        elif ftype == 89:
            rec["dlvTo"] = ipv4(value)
        elif ftype == 87:
            rec["esmtp"] = u32(value)
        elif ftype == 97:
            rec["kind"] = ["smtp", "pipe", "discard", "file"][value[0]]
    if rec.get("count") != len(rec["recipients"]):
        raise FormatError(f"count {rec.get('count')} for {len(rec['recipients'])} recipients")
    return rec


def mta_info(body):
    f = dict(fields(body))
    product, version, build = strings(f[16])
    os_name, os_version, os_build = strings(f[19])
    cpu = strings(f[20][:-4])[0]
    return {"product": product, "version": version, "buildDate": build, "host": f[17].decode(),
            "userString": f[18].decode(), "os": (os_name, os_version, os_build), "cpu": cpu,
            "cpuCount": u32(f[20], len(f[20]) - 4), "memoryKB": u32(f[80])}


def triple(value, tenths_last=True):
    a, b, c = struct.unpack(">III", value)
    return (a, b, c / 10.0) if tenths_last else (a, b, c)


def run_status(body):
    f = dict(fields(body))
    traffic = {}
    for ftype, value in fields(f[3]):
        period = dict(fields(value))
        traffic[{5: "total", 6: "lastHr", 7: "lastMin", 8: "topPerHr", 9: "topPerMin"}[ftype]] = {
            "out": triple(period[0]), "in": triple(period[1]), "gmImprinted": u32(period[2])}
    conn = dict(fields(f[4]))
    queues = dict(fields(f[6]))
    spool = dict(fields(f[7]))
    files = dict(fields(spool[2]))
    return {"timeNow": u32(f[0]), "startupTime": u32(f[1]), "shuttingDown": f[2][0],
            "traffic": traffic,
            "smtpIn": triple(conn[0], False), "smtpOut": triple(conn[1], False),
            "namesCached": u32(f[5]), "queriesPending": u32(f[5], 4),
            "queue": {name: triple(queues[i]) for i, name in
                      enumerate(["smtp", "pipe", "discard", "file", "vuRevirirer", "alias"])},
            "spool": {"initPct": spool[0][0], "dirs": u32(spool[1]), "inUse": u32(files[0]),
                      "recycled": u32(files[1]), "total": u32(files[2])}}


DECODERS = {1: delivery, 2: delivery, 3: mta_info, 4: run_status}


def read(path):
    """Every record of the file as a dict with its "type" and fields."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != MAGIC:
        raise FormatError(f"{path}: no magic")
    out, pos = [], 8
    while pos < len(data):
        rtype, length, pos = header(data, pos)
        if length is None:
            raise FormatError(f"{path}: immediate type {rtype} as a record")
        if pos + length > len(data):
            raise FormatError(f"{path}: record {rtype} at {pos} runs past the end")
        body = data[pos:pos + length]
        rec = DECODERS[rtype](body) if rtype in DECODERS else {}
        rec["type"] = rtype
        out.append(rec)
        pos += length
    return out


def counts(records):
    return collections.Counter({1: "msgDlv", 2: "repDlv", 3: "mtaInfo", 4: "runStatus"}.get(r["type"], "other")
                               for r in records)


def main(paths):
    for path in paths:
        records = read(path)
        for r in records:
            print(r)
        print(path, dict(counts(records)))


if __name__ == "__main__":
    main(sys.argv[1:])
