/*
 * Builds one DNS question and turns a response packet into a DnsInfo or an exception.
 * handleResponse checks the header, the echoed question, truncation and the response code in that
 * order, then hands an iterator that has read past the question to the getDnsInfo of the subclass.
 * The three subclasses filter the answer section through readAnswers and collect what their record
 * type needs. The same iterator then serves for the authority section, where the SOA gives a TTL
 * to an answer that has none, and for MX also for the additional section.
 */
#include "dns/DnsQuery.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lang/Format.h"
#include "lang/StringKey.h"
#include "lib/status.h"

// The new count is copied to a local under the monitor, so the trace is written without holding it
// and two callers cannot see the same value. Counts 25, 50, 75 and so on write the warning; 24 and
// 26 write nothing.
void NameServer::noteUnusableResponse()
{
    int count;
    {
        Monitor::Synchronizer sync(this);
        count = ++_unusableResponses;
    }
    if (_trace && count % 25 == 0) {
        String s("Warning: received ");
        s.append(count);
        s.append(" unusable (non-recursive) responses from ");
        s.append(_address.toString());
        s.append("; see User's Guide for details.");
        _trace->write(s);
    }
}

int NameServer::getUnusableResponses() const
{
    Monitor::Synchronizer sync(this);
    return _unusableResponses;
}

