// Host lists of routes: "host[:port]" entries separated by "," or ";".
#pragma once

#include <cstdint>

#include "lang/Object.h"
#include "lang/String.h"
#include "util/Item.h"

class MailhostList : public Object {
public:
    class Entry : public Item {
    public:
        Entry(const StringDsc& host_, int32_t port_) : host(host_), port(port_) {}
        String host;
        int32_t port;  // 0 when not given
    };

    MailhostList() : _entries(true, true) {}
    void append(const StringDsc& host, int32_t port) { _entries.Append(new Entry(host, port)); }
    Entry* first() const { return _entries.First(); }
    Entry* next(const Entry* e) const { return _entries.Next(e); }
    uint32_t size() const { return _entries.Count(); }

private:
    List<Entry> _entries;
};

class MailhostResolver {
public:
    // ParseException "Syntax error: invalid list continuation",
    // "Syntax error: dangling ';'", "Syntax error: dangling ','" or
    // "Invalid port number: <text>".
    static Ptr<MailhostList> parseHostList(const StringDsc& text);
};
