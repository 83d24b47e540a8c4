// What a DNS lookup hands back, the completion callback of asynchronous
// work, and the asynchronous and blocking lookup interfaces.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "io/TraceSink.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/Item.h"
#include "util/PriQueue.h"
#include "util/StringMap.h"

// The completion callback of an asynchronous operation producing a T: told
// exactly once, by notifySuccess or notifyFailure.
template <class T>
class Notifier : public Item, public Object {
public:
    using Object::operator new;
    using Object::operator delete;

    ~Notifier() override {}
    virtual void notifySuccess(const Ptr<const T>& result) = 0;
    virtual void notifyFailure(const std::exception& e) = 0;
};

namespace dns {

// RFC 1035 record types used by the system.
enum RecordType : int {
    TypeA = 1,
    TypeNS = 2,
    TypeCNAME = 5,
    TypeSOA = 6,
    TypePTR = 12,
    TypeMX = 15,
    TypeTXT = 16,
};

// "A", "NS", ... for the types above; "?" for any other.
const char* typeName(int type) noexcept;

// Text of an answer for a trace line: control bytes and DEL as \xHH, so
// that a name or text can never start a line of its own.
String& appendTraced(String& s, const StringDsc& text);

// Equal length and equal ignoring ASCII letter case.
bool equalsIgnoreCase(const StringDsc& a, const StringDsc& b) noexcept;

// The answer to one question: a status and the smallest TTL of its records.
class DnsInfo : public Object {
public:
    DnsInfo() noexcept : _status(0), _hasTtl(false), _ttl(0) {}
    explicit DnsInfo(uint32_t status) noexcept : _status(status), _hasTtl(false), _ttl(0) {}

    uint32_t GetStatus() const noexcept { return _status; }
    bool HasTtl() const noexcept { return _hasTtl; }
    uint32_t GetTtl() const noexcept { return _ttl; }
    void SetStatus(uint32_t status) noexcept { _status = status; }
    // Keeps the smallest TTL seen (unsigned comparison).
    void SetTtl(uint32_t t) noexcept
    {
        _ttl = _hasTtl && _ttl < t ? _ttl : t;
        _hasTtl = true;
    }
    // Replaces the TTL outright (an answer cut short lives 0 seconds).
    void ForceTtl(uint32_t t) noexcept
    {
        _ttl = t;
        _hasTtl = true;
    }

    virtual Ptr<const DnsInfo> cloneRotated() const;
    virtual bool operator==(const DnsInfo& other) const;
    virtual String toString() const;

protected:
    bool sameBase(const DnsInfo& other) const;

private:
    uint32_t _status;
    bool _hasTtl;
    uint32_t _ttl;
};

// The addresses of a name.
class ADnsInfo : public DnsInfo {
public:
    ADnsInfo() = default;
    bool operator==(const DnsInfo& other) const override;
    String toString() const override;

    IpAddressArray _addresses;
};

// The mail exchangers of a name, by preference, with the addresses of the
// additional section that belong to them.
class MxDnsInfo : public DnsInfo {
public:
    class MxHost : public Item {
    public:
        MxHost(uint16_t preference, const StringDsc& name) : _preference(preference), _name(name) {}
        ~MxHost() override {}
        uint16_t GetPreference() const noexcept { return _preference; }
        const String& GetName() const noexcept { return _name; }

        uint16_t _preference;
        String _name;
    };

    // Ascending preference; equal preferences in the order they were added.
    class SortedHostList : public SortedList<MxHost> {
    public:
        SortedHostList() : SortedList<MxHost>(true) {}
        ~SortedHostList() override;
        int CompareItemToItem(const MxHost* a, const MxHost* b) const override
        {
            return static_cast<int32_t>(a->_preference) - static_cast<int32_t>(b->_preference);
        }
    };

    MxDnsInfo();
    ~MxDnsInfo() override;

