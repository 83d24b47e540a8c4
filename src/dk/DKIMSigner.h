// The DKIM-Signature of one outgoing message: the message is written once,
// the signed header fields are kept and the canonicalized body hashed while
// it streams; writeHeader builds and signs the field. Only the signed fields
// are held, within the bounds of the header filter: a message whose signed
// fields go beyond them is read no further and cannot be signed.
#pragma once

#include <memory>

#include "config/DKIMOptions.h"
#include "config/DomainKey.h"
#include "config/EmailAddress.h"
#include "crypto/DigestOutputStream.h"
#include "dk/Canonicalizer.h"
#include "dk/MessageSigners.h"
#include "dk/SignerInput.h"
#include "dk/SigningOutputStream.h"
#include "io/LineSplitter.h"
#include "spool/AbstractHeaderFilter.h"

class DKIMSigner : public MessageSigners::DKIMSigner {
public:
    explicit DKIMSigner(const DKIMOptions& options);
    ~DKIMSigner() override;

    DKIMSigner(const DKIMSigner&) = delete;
    DKIMSigner& operator=(const DKIMSigner&) = delete;

    // IllegalStateException "Write called after getSignature or
    // getSendingDomain" once the input has ended.
    void write(const StringDsc& text) override;
    void flush() override {}

    // The domain of the identity the rule ("sender-or-from" or a DKIM
    // identity) gives; empty when there is none or the message cannot be
    // signed. Ends the input.
    String getIdentityDomain(const CString& rule) override;
    // The bound the message went beyond, else why the rule gives no
    // identity; empty when it gives one. Ends the input.
    String getFailure(const CString& rule) override;
    // Writes "DKIM-Signature:" and the field body, built and signed on the
    // first call. pattern (a Pattern) and replacement (a StringObject), when
    // given, rewrite the field body before it is signed. IllegalStateException
    // for a message that cannot be signed.
    void writeHeader(OutputStream& out, Ptr<DomainKey const> key, const CString& rule, Ptr<Object const> pattern,
                     Ptr<Object> replacement) override;

    // The "i=" encoding: letters, digits and printable characters other
    // than space, ";" and "=" as they are, every other byte as =XX.
    static String qpEncode(const StringDsc& text);

    // The thirty signed names (and the X-GoodmailSystems prefix).
    static bool isSignedName(const StringDsc& name);

private:
    struct Header;
    class SenderExtractor;
    class FirstLineKiller;

    void endInput();
    EmailAddress getIdentity(const CString& rule) const;
    const String& getHeaderBody(const Ptr<DomainKey const>& key, const CString& rule, const Ptr<Object const>& pattern,
                                const Ptr<Object>& replacement);

    DKIMOptions _options;
    bool _inputEnded;
    SignerInput _input;
    String _headerText;
    // Freed in the reverse order of these members.
    std::unique_ptr<SigningOutputStream> _signer;
    std::unique_ptr<Canonicalizer> _headerCanon;
    std::unique_ptr<DigestOutputStream> _bodyHash;
    std::unique_ptr<Canonicalizer> _bodyCanon;
    std::unique_ptr<FirstLineKiller> _firstLineKiller;
    std::unique_ptr<SenderExtractor> _extractor;
    std::unique_ptr<LineSplitter> _splitter;
};
