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
    // A response with the TC bit: the server could not fit its answer.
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
    // Hands each answer record to take. When the section breaks off, an
    // answer that is still usable() is kept with TTL 0 (returns false);
    // otherwise the error propagates. True when the section was read whole.
    template <class Take, class Usable>
    bool readAnswers(DnsInfo& info, DnsPacket::Iterator& it, Take take, Usable usable);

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
