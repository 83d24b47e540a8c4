// Building DNS responses and raw packets for the DNS client's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dns/DnsInfo.h"
#include "dns/DnsPacket.h"
#include "io/TraceSink.h"
#include "lang/Monitor.h"

// Copies by length, so a zero byte inside the descriptor is kept and the source needs no
// terminator.
inline std::string str(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// A packet holding exactly the given bytes.
inline void setBytes(dns::DnsPacket& p, const std::vector<uint8_t>& bytes)
{
    p.setData(StringDsc(reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size())));
}

inline std::vector<uint8_t> bytesOf(const dns::DnsPacket& p)
{
    return std::vector<uint8_t>(p.bytes(), p.bytes() + p.getData().length);
}

// One record for the response builder.
struct TestRR {
    std::string name;
    int type;
    uint32_t ttl;
    std::string data;        // A: dotted address; MX exchange; NS/CNAME/PTR target; TXT text
    uint16_t preference = 0; // MX
    uint32_t minimum = 0;    // SOA
};

inline dns::DnsPacket::ResourceRecord toRR(const TestRR& r)
{
    dns::DnsPacket::ResourceRecord rr;
    rr._name = r.name.c_str();
    rr._type = r.type;
    rr._ttl = r.ttl;
    // Only an A record is parsed into _address; for every other type, SOA included, the text goes
    // to _data as it stands.
    if (r.type == dns::TypeA)
        rr._address = IpAddress(StringDsc(r.data.c_str()));
    else
        rr._data = r.data.c_str();
    rr._preference = r.preference;
    rr._minimum = r.minimum;
    return rr;
}

// Left at its defaults, this is a successful, untruncated answer to an A question with all three
// record sections empty.
struct ResponseSpec {
    uint16_t id = 0;
    std::string qname = "example.test";
    int qtype = dns::TypeA;
    int rcode = 0;
    bool ra = true;
    bool aa = false;
    bool tc = false;
    std::vector<TestRR> answers;
    std::vector<TestRR> authority;
    std::vector<TestRR> additional;
};

// A response as a recursive server would send it.
inline void buildResponse(dns::DnsPacket& p, const ResponseSpec& s)
{
    p.setData(StringDsc());
    p = dns::DnsPacket();
    p.SetId(s.id);
    p.AppendQuestion(static_cast<unsigned>(s.qtype), StringDsc(s.qname.c_str()));
    // DNS lays out the sections in a fixed order, so answers, authority and additional records
    // have to be appended in this sequence.
    for (const TestRR& r : s.answers)
        p.AppendAnswer(toRR(r));
    for (const TestRR& r : s.authority)
        p.AppendAuthority(toRR(r));
    for (const TestRR& r : s.additional)
        p.AppendAdditional(toRR(r));
    // The flag bytes are overwritten last, through a pointer taken after the final append, so that
    // it refers to the finished buffer.
    char* h = p._data.wpointer();
    // 0x81 is the response bit plus recursion desired; with aa and tc both set the byte becomes
    // 0x87.
    h[2] = static_cast<char>(0x81 | (s.aa ? 0x04 : 0) | (s.tc ? 0x02 : 0));
    // Only the low four bits of rcode fit here: rcode 3 with ra set gives 0x83.
    h[3] = static_cast<char>((s.ra ? 0x80 : 0) | (s.rcode & 0x0F));
}

// Collects trace text, line by line.
class TraceLines : public TraceSink {
public:
    void writeLines(const StringDsc& text) override
    {
        Monitor::Synchronizer sync(this);
        _lines.push_back(str(text));
    }
    std::vector<std::string> lines() const
    {
        // Hands out a copy made under the monitor, so contains() and count() can search it while
        // other threads go on writing.
        Monitor::Synchronizer sync(this);
        return _lines;
    }
    bool contains(const std::string& part) const
    {
        for (const std::string& l : lines()) {
            if (l.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
    size_t count(const std::string& part) const
    {
        size_t n = 0;
        // Adds one for each entry that holds the part, however often it occurs there.
        for (const std::string& l : lines())
            n += l.find(part) != std::string::npos;
        return n;
    }

private:
    std::vector<std::string> _lines;
};

// Records what a lookup delivered; counts every call.
class RecordingNotifier : public Notifier<dns::DnsInfo> {
public:
    void notifySuccess(const Ptr<const dns::DnsInfo>& result) override
    {
        // Result, counter and wake-up share one hold of the monitor, so a thread waiting on this
        // object finds them consistent.
        Monitor::Synchronizer sync(this);
        _answer = result;
        _successes++;
        notifyAll();
    }
    void notifyFailure(const std::exception& e) override
    {
        Monitor::Synchronizer sync(this);
        _failure = e.what();
        _failures++;
        notifyAll();
    }
    int calls() const
    {
        Monitor::Synchronizer sync(this);
        // Adds both outcomes, so a lookup that reports a success and then a failure shows up as 2.
        return _successes + _failures;
    }
    Ptr<const dns::DnsInfo> answer() const
    {
        Monitor::Synchronizer sync(this);
        return _answer;
    }
    std::string failure() const
    {
        Monitor::Synchronizer sync(this);
        return _failure;
    }
    int _successes = 0;
    int _failures = 0;

private:
    Ptr<const dns::DnsInfo> _answer;
    std::string _failure;
};