    // A copy of the host appended behind those of equal preference.
    void addHost(uint16_t preference, const StringDsc& name) { _hosts.Link(new MxHost(preference, name)); }
    // The additional addresses kept for name, made on first use.
    ADnsInfo& additionalFor(const StringDsc& name);
    const MxHost* firstHost() const { return _hosts.FindFirst(); }
    const MxHost* nextHost(const MxHost* h) const { return _hosts.Next(h); }
    int hostCount() const { return static_cast<int>(_hosts.Count()); }

    bool needsRotationForLoadBalancing() const;
    Ptr<const DnsInfo> cloneRotated() const override;
    bool operator==(const DnsInfo& other) const override;
    String toString() const override;

    SortedHostList _hosts;
    Ptr<StringMap> _additionals;   // host name -> ADnsInfo, keys without case
};

// One answer record of a generic question.
class Record : public Item {
public:
    Record(const StringDsc& name, uint32_t ttl) : _name(name), _ttl(ttl) {}
    ~Record() override {}
    virtual String toString() const = 0;
    virtual bool equals(const Record& other) const = 0;

    String _name;
    uint32_t _ttl;

protected:
    String prefix() const;
    bool sameBase(const Record& other) const;
};

class ARecord : public Record {
public:
    ARecord(const StringDsc& name, uint32_t ttl, IpAddress address) : Record(name, ttl), _address(address) {}
    String toString() const override;
    bool equals(const Record& other) const override;
    IpAddress _address;
};

class MxRecord : public Record {
public:
    MxRecord(const StringDsc& name, uint32_t ttl, uint32_t preference, const StringDsc& exchange)
        : Record(name, ttl), _preference(preference), _exchange(exchange) {}
    String toString() const override;
    bool equals(const Record& other) const override;
    uint32_t _preference;
    String _exchange;
};

class TxtRecord : public Record {
public:
    TxtRecord(const StringDsc& name, uint32_t ttl, const StringDsc& text) : Record(name, ttl), _text(text) {}
    String toString() const override;
    bool equals(const Record& other) const override;
    String _text;
};

class PtrRecord : public Record {
public:
    PtrRecord(const StringDsc& name, uint32_t ttl, const StringDsc& target) : Record(name, ttl), _target(target) {}
    String toString() const override;
    bool equals(const Record& other) const override;
    String _target;
};

// The records of a question asked by type.
class GenericDnsInfo : public DnsInfo {
public:
    GenericDnsInfo() : _records(true) {}
    explicit GenericDnsInfo(uint32_t status) : DnsInfo(status), _records(true) {}
    bool operator==(const DnsInfo& other) const override;
    String toString() const override;

    List<Record> _records;
};

// The records of type R in an answer, in order; none when the answer is not
// a record list.
template <class R>
std::vector<const R*> recordsOf(const DnsInfo& info)
{
    std::vector<const R*> found;
    if (const GenericDnsInfo* generic = dynamic_cast<const GenericDnsInfo*>(&info)) {
        for (const Record* r = generic->_records.First(); r; r = generic->_records.Next(r)) {
            if (const R* typed = dynamic_cast<const R*>(r))
                found.push_back(typed);
        }
    }
    return found;
}

// Asynchronous lookups: the outcome reaches the notifier exactly once,
// possibly before the call returns.
class AsyncResolver {
public:
    virtual ~AsyncResolver() {}
    virtual void lookupMx(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier) = 0;
    virtual void lookupA(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier) = 0;
    virtual void lookup(int type, const StringDsc& name, Ptr<TraceSink> trace,
                        const Ptr<Notifier<DnsInfo>>& notifier) = 0;
};

// Blocking lookups: the answer, or a plain answer whose status says why
// there is none.
class SyncResolver {
public:
    virtual Ptr<const DnsInfo> LookupA(const StringDsc& name) = 0;
    virtual Ptr<const DnsInfo> LookupMx(const StringDsc& name) = 0;
    virtual Ptr<const DnsInfo> lookup(int type, const StringDsc& name) = 0;

protected:
    ~SyncResolver() = default;
};

}  // namespace dns
