/*
 * Compares, rotates and prints the answers of DNS lookups. Each comparison of a derived answer or
 * record first calls sameBase, which proves the dynamic types equal and so makes the static_cast
 * after it valid; it then compares the contents in list order. Names and texts taken from answers
 * are printed through appendTraced, so every toString here that shows them escapes control bytes.
 * Rotation has an effect only for MX answers, where it builds a new object and leaves the original
 * as it was.
 */
#include "dns/DnsInfo.h"

#include <typeinfo>

#include "lang/Format.h"
#include "lib/status.h"

namespace dns {

const char* typeName(int type) noexcept
{
    switch (type) {
    case TypeA: return "A";
    case TypeNS: return "NS";
    case TypeCNAME: return "CNAME";
    case TypeSOA: return "SOA";
    case TypePTR: return "PTR";
    case TypeMX: return "MX";
    case TypeTXT: return "TXT";
    default: return "?";
    }
}

bool equalsIgnoreCase(const StringDsc& a, const StringDsc& b) noexcept
{
    return a.length == b.length && a.equalsIgnoreCase(b);
}

// DnsInfo

Ptr<const DnsInfo> DnsInfo::cloneRotated() const
{
    // The plain answer has nothing to rotate, so the caller shares this very object. Its reference
    // count is used, so it must live on the heap.
    return Ptr<const DnsInfo>(this);
}

bool DnsInfo::sameBase(const DnsInfo& other) const
{
    // _hasTtl is left out: an answer that never got a TTL equals one whose TTL was set to 0, other
    // things being equal.
    return typeid(*this) == typeid(other) && _status == other._status && _ttl == other._ttl;
}

bool DnsInfo::operator==(const DnsInfo& other) const
{
    return sameBase(other);
}

String& appendTraced(String& s, const StringDsc& text)
{
    // The predicate names the bytes that stay as they are. Bytes from 0x80 up are among them, so
    // non-ASCII text is not escaped.
    return s.appendHexEscaped(text, [](unsigned char c) { return c >= 0x20 && c != 0x7F; });
}

String DnsInfo::toString() const
{
    String s;
    if (_status == StatusDnsNameError)
        Format(s, "Name Error (no such domain) ttl=%u", _ttl);
    else
        Format(s, "status=%m ttl=%u", _status, _ttl);
    return s;
}

// ADnsInfo

bool ADnsInfo::operator==(const DnsInfo& other) const
{
    return sameBase(other) && _addresses == static_cast<const ADnsInfo&>(other)._addresses;
}

String ADnsInfo::toString() const
{
    String s("[");
    for (int i = 0; i < _addresses.count(); i++) {
        if (i)
            s.append(' ');
        s.append(_addresses.get(i).toString());
    }
    s.append("] ttl=");
    s.append(GetTtl());
    return s;
}

// MxDnsInfo

MxDnsInfo::SortedHostList::~SortedHostList() {}

// The map exists from the start, so the other methods use _additionals without a null test.
MxDnsInfo::MxDnsInfo() : _additionals(new StringMap()) {}

MxDnsInfo::~MxDnsInfo() {}

// The map keeps the object alive, and the reference returned leads to the stored one, so addresses
// added through it stay with this answer.
ADnsInfo& MxDnsInfo::additionalFor(const StringDsc& name)
{
    Ptr<Object> o = _additionals->get(name);
    if (!o) {
        o = new ADnsInfo();
        _additionals->put(name, o);
    }
    return static_cast<ADnsInfo&>(*o);
}

bool MxDnsInfo::needsRotationForLoadBalancing() const
{
    for (const MxHost* h = _hosts.FindFirst(); h; h = _hosts.Next(h)) {
        // Looking at direct neighbours is enough because the list is sorted by preference, which
        // puts equal ones side by side.
        const MxHost* next = _hosts.Next(h);
        if (next && next->_preference == h->_preference)
            return true;
    }
    return false;
}

Ptr<const DnsInfo> MxDnsInfo::cloneRotated() const
{
    // Without two equal preferences a rotation would give the same order, so the object itself is
    // returned and no copy is made.
    if (!needsRotationForLoadBalancing())
        return Ptr<const DnsInfo>(this);
    Ptr<MxDnsInfo> clone(new MxDnsInfo());
    // Collects the hosts of one preference until its last member is reached. That one goes to the
    // front: a, b, c at 10 and d at 20 come out as c, a, b, d. Rotating the result again gives b,
    // c, a, d, while rotating the original again repeats c, a, b, d.
    List<MxHost> run(true);
    for (const MxHost* h = _hosts.FindFirst(); h; h = _hosts.Next(h)) {
        MxHost* copy = new MxHost(h->_preference, h->_name);
        const MxHost* next = _hosts.Next(h);
        if (next && next->_preference == h->_preference) {
            run.Append(copy);
        } else {
            run.Prepend(copy);
            // Link places a host behind those of equal preference, so emptying run from the front
            // carries its order into the clone. Each host leaves run before it joins the other
            // list.
            while (MxHost* m = run.First()) {
                run.Unlink(m);
                clone->_hosts.Link(m);
            }
        }
    }
    for (auto it = _additionals->keys(); it->hasNext();) {
        String key = it->next();
        // Only the map is new; the ADnsInfo objects are shared, so a change to one through either
        // answer shows in both.
        clone->_additionals->put(key, _additionals->get(key));
    }
    // Without this test a clone of an answer that has no TTL would claim to have one of 0.
    if (HasTtl())
        clone->SetTtl(GetTtl());
    return Ptr<const DnsInfo>(clone);
}

bool MxDnsInfo::operator==(const DnsInfo& other) const
{
    if (!sameBase(other))
        return false;
    const MxDnsInfo& o = static_cast<const MxDnsInfo&>(other);
    // With equal counts the loop below cannot end early on the shorter list. It goes by position,
    // so the same hosts in rotated order count as different.
    if (_hosts.Count() != o._hosts.Count())
        return false;
    for (const MxHost *a = _hosts.FindFirst(), *b = o._hosts.FindFirst(); a && b; a = _hosts.Next(a), b = o._hosts.Next(b)) {
        if (a->_preference != b->_preference || !equalsIgnoreCase(a->_name, b->_name))
            return false;
    }
    // Equal sizes plus every key of this map found in the other mean that the key sets match, so
    // one direction is enough.
    if (_additionals->size() != o._additionals->size())
        return false;
    for (auto it = _additionals->keys(); it->hasNext();) {
        String key = it->next();
        Ptr<Object> mine = _additionals->get(key);
        Ptr<Object> theirs = o._additionals->get(key);
        if (!theirs || !static_cast<const ADnsInfo&>(*mine).operator==(static_cast<const ADnsInfo&>(*theirs)))
            return false;
    }
    return true;
}

String MxDnsInfo::toString() const
{
    String s;
    // The text opens with a line break, so the host table starts on a line of its own in the
    // trace.
    Format(s, "\nMX hosts:  ttl=%u", GetTtl());
    if (_hosts.IsEmpty())
        s.append("\n    (none)");
    for (const MxHost* h = _hosts.FindFirst(); h; h = _hosts.Next(h)) {
        Format(s, "\n    %3d ", static_cast<int>(h->_preference));
        appendTraced(s, h->_name);
    }
    if (_additionals->size()) {
        s.append("\nAdditionals:");
        for (auto it = _additionals->keys(); it->hasNext();) {
            String key = it->next();
            s.append("\n    ");
            appendTraced(s, key).append(' ');
            s.append(static_cast<const ADnsInfo&>(*_additionals->get(key)).toString());
        }
    }
    return s;
}

// Records

String Record::prefix() const
{
    // The dot after the name marks it as fully qualified, as in zone files; the stored name is
    // printed without change otherwise.
    String s;
    appendTraced(s, _name);
    s.append(". ");
    s.append(_ttl);
    return s;
}

bool Record::sameBase(const Record& other) const
{
    // The TTL takes part, so the same record fetched again with a lower remaining TTL is not
    // equal.
    return typeid(*this) == typeid(other) && equalsIgnoreCase(_name, other._name) && _ttl == other._ttl;
}

String ARecord::toString() const
{
    String s = prefix();
    s.append(" IN A ");
    s.append(_address.toString());
    return s;
}

bool ARecord::equals(const Record& other) const
{
    return sameBase(other) && _address == static_cast<const ARecord&>(other)._address;
}

String MxRecord::toString() const
{
    // Name a, TTL 300, preference 10 and exchange b give "a. 300 IN MX 10 b."
    String s = prefix();
    s.append(" IN MX ");
    s.append(_preference);
    s.append(' ');
    appendTraced(s, _exchange);
    s.append('.');
    return s;
}

bool MxRecord::equals(const Record& other) const
{
    if (!sameBase(other))
        return false;
    const MxRecord& o = static_cast<const MxRecord&>(other);
    return _preference == o._preference && equalsIgnoreCase(_exchange, o._exchange);
}

String TxtRecord::toString() const
{
    String s = prefix();
    s.append(" IN TXT \"");
    appendTraced(s, _text);
    s.append('"');
    return s;
}

bool TxtRecord::equals(const Record& other) const
{
    return sameBase(other) && equalsIgnoreCase(_text, static_cast<const TxtRecord&>(other)._text);
}

String PtrRecord::toString() const
{
    String s = prefix();
    s.append(" IN PTR ");
    appendTraced(s, _target);
    s.append('.');
    return s;
}

bool PtrRecord::equals(const Record& other) const
{
    return sameBase(other) && equalsIgnoreCase(_target, static_cast<const PtrRecord&>(other)._target);
}

// GenericDnsInfo

bool GenericDnsInfo::operator==(const DnsInfo& other) const
{
    if (!sameBase(other))
        return false;
    const GenericDnsInfo& o = static_cast<const GenericDnsInfo&>(other);
    // Records are compared pairwise in order, so the same records in another sequence make the
    // answers unequal.
    if (_records.Count() != o._records.Count())
        return false;
    for (const Record *a = _records.First(), *b = o._records.First(); a && b; a = _records.Next(a), b = o._records.Next(b)) {
        if (!a->equals(*b))
            return false;
    }
    return true;
}

String GenericDnsInfo::toString() const
{
    // An answer with a failure status is printed as the one-line status text of the base class;
    // with status 0 and no records only the heading appears.
    if (GetStatus() != 0)
        return DnsInfo::toString();
    String s;
    Format(s, "\nanswers:     ttl=%u\n", GetTtl());
    for (const Record* r = _records.First(); r; r = _records.Next(r)) {
        s.append("    ");
        s.append(r->toString());
        s.append('\n');
    }
    return s;
}

}  // namespace dns
