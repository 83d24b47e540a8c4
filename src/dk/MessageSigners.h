// The signers and the responsible-address reader that outbound messages use,
// made by the signing subsystem once it installs its factory. Without one,
// messages go out unsigned and the responsible address cannot be read.
#pragma once

#include <memory>

#include "config/DKIMOptions.h"
#include "config/DomainKey.h"
#include "io/OutputStream.h"
#include "lang/String.h"

class MessageSigners {
public:
    // Reads a message; DomainKey-Signature.
    class DomainKeySigner : public OutputStream {
    public:
        enum Canon { Simple = 0, Nofws = 1 };
        // A sending domain was found and the header block is acceptable.
        virtual bool shouldSign() = 0;
        // Empty when none; the first call ends the input.
        virtual String getSendingDomain() = 0;
        // Why shouldSign() is false; empty when it is true. Ends the input.
        virtual String getFailure() = 0;
        virtual void writeHeader(OutputStream& out, Ptr<DomainKey const> key) = 0;
    };

    // Reads a message; DKIM-Signature.
    class DKIMSigner : public OutputStream {
    public:
        // Empty when it cannot be determined or the message cannot be
        // signed; the first call ends the input.
        virtual String getIdentityDomain(const CString& identity) = 0;
        // Why getIdentityDomain(identity) is empty; empty when it is not.
        // Ends the input.
        virtual String getFailure(const CString& identity) = 0;
        virtual void writeHeader(OutputStream& out, Ptr<DomainKey const> key, const CString& identity,
                                 Ptr<Object const> options, Ptr<Object> result) = 0;
    };

    // Reads a message's header block; the purported responsible address.
    class PRAExtractor : public OutputStream {
    public:
        // Empty when none.
        virtual String getPRA() = 0;
    };

    virtual ~MessageSigners() = default;
    virtual std::unique_ptr<DomainKeySigner> newDomainKeySigner(DomainKeySigner::Canon canon) = 0;
    virtual std::unique_ptr<DKIMSigner> newDKIMSigner(const DKIMOptions& options) = 0;
    virtual std::unique_ptr<PRAExtractor> newPRAExtractor() = 0;

    // The installed factory, or null. The factory lives as long as the
    // process (or the test that installs it).
    static MessageSigners* get();
    static void install(MessageSigners* signers);
};