namespace dns {

String NoNameServersException::toString() const { return String("No name servers configured"); }
String DnsQuery::InvalidResponseException::toString() const { return String("Invalid response packet"); }
String DnsQuery::NonRecursiveResponseException::toString() const { return String("Non-recursive response"); }
String DnsQuery::ResponseMismatchException::toString() const { return String("Response packet doesn't match query"); }
String DnsQuery::TruncatedResponseException::toString() const { return String("Truncated response"); }
String DnsQuery::EdnsRefusedException::toString() const { return String("EDNS refused (format error)"); }
String DnsQuery::CnameLoopException::toString() const { return String("CNAME loop"); }

String DnsQuery::ServerErrorException::toString() const
{
    String s("DNS server error: ");
    switch (_rcode) {
    case 1: s.append("format error"); break;
    case 2: s.append("server failure"); break;
    // handleResponse returns a DnsInfo for code 3 before it comes to throw, so this text does not
    // arise from there.
    case 3: s.append("name error"); break;
    case 4: s.append("not implemented"); break;
    case 5: s.append("refused"); break;
    // A code without a text of its own is shown as a number: 9 gives "DNS server error: rcode=9".
    default:
        s.append("rcode=");
        s.append(_rcode);
    }
    return s;
}

DnsQuery::DnsQuery(uint16_t type, const StringDsc& name, Ptr<TraceSink> trace)
    : _type(type), _name(name), _id(0), _trace(trace), _serverIndex(0)
{
    OV_ASSERT(_queryPacket.GetOpcode() == DnsOpcodeQuery);
    OV_ASSERT(_queryPacket.IsResponse() == false);
    OV_ASSERT(_queryPacket.GetId() == 0);
    _queryPacket.SetRecursionDesired();
    // The question goes in before the EDNS record, because a DNS message carries its additional
    // section, where that record belongs, after its questions.
    _queryPacket.AppendQuestion(type, name);
    // Keys of 2048 bits and more rarely fit the 512 bytes of plain UDP.
    _queryPacket.AppendEdns(DnsPacket::ednsPayloadSize);
}

DnsQuery::~DnsQuery() {}

void DnsQuery::traceRecord(const char* prefix, const DnsPacket::ResourceRecord& rr)
{
    if (!_trace)
        return;
    String s(prefix);
    s.append(' ');
    s.append(rr.toString());
    _trace->write(s);
}

void DnsQuery::traceException(const char* prefix, const ::Exception& e)
{
    if (!_trace)
        return;
    String s(prefix);
    s.append(e.toString());
    _trace->write(s);
}

// Returns an info for a good answer and for a name error; other outcomes leave as exceptions, so
// that the caller can tell a negative answer from a failed transmission.
Ptr<DnsInfo> DnsQuery::handleResponse(const DnsPacket& response)
{
    // The length test comes first: its short circuit keeps the other tests away from header fields
    // the packet may be too short to hold. Exactly one question is required because one is read
    // and compared below.
    if (!response.HasFullHeader() || response.GetOpcode() != DnsOpcodeQuery || !response.IsResponse() ||
        response.GetQuestionCount() != 1)
        throw InvalidResponseException();
    if (!response.IsRecursionAvailable() && !response.IsAuthoritative()) {
        // Both ends of the index are tested before the cast, since -1 would turn into a huge
        // size_t. Without a server list the response is still refused, just not counted.
        if (_nameServers && _nameServers->size() > 0 && _serverIndex >= 0 && _serverIndex < _nameServers->size())
            _nameServers->_servers[static_cast<size_t>(_serverIndex)]->noteUnusableResponse();
        throw NonRecursiveResponseException();
    }
    DnsPacket::Iterator it(response);
    DnsPacket::ResourceRecord question;
    it.ReadNextQuestion(question);
    // The echoed type, name and id must all fit this query. Letter case does not count: a response
    // for Example.com fits a question for example.com.
    if (question._type != _type || !equalsIgnoreCase(question._name, _name) || response.GetId() != _id)
        throw ResponseMismatchException();
    // A cut answer is no answer, whether the server said so or the
    // datagram did not fit: the transmission counts as failed.
    if (response.IsTruncated() || response.isCut())
        throw TruncatedResponseException();
    // Looked at only after the truncation test, so a truncated name error is a failed transmission
    // and not a negative answer.
    int rcode = response.GetRcode();
    if (rcode == 3) {
        // A name that does not exist is a result of its own. If the authority section is broken or
        // holds no SOA, the info goes out without a TTL.
        Ptr<DnsInfo> info(new DnsInfo(StatusDnsNameError));
        takeTtlFromSoa(*info, it);
        return info;
    }
    // A server that does not know EDNS0 answers its questions with a format
    // error: the question is asked again without it.
    if (rcode == 1 && _queryPacket.RemoveEdns())
        throw EdnsRefusedException();
    // Format errors come here too once RemoveEdns returns false, which keeps a server that goes on
    // refusing the plain question from causing endless retries.
    if (rcode != 0)
        throw ServerErrorException(rcode);
    return getDnsInfo(it);
}

// Uses the minimum field of the first SOA, not that record's own TTL: an SOA with TTL 3600 and
// minimum 300 gives 300. Without an SOA the info is left unchanged. Packet errors propagate to the
// caller, and info must not have a TTL yet.
void DnsQuery::readTtlFromSoa(DnsInfo& info, DnsPacket::Iterator& it)
{
    OV_ASSERT(!info.HasTtl());
    DnsPacket::ResourceRecord rr;
    while (it.ReadNextAuthority(rr)) {
        traceRecord("auth. ", rr);
        if (rr._type == TypeSOA) {
            info.SetTtl(rr._minimum);
            return;
        }
    }
}

void DnsQuery::takeTtlFromSoa(DnsInfo& info, DnsPacket::Iterator& it)
{
    if (info.HasTtl())
        return;
    try {
        readTtlFromSoa(info, it);
    } catch (const DnsPacket::Exception& e) {
        traceException("Error reading TTL from SOA: ", e);
    }
}

template <class Take>
void DnsQuery::readAnswers(DnsPacket::Iterator& it, Take take)
{
    std::vector<DnsPacket::ResourceRecord> records;
    DnsPacket::ResourceRecord rr;
    while (it.ReadNextAnswer(rr)) {
        traceRecord("answer", rr);
        records.push_back(rr);
    }
    // The chain from the name asked: the first CNAME of each name leads on.
    std::unordered_map<std::string, size_t> cnameOf;
    for (size_t i = 0; i < records.size(); i++) {
        if (records[i]._type == TypeCNAME)
            cnameOf.emplace(lowerKey(records[i]._name), i);
    }
    std::unordered_set<std::string> chain;
    std::vector<bool> followed(records.size());
    std::string at = lowerKey(_name);
    chain.insert(at);
    for (auto c = cnameOf.find(at); c != cnameOf.end(); c = cnameOf.find(at)) {
        followed[c->second] = true;
        at = lowerKey(records[c->second]._data);
        // A failed insert means the name is already in the chain: a to b to a fails on the second
        // a. Since each further round adds a new name, the walk ends after at most as many steps
        // as there are CNAMEs.
        if (!chain.insert(at).second)
            throw CnameLoopException();
    }
    for (size_t i = 0; i < records.size(); i++) {
        const DnsPacket::ResourceRecord& r = records[i];
        // CNAMEs are judged by position and not by owner, so a second CNAME of a name in the chain
        // is dropped although its owner is in the set.
        if (r._type == TypeCNAME ? followed[i] : chain.count(lowerKey(r._name)) > 0)
            take(r);
    }
}

String DnsQuery::questionToString() const
{
    String s(typeName(_type));
    s.append(' ');
    s.append(_name);
    return s;
}

Ptr<DnsInfo> ADnsQuery::getDnsInfo(DnsPacket::Iterator& it)
{
    Ptr<ADnsInfo> info(new ADnsInfo());
    auto take = [&](const DnsPacket::ResourceRecord& rr) {
        if (rr._type == TypeA) {
            // An address that add turns down leaves the TTL alone.
            if (info->_addresses.add(rr._address))
                info->SetTtl(rr._ttl);
        } else {
            // Mostly the CNAMEs of the chain: the answer depends on the aliases that led to it, so
            // their TTLs count as well.
            info->SetTtl(rr._ttl);
        }
    };
    readAnswers(it, take);
    // Has an effect only when no record taken above has set a TTL, as with an empty answer.
    takeTtlFromSoa(*info, it);
    return info;
}

// True when name is domain itself or lies below it, letter case aside.
static bool atOrBelow(const StringDsc& name, StringDsc domain)
{
    // The domain is a by-value copy, so cutting "example.com." to "example.com" does not show
    // outside.
    if (domain.length > 0 && domain[domain.length - 1] == '.')
        domain.length--;
    if (name.length == domain.length)
        return name.equalsIgnoreCase(domain);
    // The dot test keeps a mere common ending out. Against example.com (11 characters),
    // mx.example.com (14) has its dot at index 14 - 11 - 1 = 2 and passes, while badexample.com
    // has a 'd' there and fails. The length test before it keeps the index from wrapping below
    // zero.
    return name.length > domain.length && name[name.length - domain.length - 1] == '.' &&
           name.endsWithIgnoreCase(domain);
}

Ptr<DnsInfo> MxDnsQuery::getDnsInfo(DnsPacket::Iterator& it)
{
    Ptr<MxDnsInfo> info(new MxDnsInfo());
    auto take = [&](const DnsPacket::ResourceRecord& rr) {
        if (rr._type == TypeMX)
            info->addHost(rr._preference, rr._data);
        info->SetTtl(rr._ttl);
    };
    // Outside the try below on purpose: a damaged answer section must fail the query, while damage
    // further on costs no more than the extra addresses.
    readAnswers(it, take);
    DnsPacket::ResourceRecord rr;
    try {
        // Calls readTtlFromSoa directly and not takeTtlFromSoa, so that a broken authority section
        // ends in the catch below instead of letting the read go on to the additional section.
        if (!info->HasTtl())
            readTtlFromSoa(*info, it);
        while (it.ReadNextAdditional(rr)) {
            traceRecord("addit.", rr);
            if (rr._type != TypeA)
                continue;
            // Only addresses of this answer's own exchanges within the
            // domain asked are kept: any other name is not the answering
            // zone's to speak for.
            if (!atOrBelow(rr._name, _name))
                continue;
            bool named = false;
            for (const MxDnsInfo::MxHost* h = info->firstHost(); h && !named; h = info->nextHost(h))
                named = equalsIgnoreCase(h->_name, rr._name);
            if (!named)
                continue;
            // Several address records of one exchanger gather in the same entry.
            ADnsInfo& a = info->additionalFor(rr._name);
            if (a._addresses.add(rr._address))
                a.SetTtl(rr._ttl);
        }
    } catch (const DnsPacket::Exception& e) {
        // A broken additional section serves no exchanger: each is asked
        // for its own addresses.
        traceException("Error processing response: ", e);
        // The whole map is replaced, including entries filled before the break, since a host's
        // address list may have been cut short. The exchangers themselves stay.
        info->_additionals = new StringMap();
    }
    return info;
}

// Keeps the records as typed objects in packet order. A CNAME adds its TTL but no record; a type
// without a case adds neither.
Ptr<DnsInfo> GenericDnsQuery::getDnsInfo(DnsPacket::Iterator& it)
{
    Ptr<GenericDnsInfo> info(new GenericDnsInfo());
    auto take = [&](const DnsPacket::ResourceRecord& rr) {
        Record* r = nullptr;
        switch (rr._type) {
        case TypeA: r = new ARecord(rr._name, rr._ttl, rr._address); break;
        case TypeMX: r = new MxRecord(rr._name, rr._ttl, rr._preference, rr._data); break;
        case TypeTXT: r = new TxtRecord(rr._name, rr._ttl, rr._data); break;
        case TypePTR: r = new PtrRecord(rr._name, rr._ttl, rr._data); break;
        case TypeCNAME: info->SetTtl(rr._ttl); break;
        default: break;
        }
        if (r) {
            info->_records.Append(r);
            info->SetTtl(rr._ttl);
        }
    };
    readAnswers(it, take);
    takeTtlFromSoa(*info, it);
    return info;
}

}  // namespace dns
