// One DNS question with the checks that turn a response into an answer.
#pragma once

#include <cstdint>

#include "dns/DnsInfo.h"
#include "dns/DnsPacket.h"
#include "dns/NameServer.h"
#include "io/TraceSink.h"

namespace dns {

class DnsQuery {
public:
    class Exception : public DnsException {
    public:
        Exception() = default;
    };
    class InvalidResponseException : public Exception {
    public:
        String toString() const override;
    };
    class NonRecursiveResponseException : public Exception {
    public:
        String toString() const override;
    };
    class ResponseMismatchException : public Exception {
    public:
        String toString() const override;
    };
    // A response with the TC bit, or one longer than the receive limit:
    // the answer did not arrive whole.
    class TruncatedResponseException : public Exception {
    public:
        String toString() const override;
    };
    // A format error in answer to a question with EDNS0; the question has
    // been made plain and is to be sent again.
    class EdnsRefusedException : public Exception {
    public:
        String toString() const override;
    };
    // A CNAME chain that comes back to one of its names.
    class CnameLoopException : public Exception {
    public:
        String toString() const override;
    };
    class ServerErrorException : public Exception {
    public:
        explicit ServerErrorException(int rcode) : _rcode(rcode) {}
        String toString() const override;
        int _rcode;
    };

    DnsQuery(uint16_t type, const StringDsc& name, Ptr<TraceSink> trace);
    virtual ~DnsQuery();

    virtual Ptr<DnsInfo> getDnsInfo(DnsPacket::Iterator& it) = 0;
    virtual void traceRecord(const char* prefix, const DnsPacket::ResourceRecord& rr);
    virtual void traceException(const char* prefix, const ::Exception& e);
    // The type's name and the name asked for, as "MX example.com".
    virtual String questionToString() const;

    Ptr<DnsInfo> handleResponse(const DnsPacket& response);
    void readTtlFromSoa(DnsInfo& info, DnsPacket::Iterator& it);

protected:
    // readTtlFromSoa when info has no TTL yet; a broken authority section
    // is only traced.
    void takeTtlFromSoa(DnsInfo& info, DnsPacket::Iterator& it);
    // Reads the whole answer section, then hands take each record owned by
    // the name asked or by a name its CNAME chain leads to, and the CNAMEs
    // of that chain. A section that breaks off is a damaged answer: the
    // error propagates and nothing is taken. CnameLoopException when the
    // chain comes back to one of its names.
    template <class Take>
    void readAnswers(DnsPacket::Iterator& it, Take take);

public:
    uint16_t _type;
    String _name;
    uint16_t _id;
    DnsPacket _queryPacket;
    Ptr<TraceSink> _trace;
    Ptr<NameServerList> _nameServers;
    int _serverIndex;
};

class ADnsQuery : public DnsQuery {
public:
    ADnsQuery(const StringDsc& name, Ptr<TraceSink> trace) : DnsQuery(TypeA, name, trace) {}
    Ptr<DnsInfo> getDnsInfo(DnsPacket::Iterator& it) override;
};

class MxDnsQuery : public DnsQuery {
public:
    MxDnsQuery(const StringDsc& name, Ptr<TraceSink> trace) : DnsQuery(TypeMX, name, trace) {}
    Ptr<DnsInfo> getDnsInfo(DnsPacket::Iterator& it) override;
};

class GenericDnsQuery : public DnsQuery {
public:
    GenericDnsQuery(int type, const StringDsc& name, Ptr<TraceSink> trace)
        : DnsQuery(static_cast<uint16_t>(type), name, trace) {}
    Ptr<DnsInfo> getDnsInfo(DnsPacket::Iterator& it) override;
};

}  // namespace dns
