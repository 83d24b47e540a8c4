// Checks the DomainKey-Signature field (RFC 4870, rsa-sha1) of one received
// message while it streams through, and gives one "domainkeys" result.
#pragma once

#include <memory>

#include "dk/AuthResult.h"
#include "dns/DnsInfo.h"
#include "io/LineSplitter.h"
#include "io/LineWriter.h"
#include "io/OutputStream.h"

class DomainKeyVerifier : public OutputStream {
public:
    // The verification statuses, as the result table names them.
    enum Status {
        StatOk = 0,
        StatBadSig = 1,
        StatNoSig = 2,
        StatNoKey = 3,
        StatBadKey = 4,
        StatCantVerify = 5,
        StatSyntax = 6,
        StatNoResource = 7,
        StatArgs = 8,
        StatRevoked = 9,
        StatInternal = 10,
    };

    // The resolver is not owned and must outlive the verifier.
    explicit DomainKeyVerifier(dns::SyncResolver& resolver);
    ~DomainKeyVerifier() override;

    DomainKeyVerifier(const DomainKeyVerifier&) = delete;
    DomainKeyVerifier& operator=(const DomainKeyVerifier&) = delete;

    // IllegalStateException "DomainKeyVerifier::write invoked after
    // getResult" once the result was taken.
    void write(const StringDsc& data) override;
    void flush() override {}
    // Ends the message on the first call; the key is looked up here.
    virtual Ptr<AuthResult> getResult();

    // "DK_STAT_NOKEY: ..." and the like.
    static String statusText(int status);
    // The key record text a TXT lookup gives: the first TXT record,
    // "e=perm;" for a missing name or record, "e=temp;" for other failures.
    static String dnsText(dns::SyncResolver& resolver, const StringDsc& name);

private:
    class Reader;

    dns::SyncResolver& _resolver;
    // Freed in the reverse order of these members.
    std::unique_ptr<LineWriter> _body;
    std::unique_ptr<Reader> _reader;
    std::unique_ptr<LineSplitter> _splitter;
    Ptr<AuthResult> _result;
};
